#!/usr/bin/env bash
# Makes docs/screenshot-windows.png: the Windows window as Wine shows it, in a Wine desktop of its
# own on Xvfb, on the tests' stand-in generator holding 10000000 Hz at 100 MHz. Needs the Windows
# build (scripts/windows.sh), ImageMagick's import and the ru_RU.UTF-8 locale, for the Cyrillic
# texts (localedef -i ru_RU -f UTF-8 ru_RU.UTF-8).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${WINDOWS_BUILD_DIR:-$top/build-windows}
command -v import >/dev/null || { echo "screenshot_windows.sh needs ImageMagick: apt-get install imagemagick" >&2; exit 1; }

work=$(mktemp -d)
. "$top/scripts/xvfb.sh"
start_xvfb
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d LC_ALL=ru_RU.UTF-8
trap 'wineserver -k 2>/dev/null; kill "$XVFB_PID" 2>/dev/null; rm -rf "$work"' EXIT
wine cmd /c exit 2>/dev/null
# Fonts with Cyrillic for what Wine's own do not cover.
cp /usr/share/fonts/truetype/dejavu/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true

ONDIX_FAKE_USB="model=d,word=DE999919" wine explorer /desktop=Ondix,640x400 "$build/bin/ondix1.exe" 2>/dev/null &
desktop=$(timeout 30 xdotool search --sync --name '^Ondix - ' 2>/dev/null | head -n 1)
sleep 3  # the window opens in it once it has read the generator
mkdir -p "$top/docs"
# The window stands where the design puts it, at 219, 196: cut it out with a margin.
import -window "$desktop" -crop 285x150+205+180 +repage "$top/docs/screenshot-windows.png"
echo "wrote docs/screenshot-windows.png"
