#!/usr/bin/env bash
# Builds the simulator and varo-link, boots the firmware in real time with its link on a
# socket, and attaches the coprocessor's shell to this terminal (Ctrl+] leaves). The
# simulator's output goes to a log file, whose path is printed; the simulator stops when the
# shell ends. Extra arguments go to varo-sim (see: scripts/run.sh --help).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
build="${VARO_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target varo-sim varo-link
sim="$build/varo-sim"
link="$build/host/varo_link/varo-link"

for arg in "$@"; do
    if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
        echo "usage: scripts/run.sh [varo-sim options]"
        echo "Boots the firmware in varo-sim and attaches varo-link shell; Ctrl+] leaves."
        echo
        exec "$sim" --help
    fi
done

# The socket's path must stay short (Unix sockets take about 100 bytes).
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/varo-run.XXXXXX")"
socket="$run_dir/link.sock"
log="$run_dir/varo-sim.log"
echo "run: simulator log: $log"

"$sim" --time realtime --link "unix:$socket" "$@" </dev/null >"$log" 2>&1 &
sim_pid=$!

stop_sim() {
    if kill -0 "$sim_pid" 2>/dev/null; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -f "$socket"
}
trap stop_sim EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The firmware syncs only within 2 s of its start, so varo-link goes as soon as the socket
# is there; a simulator that refused its options ends instead.
for _ in $(seq 200); do
    [ -S "$socket" ] && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        status=0
        wait "$sim_pid" || status=$?
        echo "run: varo-sim ended with status $status:" >&2
        head -n 40 "$log" >&2
        exit "$status"
    fi
    sleep 0.01
done

status=0
"$link" --link "unix:$socket" shell || status=$?
if ! kill -0 "$sim_pid" 2>/dev/null; then
    sim_status=0
    wait "$sim_pid" || sim_status=$?
    echo "run: varo-sim ended with status $sim_status; see $log" >&2
fi
echo "run: simulator stopped; its log: $log"
exit "$status"
