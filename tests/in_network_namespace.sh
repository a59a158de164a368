#!/bin/sh
# Runs COMMAND in a user and network namespace of its own with loopback up: port 111 and every
# other port there are its own, whoever runs it (no root needed) and whatever else listens on
# this host, another run of the tests beside it included.
# Usage: in_network_namespace.sh COMMAND [ARGUMENT]...      (exit 77: the kernel allows none)
PATH=$PATH:/usr/sbin:/sbin
export PATH
if ! unshare --user --map-root-user --net true 2>/dev/null; then
  echo "skipped: this kernel gives this user no user and network namespace"
  exit 77
fi
exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
