#!/usr/bin/env bash
# Matter end to end with an outside controller: the simulator's access point on a TAP in a
# network namespace where the controller's script runs (link-local IPv6 and mDNS only there).
# After `varo-link wifi connect`, `matter init` and `matter commission`, matter.js's own
# parsers read the pairing codes, the node answers the controller's mDNS question for its
# discriminator, and matter.js commissions it, reads OnOff and toggles it (the host sees the
# change), the host's switch reaches the controller's subscription, and Identify blinks the LED.
# Then varo-sim restarts on the same state: the controller reconnects over CASE, reads OnOff
# and removes its fabric, leaving the host a fabric count of 0.
# Usage: matter_e2e_test.sh VARO_SIM VARO_LINK NODE_DIR. Exit 77 (skipped) without root,
# /dev/net/tun, node or the matter.js packages. KEEP=1 keeps the run directory (logs) for a look.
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
sim_log="$run/sim.log"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    [ -n "${KEEP:-}" ] || rm -rf "$run"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- varo-sim log (tail)"; tail -n 60 "$sim_log" 2>/dev/null
    exit 1
}

ip netns add "$ns" || fail "cannot create namespace $ns"
ip -n "$ns" link set lo up
# The simulator's controls read from a pipe this script keeps open: `led` answers the LED.
mkfifo "$run/controls" && exec 3<>"$run/controls" || fail "cannot make the controls pipe"
# Starts varo-sim on the state directory, logging to $sim_log; its pid in $sim_pid.
start_sim() {
    rm -f "$sock"
    ip netns exec "$ns" timeout 180 "$sim" --time realtime --state "$run/state" --seed 5 --link "unix:$sock" \
        --wifi-tap wtap0 --log "$sim_log" --controls <"$run/controls" >>"$run/sim.out" 2>&1 &
    sim_pid=$!
    pids+=($sim_pid)
    for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.05; done
    [ -S "$sock" ] || fail "varo-sim did not start: $(tail -n 20 "$run/sim.out")"
    ip -n "$ns" link set wtap0 up
}
start_sim
[ -s "$run/state/matter_paa.der" ] || fail "the fresh device has no development PAA in its state directory"

L=(timeout 30 "$link" --link "unix:$sock")
# The LED's state, asked $1 times 0.2 s apart: the distinct answers, one a line.
led_states() {
    local from
    from=$(wc -l <"$run/sim.out")
    for _ in $(seq "$1"); do echo led >&3; sleep 0.2; done
    tail -n +"$((from + 1))" "$run/sim.out" | grep '^LED ' | sed 's/, duty.*//' | sort -u
}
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

# Before Identify the light does not blink.
leds_before="$(led_states 6)"
[ "$(echo "$leds_before" | grep -c .)" -le 1 ] || fail "the LED changes before Identify: $leds_before"

# matter.js's commissioner: PASE with the passcode, attestation, certificates, CASE over the
# node's operational name, CommissioningComplete; then it reads OnOff and toggles it while the
# host follows the node's reports, and the host switches the light back under its subscription.
steps="$(cd "$node_dir" && ip netns exec "$ns" timeout -k 5 120 node "$controller" commission \
    "{\"storage\":\"$run/controller\",\"interface\":\"wtap0\",\"pairingCode\":\"$manual\",\"link\":[\"$link\",\"--link\",\"unix:$sock\"],\"identifySeconds\":30}" 2>"$run/controller.log")" ||
    fail "the controller script failed: $(tail -n 20 "$run/controller.log")"
echo "$steps" | grep -q '"commissioned"' || fail "not commissioned: $steps"
echo "$steps" | grep -q '"read OnOff: false"' || fail "OnOff not read as off: $steps"
echo "$steps" | grep -q '"toggled"' || fail "OnOff not toggled: $steps"
echo "$steps" | grep -q '"host saw the toggle"' || fail "the host did not see the toggle: $steps"
echo "$steps" | grep -q '"subscription reported OnOff: false"' || fail "the host's switch was not reported: $steps"
echo "$steps" | grep -q '"identify invoked"' || fail "Identify not invoked: $steps"
# Identify blinks the status light: lit and dark in turn.
leds="$(led_states 15)"
echo "$leds" | grep -q '^LED r [1-9]' || fail "the LED is not lit while identifying: $leds"
echo "$leds" | grep -q -e '^LED off' -e '^LED r 0 g 0 b 0' || fail "the LED does not go dark while identifying: $leds"
grep -q "Commissioning complete" "$run/sim.log" || fail "the node did not report commissioning complete"
grep -q "CASE: session .* established on fabric 1" "$run/sim.log" || fail "no CASE session on fabric 1"

# A restart on the same state keeps the fabric: the controller reconnects over CASE (no new
# commissioning), and reads the OnOff the host set after the restart; then it removes its
# fabric and the host sees none left.
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null
sim_log="$run/sim2.log"
start_sim
"${L[@]}" wifi connect VaroGuest >/dev/null || fail "wifi connect after the restart"
"${L[@]}" matter init >"$run/init2.out" || fail "matter init after the restart: $(cat "$run/init2.out")"
"${L[@]}" matter switch on >/dev/null || fail "matter switch on after the restart"
"$link" --link "unix:$sock" matter status --follow --json >"$run/status3.out" 2>&1 &
follower=$!
pids+=($follower)
steps="$(cd "$node_dir" && ip netns exec "$ns" timeout -k 5 90 node "$controller" reconnect \
    "{\"storage\":\"$run/controller\",\"interface\":\"wtap0\",\"onOff\":true,\"decommission\":true}" 2>"$run/controller2.log")" ||
    fail "the controller script failed after the restart: $(tail -n 20 "$run/controller2.log")"
echo "$steps" | grep -q '"read OnOff: true"' || fail "OnOff not read after the restart: $steps"
echo "$steps" | grep -q '"decommissioned"' || fail "RemoveFabric failed: $steps"
grep -q "CASE: session .* established on fabric 1" "$sim_log" || fail "no CASE session after the restart"
! grep -q "PASE established" "$sim_log" || fail "commissioned again after the restart"
for _ in $(seq 50); do grep -q '"count":0,"event":"fabrics"' "$run/status3.out" && break; sleep 0.1; done
kill "$follower"
grep -q '"count":0,"event":"fabrics"' "$run/status3.out" || fail "the host saw no fabric count of 0: $(cat "$run/status3.out")"
echo "PASS: codes read by matter.js, node discovered by discriminator $discriminator ($found), commissioned by matter.js, OnOff read and toggled (seen by the host), host switch reported to the subscription, Identify blinks the light, fabric kept over a restart (CASE, OnOff read), RemoveFabric leaves no fabric"
