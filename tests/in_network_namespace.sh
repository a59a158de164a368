#!/bin/sh
# Runs COMMAND in a user, network and mount namespace of its own with loopback up: port 111 and
# every other port there are its own, whoever runs it (no root needed) and whatever else listens
# on this host, another run of the tests beside it included; a mount (a /run for `ip netns`)
# stays inside.
# Usage: in_network_namespace.sh COMMAND [ARGUMENT]...      (exit 77: the kernel allows none)
PATH=$PATH:/usr/sbin:/sbin
export PATH
if ! unshare --user --map-root-user --net --mount true 2>/dev/null; then
  echo "skipped: this kernel gives this user no user and network namespace"
  exit 77
fi
exec unshare --user --map-root-user --net --mount sh -c 'ip link set lo up && exec "$@"' sh "$@"
