// The encoder contract on the simulated board: the driver that turns the decoder's
// interrupts (chip/sim_qei.h) into position deltas, in the QEI interrupt.
#include <vemo/hal/vemo_hal_qei.h>

#include <vemo/core/check.h>
#include <vemo/hal/vemo_hal_interrupt.h>

#include <chip/sim_qei.h>

namespace {

constexpr uint32_t kPeriodUs = 10000;

// ---- the board driver
struct Driver {
    VemoHalQeiDeltaPosCallback callback;
    void* context;
    int32_t reported;  // position at the last report
    bool initialised;
};

Driver driver;

void report(int32_t delta) {
    VemoHalQeiDeltaPosCallback callback = __atomic_load_n(&driver.callback, __ATOMIC_ACQUIRE);
    void* context = __atomic_load_n(&driver.context, __ATOMIC_ACQUIRE);
    // A fast spin can exceed one report's 16 bits: split rather than lose counts.
    while (delta != 0) {
        int32_t part = delta > INT16_MAX ? INT16_MAX : (delta < INT16_MIN ? INT16_MIN : delta);
        if (callback != nullptr) callback(static_cast<int16_t>(part), context);
        delta -= part;
    }
}

void qei_isr(void*) {
    const uint32_t status = sim_qei_take_status();
    const int32_t position = sim_qei_position();
    if (position != driver.reported) report(position - driver.reported);
    driver.reported = position;
    if (status & SimQeiStatusMotionEnd) {
        sim_qei_reset_position();
        driver.reported = 0;
    }
}

}  // namespace

void vemo_hal_qei_init(void) {
    vemo_check(!driver.initialised);
    driver.initialised = true;
    driver.reported = 0;
    // Encoder pins ULP 9 and 10 with pull-ups, decoding both edges of both pins.
    sim_qei_enable(kPeriodUs);
    vemo_hal_interrupt_set_isr_ex(VemoHalInterruptIdQEI, VemoHalInterruptPriorityNormal, qei_isr,
                                  nullptr);
}

void vemo_hal_qei_set_delta_pos_callback(VemoHalQeiDeltaPosCallback callback, void* context) {
    // The interrupt must not see a callback with another's context.
    __atomic_store_n(&driver.callback, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&driver.context, context, __ATOMIC_RELEASE);
    __atomic_store_n(&driver.callback, callback, __ATOMIC_RELEASE);
}
