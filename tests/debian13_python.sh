#!/usr/bin/env bash
# Debian 13's PyVISA, pyvisa-py and PyMeasure (1.14, 0.7 and 0.14: Debian 12's pyvisa-py has no
# HiSLIP client, and its PyMeasure 0.9 neither SCPIMixin nor expected_protocol), fetched from the
# archive this machine's own apt sources name, through a sources list and state folder of their
# own, and unpacked into DIR: never installed. All are pure Python and run on Debian 12's python3
# with PYTHONPATH=DIR/usr/lib/python3/dist-packages. Kept once fetched; what this system has
# already (on Debian 13, all of it) is not fetched.
# Usage: debian13_python.sh DIR
set -euo pipefail
dir=$(realpath -m "$1")
site=$dir/usr/lib/python3/dist-packages
system=/usr/lib/python3/dist-packages
packages=()
if [ -f "$system/pyvisa_py/protocols/hislip.py" ]; then
  echo "this system's pyvisa-py has a HiSLIP client: it is used as it is"
elif [ ! -f "$site/pyvisa_py/protocols/hislip.py" ]; then
  packages+=(python3-pyvisa python3-pyvisa-py)
fi
if [ -f "$system/pymeasure/test.py" ]; then
  echo "this system's PyMeasure has expected_protocol: it is used as it is"
elif [ ! -f "$site/pymeasure/test.py" ]; then
  packages+=(python3-pymeasure)
fi
[ ${#packages[@]} -gt 0 ] || exit 0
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
(cd "$state/debs" && apt-get "${apt[@]}" -q download "${packages[@]}" >/dev/null)
mkdir -p "$dir"
for deb in "$state"/debs/*.deb; do dpkg-deb -x "$deb" "$dir"; done
[ -f "$system/pyvisa_py/protocols/hislip.py" ] || [ -f "$site/pyvisa_py/protocols/hislip.py" ] ||
  { echo "Debian 13's pyvisa-py has no HiSLIP client" >&2; exit 1; }
[ -f "$system/pymeasure/test.py" ] || [ -f "$site/pymeasure/test.py" ] ||
  { echo "Debian 13's PyMeasure has no expected_protocol" >&2; exit 1; }
