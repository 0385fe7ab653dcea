// Time: the tick count, delays, time-out state and the processor's cycle counter.
#include "kernel_core.h"

using namespace kcore;

KTick k_tick_count(void) { return static_cast<KTick>(tick64); }

void k_delay(KTick ticks) {
    K_ASSERT(in_task_context());
    check_may_block(ticks);
    // A zero delay only yields; it never blocks.
    if (ticks == 0) {
        k_yield();
        return;
    }
    Critical critical;
    block_current(nullptr, ticks);
}

void k_timeout_set(KTimeOut* timeout) { timeout->entered_tick = tick64; }

// Counts a wait down across repeated calls. Each call subtracts the ticks since the last set or
// check, then restarts from now; for example, remaining 10 after 4 ticks becomes 6. At 10 or more
// it becomes 0 and reports a time-out. K_WAIT_FOREVER never expires.
bool k_timeout_check(KTimeOut* timeout, KTick* remaining) {
    if (*remaining == K_WAIT_FOREVER) return false;
    uint64_t elapsed = tick64 - timeout->entered_tick;
    if (elapsed >= *remaining) {
        *remaining = 0;
        return true;
    }
    *remaining -= static_cast<KTick>(elapsed);
    timeout->entered_tick = tick64;
    return false;
}

uint32_t k_cycle_count(void) { return static_cast<uint32_t>(port_cycles_polled()); }
uint64_t k_cycle_count64(void) { return port_cycles_polled(); }
void k_busy_wait_until(uint64_t target_cycle) { port_busy_wait_until(target_cycle); }
