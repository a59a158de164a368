#!/usr/bin/env bash
# An install into a staging directory, and the Debian packages: the programs, the udev rule, the
# desktop entry and the icon, the tool's manual and completion, where a Debian system looks.
# With "lint", each package also passes lintian with no error and no warning.
# Usage: install_test.sh BUILD-DIR UDEV-RULE-NAME [lint]
set -euo pipefail
build=$1 rule=$2 lint=${3:-}
work=$(mktemp -d)
# What the programs leave in the temporary folder (an emulated bus killed outright) goes with it.
export TMPDIR=$work
trap 'rm -rf "$work"' EXIT
passes=0 failures=0
check() {
  # pipefail stays out of the checks: a grep -q that stops reading early is no failure.
  if (set +o pipefail; eval "$2"); then passes=$((passes + 1)); else echo "FAIL: $1" >&2; failures=$((failures + 1)); fi
}

# What it is doing, so that a time-out says what it waited for.
step() { echo "install and package: $* (at ${SECONDS} s)"; }

step "installing into a staging root"
# Staged, as a package is: /usr and /etc under a root of the test's own.
DESTDIR=$work/root cmake --install "$build" --prefix /usr >/dev/null
stage=$work/root/usr
common="lib/udev/rules.d/$rule lib/sysusers.d/ondix1.conf"
program="bin/ondix1 share/applications/ondix1.desktop share/icons/hicolor/scalable/apps/ondix1.svg share/man/man1/ondix1.1.gz"
ctl="bin/ondix1ctl share/man/man1/ondix1ctl.1.gz share/man/man7/ondix1-scpi.7.gz share/bash-completion/completions/ondix1ctl
     lib/systemd/system/ondix1ctl-serve.service lib/systemd/system/ondix1ctl-serve@.service"
virtual="bin/ondix1-virtual share/man/man1/ondix1-virtual.1.gz"
for f in $common $program $ctl $virtual; do check "installs $f" "[ -f '$stage/$f' ]"; done
check "programs are executable" "[ -x '$stage/bin/ondix1' ] && [ -x '$stage/bin/ondix1ctl' ] && [ -x '$stage/bin/ondix1-virtual' ]"

rules=$(grep -v '^#' "$stage/lib/udev/rules.d/$rule" | grep -v '^$')
check "one rule" "[ \$(printf '%s\n' \"\$rules\" | wc -l) -eq 1 ]"
for match in 'SUBSYSTEM=="usb"' 'ENV{DEVTYPE}=="usb_device"' 'ATTR{idVendor}=="04d8"' 'ATTR{idProduct}=="000c"' 'TAG+="uaccess"'; do
  check "rule has $match" "grep -qF '$match' <<<\"\$rules\""
done
check "rule gives the generator to the group ondix1" "grep -qF 'GROUP=\"ondix1\", MODE=\"0660\"' <<<\"\$rules\""
check "rule opens no device to everyone" "! grep -qE 'MODE=\"?0?[0-7]{2}[1-7]\"' <<<\"\$rules\""
check "rule sorts before 73-seat-late.rules" "[[ '$rule' < '73' ]]"
if command -v desktop-file-validate >/dev/null; then
  check "desktop entry is valid" "desktop-file-validate '$stage/share/applications/ondix1.desktop'"
fi
check "desktop entry starts ondix1 with its icon" \
  "grep -qx 'Exec=ondix1' '$stage/share/applications/ondix1.desktop' && grep -qx 'Icon=ondix1' '$stage/share/applications/ondix1.desktop'"
if command -v man >/dev/null; then
  for page in man1/ondix1.1.gz man1/ondix1ctl.1.gz man1/ondix1-virtual.1.gz man7/ondix1-scpi.7.gz; do
    check "the manual page $page is well formed" "man -l -Tutf8 '$stage/share/man/$page' 2>&1 >/dev/null | { ! grep -q .; }"
  done
fi
# Made from the program's option table: every option --help lists is in the page (its roff
# minus signs read as minus signs).
manual=$(zcat "$stage/share/man/man1/ondix1ctl.1.gz" | sed 's/\\-/-/g')
for option in $("$stage/bin/ondix1ctl" serve --help | grep -oE '^ +--[a-z0-9-]+' | grep -v -- --help); do
  check "the manual page names serve's $option" "grep -qF -- '$option' <<<\"\$manual\""
