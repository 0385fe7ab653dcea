// Boots the whole firmware for system tests, and the link services for firmware unit tests.
#include "support/firmware_system.h"

#include <stdio.h>

#include <board/sim_board.h>
#include <services/intercom/intercom.h>
#include <vemo/core/record.h>
#include <vemo/core/thread.h>
#include <vemo/hal/vemo_hal_serial.h>
#include <vemo/vemo_main.h>

#include <program/sim_machine.h>
#include "support/firmware_test.h"

namespace {

// The simulated machine's reset entry runs the full firmware main, so every service starts as on
// hardware.
void reset_entry() { vemo_main(); }

}  // namespace

void boot_firmware(uint64_t seed, const std::string& state_dir) {
    SimOptions options;
    options.realtime = false;
    options.seed = seed;
    options.state_dir = state_dir;
    sim_log_set_capture(true);
    sim_machine_power_on(options, stderr, reset_entry);
    // Running until the current time executes the reset path without advancing virtual time, so
    // boot stops at time 0.
    sim_run_until(sim_now_ns());
}

void run_for_ms(uint64_t milliseconds) { sim_run_for_ms(milliseconds); }

// Nanoseconds to milliseconds, truncating: 1999999 ns is 1 ms.
uint64_t firmware_now_ms() { return sim_now_ns() / 1000000u; }

int64_t log_line_tick(const std::string& text) {
    const std::string log = captured_log();
    const size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    // The tick is parsed from the start of the matching line: for "1234 [I] ready", searching
    // "ready" gives "1234 [I] ", which stoll reads as 1234.
    return std::stoll(log.substr(line, at - line));
}

Intercom* start_intercom_service() {
    // The simulated log sink is detached before serial control initializes and takes the log over.
    sim_log_detach();
    vemo_hal_serial_control_init();
    VemoThread* thread = vemo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
    vemo_thread_start(thread);
    return static_cast<Intercom*>(vemo_record_open(RECORD_INTERCOM));
}
