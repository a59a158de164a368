#!/usr/bin/env bash
# ondix1ctl over the virtual generator on the real USB stack: its commands, its choice of device,
# its exit statuses and messages, and what a sweep puts on the bus.
# Usage: cli_test.sh ONDIX1-VIRTUAL ONDIX1CTL WINDOW-READING
set -uo pipefail
virtual=$1 ctl=$2 reading=$3
work=$(mktemp -d)
# What the programs leave in the temporary folder (an emulated bus killed outright) goes with it.
export TMPDIR=$work
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }
# name, expected status, expected text in stdout+stderr, command...
expect() {
  local name=$1 status=$2 text=$3
  shift 3
  local out rc
  out=$(timeout 30 "$@" 2>&1)
  rc=$?
  if [ "$rc" -eq "$status" ] && grep -qF -- "$text" <<<"$out"; then pass; else fail "$name: status $rc, output: $out"; fi
}
# Until the bus log FILE shows a set word: the sweep is on the generator, however slow the machine.
wait_for_point() {
  for _ in $(seq 400); do grep -q 'host->gen 01' "$1" && return 0; sleep 0.05; done
  return 1
}
# The command a virtual generator PID runs: the one process signalled, by its number, so that
# another run of this test beside it is never touched.
child_of() { ps -o pid= --ppid "$1" | tr -d ' ' | head -1; }
state=$work/one.state
v=("$virtual" --state "$state")

# Set, get, and the window's reading of what the tool stored.
expect "set stores" 0 "word 0x004EA4A9, exact output 95999.99495975486934185028076171875 Hz, stored" "${v[@]}" -m P -- "$ctl" set 96k
expect "get reads it back" 0 "96000 Hz (word 0x004EA4A9" "${v[@]}" -m P -- "$ctl" get
expect "the window shows it" 0 $'80 MHz\n96000' "${v[@]}" -m P -- "$reading"
expect "set --no-store keeps the stored frequency" 0 "not stored" "${v[@]}" -m P -- "$ctl" set --no-store 1M
expect "still stored" 0 $'80 MHz\n96000' "${v[@]}" -m P -- "$reading"
expect "json" 0 '"stored_hz":"96000"' "${v[@]}" -m P -- "$ctl" --json get
expect "info" 0 "step:    0.01862644962966442108154296875 Hz (9999999/2^29)" "${v[@]}" -m P -- "$ctl" info

# Errors and their exit statuses.
expect "out of range" 2 "'40M' is outside the range 0 to 39999995 Hz" "${v[@]}" -m P -- "$ctl" set 40M
expect "not a frequency" 2 "'12a' is not a frequency" "${v[@]}" -- "$ctl" set 12a
expect "unknown option" 2 "--frequency" "${v[@]}" -- "$ctl" --frequency 5 get
expect "no command" 2 "" "${v[@]}" -- "$ctl"
expect "sweep without step" 2 "sweep wants --step F or --points N" "${v[@]}" -- "$ctl" sweep 1k 2k
expect "none attached" 1 "no Ondix-1 generator is attached" "$ctl" get
expect "no answer" 1 "did not answer within the time-out" "${v[@]}" --silent -- "$ctl" --timeout 20 get
expect "unplugged" 1 "lost" "${v[@]}" --lost-after 2 -- "$ctl" get

# A sweep whose CSV reader has gone ends, puts the output back and says so, with EX_IOERR; one
# whose whole CSV is lost does not pass for a success. (head's own status is 0: the sweep's is
# the pipeline's, through pipefail.)
for count in --forever "--count 1000"; do
  out=$(timeout 30 "${v[@]}" --bus-log -- "$ctl" sweep 1k 2k --points 5 --dwell 1 $count --csv - 2>"$work/epipe.log" | head -1)
  rc=$?
  if [ "$rc" -eq 74 ] && [ "$out" = "time,point,word,hertz" ] && grep -q "the CSV could not be written" "$work/epipe.log" &&
     grep -q "back at the stored frequency" "$work/epipe.log"; then pass; else fail "sweep $count into a closed pipe: status $rc, $(tail -3 "$work/epipe.log")"; fi
done
# While a sweep holds the generator, a second ondix1ctl is refused and says why.
held=$work/held
timeout 30 "$virtual" --bus-log --state "$work/held.state" -- sh -c "\"$ctl\" sweep 1k 2k --points 1000 --dwell 10 >/dev/null &
  until grep -q 'host->gen 01' \"$held\"; do sleep 0.05; done; \"$ctl\" get; s=\$?; kill -TERM \$!; wait; exit \$s" 2>"$held"
rc=$?
[ "$rc" -eq 1 ] && grep -q "held by another program" "$held" && pass ||
  fail "held by another program: status $rc, output: $(grep -v 'host->gen\|gen->host' "$held")"
