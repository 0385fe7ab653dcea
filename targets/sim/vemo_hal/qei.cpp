// Simulator side of the encoder contract: the decoder model (edges, measurement periods,
// motion detection) and the board driver that turns its interrupts into position deltas.
// The model runs on the simulated timeline, the driver in the QEI interrupt.
#include <vemo/hal/vemo_hal_qei.h>

#include <chip/sim_chip.h>
#include <vemo/core/check.h>
#include <vemo/hal/vemo_hal_interrupt.h>

#include <chip/sim_qei.h>

namespace {

constexpr uint32_t kQeiIrq = 49;
constexpr uint32_t kPeriodUs = 10000;

// ---- the decoder block
struct Decoder {
    bool enabled;
    bool moving;
    bool edge_in_period;
    int32_t position;
    uint32_t status;
    uint64_t period_ns;
};

Decoder decoder;

void period_end(void*) {
    if (!decoder.moving) return;
    decoder.status |= SimQeiStatusPeriodEnd;
    if (decoder.edge_in_period) {
        decoder.edge_in_period = false;
        sim_event_schedule_in(decoder.period_ns, period_end, nullptr);
    } else {
        decoder.status |= SimQeiStatusMotionEnd;
        decoder.moving = false;
    }
    sim_irq_pend(kQeiIrq);
}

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

void sim_qei_enable(uint32_t period_us) {
    decoder = Decoder{};
    decoder.period_ns = static_cast<uint64_t>(period_us) * 1000u;
    decoder.enabled = true;
}

uint32_t sim_qei_take_status() {
    const uint32_t status = decoder.status;
    decoder.status = 0;
    return status;
}

int32_t sim_qei_position() { return decoder.position; }

void sim_qei_reset_position() { decoder.position = 0; }

void sim_qei_edge(int direction) {
    if (!decoder.enabled || direction == 0) return;
    decoder.position += direction > 0 ? 1 : -1;
    if (decoder.moving) {
        decoder.edge_in_period = true;
        return;
    }
    decoder.moving = true;
    decoder.edge_in_period = false;
    decoder.status |= SimQeiStatusMotionStart;
    sim_event_schedule_in(decoder.period_ns, period_end, nullptr);
    sim_irq_pend(kQeiIrq);
}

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
