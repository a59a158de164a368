#!/usr/bin/env bash
# VXI-11 discovery as lxi-tools does it: a portmapper GETPORT broadcast on UDP 111, answered by
# the server, which is then asked *IDN?. Broadcasts stay inside two network namespaces this test
# makes, joined by a veth pair: the server in one, lxi in the other, both in a user namespace of
# the test's own, so that any user runs it. Nothing reaches the machine's own interfaces.
# Usage: in_network_namespace.sh discovery_test.sh ONDIX1-VIRTUAL ONDIX1CTL
set -uo pipefail
export PATH=$PATH:/usr/sbin:/sbin  # ip, where Debian puts it
fail() { echo "FAIL: $*" >&2; exit 1; }
virtual=$1 ctl=$2
client_ns=client
work=
cleanup() {
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  ip netns del "$client_ns" 2>/dev/null
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
work=$(mktemp -d)
# What the programs leave in the temporary folder (an emulated bus killed outright) goes with it.
export TMPDIR=$work
# No DNS-SD through a daemon of the machine's, which would announce on its real network.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus

# This namespace is the server's; the client's is made in it, named in a /run of its own.
mount -t tmpfs tmpfs /run || fail "cannot mount a /run of its own"
ip link set lo up
ip netns add "$client_ns" || fail "cannot make the client's network namespace"
ip link add ondixa type veth peer name ondixb || fail "cannot make a veth pair"
ip link set ondixb netns "$client_ns" || fail "cannot move the veth's end"
ip addr add 10.77.0.1/24 broadcast 10.77.0.255 dev ondixa
ip -n "$client_ns" addr add 10.77.0.2/24 broadcast 10.77.0.255 dev ondixb
ip -n "$client_ns" link set lo up
ip link set ondixa up
ip -n "$client_ns" link set ondixb up
# ip netns exec remounts /sys for the namespace; a root that forbids it (some containers and
# chroots) cannot run the test at all, which is said as it is.
enter=$(ip netns exec "$client_ns" true 2>&1) || fail "cannot enter a network namespace here: $enter"

# serve LISTEN ALLOW: the server in its namespace, until VXI-11 and its portmapper are up.
serve() {
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  : >"$work/log"
  "$virtual" --state "$work/state" -- "$ctl" serve --listen "$1" --allow "$2" --no-hislip \
    --no-web >"$work/log" 2>&1 &
  server=$!
  for _ in $(seq 300); do grep -q "VXI-11 on port" "$work/log" && break; sleep 0.1; done
  grep -q "VXI-11 on port" "$work/log" || fail "the server did not start VXI-11 within 30 s: $(cat "$work/log")"
  grep -q "its portmapper on port 111" "$work/log" || fail "the server has no portmapper: $(cat "$work/log")"
}
discover() { ip netns exec "$client_ns" timeout 30 lxi discover -t 3 2>&1; }

serve 0.0.0.0:5025 10.77.0.0/24
out=$(discover)
[[ $out == *"Ondix,Ondix-1"* ]] || fail "lxi discover did not find the instrument: $out"
[[ $out == *"10.77.0.1"* ]] || fail "lxi discover gives no address: $out"

# On the interface's own address, the broadcast is taken too (Linux gives none to a socket bound
# to a unicast address), and the answer comes from that address.
serve 10.77.0.1:5025 10.77.0.0/24
out=$(discover)
[[ $out == *"Ondix,Ondix-1"* && $out == *"10.77.0.1"* ]] || fail "not found with --listen on a unicast address: $out"

# A client outside --allow gets nothing.
serve 10.77.0.1:5025 10.77.0.128/25
out=$(discover)
[[ $out != *"Ondix"* ]] || fail "found by a client outside --allow: $out"
echo "discovery in network namespaces: found on the wildcard and on a unicast address, and by nobody outside --allow"