done
see_also() {  # every page a SEE ALSO names
  for page in "$stage"/share/man/man*/*.gz; do zcat "$page" | sed -n '/^\.SH SEE ALSO/,$p' | sed -n 's/^\.BR \([^ ]*\) .*/\1/p'; done | tr -d '\\'
}
check "every manual page named in SEE ALSO is one of ours or the system's" \
  "[ -z \"\$(see_also | grep -vxE 'ondix1|ondix1ctl|ondix1-virtual|ondix1-scpi|umockdev-run')\" ] && [ -n \"\$(see_also)\" ]"
check "the completion offers the commands" \
  "bash -c 'source /usr/share/bash-completion/bash_completion 2>/dev/null; source $stage/share/bash-completion/completions/ondix1ctl; COMP_WORDS=(ondix1ctl s); COMP_CWORD=1; _ondix1ctl; echo \"\${COMPREPLY[*]}\"' | grep -q 'set sweep scpi serve'"

step "making the four packages with CPack (dpkg-shlibdeps takes most of it)"
cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
deb() { ls "$work"/deb/"$1"_*.deb; }
holds() {  # package, files
  local listing
  listing=$(dpkg-deb -c "$(deb "$1")")
  shift
  for f in "$@"; do check "$(basename "$(deb "$1" 2>/dev/null || echo x)") holds /usr/$f" "grep -q ' ./usr/$f\$' <<<\"\$listing\""; done
}
holds ondix1-common $common
holds ondix1 $program
holds ondix1ctl $ctl
holds ondix1-virtual $virtual
for p in ondix1-common ondix1 ondix1ctl ondix1-virtual; do
  holds $p share/doc/$p/copyright share/doc/$p/changelog.Debian.gz
  # Read whole first: grep -q leaving a pipe early would fail it under pipefail.
  copyright=$(dpkg-deb --fsys-tarfile "$(deb $p)" | tar -xO ./usr/share/doc/$p/copyright)
  check "$p's copyright is in Debian's machine-readable form, MIT for the program" \
    "grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' <<<\"\$copyright\" && grep -q '^License: Expat' <<<\"\$copyright\""
done
copyright=$(dpkg-deb --fsys-tarfile "$(deb ondix1ctl)" | tar -xO ./usr/share/doc/ondix1ctl/copyright)
for part in CLI11 nlohmann-json Asio Boost.Beast; do
  check "ondix1ctl's copyright names $part, which it compiles in" "grep -q '^Comment: $part' <<<\"\$copyright\""
done
check "ondix1ctl's copyright has the licences' texts" \
  "grep -q '^License: BSD-3-clause\$' <<<\"\$copyright\" && grep -q '^License: BSL-1.0\$' <<<\"\$copyright\""
check "the service's options are a conffile" "dpkg-deb -I '$(deb ondix1ctl)' conffiles | grep -qx /etc/default/ondix1ctl-serve"
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
for d in libqt6widgets6 libusb-1.0-0 'ondix1-common (='; do check "ondix1 depends on $d" "grep -qF '$d' <<<\"$(depends ondix1)\""; done
for d in libusb-1.0-0 'ondix1-common (='; do check "ondix1ctl depends on $d" "grep -qF '$d' <<<\"$(depends ondix1ctl)\""; done
check "ondix1ctl needs no Qt and no X" "! grep -qiE 'qt|libx|wayland' <<<\"$(depends ondix1ctl)\""
check "ondix1ctl's program links no Qt or X" "! ldd '$stage/bin/ondix1ctl' | grep -qiE 'qt|libx11|libxcb|wayland'"
check "only ondix1-virtual needs umockdev" "! grep -q umockdev <<<\"$(depends ondix1)$(depends ondix1ctl)\" && grep -q umockdev <<<\"$(depends ondix1-virtual)\""
unit=$stage/lib/systemd/system/ondix1ctl-serve.service
check "the service runs as a user of its own in the group ondix1" "grep -qx 'DynamicUser=yes' '$unit' && grep -qx 'SupplementaryGroups=ondix1' '$unit'"
check "the service reaches USB devices only" "grep -qx 'DevicePolicy=closed' '$unit' && grep -qx 'DeviceAllow=char-usb_device rw' '$unit'"
check "the service listens on loopback by default, with the service's clock corrections" \
  "grep -qx 'ExecStart=/usr/bin/ondix1ctl --calibration /etc/ondix1/calibration.conf serve \$ONDIX1CTL_SERVE_OPTIONS' '$unit' && grep -qx 'ONDIX1CTL_SERVE_OPTIONS=\"\"' '$work/root/etc/default/ondix1ctl-serve'"
