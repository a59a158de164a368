#!/usr/bin/env bash
# ondix1-virtual's command line: clear errors for what it cannot do, exit statuses of its own, an
# existing state file never lost, one run per state file, signals passed on.
# Usage: virtual_cli_test.sh ONDIX1-VIRTUAL
set -uo pipefail
virtual=$1
work=$(mktemp -d)
# What the programs leave in the temporary folder (an emulated bus killed outright) goes with it.
export TMPDIR=$work
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }
expect() {  # name, expected status, expected text in stderr, command...
  local name=$1 status=$2 text=$3
  shift 3
  local out rc
  out=$("$@" 2>&1 >/dev/null)
  rc=$?
  if [ "$rc" -eq "$status" ] && grep -qF -- "$text" <<<"$out"; then pass; else fail "$name: status $rc, stderr: $out"; fi
}

state=$work/generator.state
printf '51 DE\n61 99\n71 99\n81 19\n' >"$state"
cp "$state" "$work/original"

expect "unknown option" 125 "unknown option --frequency" "$virtual" --frequency 5 -- true
expect "bad model" 125 "--model wants d, P, B or 0xNN, not 'Q'" "$virtual" --model Q --state "$state" -- true
expect "bad number" 125 "--lost-after wants a number" "$virtual" --lost-after many --state "$state" -- true
expect "answer too long" 125 "--answer-bytes wants a number from 0 to 64" "$virtual" --answer-bytes 65 --state "$state" -- true
expect "missing value" 125 "--state wants a value" "$virtual" --state
expect "state for no generator" 125 "more --serial or --state than generators" "$virtual" -s "$state" -s "$work/b" -- true
expect "state in a missing directory" 125 "cannot write state file $work/no/such/dir/state" \
  "$virtual" --state "$work/no/such/dir/state" -- true
printf 'this is not a state file\n' >"$work/other"
expect "not a state file" 125 "not a virtual generator state file" "$virtual" --state "$work/other" -- true
mkfifo "$work/fifo"
expect "a FIFO is refused at once" 125 "is not a regular file" timeout 10 "$virtual" --state "$work/fifo" -- true
ln -s /dev/zero "$work/zero"
expect "an endless file is refused" 125 "is not a regular file" timeout 10 "$virtual" --state "$work/zero" -- true
cp "$state" "$work/read-only" && chmod 444 "$work/read-only"
expect "a read-only file is refused" 125 "is read-only" "$virtual" --state "$work/read-only" -- true
if cmp -s "$state" "$work/original" && grep -qx 'this is not a state file' "$work/other" &&
   cmp -s "$work/read-only" "$work/original"; then pass; else fail "a refused run changed a state file"; fi

expect "exit status passed on" 7 "" "$virtual" --state "$state" -- sh -c 'exit 7'
expect "missing command" 127 "cannot run no-such-program" "$virtual" --state "$state" -- no-such-program
printf 'not a program\n' >"$work/plain" && chmod 644 "$work/plain"
expect "command not runnable" 126 "cannot run $work/plain" "$virtual" --state "$work/x.state" -- "$work/plain"
"$virtual" --help | grep -q '125  ondix1-virtual itself failed' && pass || fail "--help names the exit statuses"
expect "default state file under XDG_STATE_HOME" 0 "" env XDG_STATE_HOME="$work/xdg" "$virtual" -- true
[ -f "$work/xdg/ondix1/virtual-generator.state" ] && pass || fail "no default state file"
expect "a command sees the generator" 0 "" "$virtual" --model P --state "$state" -- \
  sh -c 'ls /sys/bus/usb/devices/ | grep -q 1-1 && exit 0; exit 1'
expect "two generators" 0 "" "$virtual" -m d -m P --serial A1 --state "$state" -- \
  sh -c 'ls /sys/bus/usb/devices/ | grep -q 1-2 && exit 0; exit 1'

# One run per state file: a second is refused while the first runs, and nothing is left behind.
"$virtual" --state "$state" -- sh -c "touch '$work/first-runs'; exec sleep 5" &
first=$!
for _ in $(seq 200); do [ -e "$work/first-runs" ] && break; sleep 0.05; done
expect "a second run on the same state file" 125 "in use by another ondix1-virtual" "$virtual" --state "$state" -- true
kill -TERM "$first"
wait "$first"
rc=$?
[ "$rc" -eq 143 ] && pass || fail "SIGTERM is passed on: status $rc"
[ -z "$(find "$work" -name '.generator.state.tmp-*')" ] && pass || fail "a temporary file was left"

# A SIGTERM right after the start is never lost, however early it comes.
exe=$(readlink -f "$virtual")
lost=0
for _ in $(seq 10); do
  "$virtual" --state "$work/early.state" -- sleep 30 &
  pid=$!
  # Once it is ondix1-virtual: before its exec, the shell's own child may take the signal itself.
  while kill -0 "$pid" 2>/dev/null && [ "$(readlink "/proc/$pid/exe")" != "$exe" ]; do :; done
  kill -TERM "$pid"
  timeout 10 tail --pid="$pid" -f /dev/null || { lost=$((lost + 1)); kill -KILL "$pid"; }
  wait "$pid" 2>/dev/null
done
[ "$lost" -eq 0 ] && pass || fail "$lost of 10 early SIGTERMs were lost"

echo "ondix1-virtual command line: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
