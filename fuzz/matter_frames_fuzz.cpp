// Fuzz target "matter_frames": frames on the Matter channel into the booted firmware, the
// service started by an Initialization frame once per process. Input, repeated: a byte k,
// then a 16-bit little-endian length (cut to 1019 and to what is left), then that many
// bytes; with bit 0 of k clear the bytes are zero-filled or cut to a whole 538-byte frame
// (the frames the service acts on), with it set they go as they are; k >> 4 picks the
// firmware time that passes after the frame. Besides crashes, the link must stay up.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "support/fuzz_runtime.h"
#include "support/fuzz_system.h"

namespace {

constexpr uint8_t kMatter = 8;
constexpr size_t kFrameSize = 538;
constexpr size_t kMaxFrames = 16;
constexpr uint16_t kAfterMs[16] = {0, 1, 2, 5, 10, 20, 50, 100, 200, 400, 600, 800, 1000, 1500, 2500, 4000};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_system::boot();
    std::vector<uint8_t> init(kFrameSize, 0);
    init[2] = 1;
    init[3] = 'F';
    fuzz_system::send_frame(kMatter, init);
    fuzz_system::run(1000);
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
        if (k & 1) {
            fuzz_system::send_frame(kMatter, data + at, length);
        } else {
            std::vector<uint8_t> frame(kFrameSize, 0);
            memcpy(frame.data(), data + at, length < kFrameSize ? length : kFrameSize);
            fuzz_system::send_frame(kMatter, frame);
        }
        fuzz_system::run(kAfterMs[k >> 4]);
        at += length;
    }
    fuzz_system::end_input();
    return 0;
}
