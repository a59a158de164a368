#!/usr/bin/env bash
# The Windows build on this Linux machine: installs what is missing (MinGW-w64, Wine), cross-builds
# ondix1.exe and ondix1ctl.exe, runs their tests under Wine, and makes the ZIP for Windows users
# (build-windows/ondix1-<version>-windows-x64.zip).
#   --no-tests   build and pack only
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${WINDOWS_BUILD_DIR:-$top/build-windows}
tests=1
for arg in "$@"; do
  case $arg in
    --no-tests) tests= ;;
    *) echo "usage: $0 [--no-tests]" >&2; exit 2 ;;
  esac
done

"$top/scripts/setup.sh" windows
# Wine leaves folders in the temporary one: this run's own, removed at the end.
wine_tmp=$(mktemp -d)
trap 'rm -rf "$wine_tmp"' EXIT
export TMPDIR=$wine_tmp
# Ninja for a new build tree (it keeps both cores busier than make); a tree made before keeps its
# own generator.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
# -O2, as Debian builds: -O3 costs build time and gains nothing measurable here.
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build "$build" -j "$(nproc)"
if [ -n "$tests" ]; then
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
fi
(cd "$build" && cpack -C Release >/dev/null)
ls "$build"/ondix1-*-windows-x64.zip
