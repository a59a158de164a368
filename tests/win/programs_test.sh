#!/usr/bin/env bash
# ondix1.exe and ondix1ctl.exe under Wine on Xvfb, over the stand-in libusb-1.0.dll: the window's
# texts at start, a press and its packets, the error box, Escape; the tool's get and set.
# Usage: programs_test.sh BIN-DIR SCRIPTS-DIR      (BIN-DIR holds the programs, the DLL, the probe)
set -uo pipefail
bin=$1 scripts=$2
work=$(mktemp -d)
XVFB_PID=
cleanup() {
  wine "$bin/dialog_probe.exe" close >/dev/null 2>&1
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }
. "$scripts/xvfb.sh"
start_xvfb || { echo "no X display" >&2; exit 1; }
export ONDIX_FAKE_USB_LOG=$work/bus.log

probe() { wine "$bin/dialog_probe.exe" "$@" 2>/dev/null | tr -d '\r'; }
# Starts the window on a generator set up as $1, from program $2 (the built one by default).
start() {
  : >"$ONDIX_FAKE_USB_LOG"
  ONDIX_FAKE_USB=$1 wine "${2:-$bin/ondix1.exe}" >/dev/null 2>&1 &
}
stop() {
  probe close >/dev/null
  probe gone || fail "the window did not close"
}
expect_texts() {  # name, status, frequency
  local texts
  texts=$(probe texts)
  if [ "$texts" = "$2"$'\n'"$3"$'\n'"Установить"$'\n'"Герц"$'\n'"visible" ]; then pass; else fail "$1: $texts"; fi
}
window() { xdotool search --sync --name '^Ondix-1 \(ondix' 2>/dev/null | head -n 1; }
keys() { xdotool key --window "$(window)" --delay 50 "$@" 2>/dev/null; sleep 0.5; }
packets() { sed -n 's/^host->gen //p' "$ONDIX_FAKE_USB_LOG" | tr -d '\r'; }

start "model=d"
expect_texts "100 MHz generator" "100 MHz" "0"
stop
start "model=P,word=38333303"
expect_texts "80 MHz generator holding 1000000 Hz" "80 MHz" "1000000"
stop
mkdir "$work/nodll" && cp "$bin/ondix1.exe" "$work/nodll/"
start "model=d" "$work/nodll/ondix1.exe"
expect_texts "without libusb-1.0.dll" "Нет связи" "0"
stop
start "model=d,lost-after=1"
expect_texts "lost after the model read" "Нет связи" "0"
stop

# A press: Tab into the field (which selects its text), 1000, Enter.
start "model=d"
expect_texts "before the press" "100 MHz" "0"
: >"$ONDIX_FAKE_USB_LOG"
keys Tab 1 0 0 0 Return
[ "$(packets)" = $'01 C5 A7 00 00\n03 51 C5\n03 61 A7\n03 71 00\n03 81 00' ] && pass || fail "press packets: $(packets)"
# 12a: the error box, captioned Ondix-1, with the full stop; nothing sent. The focus is in the
# field: to the button and back selects the field's text.
: >"$ONDIX_FAKE_USB_LOG"
keys Tab Tab 1 2 a Return
[ "$(probe box)" = "'12a' is not a valid integer value." ] && pass || fail "the box says: $(probe box)"
[ -z "$(packets)" ] && pass || fail "12a sent: $(packets)"
xdotool key Return 2>/dev/null
sleep 0.5
# Escape does nothing, and Shift+Enter does not press the button.
keys Escape shift+Return
expect_texts "after Escape" "100 MHz" "12a"
[ -z "$(packets)" ] && pass || fail "Escape or Shift+Enter sent: $(packets)"
stop

# The tool, on the same stand-in.
out=$(ONDIX_FAKE_USB="model=P,word=38333303" wine "$bin/ondix1ctl.exe" get 2>&1 | tr -d '\r')
[ "$out" = "1000000 Hz (word 0x03333338, exact output 999999.98940695822238922119140625 Hz)" ] && pass || fail "ondix1ctl get: $out"
out=$(ONDIX_FAKE_USB="model=d" wine "$bin/ondix1ctl.exe" set 10MHz 2>&1 | tr -d '\r')
[ "$out" = "word 0x199999DE, exact output 9999999.992561347782611846923828125 Hz, stored" ] && pass || fail "ondix1ctl set: $out"
out=$(ONDIX_FAKE_USB="absent" wine "$bin/ondix1ctl.exe" get 2>&1 | tr -d '\r')
status=$?
grep -q "no Ondix-1 generator is attached" <<<"$out" && pass || fail "ondix1ctl without a generator: $out"

# A libusb-1.0.dll in the current folder only is not loaded: anyone may put one there.
mkdir -p "$work/plain" "$work/planted" && cp "$bin/ondix1ctl.exe" "$work/plain/" && cp "$bin/libusb-1.0.dll" "$work/planted/"
out=$(cd "$work/planted" && ONDIX_FAKE_USB="model=d" wine "$work/plain/ondix1ctl.exe" get 2>&1 | tr -d '\r')
status=$?
[[ $out == *"libusb-1.0.dll is neither beside the program nor in System32"* ]] && pass ||
  fail "a DLL in the current folder was loaded, or the reason is missing: $out"

# And its server: a SCPI session over the stand-in.
port=$((20000 + RANDOM % 20000))
ONDIX_FAKE_USB="model=P,word=38333303" wine "$bin/ondix1ctl.exe" serve --no-vxi11 --no-web --no-hislip --listen "127.0.0.1:$port" >/dev/null 2>&1 &
server=$!
out=$(/usr/bin/python3 - "$port" <<'PY'
import socket, sys, time
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
        break
    except OSError:
        time.sleep(0.1)
s.sendall(b"*IDN?;FREQ?;FREQ 2MHZ;FREQ?\n")
print(s.recv(200).decode().strip())
PY
)
kill "$server" 2>/dev/null
[[ $out == Ondix,Ondix-1,0,*\;999999.98940695822238922119140625\;1999999.99744036607444286346435546875 ]] && pass || fail "ondix1ctl serve: $out"

echo "Windows programs under Wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
