#!/usr/bin/env bash
# ondix1-virtual's command line: clear errors for what it cannot do, an existing state file
# never lost, the command's exit status passed on.
# Usage: virtual_cli_test.sh ONDIX1-VIRTUAL
set -uo pipefail
virtual=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
expect() {  # name, expected status, expected text in stderr, command...
  local name=$1 status=$2 text=$3
  shift 3
  local out rc
  out=$("$@" 2>&1 >/dev/null)
  rc=$?
  if [ "$rc" -eq "$status" ] && grep -qF -- "$text" <<<"$out"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $name: status $rc, stderr: $out" >&2
  fi
}

state=$work/generator.state
printf '51 DE\n61 99\n71 99\n81 19\n' >"$state"
cp "$state" "$work/original"

expect "unknown option" 2 "unknown option --frequency" "$virtual" --frequency 5 -- true
expect "bad model" 2 "--model wants d, P or B, not 'Q'" "$virtual" --model Q --state "$state" -- true
expect "bad number" 2 "--lost-after wants a number" "$virtual" --lost-after many --state "$state" -- true
expect "short too long" 2 "--short wants a number from 0 to 3" "$virtual" --short 4 --state "$state" -- true
expect "missing value" 2 "--state wants a value" "$virtual" --state
mkdir "$state.new"  # the new file cannot be written beside the old one
expect "unwritable state file" 2 "cannot write state file $state" "$virtual" --state "$state" -- true
rmdir "$state.new"
expect "state in a missing directory" 2 "cannot write state file $work/no/such/dir/state" \
  "$virtual" --state "$work/no/such/dir/state" -- true
printf 'this is not a state file\n' >"$work/other"
expect "not a state file" 2 "not a virtual generator state file" "$virtual" --state "$work/other" -- true
if cmp -s "$state" "$work/original" && grep -qx 'this is not a state file' "$work/other"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAIL: a refused run changed a state file" >&2
fi

expect "exit status passed on" 7 "" "$virtual" --state "$state" -- sh -c 'exit 7'
expect "missing command" 127 "cannot run no-such-program" "$virtual" --state "$state" -- no-such-program
expect "default state file under XDG_STATE_HOME" 0 "" env XDG_STATE_HOME="$work/xdg" "$virtual" -- true
if [ -f "$work/xdg/ondix1/virtual-generator.state" ]; then passed=$((passed + 1)); else
  failed=$((failed + 1)); echo "FAIL: no default state file" >&2; fi
expect "a command sees the generator" 0 "" "$virtual" --model P --state "$state" -- \
  sh -c 'ls /sys/bus/usb/devices/ | grep -q 1-1 && exit 0; exit 1'

echo "ondix1-virtual command line: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
