#!/usr/bin/env bash
# The Debian packages of a build installed with apt into this system, as a user installs them,
# used, and removed again without a trace. Needs root; it changes the system while it runs.
# Usage: apt_install_test.sh BUILD-DIR
set -euo pipefail
build=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "apt install test: skipped, it needs root"
  exit 0
fi
failures=0
check() { if (set +o pipefail; eval "$2"); then :; else echo "FAIL: $1" >&2; failures=$((failures + 1)); fi; }
packages=(ondix1 ondix1ctl ondix1-virtual ondix1-common)
[ -x "$build/ondix1-tango" ] && packages=(ondix1-tango "${packages[@]}")
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "apt install test: skipped, $p is installed on this system already"
    exit 0
  fi
done
work=$(mktemp -d)
export TMPDIR=$work  # what the programs and cpack leave goes with it
trap 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

rm -f "$build"/ondix1*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/ondix1*.deb)
# The README's one command.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${debs[@]}" >/dev/null
check "ondix1ctl runs from /usr/bin" "/usr/bin/ondix1ctl --version | grep -q '^ondix1ctl [0-9]'"
check "ondix1 and ondix1-virtual answer --version" "/usr/bin/ondix1 --version >/dev/null && /usr/bin/ondix1-virtual --version >/dev/null"
if [ -x "$build/ondix1-tango" ]; then
  check "ondix1-tango answers --version" "/usr/bin/ondix1-tango --version | grep -q '^ondix1-tango [0-9]'"
fi
check "the group ondix1 exists" "getent group ondix1 >/dev/null"
check "man finds the manual pages" "man -w ondix1ctl >/dev/null && man -w 7 ondix1-scpi >/dev/null && man -w ondix1 >/dev/null"
check "the tool drives a virtual generator" "/usr/bin/ondix1-virtual -s \"$work/state\" -- /usr/bin/ondix1ctl get | grep -q '^0 Hz'"

DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >/dev/null
check "nothing of the packages is left" "! dpkg-query -W 'ondix1*' 2>/dev/null | grep -q ."
for f in /usr/bin/ondix1 /usr/bin/ondix1ctl /usr/bin/ondix1-virtual /usr/lib/udev/rules.d/70-ondix1.rules \
         /usr/lib/systemd/system/ondix1ctl-serve.service /etc/default/ondix1ctl-serve /usr/share/doc/ondix1ctl; do
  check "$f is gone" "[ ! -e '$f' ]"
done
echo "apt install test: $failures failed"
[ "$failures" -eq 0 ]
