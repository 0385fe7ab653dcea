// NWP core: power, state directory and the command channel (serialised commands with
// simulated durations, answers through the NWP interrupt).
#include "sim_nwp.h"

#include <stdio.h>
#include <stdlib.h>

#include <kernel/kernel.h>
#include <chip/sim_chip.h>

namespace {

// Priority given to the NWP answer interrupt line.
constexpr uint8_t kIrqPriority = 10;  // below the kernel's mask: the handler gives a semaphore
// Simulated delay before the answer interrupt when the NWP does not answer: 1 s, after which the
// command reports SL_STATUS_TIMEOUT.
constexpr uint64_t kNoAnswerNs = 1000000000ull;

SimNwpState state;
// When false, no command runs its work; each returns SL_STATUS_TIMEOUT.
bool answering = true;
bool wrap_available = true;
// Count of pending TRNG failures; sim_nwp_take_trng_failure uses one up per call.
uint32_t trng_failures = 0;
uint64_t commands = 0;

KQueueStatic command_lock_storage;
KQueueStatic answer_storage;
// Null until the first blocking command; ensure_channel tests this handle to create the mutex, the
// semaphore and the interrupt once.
KQueueHandle command_lock = nullptr;
KQueueHandle answer = nullptr;

// Runs as the NWP interrupt handler. It wakes the command waiting on answer and switches task if
// that woke one of higher priority.
void answer_irq(void) {
    bool switch_due = false;
    k_semaphore_give_from_isr(answer, &switch_due);
    k_yield_from_isr(switch_due);
}

// Simulated-time event callback. It pends the interrupt line so the answer reaches the caller
// through answer_irq.
void raise_answer(void*) { sim_irq_pend(kSimNwpIrq); }

void ensure_channel() {
    if (command_lock != nullptr) return;
    command_lock = k_mutex_create_static(&command_lock_storage);
    answer = k_semaphore_create_binary_static(&answer_storage);
    sim_irq_set_handler(kSimNwpIrq, answer_irq);
    sim_irq_set_priority(kSimNwpIrq, kIrqPriority);
    sim_irq_enable(kSimNwpIrq);
}

// Lazily powers on with an empty directory and seed 1 when nothing powered the NWP on. A failure
// ends the process with status 64.
void ensure_on() {
    if (state.is_open()) return;
    std::string error;
    if (!state.open("", 1, &error)) {
        fprintf(stderr, "varo-sim: NWP state: %s\n", error.c_str());
        exit(64);
    }
}

}  // namespace

bool sim_nwp_power_on(const std::string& state_dir, uint64_t seed, std::string* error) {
    return state.open(state_dir, seed, error);
}

bool sim_nwp_is_on(void) { return state.is_open(); }

void sim_nwp_set_matter_identity(bool provisioned) { state.set_matter_identity(provisioned); }

void sim_nwp_power_off(void) { state.close(); }

void sim_nwp_power_cycle(void) {
    std::string error;
    // Flash images are reloaded before power is restored, so the first operation after the cycle
    // sees what the files hold.
    if (!state.reload(&error)) {
        fprintf(stderr, "varo-sim: NWP state: %s\n", error.c_str());
        exit(64);
    }
    sim_flash_power_restore();
}

SimNwpState& sim_nwp_state(void) {
    ensure_on();
    return state;
}

sl_status_t sim_nwp_command(uint64_t duration_ns, const std::function<sl_status_t()>& work) {
    ensure_on();
    // Blocking needs a booted core, a running scheduler, task context and a current task.
    // Otherwise the work runs inline with no simulated delay.
    bool can_block = sim_booted() && k_scheduler_state() == KSchedulerRunning && !k_in_isr() &&
                     k_task_current() != nullptr;
    if (!can_block) {
        ++commands;
        return answering ? work() : SL_STATUS_TIMEOUT;
    }
    ensure_channel();
    // The mutex serialises commands: work and the wait for its answer both happen under it, so a
    // second caller waits for the whole first command.
    k_mutex_take(command_lock, K_WAIT_FOREVER);
    sl_status_t status = SL_STATUS_TIMEOUT;
    uint64_t wait_ns = kNoAnswerNs;
    if (answering) {
        status = work();
        wait_ns = duration_ns;
    }
    ++commands;
    // Example: duration_ns 200000 fires raise_answer 200 us of simulated time later; the caller
    // sleeps on the semaphore until then.
    sim_event_schedule_in(wait_ns, raise_answer, nullptr);
    k_semaphore_take(answer, K_WAIT_FOREVER);
    k_mutex_give(command_lock);
    return status;
}

uint64_t sim_nwp_commands(void) { return commands; }
void sim_nwp_set_answering(bool value) { answering = value; }
void sim_nwp_fail_trng_requests(uint32_t count) { trng_failures = count; }
void sim_nwp_set_wrap_available(bool available) { wrap_available = available; }
bool sim_nwp_wrap_available(void) { return wrap_available; }

namespace {
std::function<void(uint32_t, size_t)> read_observer;
}

void sim_nwp_set_common_flash_read_observer(std::function<void(uint32_t, size_t)> observer) {
    read_observer = std::move(observer);
}

void sim_nwp_observe_common_flash_read(uint32_t address, size_t length) {
    if (read_observer) read_observer(address, length);
}

// Returns 1 and uses up one pending failure, or 0 when none are left.
uint32_t sim_nwp_take_trng_failure(void) {
    if (trng_failures == 0) return 0;
    --trng_failures;
    return 1;
}
