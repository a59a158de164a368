#!/usr/bin/env bash
# DNS-SD as a VISA browser sees it: avahi-daemon with a D-Bus of its own, inside a user, network
# and mount namespace of this test's own (no root needed) on one end of a veth pair (multicast
# stays in there), the server publishing through it, and avahi-browse resolving each service with
# its TXT records. Every process it starts is ended by its PID.
# Usage: in_network_namespace.sh dns_sd_test.sh ONDIX1-VIRTUAL ONDIX1CTL
set -uo pipefail
# Debian keeps the daemons and ip in /usr/sbin, which a user's PATH lacks.
export PATH=$PATH:/usr/sbin:/sbin
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in avahi-daemon avahi-browse dbus-daemon unshare ip; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
virtual=$1 ctl=$2
work=
cleanup() {
  for pid in ${server:-} ${avahi:-} ${dbus:-}; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
work=$(mktemp -d)
export TMPDIR=$work

ip link set lo up
ip link add d0 type veth peer name d1 || fail "cannot make a veth pair"
ip link set d0 up && ip link set d1 up
ip addr add 10.78.0.1/24 dev d0

cat >"$work/bus.conf" <<EOF
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>
EOF
cat >"$work/avahi.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=d0
enable-dbus=yes
[publish]
publish-hinfo=no
publish-workstation=no
EOF
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus
# In this mount namespace /run is the test's own, where /run/avahi-daemon goes.
mkdir -p "$work/run"
mount --bind "$work/run" /run 2>/dev/null || mount -t tmpfs tmpfs /run || fail "cannot mount a /run of its own"
mkdir -p /run/avahi-daemon /run/dbus
# avahi-daemon hands its runtime folder to the avahi user, whom a user namespace cannot map: here
# that user is the namespace's root, in copies of passwd and group that only this test sees.
sed 's/^avahi:\([^:]*\):[0-9]*:[0-9]*:/avahi:\1:0:0:/' /etc/passwd >"$work/passwd"
sed 's/^avahi:\([^:]*\):[0-9]*:/avahi:\1:0:/' /etc/group >"$work/group"
mount --bind "$work/passwd" /etc/passwd && mount --bind "$work/group" /etc/group || fail "cannot mount passwd and group copies"
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/daemons.log" 2>&1 &
dbus=$!
for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.05; done
avahi-daemon --no-drop-root --no-chroot -f "$work/avahi.conf" --no-rlimits >>"$work/daemons.log" 2>&1 &
avahi=$!
for _ in $(seq 200); do grep -q "Server startup complete" "$work/daemons.log" && break; sleep 0.05; done
grep -q "Server startup complete" "$work/daemons.log" || fail "avahi-daemon did not start here: $(tail -5 "$work/daemons.log")"

"$virtual" --state "$work/state" --serial SN-7 -- "$ctl" serve --listen 10.78.0.1:5025 \
  --allow 10.78.0.0/24 --web-port 8080 >"$work/log" 2>&1 &
server=$!
for _ in $(seq 200); do grep -q "DNS-SD: announced" "$work/log" && break; sleep 0.05; done
grep -q "DNS-SD: announced" "$work/log" || fail "the server did not announce: $(cat "$work/log")"

for type in _hislip._tcp _lxi._tcp _vxi-11._tcp _scpi-raw._tcp _http._tcp; do
  found=
  for _ in $(seq 50); do
    found=$(timeout 10 avahi-browse -rpt "$type" 2>/dev/null | grep '^=' || true)
    [ -n "$found" ] && break
    sleep 0.1
  done
  [ -n "$found" ] || fail "$type is not announced"
  for record in txtvers=1 Manufacturer=Ondix Model=Ondix-1 SerialNumber=SN-7 FirmwareVersion=; do
    [[ $found == *"\"$record"* ]] || fail "$type has no TXT record $record: $found"
  done
done
port=$(timeout 10 avahi-browse -rpt _hislip._tcp | awk -F';' '/^=/ {print $9; exit}')
[ "$port" = 4880 ] || fail "_hislip._tcp announces port $port"
echo "DNS-SD in a namespace: every service resolved with its TXT records"
