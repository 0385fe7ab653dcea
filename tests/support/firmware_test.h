// Runs test code as firmware: boots the runtime on the simulated core in virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Boots the runtime (vemo_init, scrubber, log to an in-memory capture and stderr) and runs
// body on a firmware thread named "Test" at VemoThreadPriorityNormal. Returns when body
// returns, or fails the test after limit_ms of firmware time. One boot per test process.
void run_in_firmware(const std::function<void()>& body, uint64_t limit_ms = 600000);

// Everything the log sinks received so far in this process.
std::string captured_log();
