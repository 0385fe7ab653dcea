#!/usr/bin/env bash
# Builds the Cortex-M4 firmware (build-m4/varo-firmware-m4.elf) and boots it under QEMU's
# mps2-an386 machine. The log UART prints here; the link's UART waits on a Unix socket for
# varo-link, and the machine starts once it connects (the link syncs only at boot):
#   build/host/varo_link/varo-link --link raw-unix:SOCKET shell      (in another terminal)
# Usage: scripts/run-m4.sh [--tcp PORT] [--no-wait] [extra QEMU options]
#   --tcp PORT   the link UART on localhost:PORT instead (varo-link --link tcp:127.0.0.1:PORT)
#   --no-wait    boot at once, without waiting for varo-link (the link then fails its sync)
# VARO_M4_SOCKET sets the socket's path. Ctrl+C leaves QEMU.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --m4
build="${VARO_M4_BUILD_DIR:-$root/build-m4}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-cortex-m4.cmake" >/dev/null
cmake --build "$build" -j"$(nproc)" --target varo-firmware-m4.elf >/dev/null
elf="$build/varo-firmware-m4.elf"

wait_opt="wait=on"
link=""
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --tcp) link="socket,id=link,host=127.0.0.1,port=$2,server=on"; shift 2 ;;
        --no-wait) wait_opt="wait=off"; shift ;;
        *) extra+=("$1"); shift ;;
    esac
done
if [ -z "$link" ]; then
    socket="${VARO_M4_SOCKET:-${TMPDIR:-/tmp}/varo-m4-$$.sock}"
    link="socket,id=link,path=$socket,server=on"
    echo "run-m4: link UART on $socket: varo-link --link raw-unix:$socket shell" >&2
fi
if [ "$wait_opt" = "wait=on" ]; then
    echo "run-m4: the machine starts when varo-link connects (--no-wait: boot at once)" >&2
fi
exec qemu-system-arm -M mps2-an386 -nographic -monitor none \
    -chardev "$link,$wait_opt" -serial stdio -serial chardev:link \
    -kernel "$elf" "${extra[@]}"
