// Fuzz target "wifi": payloads on the WifiControl and WifiData channels into the booted
// firmware. Input, repeated: a byte k, then a 16-bit little-endian length (cut to 1019 and
// to what is left), then that many payload bytes; bit 0 of k picks the channel (0
// WifiControl, 1 WifiData), k >> 4 the firmware time that passes after the frame. Requests
// that pass the checks really run (scans, connections to the built-in networks), frames
// reach the air once associated. Besides crashes, the link must stay up.
#include <stddef.h>
#include <stdint.h>

#include "support/fuzz_runtime.h"
#include "support/fuzz_system.h"

namespace {

constexpr uint8_t kWifiControl = 1;
constexpr uint8_t kWifiData = 2;
constexpr size_t kMaxFrames = 24;
constexpr uint16_t kAfterMs[16] = {0, 1, 2, 5, 10, 20, 50, 100, 200, 400, 600, 800, 1000, 1500, 2500, 4000};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_system::boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    for (size_t frames = 0; frames < kMaxFrames && at + 3 <= size; ++frames) {
        const uint8_t k = data[at];
        size_t length = static_cast<size_t>(data[at + 1] | (data[at + 2] << 8));
        at += 3;
        if (length > 1019) length = 1019;
        if (length > size - at) length = size - at;
        fuzz_system::send_frame((k & 1) ? kWifiData : kWifiControl, data + at, length);
        fuzz_system::run(kAfterMs[k >> 4]);
        at += length;
    }
    fuzz_system::end_input();
    return 0;
}