check "the service may bind the portmapper's port and has no other capability" \
  "grep -qx 'AmbientCapabilities=CAP_NET_BIND_SERVICE' '$unit' && grep -qx 'CapabilityBoundingSet=CAP_NET_BIND_SERVICE' '$unit'"
check "no package script enables or starts the service" "! dpkg-deb -I '$(deb ondix1ctl)' 2>/dev/null | grep -qE 'enable|start'"
check "removing the package stops the service and forgets its instances" \
  "dpkg-deb -I '$(deb ondix1ctl)' prerm | grep -q 'deb-systemd-invoke stop' && dpkg-deb -I '$(deb ondix1ctl)' postrm | grep -q 'deb-systemd-helper --quiet purge'"
check "udev rereads its rules when the rule comes and goes" \
  "dpkg-deb -I '$(deb ondix1-common)' postinst | grep -q 'reload-rules' && dpkg-deb -I '$(deb ondix1-common)' postrm | grep -q 'reload-rules'"
check "the template service serves the generator its instance names" \
  "grep -qx 'ExecStart=/usr/bin/ondix1ctl --device %I --calibration /etc/ondix1/calibration.conf serve \$ONDIX1CTL_SERVE_OPTIONS' '$stage/lib/systemd/system/ondix1ctl-serve@.service'"
if [ "$lint" = lint ]; then
  step "lintian on the four packages"
  # One run for the four: lintian's start-up is most of its time. Each tag names its package.
  found=$(TMPDIR=$work lintian --tag-display-limit 0 "$(deb ondix1-common)" "$(deb ondix1)" "$(deb ondix1ctl)" \
          "$(deb ondix1-virtual)" 2>/dev/null | grep -E '^[EW]: ' || true)
  for p in ondix1-common ondix1 ondix1ctl ondix1-virtual; do
    tags=$(printf '%s\n' "$found" | grep -E "^[EW]: $p( \(|:)" || true)
    check "lintian finds no error or warning in $p${tags:+: $tags}" "[ -z '$tags' ]"
  done
fi
if [ -f "$stage/bin/ondix1-tango" ]; then
  tango="bin/ondix1-tango share/man/man1/ondix1-tango.1.gz lib/systemd/system/ondix1-tango@.service"
  holds ondix1-tango $tango share/doc/ondix1-tango/copyright
  check "ondix1-tango depends on libtango" "grep -q 'libtango' <<<\"$(depends ondix1-tango)\""
  check "ondix1ctl neither depends on Tango nor links it" \
    "! grep -qiE 'tango|omniorb|zmq' <<<\"$(depends ondix1ctl)\" && ! ldd '$stage/bin/ondix1ctl' | grep -qiE 'tango|omniorb|zmq'"
  check "the Tango service starts after the database" \
    "grep -q '^After=.*tango-db.service' '$stage/lib/systemd/system/ondix1-tango@.service'"
  if command -v man >/dev/null; then
    check "the manual page ondix1-tango.1 is well formed" \
      "man -l -Tutf8 '$stage/share/man/man1/ondix1-tango.1.gz' 2>&1 >/dev/null | { ! grep -q .; }"
  fi
  if [ "$lint" = lint ]; then
    tags=$(TMPDIR=$work lintian --tag-display-limit 0 "$(deb ondix1-tango)" 2>/dev/null | grep -E '^[EW]: ' || true)
    check "lintian finds no error or warning in ondix1-tango${tags:+: $tags}" "[ -z '$tags' ]"
  fi
fi
check "ondix1-common makes the group ondix1" "dpkg-deb -I '$(deb ondix1-common)' postinst | grep -q 'systemd-sysusers ondix1.conf'"
check "ondix1-common applies its udev rule on install" "dpkg-deb -I '$(deb ondix1-common)' postinst | grep -q 'udevadm trigger'"

echo "install and package: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
