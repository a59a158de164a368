#!/usr/bin/env bash
# Fresh machine to a running program: installs what is missing, builds, and starts ondix1 on
# the generator when one is attached, otherwise on the virtual generator (arguments go to
# ondix1-virtual, e.g. --model P). Without a display the window opens on a virtual one (Xvfb).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

# Only what building and running needs: no test framework, no Windows tools.
"$top/scripts/setup.sh" build
# Ninja for a new build tree (it keeps both cores busier than make); a tree made before keeps its
# own generator.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDIX_TESTS=OFF -DONDIX_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target ondix1 ondix1ctl ondix1-virtual

# The tool itself knows the generator's USB id.
generator_attached() {
  "$build/ondix1ctl" --json list 2>/dev/null | grep -q '"path"'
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
