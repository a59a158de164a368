#!/usr/bin/env bash
# An install into a staging directory, and the Debian package: the programs, the udev rule, the
# desktop entry and the icon, where a Debian system looks for them.
# Usage: install_test.sh BUILD-DIR UDEV-RULE-NAME
set -euo pipefail
build=$1 rule=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0 failures=0
check() {
  if eval "$2"; then passes=$((passes + 1)); else echo "FAIL: $1" >&2; failures=$((failures + 1)); fi
}

cmake --install "$build" --prefix "$work/stage" >/dev/null
stage=$work/stage
expected="bin/ondix1 bin/ondix1-virtual lib/udev/rules.d/$rule share/applications/ondix1.desktop share/icons/hicolor/scalable/apps/ondix1.svg"
for f in $expected; do check "installs $f" "[ -f '$stage/$f' ]"; done
check "programs are executable" "[ -x '$stage/bin/ondix1' ] && [ -x '$stage/bin/ondix1-virtual' ]"

rules=$(grep -v '^#' "$stage/lib/udev/rules.d/$rule" | grep -v '^$')
check "one rule" "[ \$(printf '%s\n' \"\$rules\" | wc -l) -eq 1 ]"
for match in 'SUBSYSTEM=="usb"' 'ENV{DEVTYPE}=="usb_device"' 'ATTR{idVendor}=="04d8"' 'ATTR{idProduct}=="000c"' 'TAG+="uaccess"'; do
  check "rule has $match" "grep -qF '$match' <<<\"\$rules\""
done
check "rule opens no device to everyone" "! grep -qE 'MODE=\"?0?66[0-9]|MODE=\"?0?7[0-7][67]' <<<\"\$rules\""
check "rule sorts before 73-seat-late.rules" "[[ '$rule' < '73' ]]"
if command -v desktop-file-validate >/dev/null; then
  check "desktop entry is valid" "desktop-file-validate '$stage/share/applications/ondix1.desktop'"
fi
check "desktop entry starts ondix1 with its icon" \
  "grep -qx 'Exec=ondix1' '$stage/share/applications/ondix1.desktop' && grep -qx 'Icon=ondix1' '$stage/share/applications/ondix1.desktop'"

cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
program=$(ls "$work"/deb/ondix1_*.deb) virtual=$(ls "$work"/deb/ondix1-virtual_*.deb)
listing=$(dpkg-deb -c "$program")
for f in $expected; do
  [ "$f" = bin/ondix1-virtual ] && continue
  check "ondix1 package holds /usr/$f" "grep -q ' ./usr/$f\$' <<<\"\$listing\""
done
check "ondix1-virtual package holds /usr/bin/ondix1-virtual" "dpkg-deb -c '$virtual' | grep -q ' ./usr/bin/ondix1-virtual\$'"
depends=$(dpkg-deb -f "$program" Depends)
for d in libqt6widgets6 libusb-1.0-0; do check "ondix1 depends on $d" "grep -q '$d' <<<\"\$depends\""; done
check "ondix1 does not need umockdev" "! grep -q umockdev <<<\"\$depends\""
depends=$(dpkg-deb -f "$virtual" Depends)
for d in 'ondix1 (=' umockdev libumockdev0; do check "ondix1-virtual depends on $d" "grep -qF '$d' <<<\"\$depends\""; done
check "ondix1 applies its udev rule on install" "dpkg-deb -I '$program' postinst | grep -q 'udevadm trigger'"

echo "install and package: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
