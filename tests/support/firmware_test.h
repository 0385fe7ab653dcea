// Runs test code as firmware: boots the runtime on the simulated core in virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Boots the runtime (vemo_init, scrubber, log to an in-memory capture and stderr) and runs
// body on a firmware thread named "Test" at VemoThreadPriorityNormal. Returns when body
// returns, or fails the test after limit_ms of firmware time. One boot per test process.
void run_in_firmware(const std::function<void()>& body, uint64_t limit_ms = 600000);

// Runs body at once as a simulated interrupt handler (a spare interrupt line, priority low
// enough to call the kernel's interrupt-side functions). Call it from firmware code.
void run_in_interrupt(std::function<void()> body);

// Everything the log sinks received so far in this process.
std::string captured_log();
