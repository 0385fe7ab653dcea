// The machine has no random generator: a xorshift generator seeded from the SysTick count at
// first use stands in. Not a source of secrets (keys come from the NWP's generator).
#include <vemo/core/check.h>
#include <vemo/hal/vemo_hal_random.h>

namespace {

uint32_t rng_state;

uint32_t next_word() {
    if (rng_state == 0) {
        rng_state = *reinterpret_cast<volatile uint32_t*>(0xE000E018) ^ 0x9E3779B9u;  // SysTick value
        if (rng_state == 0) rng_state = 0x2545F491u;
    }
    uint32_t x = rng_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng_state = x;
    return x;
}

}  // namespace

extern "C" {

void vemo_hal_random_init(void) {}

void vemo_hal_random_fill_buf(uint8_t* buf, uint32_t len) {
    vemo_check(buf != nullptr || len == 0);
    for (uint32_t offset = 0; offset < len; offset += 4) {
        const uint32_t word = next_word();
        for (uint32_t i = 0; i < 4 && offset + i < len; ++i) buf[offset + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

}  // extern "C"
