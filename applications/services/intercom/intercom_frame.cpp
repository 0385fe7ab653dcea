// Intercom frame building and checking. Kept free of the runtime and of the heap: the host's
// link library links this unit out of the firmware archive.
#include "intercom_frame.h"

#include <string.h>

namespace {

uint8_t* raw(IntercomFrame* frame) { return reinterpret_cast<uint8_t*>(frame); }
const uint8_t* raw(const IntercomFrame* frame) { return reinterpret_cast<const uint8_t*>(frame); }

// Builds a 16-bit value low byte first, so wire order does not depend on the processor: bytes
// 0x03, 0x00 give 3.
uint16_t load_le16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

void store_le16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

uint16_t intercom_crc16(const uint8_t* data, size_t size) {
    // The polynomial's low part x^2 + x + 1 keeps a * (x^2 + x + 1) within 10 bits, so the
    // byte-wise step needs no table.
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        // The CRC's top byte meets the next input byte. For crc 0 and input 0x01, a is 1.
        const uint16_t a = static_cast<uint8_t>(data[i] ^ (crc >> 8));
        // Shifts the low byte up and folds in a times x^2 + x + 1; the cast drops bits past 16. In
        // the example, crc becomes 1 ^ 2 ^ 4 = 7.
        crc = static_cast<uint16_t>(a ^ (a << 1) ^ (a << 2) ^ (crc << 8));
    }
    return crc;
}

uint16_t intercom_frame_get_data_size(const IntercomFrame* frame) { return load_le16(raw(frame) + 1); }

uint16_t intercom_frame_get_check(const IntercomFrame* frame) {
    // The check always sits at bytes 1022 and 1023, after the 3-byte header and the full 1019-byte
    // payload area, whatever data_size says.
    return load_le16(raw(frame) + INTERCOM_FRAME_CHECK_OFFSET);
}

size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const uint8_t* data,
                            size_t size) {
    const size_t framed = size > INTERCOM_FRAME_DATA_SIZE_MAX ? INTERCOM_FRAME_DATA_SIZE_MAX : size;
    // Skipping the copy for 0 is what allows a null data pointer for a header-only frame.
    if (framed != 0) memcpy(frame->data, data, framed);
    raw(frame)[0] = channel_id;
    store_le16(raw(frame) + 1, static_cast<uint16_t>(framed));
    // Must come after the header stores, because the checksum covers the channel and size bytes
    // just written.
    store_le16(raw(frame) + INTERCOM_FRAME_CHECK_OFFSET, intercom_frame_get_checksum(frame));
    return framed;
}

uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
    size_t size = intercom_frame_get_data_size(frame);
    // Never reach past the payload, whatever a received header claims.
    if (size > INTERCOM_FRAME_DATA_SIZE_MAX) size = INTERCOM_FRAME_DATA_SIZE_MAX;
    // For a header-only frame on channel 0, the CRC runs over three zero bytes and is 0.
    return intercom_crc16(raw(frame), INTERCOM_FRAME_HEADER_SIZE + size);
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    // Tested before the CRC because the checksum clamps: a claimed 1020 with a check over the
    // clamped bytes would otherwise pass.
    if (intercom_frame_get_data_size(frame) > INTERCOM_FRAME_DATA_SIZE_MAX) return false;
    return intercom_frame_get_checksum(frame) == intercom_frame_get_check(frame);
}

IntercomFrameKind intercom_frame_classify(const IntercomFrame* frame) {
    if (!intercom_frame_is_valid(frame)) return IntercomFrameKindCorrupt;
    // Only a frame that passed the check gets here. Channels 0 to 10 carry payload; channel 11
    // carries meta frames.
    if (frame->channel_id < IntercomChannelIdMax) return IntercomFrameKindChannel;
    if (frame->channel_id > IntercomChannelIdMax) return IntercomFrameKindUnknownChannel;
    // A meta payload must be exactly type plus channel byte before data[0] is read.
    if (intercom_frame_get_data_size(frame) != INTERCOM_META_FRAME_SIZE) {
        return IntercomFrameKindMetaBadSize;
    }
    switch (frame->data[0]) {
        case IntercomMetaFrameTypeChannelReady:
            return frame->data[1] < IntercomChannelIdMax ? IntercomFrameKindChannelReady
                                                         : IntercomFrameKindMetaBadChannel;
        case IntercomMetaFrameTypeHeartbeat:
            // The second byte of a heartbeat is not judged.
            return IntercomFrameKindHeartbeat;
        default:
            return IntercomFrameKindMetaBadType;
    }
}
