// Shared runner of the benchmark executables.
#include "bench_runner.h"

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <board/sim_board.h>
#include <vemo/core/log.h>
#include <vemo/core/thread.h>
#include <vemo/vemo.h>

#include <program/sim_machine.h>

namespace {

// Set by run_case before power-on and called once by the firmware thread "Bench"; it stays nullptr
// until a case is chosen.
void (*bench_body)() = nullptr;
// Written by the firmware thread when the body returns and polled by the host loop in run_case;
// volatile so the host loop reads it again on each pass.
volatile bool bench_done = false;

// Entry of the "Bench" thread: it runs the chosen case's body to completion, then raises
// bench_done so that run_case's host loop stops advancing the simulation.
int32_t bench_thread(void*) {
    bench_body();
    bench_done = true;
    return 0;
}

// Entry of the 1024-byte "Init" thread, which hands that thread to vemo_background.
int32_t scrubber(void*) { vemo_background(); }

// Boot entry given to sim_machine_power_on: the core is initialised before either thread is
// allocated, then both threads are started and vemo_run takes over scheduling.
void reset_entry() {
    vemo_init();
    vemo_log_set_level(VemoLogLevelInfo);
    vemo_thread_start(vemo_thread_alloc_ex("Init", 1024, scrubber, nullptr));
    vemo_thread_start(vemo_thread_alloc_ex("Bench", 8192, bench_thread, nullptr));
    vemo_run();
}

int run_case(const BenchCase& c, void (*before_boot)()) {
    bench_body = c.body;
    if (before_boot) before_boot();
    SimOptions options;
    options.realtime = false;
    // Virtual time, not realtime; after power-on the host advances the simulation one simulated
    // second per call until the Bench thread reports done.
    sim_machine_power_on(options, nullptr, reset_entry);
    while (!bench_done) sim_run_for_ms(1000);
    fflush(stdout);
    _exit(0);  // the simulated threads stay parked; nothing to tear down
}

}  // namespace

double bench_wall_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// With exactly one argument, the case of that name runs in this process, or 2 is returned for an
// unknown name; any other count runs every case in its own child, in order, and returns 1 at the
// first child that fails.
int bench_main(int argc, char** argv, const BenchCase* cases, size_t count,
               void (*before_boot)()) {
    if (argc == 2) {
        for (size_t i = 0; i < count; ++i) {
            if (strcmp(argv[1], cases[i].name) == 0) return run_case(cases[i], before_boot);
        }
        fprintf(stderr, "unknown case %s\n", argv[1]);
        return 2;
    }
    for (size_t i = 0; i < count; ++i) {
        // Flushed before each fork so buffered output is not written a second time by the child.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            // The child re-runs this executable with just the case name, which takes the one-case
            // path above; 127 is its exit status if exec fails.
            execl("/proc/self/exe", argv[0], cases[i].name, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
}
