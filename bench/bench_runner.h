// Shared runner of the benchmark executables: each case boots the simulated core in a
// fresh process (the core boots once per process) and runs as a firmware thread "Bench".
#pragma once

#include <stddef.h>

struct BenchCase {
    const char* name;
    void (*body)();  // runs on the firmware thread
};

// Wall-clock seconds of this host (monotonic).
double bench_wall_s();

// `varo_xxx_bench [case]`: one case in this process, or every case in a child each.
// before_boot runs in the case's process before power-on (e.g. to attach a host peer).
int bench_main(int argc, char** argv, const BenchCase* cases, size_t count,
               void (*before_boot)() = nullptr);
