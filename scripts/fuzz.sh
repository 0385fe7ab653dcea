#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them (see docs/fuzzing.md).
# Usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]   run one target (default 600 s)
#        scripts/fuzz.sh all [SECONDS]                             every target in turn
#        scripts/fuzz.sh ci                                        every target, a fixed number
#                                                                  of inputs over its seeds (CI)
#        scripts/fuzz.sh build                                     build only
# Targets: frame link cli status_lights shell key_store wifi tls_crypto crypto_backup matter_tlv
# matter_udp matter_cert matter_im matter_frames ble_frames ble_air. New inputs go to
# $build/fuzz-corpus/TARGET (kept between runs), findings to $build/fuzz-findings/TARGET/. The
# checked-in seeds under fuzz/corpus/ are only
# read. Build folder: $VARO_FUZZ_BUILD_DIR (default build-sanitize, the sanitizer tree of
# scripts/test.sh, configured by the preset "sanitize" of CMakePresets.json); the target runs on
# one host core, $VARO_FUZZ_CPU (default the last).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VARO_FUZZ_BUILD_DIR:-$root/build-sanitize}"
targets=(frame link cli status_lights shell key_store wifi tls_crypto crypto_backup matter_tlv matter_udp matter_cert
         matter_im matter_frames ble_frames ble_air)
# Inputs per target in CI: a few seconds each on this machine.
declare -A ci_runs=([frame]=200000 [link]=6000 [cli]=5000 [status_lights]=6000 [shell]=3000 [key_store]=3000
                  [wifi]=10000 [tls_crypto]=1000 [crypto_backup]=3000 [matter_tlv]=50000 [matter_udp]=3000
                  [matter_cert]=3000 [matter_im]=2000 [matter_frames]=2000 [ble_frames]=3000 [ble_air]=30000)

# Freed memory is held back less long than by default, so a long run keeps a steady size.
# Allocation stacks are kept 4 frames deep: the host allocations are the simulator's own
# (a node per scheduled event), and unwinding 30 frames for each cost a fifth of the CPU;
# the firmware's heap does its own poisoning and is not affected. Options already set win.
export ASAN_OPTIONS="quarantine_size_mb=16:detect_leaks=1:malloc_context_size=4${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# One host core per run (VARO_FUZZ_CPU picks it): two runs side by side do not share one,
# and the figures stay steady.
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "${VARO_FUZZ_CPU:-$(($(nproc) - 1))}"); fi

build_targets() {
    command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (scripts/setup.sh)"; exit 1; }
    mkdir -p "$build"
    # Runs started side by side build one at a time (two builds in one tree break each other).
    (
        flock 9
        cmake -S "$root" --preset sanitize -B "$build" >/dev/null
        cmake --build "$build" -j"$(nproc)" --target fuzz_all
    ) 9>"$build/.fuzz-build.lock"
}

check_target() {
    local t
    for t in "${targets[@]}"; do [ "$t" = "$1" ] && return 0; done
    echo "fuzz: unknown target '$1' (${targets[*]})"
    exit 64
}

# run_target TARGET SECONDS [options...]
run_target() {
    local target="$1" seconds="$2"; shift 2
    local corpus="$build/fuzz-corpus/$target" findings="$build/fuzz-findings/$target"
    mkdir -p "$corpus" "$findings"
    echo "== fuzz $target for ${seconds}s"
    "${pin[@]}" "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$findings/" "$@" "$corpus" "$root/fuzz/corpus/$target"
}

# A fixed number of inputs from a fixed seed over the checked-in seeds only, so a
# regression shows on every submission and the same inputs run every time.
ci_target() {
    local target="$1" scratch
    scratch="$(mktemp -d)"
    echo "== fuzz $target: ${ci_runs[$target]} inputs"
    if ! "${pin[@]}" "$build/fuzz/fuzz_$target" -runs="${ci_runs[$target]}" -seed=1 -timeout=60 \
            -artifact_prefix="$scratch/" "$scratch" "$root/fuzz/corpus/$target" \
            >"$scratch/log" 2>&1; then
        tail -n 80 "$scratch/log"
        echo "fuzz: $target found a problem; the input is kept in $scratch"
        return 1
    fi
    grep -E "^Done|DONE" "$scratch/log" | tail -n 1
    rm -rf "$scratch"
}

case "${1:-}" in
    build)
        build_targets ;;
    ci)
        build_targets
        for t in "${targets[@]}"; do ci_target "$t"; done ;;
    all)
        build_targets
        for t in "${targets[@]}"; do run_target "$t" "${2:-600}"; done ;;
    "" | -h | --help)
        sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
        [ -n "${1:-}" ] ;;
    *)
        check_target "$1"
        build_targets
        target="$1"; seconds="${2:-600}"
        shift; [ $# -gt 0 ] && shift
        run_target "$target" "$seconds" "$@" ;;
esac
