#!/usr/bin/env bash
# End to end through real network interfaces, in two network namespaces made here: A holds
# the simulated access point's TAP (varo-sim --wifi-tap), B the host's TAP (varo-link wifi
# tap). After `varo-link wifi connect`, B pings an IPv4 address in A through the coprocessor,
# and A pings the coprocessor's own IPv6 link-local address. Traffic stays in the namespaces.
# Usage: wifi_e2e_test.sh VARO_SIM VARO_LINK. Exit 77 (skipped) without root or /dev/net/tun.
set -u
sim="$1"
link="$2"
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root (network namespaces and TAP devices)"; exit 77; fi
if [ ! -c /dev/net/tun ]; then echo "SKIP: no /dev/net/tun"; exit 77; fi
for tool in ip ping timeout; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

ns_a="varo-wa-$$"
ns_b="varo-wb-$$"
run="$(mktemp -d "${TMPDIR:-/tmp}/varo-wifi-e2e.XXXXXX")"
sock="$run/link.sock"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    ip netns del "$ns_a" 2>/dev/null
    ip netns del "$ns_b" 2>/dev/null
    rm -rf "$run"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- varo-sim log (tail)"; tail -n 40 "$run/sim.log" 2>/dev/null
    echo "--- varo-link tap"; cat "$run/tap.log" 2>/dev/null
    exit 1
}

ip netns add "$ns_a" || fail "cannot create namespace $ns_a"
ip netns add "$ns_b" || fail "cannot create namespace $ns_b"
ip -n "$ns_a" link set lo up
ip -n "$ns_b" link set lo up

ip netns exec "$ns_a" timeout 120 "$sim" --time realtime --link "unix:$sock" --wifi-tap wtap0 \
    --log "$run/sim.log" </dev/null >"$run/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || fail "varo-sim did not start: $(cat "$run/sim.out")"
ip -n "$ns_a" link set wtap0 up
ip -n "$ns_a" addr add 192.0.2.1/24 dev wtap0

L=(timeout 30 "$link" --link "unix:$sock")
mac="$(ip netns exec "$ns_b" "${L[@]}" wifi init --json | sed -n 's/.*"mac":"\([0-9a-f:]*\)".*/\1/p')"
[ -n "$mac" ] || fail "wifi init gave no MAC"
ip netns exec "$ns_b" "${L[@]}" wifi connect VaroGuest || fail "wifi connect"

ip netns exec "$ns_b" timeout 100 "$link" --link "unix:$sock" wifi tap vtap0 >"$run/tap.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do ip -n "$ns_b" link show vtap0 >/dev/null 2>&1 && break; sleep 0.05; done
ip -n "$ns_b" link show vtap0 >/dev/null 2>&1 || fail "vtap0 did not appear"
ip -n "$ns_b" link show vtap0 | grep -q "link/ether $mac" || fail "vtap0 does not carry the station MAC $mac"
# Every frame B sends must fit one Intercom frame (1019 bytes).
ip -n "$ns_b" link show vtap0 | grep -q "mtu 1005 " || fail "vtap0's MTU is not 1005"
ip -n "$ns_b" addr add 192.0.2.17/24 dev vtap0

ip netns exec "$ns_b" ping -c 3 -W 2 192.0.2.1 || fail "IPv4 ping from B to A through the coprocessor"
# B's stack sends it in two fragments (MTU 1005); A's reply comes back whole, in two
# Intercom frames.
ip netns exec "$ns_b" ping -c 2 -W 2 -s 1400 192.0.2.1 || fail "1442-byte IPv4 ping from B to A"

# The coprocessor's link-local address from its MAC (modified EUI-64).
IFS=: read -r m0 m1 m2 m3 m4 m5 <<<"$mac"
local_ip="fe80::$(printf '%x' $((0x$m0 ^ 2)))$m1:${m2}ff:fe$m3:$m4$m5"
ip netns exec "$ns_a" ping -6 -c 3 -W 2 "$local_ip%wtap0" || fail "IPv6 ping from A to $local_ip"
echo "PASS: IPv4 B->A through the coprocessor, IPv6 A->$local_ip answered by the coprocessor"
