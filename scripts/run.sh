#!/usr/bin/env bash
# Fresh machine to a running program: installs what is missing, builds, and starts ondix1 on
# the generator when one is attached, otherwise on the virtual generator (arguments go to
# ondix1-virtual, e.g. --model P). Without a display the window opens on a virtual one (Xvfb).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target ondix1 ondix1-virtual

generator_attached() {
  local d
  for d in /sys/bus/usb/devices/*; do
    [ "$(cat "$d/idVendor" 2>/dev/null)" = 04d8 ] && [ "$(cat "$d/idProduct" 2>/dev/null)" = 000c ] && return 0
  done
  return 1
}

if generator_attached; then
  echo "Ondix-1 generator attached: starting ondix1 on it."
  command=("$build/ondix1")
else
  echo "No Ondix-1 attached: starting ondix1 on the virtual generator."
  command=("$build/ondix1-virtual" "$@")
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  . "$top/scripts/xvfb.sh"
  start_xvfb
  trap 'kill "$XVFB_PID" 2>/dev/null' EXIT
  echo "No display: the window is on the virtual display $DISPLAY (Xvfb); stop with Ctrl+C."
fi
"${command[@]}"
