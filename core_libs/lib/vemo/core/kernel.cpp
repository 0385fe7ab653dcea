// Kernel layer of the runtime: interrupt state, scheduler lock, ticks and delays.
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/hal/vemo_hal_clock.h>

#include <kernel/kernel.h>

// Masking counts only after the scheduler has started; before that, the result is true only inside
// a handler.
bool vemo_kernel_is_irq_or_masked(void) {
    return k_in_isr() || (k_scheduler_state() != KSchedulerNotStarted && k_irq_masked());
}

bool vemo_kernel_is_running(void) { return k_scheduler_state() == KSchedulerRunning; }

// Only a running scheduler gets suspended. The result tells vemo_kernel_restore_lock which state
// to return to.
int32_t vemo_kernel_lock(void) {
    vemo_check(!k_in_isr());
    switch (k_scheduler_state()) {
        case KSchedulerRunning:
            k_suspend_all();
            return 0;
        case KSchedulerSuspended:
            return 1;
        default:
            return -1;
    }
}

// 1 suspends again; 0 resumes and returns 0 only if the scheduler then runs, otherwise -1.
int32_t vemo_kernel_restore_lock(int32_t lock) {
    vemo_check(!k_in_isr());
    if (k_scheduler_state() == KSchedulerNotStarted) return -1;
    if (lock == 1) {
        k_suspend_all();
        return lock;
    }
    if (lock == 0) {
        k_resume_all();
        return k_scheduler_state() == KSchedulerRunning ? lock : -1;
    }
    return -1;
}

uint32_t vemo_kernel_get_tick_frequency(void) { return K_TICK_HZ; }
uint32_t vemo_ms_to_ticks(uint32_t milliseconds) { return milliseconds; }
uint32_t vemo_get_tick(void) { return k_tick_count(); }

void vemo_delay_tick(uint32_t ticks) {
    vemo_check(!k_in_isr());
    vemo_check(k_task_current() != k_task_idle());
    k_delay(ticks);
}

// A running thread sleeps in ticks; in a handler, before start or while suspended, this busy-waits
// in 1 ms steps.
void vemo_delay_ms(uint32_t milliseconds) {
    if (!k_in_isr() && k_scheduler_state() == KSchedulerRunning) {
        // One tick more, so the delay is never shorter than asked.
        uint32_t ticks = milliseconds;
        // 0 stays 0, and the two top values are left as they are so that adding one cannot wrap:
        // 10 ms becomes 11 ticks, and 0xFFFFFFFE stays as it is.
        if (milliseconds != 0 && milliseconds < 0xFFFFFFFEu) ticks = milliseconds + 1;
        vemo_delay_tick(ticks);
        return;
    }
    for (uint32_t i = 0; i < milliseconds; ++i) vemo_delay_us(1000);
}

// mhz is cycles per microsecond. The check keeps microseconds times mhz inside 32 bits, e.g. at
// 180 MHz it allows just under 23.9 million microseconds.
void vemo_delay_us(uint32_t microseconds) {
    const uint32_t mhz = vemo_hal_core_clock_hz() / 1000000u;
    vemo_check(microseconds < 0xFFFFFFFFu / mhz);
    uint64_t start = vemo_hal_cycle_count64();
    k_busy_wait_until(start + static_cast<uint64_t>(microseconds) * mhz);
}
