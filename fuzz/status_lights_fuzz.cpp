// Fuzz target "status_lights": payloads on the StatusLights channel into the booted
// firmware, each followed by some firmware time so that presets play. Input, repeated: a
// byte k, then k & 0x0F payload bytes (a command is 6), then k >> 4 picks the time that
// passes after the frame. Between inputs the LED returns to dark at full brightness.
#include <stddef.h>
#include <stdint.h>

#include "support/fuzz_system.h"

namespace {

constexpr size_t kMaxCommands = 32;
constexpr uint16_t kAfterMs[16] = {0,   1,   2,   4,   8,    16,   32,   64,
                                   128, 256, 512, 1024, 1536, 2048, 3000, 3500};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_system::boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    for (size_t commands = 0; commands < kMaxCommands && at < size; ++commands) {
        const uint8_t k = data[at++];
        size_t length = k & 0x0F;
        if (length > size - at) length = size - at;
        fuzz_system::send_frame(fuzz_system::kStatusLights, data + at, length);
        at += length;
        fuzz_system::run(kAfterMs[k >> 4]);
    }
    fuzz_system::reset_status_lights();
    return 0;
}
