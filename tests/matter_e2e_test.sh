#!/usr/bin/env bash
# Matter end to end with an outside controller: the simulator's access point on a TAP in a
# network namespace where the controller's script runs (link-local IPv6 and mDNS only there).
# After `varo-link wifi connect`, `matter init` and `matter commission`, matter.js's own
# parsers read the pairing codes, the node answers the controller's mDNS question for its
# discriminator, and matter.js commissions it, reads OnOff and toggles it.
# Usage: matter_e2e_test.sh VARO_SIM VARO_LINK NODE_DIR. Exit 77 (skipped) without root,
# /dev/net/tun, node or the matter.js packages.
set -u
sim="$1"
link="$2"
node_dir="$3"
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root (network namespaces and TAP devices)"; exit 77; fi
if [ ! -c /dev/net/tun ]; then echo "SKIP: no /dev/net/tun"; exit 77; fi
for tool in ip timeout node; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -d "$node_dir/node_modules/@matter/types" ] || { echo "SKIP: matter.js is not installed in $node_dir (scripts/setup.sh)"; exit 77; }
controller="$node_dir/matter_e2e_controller.mjs"

ns="varo-ma-$$"
run="$(mktemp -d "${TMPDIR:-/tmp}/varo-matter-e2e.XXXXXX")"
sock="$run/link.sock"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    rm -rf "$run"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- varo-sim log (tail)"; tail -n 60 "$run/sim.log" 2>/dev/null
    exit 1
}

ip netns add "$ns" || fail "cannot create namespace $ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" timeout 150 "$sim" --time realtime --state "$run/state" --seed 5 --link "unix:$sock" \
    --wifi-tap wtap0 --log "$run/sim.log" </dev/null >"$run/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || fail "varo-sim did not start: $(cat "$run/sim.out")"
ip -n "$ns" link set wtap0 up
[ -s "$run/state/matter_paa.der" ] || fail "the fresh device has no development PAA in its state directory"

L=(timeout 30 "$link" --link "unix:$sock")
"${L[@]}" wifi connect VaroGuest >/dev/null || fail "wifi connect"
"${L[@]}" matter init >"$run/init.out" || fail "matter init: $(cat "$run/init.out")"
grep -q "^ready" "$run/init.out" || fail "no ready after init: $(cat "$run/init.out")"
"${L[@]}" matter commission --json >"$run/codes.json" || fail "matter commission: $(cat "$run/codes.json")"
qr="$(sed -n 's/.*"qr_code":"\(MT:[^"]*\)".*/\1/p' "$run/codes.json")"
manual="$(sed -n 's/.*"manual_code":"\([0-9-]*\)".*/\1/p' "$run/codes.json")"
[ -n "$qr" ] && [ -n "$manual" ] || fail "no codes: $(cat "$run/codes.json")"

parsed="$(cd "$node_dir" && timeout 30 node "$controller" codes "{\"qr\":\"$qr\",\"manual\":\"$manual\"}")" ||
    fail "matter.js cannot read the codes $qr $manual"
passcode="$(sed -n 's/^passcode \([0-9]*\)$/\1/p' "$run/state/matter_setup.txt")"
discriminator="$(sed -n 's/^discriminator \([0-9]*\)$/\1/p' "$run/state/matter_setup.txt")"
echo "$parsed" | grep -q "\"discriminator\":$discriminator," || fail "QR discriminator: $parsed"
echo "$parsed" | grep -q "\"passcode\":$passcode," || fail "QR passcode: $parsed"

found="$(cd "$node_dir" && ip netns exec "$ns" timeout 30 node "$controller" discover \
    "{\"interface\":\"wtap0\",\"discriminator\":$discriminator}")" || fail "the node was not found by its discriminator"
echo "$found" | grep -q '"port":5540' || fail "commissioning service without port 5540: $found"
echo "$found" | grep -q "\"D=$discriminator\"" || fail "TXT without D=$discriminator: $found"
echo "$found" | grep -q '"CM=1"' || fail "TXT without CM=1: $found"
echo "$found" | grep -q '"addresses":\["fe80' || fail "no link-local address: $found"

# matter.js's commissioner: PASE with the passcode, attestation, certificates, CASE over the
# node's operational name, CommissioningComplete; then it reads OnOff and toggles it.
steps="$(cd "$node_dir" && ip netns exec "$ns" timeout -k 5 90 node "$controller" commission \
    "{\"storage\":\"$run/controller\",\"interface\":\"wtap0\",\"pairingCode\":\"$manual\"}" 2>"$run/controller.log")" ||
    fail "the controller script failed: $(tail -n 20 "$run/controller.log")"
echo "$steps" | grep -q '"commissioned"' || fail "not commissioned: $steps"
echo "$steps" | grep -q '"read OnOff: false"' || fail "OnOff not read as off: $steps"
echo "$steps" | grep -q '"toggled"' || fail "OnOff not toggled: $steps"
grep -q "Commissioning complete" "$run/sim.log" || fail "the node did not report commissioning complete"
grep -q "CASE: session .* established on fabric 1" "$run/sim.log" || fail "no CASE session on fabric 1"
echo "PASS: codes read by matter.js, node discovered by discriminator $discriminator ($found), commissioned by matter.js, OnOff read and toggled"
