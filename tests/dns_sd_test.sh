#!/usr/bin/env bash
# DNS-SD as a VISA browser sees it: avahi-daemon with a D-Bus of its own, inside a network and
# mount namespace of this test's own on one end of a veth pair (multicast stays in there), the server
# publishing through it, and avahi-browse resolving each service with its TXT records.
# Usage: dns_sd_test.sh ONDIX1-VIRTUAL ONDIX1CTL
set -uo pipefail
virtual=$1 ctl=$2
ns=ondix$$d
work=$(mktemp -d)
export TMPDIR=$work
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in avahi-daemon avahi-browse dbus-daemon unshare; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
cleanup() {
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  [ -n "${daemons:-}" ] && kill "$daemons" 2>/dev/null && wait "$daemons" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns" || fail "cannot make a network namespace (needs root and iproute2)"
# ip netns exec remounts /sys for the namespace; a root that forbids it (some containers and
# chroots) cannot run the test at all, which is said as it is.
enter=$(ip netns exec "$ns" true 2>&1) || fail "cannot enter a network namespace here: $enter"
ip -n "$ns" link set lo up
ip -n "$ns" link add d0 type veth peer name d1 || fail "cannot make a veth pair"
ip -n "$ns" link set d0 up && ip -n "$ns" link set d1 up
ip -n "$ns" addr add 10.78.0.1/24 dev d0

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
# The daemons in a mount namespace of their own, where /run/avahi-daemon is this test's.
mkdir -p "$work/run"
ip netns exec "$ns" unshare -m sh -c "
  mount --bind '$work/run' /run 2>/dev/null || mount -t tmpfs tmpfs /run
  mkdir -p /run/avahi-daemon /run/dbus
  dbus-daemon --config-file='$work/bus.conf' --nofork --nopidfile &
  for _ in \$(seq 100); do [ -S '$work/bus' ] && break; sleep 0.05; done
  exec avahi-daemon --no-drop-root --no-chroot -f '$work/avahi.conf' --no-rlimits
" >"$work/daemons.log" 2>&1 &
daemons=$!
for _ in $(seq 200); do grep -q "Server startup complete" "$work/daemons.log" && break; sleep 0.05; done
grep -q "Server startup complete" "$work/daemons.log" || fail "avahi-daemon did not start here: $(tail -5 "$work/daemons.log")"

ip netns exec "$ns" "$virtual" --state "$work/state" --serial SN-7 -- "$ctl" serve --listen 10.78.0.1:5025 \
  --allow 10.78.0.0/24 --web-port 8080 >"$work/log" 2>&1 &
server=$!
for _ in $(seq 200); do grep -q "DNS-SD: announced" "$work/log" && break; sleep 0.05; done
grep -q "DNS-SD: announced" "$work/log" || fail "the server did not announce: $(cat "$work/log")"

for type in _hislip._tcp _lxi._tcp _vxi-11._tcp _scpi-raw._tcp _http._tcp; do
  found=
  for _ in $(seq 50); do
    found=$(ip netns exec "$ns" timeout 10 avahi-browse -rpt "$type" 2>/dev/null | grep '^=' || true)
    [ -n "$found" ] && break
    sleep 0.1
  done
  [ -n "$found" ] || fail "$type is not announced"
  for record in txtvers=1 Manufacturer=Ondix Model=Ondix-1 SerialNumber=SN-7 FirmwareVersion=; do
    [[ $found == *"\"$record"* ]] || fail "$type has no TXT record $record: $found"
  done
done
port=$(ip netns exec "$ns" timeout 10 avahi-browse -rpt _hislip._tcp | awk -F';' '/^=/ {print $9; exit}')
[ "$port" = 4880 ] || fail "_hislip._tcp announces port $port"
echo "DNS-SD in a namespace: every service resolved with its TXT records"
