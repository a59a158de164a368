#!/usr/bin/env bash
# The Windows installer under Wine: a silent install into a folder of the test's own, the files
# and the Start-menu entry it makes, the installed window started, and a silent uninstall that
# leaves nothing behind.
# Usage: installer_test.sh BUILD-DIR BIN-DIR SCRIPTS-DIR
set -uo pipefail
build=$1 bin=$2 scripts=$3
XVFB_PID=
trap '[ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null; [ "$failed" -eq 0 ] || forget' EXIT
passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }

# Wine's desktop takes the display of its first program: the display comes first.
. "$scripts/xvfb.sh"
start_xvfb || { echo "no X display" >&2; exit 1; }
(cd "$build" && cpack -C Release -G NSIS >/dev/null) || { echo "cpack could not make the installer" >&2; exit 1; }
installer=$(ls "$build"/ondix1-*-windows-x64.exe | head -n 1)
folder='C:\Ondix-1-test'
target=$WINEPREFIX/drive_c/Ondix-1-test
# What an earlier run that failed half-way left in the prefix: the installer would first try to
# uninstall it.
forget() {
  rm -rf "$target" "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Ondix-1"
  wine reg delete 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ondix-1' /f >/dev/null 2>&1
  wine reg delete 'HKLM\Software\the Ondix developers\Ondix-1' /f >/dev/null 2>&1
}
forget

wine "$installer" /S "/D=$folder" >/dev/null 2>&1
for f in ondix1.exe ondix1ctl.exe Uninstall.exe README.txt LICENSE.txt CHANGELOG.txt SCPI-reference.txt licences/Ondix-1.txt; do
  [ -f "$target/$f" ] && pass || fail "the installer did not install $f"
done
[ -e "$target/libusb-1.0.dll" ] && fail "the installer brought a libusb-1.0.dll" || pass
menu() { find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name "$1" 2>/dev/null | head -n 1; }
[ -n "$(menu 'Ondix-1.lnk')" ] && pass || fail "no Start-menu entry for the window"
[ -n "$(menu 'Ondix-1 SCPI reference.lnk')" ] && pass || fail "no Start-menu entry for the SCPI reference"

# The installed window opens; without libusb-1.0.dll beside it, on "Нет связи".
wine "$target/ondix1.exe" >/dev/null 2>&1 &
texts=
for _ in $(seq 20); do
  texts=$(wine "$bin/dialog_probe.exe" texts 2>/dev/null | tr -d '\r')
  [ -n "$texts" ] && break
  sleep 0.5
done
[[ $texts == "Нет связи"$'\n'* ]] && pass || fail "the installed window: $texts"
wine "$bin/dialog_probe.exe" close >/dev/null 2>&1
wine "$bin/dialog_probe.exe" gone >/dev/null 2>&1

# The uninstaller runs a copy of itself from a temporary folder and returns at once.
wine "$target/Uninstall.exe" /S >/dev/null 2>&1
for _ in $(seq 150); do [ -e "$target" ] || break; sleep 0.2; done
[ ! -e "$target" ] && pass || fail "the uninstaller left: $(find "$target" 2>/dev/null | head -5 | tr '\n' ' ')"
[ -z "$(menu 'Ondix-1.lnk')" ] && pass || fail "the uninstaller left the Start-menu entry"

echo "Windows installer under Wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
