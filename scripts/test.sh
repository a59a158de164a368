#!/usr/bin/env bash
# Fresh machine to passing tests: installs what is missing, builds, runs every test; then
# ondix1ctl alone, as a machine without Qt, umockdev or X builds it; then the same suite again
# built with AddressSanitizer and UndefinedBehaviorSanitizer; then the Windows build and its
# tests under Wine.
#   --quick   the first run only
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
quick=
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
  esac
done

"$top/scripts/setup.sh" build test
jobs=$(nproc)

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDIX_TESTS=ON -DONDIX_BENCHMARKS=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
[ -n "$quick" ] && exit 0

echo "== the packages installed with apt into this system, used, and removed"
"$top/tests/apt_install_test.sh" "$build"

echo "== ondix1ctl alone: no window, no virtual generator, no benchmarks, and Qt not even looked for"
cmake -S "$top" -B "$build-headless" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDIX_WINDOW=OFF -DONDIX_VIRTUAL=OFF \
  -DONDIX_BENCHMARKS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=TRUE
cmake --build "$build-headless" -j "$jobs"
ctest --test-dir "$build-headless" --output-on-failure -j "$jobs"

echo "== the suite again under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$top" -B "$build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDIX_SANITIZE=address,undefined
cmake --build "$build-asan" -j "$jobs"
ctest --test-dir "$build-asan" --output-on-failure -j "$jobs"
echo "== a million mutated SCPI messages under the sanitizers"
"$build-asan/bench/scpi_fuzz" 1000000
echo "== mutated RPC records and HTTP requests into a running server, under the sanitizers"
"$build-asan/bench/net_fuzz" 20000 2>"$build-asan/net_fuzz.log" || { tail -50 "$build-asan/net_fuzz.log"; exit 1; }

echo "== the Windows build, its tests under Wine, and its ZIP"
"$top/scripts/windows.sh"
