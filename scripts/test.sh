#!/usr/bin/env bash
# Builds everything and runs the whole test suite, then the same suite again built with clang,
# AddressSanitizer (+ leak checking) and UndefinedBehaviorSanitizer, then each fuzz target
# (built in that same tree) for a fixed number of inputs (docs/fuzzing.md, docs/build.md).
# Before the suite, the firmware is cross-built for the Cortex-M4 (build-m4); the suite's
# QEMU tests boot it, and the M4 size and memory report follows the suite.
# Usage: scripts/test.sh            everything (what CI runs)
#        VARO_M4=0 scripts/test.sh         skip the cross-build (the QEMU tests then skip)
#        VARO_M4_QEMU=0 scripts/test.sh    cross-build, but boot nothing under QEMU
#        VARO_SANITIZE=0 scripts/test.sh   skip the sanitizer pass
#        VARO_FUZZ=0 scripts/test.sh       skip the fuzz targets
#        scripts/test.sh -R Intercom       extra arguments go to ctest (both passes)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
jobs="$(nproc)"

# run_pass BUILD_DIR [ctest arguments...]: builds a configured tree and runs its suite.
run_pass() {
    local build="$1"; shift
    cmake --build "$build" -j"$jobs"
    (cd "$build" && ctest --output-on-failure -j"$jobs" "$@")
}

if [ "${VARO_M4:-1}" != "0" ]; then
    echo "== Cortex-M4 cross-build (build-m4)"
    "$root/scripts/setup.sh" --m4
    cmake -S "$root" -B "$root/build-m4" -G Ninja \
          -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-cortex-m4.cmake" >/dev/null
    cmake --build "$root/build-m4" -j"$jobs"
    export VARO_M4_QEMU="${VARO_M4_QEMU:-1}"
    export VARO_M4_ELF="$root/build-m4/varo-firmware-m4.elf"
fi
build="${VARO_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
run_pass "$build" "$@"
if [ "${VARO_M4:-1}" != "0" ] && [ "${VARO_M4_QEMU}" = "1" ]; then
    echo "== Cortex-M4 size and memory report"
    python3 "$root/scripts/m4-report.py" --m4-build "$root/build-m4" \
            --build "$build"
fi
# The sanitizer tree (CMakePresets.json, "sanitize") is the fuzz targets' tree too: one clang
# build serves both. It keeps line tables only (all a report needs), builds no benchmarks, and
# its pass boots no QEMU image (the first pass checked it).
if [ "${VARO_SANITIZE:-1}" != "0" ]; then
    echo "== sanitizer pass (clang: ASan + LSan + UBSan)"
    cmake -S "$root" --preset sanitize >/dev/null
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp"
    VARO_M4_QEMU=0 run_pass "$root/build-sanitize" "$@"
fi
if [ "${VARO_FUZZ:-1}" != "0" ]; then
    echo "== fuzz targets (libFuzzer, a fixed number of inputs each)"
    "$root/scripts/fuzz.sh" ci
fi
