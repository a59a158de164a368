#!/usr/bin/env bash
# Makes docs/screenshot.png: the window under Xvfb on a virtual 100 MHz generator that holds
# 10000000 Hz. Needs the build (scripts/run.sh or scripts/test.sh) and ImageMagick's import;
# with openbox installed the window gets its frame and caption.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
command -v import >/dev/null || { echo "screenshot.sh needs ImageMagick: apt-get install imagemagick" >&2; exit 1; }

work=$(mktemp -d)
printf '51 DE\n61 99\n71 99\n81 19\n' >"$work/state"
. "$top/scripts/xvfb.sh"
start_xvfb
trap 'kill "$XVFB_PID" 2>/dev/null; rm -rf "$work"' EXIT
frame=
if command -v openbox >/dev/null; then
  # openbox draws every title button whatever the window asks; show only the label and close,
  # as a window manager that honours the window's hints does.
  cat >"$work/openbox.xml" <<'XML'
<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><theme><titleLayout>LC</titleLayout></theme></openbox_config>
XML
  openbox --config-file "$work/openbox.xml" >/dev/null 2>&1 &
  sleep 1
  frame=-frame
fi

"$build/ondix1-virtual" --state "$work/state" &
program=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Ondix-1 \(' | head -n 1)
sleep 0.5
mkdir -p "$top/docs"
import -window "$window" $frame "$top/docs/screenshot.png"
kill "$program"
echo "wrote docs/screenshot.png"
