#!/bin/sh
# Runs a command in a network namespace of its own, in which only the loopback is up. The page
# reaches the service and the orchestrator on the fixed ports 4688 and 4689, so the desktop tests
# need those ports to themselves: in a namespace of their own they are always free, whatever runs
# on the machine, and nothing a test does there reaches another program's listener.
#
# Usage: private_network.sh <command> [argument...]
# Ends with the command's status. Where no namespace can be made the command runs in the
# machine's own network: a test that then finds the fixed ports taken fails, it never skips.
set -u
if [ "${ZX_PRIVATE_NETWORK:-}" != 1 ]; then
  # As root a network namespace alone; otherwise inside a user namespace that maps us to root.
  for how in "--net" "--user --map-root-user --net"; do
    # shellcheck disable=SC2086
    if unshare $how true 2>/dev/null; then
      ZX_PRIVATE_NETWORK=1 exec unshare $how "$0" "$@"
    fi
  done
  echo "no network namespace can be made here; running in the machine's own network" >&2
  exec "$@"
fi
unset ZX_PRIVATE_NETWORK
if ! ip link set lo up; then
  echo "the loopback of the private network did not come up" >&2
  exit 1
fi
exec "$@"
