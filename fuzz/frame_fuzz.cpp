// Fuzz target "frame": arbitrary bytes as received frames, through the frame check and the
// receive path's judgement of a frame. The input is cut into 1024-byte frames (the last one
// padded with zeros); each is judged as it came and, with its check fixed up, once more, so
// that the rules behind the check are reached too.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <services/intercom/intercom_frame.h>

namespace {

void judge(const IntercomFrame& frame) {
    const uint16_t size = intercom_frame_get_data_size(&frame);
    const bool valid = intercom_frame_is_valid(&frame);
    const IntercomFrameKind kind = intercom_frame_classify(&frame);
    // The judgement must agree with the check and the header it was given.
    if (valid != (kind != IntercomFrameKindCorrupt)) __builtin_trap();
    if (size > INTERCOM_FRAME_DATA_SIZE_MAX && valid) __builtin_trap();
    if (kind == IntercomFrameKindChannel && frame.channel_id >= IntercomChannelIdMax) {
        __builtin_trap();
    }
    if (kind == IntercomFrameKindChannelReady &&
        (size != INTERCOM_META_FRAME_SIZE || frame.data[1] >= IntercomChannelIdMax)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t at = 0; at < size || at == 0; at += INTERCOM_FRAME_SIZE) {
        // A heap copy of exactly one frame, so that a read past it is caught.
        auto* frame = new IntercomFrame;
        memset(frame, 0, sizeof(*frame));
        const size_t take = size - at < INTERCOM_FRAME_SIZE ? size - at : INTERCOM_FRAME_SIZE;
        if (take) memcpy(frame, data + at, take);
        judge(*frame);

        // Fixed up: the check the header's size asks for (the size itself left as it is).
        uint16_t check = intercom_frame_get_checksum(frame);
        auto* raw = reinterpret_cast<uint8_t*>(frame);
        raw[INTERCOM_FRAME_CHECK_OFFSET] = static_cast<uint8_t>(check);
        raw[INTERCOM_FRAME_CHECK_OFFSET + 1] = static_cast<uint8_t>(check >> 8);
        judge(*frame);
        if (intercom_frame_get_data_size(frame) <= INTERCOM_FRAME_DATA_SIZE_MAX &&
            !intercom_frame_is_valid(frame)) {
            __builtin_trap();
        }

        // Built again from what it claims: the same frame, the same judgement.
        if (intercom_frame_get_data_size(frame) <= INTERCOM_FRAME_DATA_SIZE_MAX) {
            auto* copy = new IntercomFrame;
            memcpy(copy, frame, sizeof(*copy));
            const size_t framed = intercom_build_frame(copy, frame->channel_id, frame->data,
                                                       intercom_frame_get_data_size(frame));
            if (framed != intercom_frame_get_data_size(frame) ||
                memcmp(copy, frame, sizeof(*copy)) != 0) {
                __builtin_trap();
            }
            delete copy;
        }
        delete frame;
        if (size == 0) break;
    }
    return 0;
}
