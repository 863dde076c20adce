#!/bin/sh
# Runs the given test command inside an unprivileged user and network namespace with a tun
# device carrying 0.0.0.0/1 and 128.0.0.0/1 and the main default route on a veth pair. Prints
# a gtest skip line when such a namespace cannot be made here.
set -u
skip() {
  echo "[  SKIPPED ] network namespace unavailable: $1"
  exit 0
}
command -v unshare >/dev/null 2>&1 || skip "no unshare"
command -v ip >/dev/null 2>&1 || skip "no ip"
unshare -rn true 2>/dev/null || skip "unshare -rn refused"
exec unshare -rn sh -c '
  set -e
  ip link set lo up
  ip tuntap add dev tun0 mode tun || { echo "[  SKIPPED ] no tun device"; exit 0; }
  ip addr add 10.9.0.2/24 dev tun0
  ip link set tun0 up
  ip link add v0 type veth peer name v1 || { echo "[  SKIPPED ] no veth device"; exit 0; }
  ip addr add 10.1.0.2/24 dev v0
  ip link set v0 up
  ip link set v1 up
  ip route add default via 10.1.0.1 dev v0
  ip route add 0.0.0.0/1 dev tun0
  ip route add 128.0.0.0/1 dev tun0
  NUVREL_NETWORK_NAMESPACE=1 exec "$@"
' sh "$@"
