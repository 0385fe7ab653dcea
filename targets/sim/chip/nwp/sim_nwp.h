// The simulated NWP: one model behind every wireless-processor and NVM3-flash operation on
// the simulator. It owns the state directory and runs commands one at a time, like the real
// NWP: a caller (any firmware thread) blocks until the answer, and each command takes
// simulated time. The answer comes back through the NWP's interrupt line, which wakes the
// caller. Timings are in docs/nwp.md.
//
// Other NWP features (Wi-Fi, BLE) add their commands with sim_nwp_command and their
// asynchronous events through their own "SDK event thread".
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include <wiseconnect/sl_status.h>

#include "sim_nwp_state.h"

// Interrupt line of the NWP's answers (a free line of the simulated controller).
constexpr uint32_t kSimNwpIrq = 74;

// Opens the state directory (see SimNwpState::open) and powers the NWP. Before the
// simulated core boots. False with "FILE: reason" in *error.
bool sim_nwp_power_on(const std::string& state_dir, uint64_t seed, std::string* error);
// Whether a device made fresh from now on carries the Matter development identity in its key
// store (varo-sim's devices do; the firmware unit tests' start with an empty key store).
void sim_nwp_set_matter_identity(bool provisioned);
bool sim_nwp_is_on(void);
// Closes the state files (a temporary directory is gone).
void sim_nwp_power_off(void);
// Power cycle after a cut: flash images reloaded from the state files, power restored.
void sim_nwp_power_cycle(void);
SimNwpState& sim_nwp_state(void);

// Runs one command: serialised with every other command; work runs on the NWP side (it
// must not call the kernel) and its result is answered after duration_ns of simulated time.
// Before the scheduler runs (or outside firmware threads) the command runs at once.
sl_status_t sim_nwp_command(uint64_t duration_ns, const std::function<sl_status_t()>& work);

// Commands answered so far (benchmarks, tests).
uint64_t sim_nwp_commands(void);

// Faults for tests: an NWP that does not answer (every command gives SL_STATUS_TIMEOUT
// after 1 s), and a TRNG whose next `count` requests report a transient failure.
void sim_nwp_set_answering(bool answering);
void sim_nwp_fail_trng_requests(uint32_t count);
// An NWP without the key-wrapping service.
void sim_nwp_set_wrap_available(bool available);
bool sim_nwp_wrap_available(void);
uint32_t sim_nwp_take_trng_failure(void);

// Tests: sees every common-flash read request (address, length) before it is served.
void sim_nwp_set_common_flash_read_observer(std::function<void(uint32_t, size_t)> observer);
void sim_nwp_observe_common_flash_read(uint32_t address, size_t length);
