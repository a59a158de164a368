#!/usr/bin/env bash
# The built program in a real window under Xvfb, on the virtual generator: the wire traffic of a
# start and a press, and the frequency kept by the generator for the next start.
# Usage: program_test.sh ONDIX1-VIRTUAL ONDIX1 CLOSE-X-WINDOW
set -euo pipefail
virtual=$1 program=$2 close_window=$3

work=$(mktemp -d)
# What the programs leave in the temporary folder (an emulated bus killed outright) goes with it.
export TMPDIR=$work
XVFB_PID=
cleanup() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

. "$(dirname "$0")/../scripts/xvfb.sh"
start_xvfb || fail "no X display"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# Packets the program sent in run $1, one per line.
packets() { sed -n 's/^[0-9:.]* host->gen //p' "$work/bus$1.log"; }

wait_for_packets() {
  for _ in $(seq 200); do
    [ "$(packets "$1" | wc -l)" -ge "$2" ] && return 0
    sleep 0.05
  done
  fail "run $1: $(packets "$1" | wc -l) packets, expected $2"
}

# Runs the program, waits for its window, types the keys given, closes it.
session() {
  local run=$1
  shift
  "$virtual" --bus-log --state "$work/generator.state" -- "$program" 2>"$work/bus$run.log" &
  local pid=$!
  local window
  window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Ondix-1 \(' | head -n 1) || fail "run $run: no window"
  xdotool windowfocus --sync "$window"
  wait_for_packets "$run" 5
  for keys in "$@"; do
    case $keys in
      type:*) xdotool type --delay 20 "${keys#type:}" ;;
      *) xdotool key "$keys" ;;
    esac
  done
  wait_for_packets "$run" 10
  "$close_window" "$window"
  local status=0
  timeout 20 tail --pid="$pid" -f /dev/null || {
    echo "windows: $(xdotool search --name 'Ondix' 2>/dev/null | tr '\n' ' ') closed: $window" >&2
    cat "$work/bus$run.log" >&2
    fail "run $run: the program did not end when its window closed"
  }
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "run $run: exit status $status"
}

start=$'02 C1\n02 51\n02 61\n02 71\n02 81'
press=$'01 DE 99 99 19\n03 51 DE\n03 61 99\n03 71 99\n03 81 19'

# First run: Tab into the field (selects its text), type over it, Enter.
session 1 Tab type:10000000 Return
[ "$(packets 1)" = "$start"$'\n'"$press" ] || fail "run 1 traffic:"$'\n'"$(packets 1)"

# Second run: Enter at once sends what the field shows, so this proves 10000000 was read back.
session 2 Return
[ "$(packets 2)" = "$start"$'\n'"$press" ] || fail "run 2 traffic:"$'\n'"$(packets 2)"
grep -q 'gen->host DE 00 00 00' "$work/bus2.log" || fail "run 2 did not read the stored word back"

# The program logs nothing of its own unless its USB debug log is switched on.
others=$(grep -v ' host->gen \| gen->host ' "$work/bus1.log" "$work/bus2.log" || true)
[ -z "$others" ] || fail "the program printed:"$'\n'"$others"

# Third run, with the log on: a line for every exchange of the start and of the press.
QT_LOGGING_RULES="ondix1.usb.debug=true" session 3 Return
exchanges=$(grep -c '^ondix1.usb: exchange .* complete 4/4 bytes in [0-9]* us$' "$work/bus3.log" || true)
[ "$exchanges" -eq 10 ] || fail "run 3: $exchanges exchanges logged:"$'\n'"$(cat "$work/bus3.log")"
grep -q '^ondix1.usb: exchange 02 C1 -> 64 00 00 00 complete' "$work/bus3.log" || fail "run 3: the model read is not logged in hex"
grep -q '^ondix1.usb: open: ' "$work/bus3.log" || fail "run 3: the open is not logged"

echo "program over the virtual generator: 3 passed, 0 failed"
