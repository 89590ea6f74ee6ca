#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, in which only the loopback interface
# is up: the fixed ports of the test instances are then free whatever else runs on the
# machine, and no datagram of the test leaves loopback. As root the namespace is made with
# `unshare -n`, otherwise inside a user namespace with `unshare -rn`. Where neither works, the
# program runs in the machine's own network (the tests then name any port that is busy).
#
# Usage: scripts/netns-run.sh PROGRAM [ARGS...]
#        scripts/netns-run.sh --can    exits with 0 when such a namespace can be made here
set -u

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGS...] | --can" >&2
  exit 2
fi

if [ "$1" = --can ]; then
  for how in -n -rn; do
    unshare "$how" sh -c 'ip link set lo up' </dev/null >/dev/null 2>&1 && exit 0
  done
  exit 1
fi

# Brings loopback up in the new namespace and keeps the fixed ports of the test instances
# (47321 to 47352) out of the ports the system hands out to sockets that name none, so that
# another test's connection never takes one of them for a moment; then becomes the program.
inside='ip link set lo up && { sysctl -qw net.ipv4.ip_local_reserved_ports=47321-47352 >/dev/null 2>&1 || true; } && exec "$@"'

for how in -n -rn; do
  if unshare "$how" sh -c 'ip link set lo up' </dev/null >/dev/null 2>&1; then
    exec unshare "$how" sh -c "$inside" sh "$@"
  fi
done
echo "netns-run: no network namespace of its own can be made here; $1 runs in the machine's network" >&2
exec "$@"
