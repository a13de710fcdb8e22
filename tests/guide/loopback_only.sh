#!/bin/sh
# Runs a command in a network namespace of its own, in which only the
# loopback interface exists: whatever it starts (agent clients included) can
# reach 127.0.0.1 and nothing beyond this machine. As root the namespace is
# made directly, otherwise inside a user namespace; where neither is allowed,
# the command runs as it is and only the clients' own switches keep them off
# the network, which is said on standard error.
# Usage: loopback_only.sh COMMAND [ARGUMENT...]
inner='ip link set lo up && exec "$@"'
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c "$inner" sh "$@"
fi
if unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net sh -c "$inner" sh "$@"
fi
echo "loopback_only.sh: no network namespace can be made here; running without one" >&2
exec "$@"
