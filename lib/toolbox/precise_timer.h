// Spin-wait timers on the processor's cycle counter, for waits of microseconds where
// a kernel delay is too coarse. On the simulator such a spin halts the simulated processor until
// its deadline, so it stays deterministic.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TimerDataIdxStart = 0,  // cycle count at creation
    TimerDataIdxValue = 1,  // length in cycles
} TimerDataIdx;

// Passed by value.
typedef struct {
    uint32_t data[2];
} PreciseTimer;

typedef bool (*TimerConditionCallback)(void* context);

// A timer running from now for timeout_us microseconds; timeout_us must be below
// 0xFFFFFFFF / cycles per microsecond (the system stops otherwise).
PreciseTimer precise_timer_create(uint32_t timeout_us);

// Whether the timer's length has elapsed (correct across one wrap of the cycle counter).
bool precise_timer_is_expired(PreciseTimer timer);

// Calls condition_cb(context) until it returns true or the timer expires; true only if the
// condition became true while the timer had not expired.
bool precise_timer_wait_for(PreciseTimer timer, TimerConditionCallback condition_cb,
                            void* context);

#ifdef __cplusplus
}
#endif
