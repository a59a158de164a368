#!/usr/bin/env bash
# Fresh machine to passing tests: installs what is missing, builds, runs every test; installs the
# packages; builds ondix1ctl alone, as a machine without Qt, umockdev or X does; runs the suite
# again built without Qt and with AddressSanitizer and UndefinedBehaviorSanitizer, and the
# fuzzers; then the Windows build and its tests under Wine. A pass that fails does not stop the
# others: the end lists those that failed. Nothing may be left in the source tree or the
# temporary folder.
#   --quick   the first run only, without the packages and the benchmarks (the full run makes them)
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

step() { printf "\n== %s (at %d s)\n" "$*" "$SECONDS"; }
failed=()
# pass NAME COMMAND...: runs it, and notes it when it fails.
pass() {
  local name=$1
  shift
  step "$name"
  if ! "$@"; then
    failed+=("$name")
    echo "FAILED: $name" >&2
  fi
}

# Root over a user's tree would leave files the user cannot remove: said at once, not after.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$(stat -c %U "$top")" != root ]; then
  echo "$0: this tree is $(stat -c %U "$top")'s: run ./scripts/test.sh as $(stat -c %U "$top") (every pass but the" \
    "packages' runs so, and says so), or as root on a clone of root's own" >&2
  exit 2
fi
"$top/scripts/setup.sh" build test
# The Tango database's tests need MariaDB and tango-db, installed as the README says.
"$top/scripts/tango_database.sh"
# Ninja for a new build tree (it keeps both cores busier than make); a tree made before keeps its
# own generator.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
jobs=$(nproc)
# Most tests wait on timers, sockets and other processes rather than on a core.
test_jobs=$((2 * jobs))
# A temporary folder of the run's own: what a test leaves there is found at the end.
runtime=
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/ondix1-test.XXXXXX")
export TMPDIR
# Open to pass through, as /tmp is: a test runs a probe as an unprivileged user from in here.
chmod 0755 "$TMPDIR"
# Qt makes a runtime folder in the temporary one when a session has none: this run's own, apart.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR%/*}/ondix1-runtime.XXXXXX")
  export XDG_RUNTIME_DIR
  runtime=$XDG_RUNTIME_DIR
fi
apt=
# A failure elsewhere still lets the apt test purge what it installed.
trap 'if [ -n "$apt" ]; then wait "$apt" 2>/dev/null || true; fi; rm -rf "$TMPDIR" ${runtime:+"$runtime"}' EXIT
untracked_before=$(git -C "$top" status --porcelain --ignored 2>/dev/null | grep -v ' build' || true)

first() {
  # Line tables only: full debug information of Asio's templates costs more than the optimiser. A
  # unity build, a third faster; the Windows build compiles each file alone, so a file that lacks
  # an include of its own still fails (the Linux-only ones, in a plain build such as run.sh makes).
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_UNITY_BUILD=ON -DONDIX_TESTS=ON -DONDIX_BENCHMARKS=$([ -n "$quick" ] && echo OFF || echo ON) &&
    cmake --build "$build" -j "$jobs" &&
    ctest --test-dir "$build" --output-on-failure -j "$test_jobs" ${quick:+-E install_and_package}
}
formatted() {
  # The house style is clang-format 14's reading of .clang-format: another version formats some
  # lines otherwise, so it is checked where that one is the one installed.
  if ! clang-format --version 2>/dev/null | grep -q ' version 14\.'; then
    echo "skipped: the tree is formatted with clang-format 14, and $(clang-format --version 2>/dev/null || echo none) is installed"
    return 0
  fi
  git -C "$top" ls-files '*.cpp' '*.h' | (cd "$top" && xargs clang-format --dry-run -Werror)
}
pass "the tree is formatted as .clang-format says" formatted
pass "the suite" first
if [ -n "$quick" ]; then
  [ ${#failed[@]} -eq 0 ] || { echo "failed: ${failed[*]}" >&2; exit 1; }
  exit 0
fi

# The packages go into this system and out again: that needs root, and is the one pass that does.
as_root=
[ "$(id -u)" -eq 0 ] && as_root=1
if [ -n "$as_root" ]; then
  step "the packages installed with apt into this system, used, and removed, beside the next builds"
  "$top/tests/apt_install_test.sh" "$build" >"$build/apt_install_test.log" 2>&1 &
  apt=$!
else
  step "the packages installed with apt: skipped: run as root to test the packages"
fi

headless() {
  # Qt is not even looked for: a file of ondix1ctl that needed it would fail here.
  cmake -S "$top" -B "$build-headless" -DONDIX_WINDOW=OFF -DONDIX_VIRTUAL=OFF -DONDIX_BENCHMARKS=OFF -DONDIX_TESTS=OFF \
    -DCMAKE_UNITY_BUILD=ON >/dev/null &&
    cmake --build "$build-headless" -j "$jobs" --target ondix1ctl >/dev/null &&
    "$build-headless/ondix1ctl" --version
}
pass "ondix1ctl alone: configured and built with no window, no virtual generator and no tests" headless

sanitized() {
  # Unoptimised with line tables, for twice the build speed. Built without Qt, it also shows that
  # ondix1ctl and the virtual generator need none; the window is tested in the first pass, and
  # the packages too.
  cmake -S "$top" -B "$build-asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_UNITY_BUILD=ON \
    -DONDIX_SANITIZE=address,undefined -DONDIX_WINDOW=OFF -DONDIX_TESTS=ON -DONDIX_BENCHMARKS=ON &&
    cmake --build "$build-asan" -j "$jobs"
}
pass "the suite again under AddressSanitizer and UndefinedBehaviorSanitizer, built without Qt: the build" sanitized
if [ -n "$as_root" ]; then
  status=0
  wait "$apt" || status=$?
  apt=
  cat "$build/apt_install_test.log"
  if [ "$status" -ne 0 ]; then
    failed+=("the apt install test")
    echo "FAILED: the apt install test" >&2
  fi
fi
pass "the sanitized suite" ctest --test-dir "$build-asan" --output-on-failure -j "$test_jobs" -E install_and_package
pass "300,000 mutated SCPI messages under the sanitizers (scpi_fuzz LINES SEED runs more)" \
  "$build-asan/bench/scpi_fuzz" 300000
net_fuzz() {
  "$build-asan/bench/net_fuzz" 20000 2>"$build-asan/net_fuzz.log" || { tail -50 "$build-asan/net_fuzz.log"; return 1; }
}
pass "mutated RPC records and HTTP requests into a running server, under the sanitizers" net_fuzz

pass "the Windows build, its tests under Wine, and its ZIP" "$top/scripts/windows.sh"

leftovers() {
  local left untracked
  left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -printf '%f\n' | head -20)
  [ -z "$left" ] || echo "left in the temporary folder: $left" | tr '\n' ' '
  untracked=$(git -C "$top" status --porcelain --ignored 2>/dev/null | grep -v ' build' || true)
  [ "$untracked" = "$untracked_before" ] || echo "left in the source tree: $untracked"
  [ -z "$left" ] && [ "$untracked" = "$untracked_before" ]
}
pass "nothing left in the temporary folder or the source tree" leftovers

if [ ${#failed[@]} -gt 0 ]; then
  step "${#failed[@]} passes failed"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
if [ -z "$as_root" ]; then
  step "every pass passed but the packages', which needs root (sudo ./scripts/test.sh on a tree of root's own)"
  exit 0
fi
step "every pass passed"
