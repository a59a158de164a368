#!/usr/bin/env bash
# Installs whatever Debian package of the named lists is missing: build (building and running
# the programs, and making their packages), test (the tests and benchmarks), windows (the Windows
# build), clients (PyVISA, lxi-tools and man for the README's client examples), screenshot
# (what run.sh --screenshot needs), tango (the Tango device server and PyTango).
#   setup.sh [--list] LIST...     --list prints the packages instead
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi
[ $# -gt 0 ] || { echo "usage: $0 [--list] build|test|windows|clients|screenshot|tango..." >&2; exit 2; }

wanted=()
for name in "$@"; do
  [ -f "$here/packages-$name.txt" ] || { echo "$0: no package list '$name'" >&2; exit 2; }
  while read -r pkg; do
    pkg=${pkg%%#*}
    pkg=${pkg//[[:space:]]/}
    [ -n "$pkg" ] && wanted+=("$pkg")
  done < "$here/packages-$name.txt"
done
if [ -n "$list" ]; then
  printf '%s\n' "${wanted[@]}" | sort -u
  exit 0
fi

missing=()
for pkg in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update
# Through sudo's own environment, so that no install stops on a question (wireshark-common asks
# whether users may capture) and debconf finds no terminal to ask on.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
