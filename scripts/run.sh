#!/usr/bin/env bash
# Builds the simulator and boots the firmware on it. Extra arguments go to varo-sim
# (see: scripts/run.sh --help).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
build="${VARO_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target varo-sim
exec "$build/varo-sim" "$@"
