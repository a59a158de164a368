#!/usr/bin/env bash
# Debian 13's PyVISA and pyvisa-py (1.14 and 0.7, which have a HiSLIP client; Debian 12's have
# none), fetched from the archive this machine's own apt sources name, through a sources list and
# state folder of their own, and unpacked into DIR: never installed. Both are pure Python and run
# on Debian 12's python3 with PYTHONPATH=DIR/usr/lib/python3/dist-packages. Kept once fetched.
# Usage: debian13_pyvisa.sh DIR
set -euo pipefail
dir=$(realpath -m "$1")
site=$dir/usr/lib/python3/dist-packages
[ -f "$site/pyvisa_py/protocols/hislip.py" ] && exit 0
# On Debian 13 the installed pyvisa-py has HiSLIP itself: nothing to fetch.
if [ -f /usr/lib/python3/dist-packages/pyvisa_py/protocols/hislip.py ]; then
  echo "this system's pyvisa-py has a HiSLIP client: it is used as it is"
  exit 0
fi
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -1 || true)
# One-line entries, with or without options: "deb [signed-by=...] URI suite main".
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) while (i < NF && $i !~ /\]$/) i++; if ($i ~ /\]$/ && $2 ~ /^\[/) i++;
                                  if ($i !~ /security/) { print $i; exit } }' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || { echo "no Debian archive in this machine's apt sources" >&2; exit 1; }
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" >"$state/sources.list"
apt=(-o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/dev/null -o "Dir::State::Lists=$state/lists"
     -o "Dir::Cache=$state/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
apt-get "${apt[@]}" -q update >"$state/update.log" 2>&1 || { cat "$state/update.log" >&2; exit 1; }
(cd "$state/debs" && apt-get "${apt[@]}" -q download python3-pyvisa python3-pyvisa-py >/dev/null)
mkdir -p "$dir"
for deb in "$state"/debs/*.deb; do dpkg-deb -x "$deb" "$dir"; done
[ -f "$site/pyvisa_py/protocols/hislip.py" ] || { echo "Debian 13's pyvisa-py has no HiSLIP client" >&2; exit 1; }