expect "--help" 0 "Exit status: 0 success, 1 a problem with the generator" "$ctl" --help
expect "--version" 0 "ondix1ctl 1." "$ctl" --version
expect "-V" 0 "ondix1ctl 1." "$ctl" -V
expect "an unknown command names itself and the commands" 2 "'gett' is not a command; the commands are list, info, get, set, sweep" "$ctl" gett
expect "millihertz" 0 "word 0x00000000, exact output 0 Hz" "${v[@]}" -- "$ctl" set --no-store 1mHz
expect "mhz is refused, not guessed" 2 "'1mhz' is ambiguous" "${v[@]}" -- "$ctl" set 1mhz
expect "a negative count" 2 "--count: '-1' is outside the range 1 to 1000000000" "${v[@]}" -- "$ctl" sweep 1k 2k --points 2 --count -1
expect "a dwell with its unit" 0 "2 points, period" "${v[@]}" -- "$ctl" sweep 1k 2k --points 2 --dwell 20ms
expect "errors in JSON" 1 '{"category":"device"' "$ctl" --json get

# A serial number with control characters reaches neither the table nor the JSON raw.
dirty=("$virtual" --serial $'SN\r\n7\x1b[2J' -s "$work/d.state" --)
expect "a dirty serial, cleaned in the list" 0 $'1-1   SN??7?[2J  d' "${dirty[@]}" "$ctl" list
expect "and in JSON" 0 '"serial":"SN??7?[2J"' "${dirty[@]}" "$ctl" --json list

# SCPI with no server: the arguments, standard input, and the worst error's status.
expect "scpi from the arguments" 0 $'1\n999.9841714315116405487060546875' "${v[@]}" -- "$ctl" scpi "FREQ 1000;*OPC?" "FREQ?"
expect "scpi from standard input" 0 $'1\n0' "${v[@]}" -- sh -c "printf 'FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 10MS;:INIT;*OPC?\nSTAT:OPER:COND?\n' | \"$ctl\" scpi"
expect "scpi errors are printed and give the status" 2 '-222,"Data out of range' "${v[@]}" -- "$ctl" scpi "FREQ 60MHZ" "*IDN?"
expect "scpi without a generator" 1 '-241,"Hardware missing' "$ctl" scpi "FREQ 1000"
"${v[@]}" --bus-log -- "$ctl" scpi "FREQ 1000" 2>"$work/bus"
[ "$(sed -n 's/^[0-9:.]* host->gen //p' "$work/bus" | grep '^01' | tail -1)" = "01 C5 A7 00 00" ] && pass ||
  fail "scpi did not leave the output where it was set"

# Two generators on one bus, chosen by path and by serial; a foreign device is not written to.
two=("$virtual" -m d -m P --serial - --serial SN-77 -s "$work/a.state" -s "$work/b.state" --)
expect "list" 0 $'PATH  SERIAL  MODEL  CLOCK    STORED\n1-1   -       d      100 MHz  0 Hz\n1-2   SN-77   P      80 MHz   0 Hz' "${two[@]}" "$ctl" list
expect "two need a choice" 2 "2 generators are attached (1-1, 1-2 (serial SN-77)): choose one by its path or serial with --device" "${two[@]}" "$ctl" get
expect "by path" 0 "exact output 999999.98940695822238922119140625 Hz" "${two[@]}" "$ctl" --device 1-2 set 1M
expect "by serial" 0 "1000000 Hz (word 0x03333338" "${two[@]}" "$ctl" --device SN-77 get
expect "the other untouched" 0 "0 Hz (word 0x00000000" "${two[@]}" "$ctl" -d 1-1 get
expect "no such device" 1 "no generator 3-3 is attached; attached: 1-1, 1-2 (serial SN-77)" "${two[@]}" "$ctl" -d 3-3 get
foreign=("$virtual" -m 0x41 -s "$work/f.state" --)
expect "listed as unidentified" 0 "1-1   -       A (0x41)  unidentified  -" "${foreign[@]}" "$ctl" list
expect "not written without --force" 1 "model code 0x41" "${foreign[@]}" "$ctl" set 1k
expect "written with --force" 0 "stored" "${foreign[@]}" "$ctl" --force set 1k

# A sweep sends set-word packets only, in order, and leaves the output at the stored word.
printf '51 C5\n61 A7\n' >"$work/sweep.state"
"$virtual" --bus-log --state "$work/sweep.state" -- "$ctl" sweep 1k 2k --points 3 --dwell 1 >"$work/out" 2>"$work/bus"
packets=$(sed -n 's/^[0-9:.]* host->gen //p' "$work/bus" | grep -v '^02 ')
expected=$'01 C5 A7 00 00\n01 A8 FB 00 00\n01 8B 4F 01 00\n01 C5 A7 00 00'
[ "$packets" = "$expected" ] && pass || fail "sweep packets:"$'\n'"$packets"
grep -qx $'51 C5\n61 A7' <(grep -v '^#' "$work/sweep.state") && pass || fail "the sweep changed the registers"
grep -q '^3 points, period ' "$work/out" && pass || fail "sweep report: $(cat "$work/out")"
"$virtual" --bus-log --state "$work/sweep.state" -- "$ctl" sweep 1k 2k --points 3 --dwell 1 --stay >/dev/null 2>"$work/bus"
[ "$(sed -n 's/^[0-9:.]* host->gen //p' "$work/bus" | grep '^01' | tail -1)" = "01 8B 4F 01 00" ] && pass ||
  fail "--stay leaves the last point"

