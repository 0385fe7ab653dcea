// The quadrature decoder block: edges, measurement periods and motion detection, on the
// simulated timeline.
#include "sim_qei.h"

#include "sim_chip.h"

namespace {

// Pended for every status event: motion start, period end and motion end.
constexpr uint32_t kQeiIrq = 49;

// moving lasts from the first edge to the first whole period without one; edge_in_period records
// an edge since the last period boundary; status gathers bits until taken.
struct Decoder {
    bool enabled;
    bool moving;
    bool edge_in_period;
    int32_t position;
    uint32_t status;
    uint64_t period_ns;
};

Decoder decoder;

// Example: with a 1000 µs period and an edge at 0, period ends come at 1 ms, 2 ms and so on; the
// first period with no edge adds MotionEnd and stops rescheduling.
void period_end(void*) {
    // Does nothing once motion has ended, such as after sim_qei_enable has reset the decoder.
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

}  // namespace

void sim_qei_enable(uint32_t period_us) {
    // Enabling clears position, status and any motion under way.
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
    // Each edge moves the position by exactly one, whatever the magnitude of direction.
    decoder.position += direction > 0 ? 1 : -1;
    if (decoder.moving) {
        decoder.edge_in_period = true;
        return;
    }
    // The first edge starts motion: MotionStart is raised and the first period is timed from this
    // edge.
    decoder.moving = true;
    decoder.edge_in_period = false;
    decoder.status |= SimQeiStatusMotionStart;
    sim_event_schedule_in(decoder.period_ns, period_end, nullptr);
    sim_irq_pend(kQeiIrq);
}

