// The M4's random generator on the simulated chip: a control register (bit 0 enables it)
// and a data register that gives the simulation's seeded random numbers, so runs with the
// same --seed stay identical.
#include <chip/sim_chip.h>
#include <string.h>

#include <vemo/core/check.h>
#include <vemo/core/log.h>
#include <vemo/hal/vemo_hal_random.h>

namespace {

constexpr uint32_t kControlEnable = 1u << 0;

struct SimRng {
    bool clock_enabled;
    uint32_t control;
};

SimRng sim_rng;

uint32_t read_data_register() {
    // A disabled generator reads as zero, as a block without its clock would.
    if (!sim_rng.clock_enabled || !(sim_rng.control & kControlEnable)) return 0;
    return static_cast<uint32_t>(sim_random() >> 16);
}

}  // namespace

extern "C" {

void vemo_hal_random_init(void) {
    vemo_log_print_format(VemoLogLevelDebug, "RNG", "Initializing RNG");
    sim_rng.clock_enabled = true;
}

void vemo_hal_random_fill_buf(uint8_t* buf, uint32_t len) {
    vemo_check(buf != nullptr || len == 0);
    sim_rng.control |= kControlEnable;
    for (uint32_t offset = 0; offset < len; offset += 4) {
        const uint32_t word = read_data_register();
        const uint32_t piece = len - offset < 4 ? len - offset : 4;
        memcpy(buf + offset, &word, piece);
    }
    sim_rng.control = 0;
}

}  // extern "C"
