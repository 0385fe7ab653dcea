// System tests: the whole firmware (vemo_main, every service) on the simulated core in
// virtual time, driven only through the wire. One boot per test process.
#pragma once

#include <stdint.h>

#include <string>

typedef struct Intercom Intercom;

// Powers on and runs the reset path up to time 0; the log goes to an in-memory capture (see
// captured_log()) and to stderr. Attach a HostPeer before, so it sees the link from reset.
// state_dir: the NWP's state directory, kept (empty: a fresh temporary one).
void boot_firmware(uint64_t seed = 1, const std::string& state_dir = "");
// Lets firmware time pass.
void run_for_ms(uint64_t milliseconds);
uint64_t firmware_now_ms();
// Tick stamp of the first captured log line containing text, or -1.
int64_t log_line_tick(const std::string& text);

// For firmware unit tests (inside run_in_firmware): serial control takes over the log as at
// boot, and the Intercom service starts on its own thread. Returns the service record.
Intercom* start_intercom_service();
