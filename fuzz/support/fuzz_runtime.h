// What every fuzz target that runs firmware needs: the simulated core powered on in virtual
// time with a fixed seed, the firmware's log kept out of libFuzzer's output (the last part
// is shown with any finding), and firmware crashes turned into findings.
#pragma once

#include <stdint.h>

// Powers on the simulated chip (virtual time, seed 1) and runs reset_entry on it. Host
// faults stay with AddressSanitizer. Once per process.
void fuzz_power_on(void (*reset_entry)(void));

// How many log writes so far contained text (one of at most eight texts watched; the first
// call starts watching, so call it once before the writes of interest).
uint64_t fuzz_log_count(const char* text);

// Prints the last part of the firmware's log and the reason to stderr, then aborts, so
// that libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char* reason);
