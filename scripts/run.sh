#!/usr/bin/env bash
# Fresh machine to a running program: installs what is missing, builds, and starts ondix1 on
# the generator when one is attached, otherwise on the virtual generator (arguments go to
# ondix1-virtual, e.g. --model P). Without a display the window opens on a virtual one (Xvfb).
#   run.sh [--screenshot FILE] [ONDIX1-VIRTUAL OPTION]...
#   --screenshot FILE   once the window shows, writes a PNG of it to FILE and stops: the way to
#                       see it on a machine without a display
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
screenshot=
if [ "${1:-}" = --screenshot ]; then
  [ $# -ge 2 ] || { echo "usage: $0 [--screenshot FILE] [ONDIX1-VIRTUAL OPTION]..." >&2; exit 2; }
  screenshot=$(realpath -m "$2")
  shift 2
fi

# Only what building and running needs: no test framework, no Windows tools; for a picture,
# ImageMagick and xdotool too.
"$top/scripts/setup.sh" build ${screenshot:+screenshot}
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

# A session without a runtime folder (a console, ssh, a container): Qt would warn and leave one in
# the temporary folder; this run has its own, gone at the end.
runtime=
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  runtime=$(mktemp -d)
  export XDG_RUNTIME_DIR=$runtime
fi
trap '[ -n "$runtime" ] && rm -rf "$runtime"' EXIT
if [ -n "$screenshot" ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  . "$top/scripts/xvfb.sh"
  start_xvfb
  trap 'kill "$XVFB_PID" 2>/dev/null; [ -n "$runtime" ] && rm -rf "$runtime"' EXIT
  [ -n "$screenshot" ] ||
    echo "No display: the window is on the virtual display $DISPLAY (Xvfb); stop with Ctrl+C." \
         "To see it, stop and run: $0 --screenshot window.png"
fi
if [ -z "$screenshot" ]; then
  status=0
  "${command[@]}" || status=$?
  exit "$status"
fi
# The window in a picture: taken once it shows, then the program is closed.
"${command[@]}" &
program=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Ondix-1' | head -n 1) ||
  { kill "$program" 2>/dev/null; echo "the window did not show within 60 s" >&2; exit 1; }
sleep 0.5  # its first paint
import -window "$window" "png:$screenshot"
kill "$program"
wait "$program" 2>/dev/null || true
echo "wrote $screenshot"
