// Precise timer: the cycle counter and the core clock come from the board.
#include <toolbox/precise_timer.h>

#include <vemo/core/check.h>
#include <vemo/hal/vemo_hal_clock.h>

namespace {

// Integer division: a 25 MHz core clock gives 25 cycles per microsecond, and any clock below 1 MHz
// gives 0, which create refuses.
uint32_t cycles_per_us() {
    return vemo_hal_core_clock_hz() / 1000000u;
}

}  // namespace

extern "C" PreciseTimer precise_timer_create(uint32_t timeout_us) {
    const uint32_t per_us = cycles_per_us();
    vemo_check(per_us > 0);
    // This keeps timeout_us * per_us within 32 bits: at 25 cycles per microsecond the timeout must
    // stay below 171798691.
    vemo_check(timeout_us < UINT32_MAX / per_us);
    PreciseTimer timer;
    timer.data[TimerDataIdxStart] = vemo_hal_cycle_count();
    timer.data[TimerDataIdxValue] = timeout_us * per_us;
    return timer;
}

extern "C" bool precise_timer_is_expired(PreciseTimer timer) {
    return vemo_hal_cycle_count() - timer.data[TimerDataIdxStart] >= timer.data[TimerDataIdxValue];
}

extern "C" bool precise_timer_wait_for(PreciseTimer timer, TimerConditionCallback condition_cb,
                                       void* context) {
    vemo_check(condition_cb != nullptr);
    for (;;) {
        // The condition is tested before expiry, so a condition already true returns true on the
        // first poll unless the time is already up.
        if (condition_cb(context)) return !precise_timer_is_expired(timer);
        if (precise_timer_is_expired(timer)) return false;
    }
}
