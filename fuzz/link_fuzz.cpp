// Fuzz target "link": a stream of frames from the host on any channel, meta frames
// included, into the booted firmware through the wire after the link is up. Every frame
// passes its check and keeps to the link's rules, so the link stays up and the channel
// handlers and the meta processing see arbitrary frames; the rules themselves are the
// "frame" target's. Input, repeated: a header byte h, channel h % 12;
//   meta (11): two bytes, type (bit 0: ChannelReady or Heartbeat) and its channel byte
//     (kept to 0-10 for ChannelReady);
//   else: a length byte (with bit 7 of h, two bytes, little-endian, cut to 1019), then
//     that many payload bytes (fewer when the input ends).
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "support/fuzz_system.h"

namespace {

constexpr size_t kMaxFrames = 64;
constexpr uint64_t kSettleMs = 20;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_system::boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    bool touched_cli = false;
    bool touched_lights = false;
    for (size_t frames = 0; frames < kMaxFrames && !in.empty(); ++frames) {
        const uint8_t h = in.byte();
        const uint8_t channel = h % 12;
        if (channel == fuzz_system::kMeta) {
            const uint8_t type = in.byte() & 1;
            uint8_t id = in.byte();
            if (type == 0) id %= 11;
            if (type == 0 && id == fuzz_system::kCli) touched_cli = true;
            fuzz_system::send_frame(channel, {type, id});
            continue;
        }
        size_t length = in.byte();
        if (h & 0x80) length |= static_cast<size_t>(in.byte()) << 8;
        if (length > 1019) length = 1019;
        if (length > in.size - in.at) length = in.size - in.at;
        fuzz_system::send_frame(channel, in.data + in.at, length, h);
        in.at += length;
        touched_cli |= channel == fuzz_system::kCli;
        touched_lights |= channel == fuzz_system::kStatusLights;
    }
    fuzz_system::run(kSettleMs);
    if (touched_cli) fuzz_system::reset_cli(false);
    if (touched_lights) fuzz_system::reset_status_lights();
    fuzz_system::end_input();
    return 0;
}