# A list from CSV: its points in order with their dwells, then the stored word; a bad line is
# refused with its number and text, status 2, and nothing sent.
printf 'frequency,dwell\n1k,1ms\n3000\n2 kHz,2\n' >"$work/list.csv"
"$virtual" --bus-log --state "$work/sweep.state" -- "$ctl" sweep --list "$work/list.csv" --dwell 1 >"$work/out" 2>"$work/bus"
packets=$(sed -n 's/^[0-9:.]* host->gen //p' "$work/bus" | grep '^01')
expected=$'01 C5 A7 00 00\n01 51 F7 01 00\n01 8B 4F 01 00\n01 C5 A7 00 00'
[ "$packets" = "$expected" ] && pass || fail "list packets:"$'\n'"$packets"
grep -q '^3 points, period ' "$work/out" && pass || fail "list report: $(cat "$work/out")"
printf '1k\n60M,1ms\n' >"$work/bad.csv"
rc=0
"$virtual" --bus-log --state "$work/sweep.state" -- "$ctl" sweep --list - <"$work/bad.csv" >"$work/out" 2>"$work/bus" || rc=$?
if [ "$rc" -eq 2 ] && grep -qF "line 2 ('60M,1ms'): " "$work/bus" && ! grep -q 'host->gen 01' "$work/bus"; then pass
else fail "a list line out of range: status $rc, $(grep -v 'host->gen\|gen->host' "$work/bus")"; fi
printf '1k\n12a\n' >"$work/bad.csv"
expect "a line that is no frequency" 2 "line 2 ('12a'): '12a' is not a frequency" "${v[@]}" -- "$ctl" sweep --list "$work/bad.csv"
expect "a list and a range" 2 "--list takes its frequencies from its file" "${v[@]}" -- "$ctl" sweep 1k 2k --list "$work/list.csv"

# Unplugged during a sweep: exit 1 with "lost", at once.
expect "lost during a sweep" 1 "lost" "$virtual" --lost-after 20 --state "$work/s.state" -- "$ctl" sweep 1k 2k --points 1000 --dwell 1
# SIGTERM ends a sweep at once and leaves the stored frequency.
"$virtual" --bus-log --state "$work/sweep.state" -- "$ctl" sweep 1k 2k --forever --points 5 --dwell 50 >"$work/out" 2>"$work/bus-term" &
wait_for_point "$work/bus-term"
kill -TERM "$(child_of $!)"
timeout 5 tail --pid=$! -f /dev/null && pass || fail "SIGTERM did not end the sweep"
wait $!
[ "$(sed -n 's/^[0-9:.]* host->gen //p' "$work/bus-term" | grep '^01' | tail -1)" = "01 C5 A7 00 00" ] && pass ||
  fail "after SIGTERM the output is not back at the stored frequency"
grep -q '(interrupted)' "$work/out" && pass || fail "the report does not say it was interrupted"

# SIGHUP as SIGTERM: the output back at the stored frequency, and the status says so.
"$virtual" --bus-log --state "$work/sweep.state" -- "$ctl" sweep 1k 2k --forever --points 5 --dwell 50 >"$work/out" 2>"$work/bus-hup" &
sweep=$!
wait_for_point "$work/bus-hup"
kill -HUP "$(child_of $sweep)"
wait $sweep
status=$?
[ "$status" -eq 129 ] && pass || fail "a sweep ended by SIGHUP exits $status, not 129"
[ "$(sed -n 's/^[0-9:.]* host->gen //p' "$work/bus-hup" | grep '^01' | tail -1)" = "01 C5 A7 00 00" ] && pass ||
  fail "after SIGHUP the output is not back at the stored frequency"

# Killed outright, the virtual generator takes its command with it.
"$virtual" --state "$work/k.state" -- sleep 300 &
killed=$!
child=
for _ in $(seq 200); do child=$(pgrep -P "$killed" -x sleep) && break; sleep 0.05; done
kill -KILL "$killed"
alive() { case $(ps -o stat= -p "$1" 2>/dev/null) in "" | Z*) return 1 ;; esac; }
for _ in $(seq 100); do alive "$child" || break; sleep 0.05; done
[ -n "$child" ] && ! alive "$child" && pass || fail "the command outlived ondix1-virtual (${child:-never started})"
wait "$killed" 2>/dev/null

echo "ondix1ctl over the virtual generator: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
