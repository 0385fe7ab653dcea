// The firmware's log goes into a ring of its last bytes (all of it to stderr with
// VARO_FUZZ_LOG=1); a firmware crash, which on the simulator ends the process with _exit,
// becomes an abort instead, which libFuzzer reports together with the input.
#include "support/fuzz_runtime.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <board/sim_board.h>

namespace {

constexpr size_t kLogTail = 16384;
char log_ring[kLogTail];
size_t log_written = 0;
bool log_to_stderr = false;

struct Watch {
    const char* text;
    uint64_t count;
};
Watch watches[8];
size_t watch_count = 0;

// The log UART hands over byte runs that may end anywhere in a line, so the watches look
// at whole lines.
char log_line[512];
size_t log_line_size = 0;

void watch_line() {
    for (size_t w = 0; w < watch_count; ++w) {
        if (memmem(log_line, log_line_size, watches[w].text, strlen(watches[w].text))) {
            ++watches[w].count;
        }
    }
    log_line_size = 0;
}

void log_write(const uint8_t* bytes, size_t size) {
    const char* data = reinterpret_cast<const char*>(bytes);
    if (log_to_stderr) fwrite(data, 1, size, stderr);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            watch_line();
        } else if (log_line_size < sizeof(log_line)) {
            log_line[log_line_size++] = data[i];
        }
    }
    for (size_t i = 0; i < size; ++i) log_ring[(log_written + i) % kLogTail] = data[i];
    log_written += size;
}

void print_log_tail() {
    if (log_to_stderr) return;
    const size_t kept = log_written < kLogTail ? log_written : kLogTail;
    fprintf(stderr, "---- last %zu bytes of the firmware log\n", kept);
    for (size_t i = log_written - kept; i < log_written; ++i) fputc(log_ring[i % kLogTail], stderr);
    fprintf(stderr, "\n---- end of the firmware log\n");
}

}  // namespace

uint64_t fuzz_log_count(const char* text) {
    for (size_t w = 0; w < watch_count; ++w) {
        if (strcmp(watches[w].text, text) == 0) return watches[w].count;
    }
    if (watch_count == sizeof(watches) / sizeof(watches[0])) fuzz_fail("too many log watches");
    watches[watch_count++] = Watch{text, 0};
    return 0;
}

// Linked with --wrap=sim_exit_crashed: the crash report is in the log already.
extern "C" [[noreturn]] void __wrap_sim_exit_crashed(void) { fuzz_fail("firmware crashed"); }

void fuzz_fail(const char* reason) {
    print_log_tail();
    fprintf(stderr, "==== fuzz finding: %s\n", reason);
    fflush(stderr);
    abort();
}

void fuzz_power_on(void (*reset_entry)(void)) {
    const char* env = getenv("VARO_FUZZ_LOG");
    log_to_stderr = env != nullptr && strcmp(env, "1") == 0;
    sim_cpu_set_time_mode(SimTimeVirtual);
    sim_random_seed(1);
    sim_watchdog_set_seconds(10);
    sim_log_set_writer(log_write);
    sim_log_set_capture(false);
    sim_boot(reset_entry);
    sim_run_until(sim_now_ns());
}
