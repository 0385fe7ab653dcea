// Ble channel frames: header layout and the checks of frames from the host.
#include "ble_frame.h"

namespace {

// Every multi-byte field is little-endian.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The same 9-byte layout as a characteristic entry: index 2, length 2, type 1, counter 4.
constexpr size_t kEntryHeader = 9;

}  // namespace

extern "C" {

BleFrameCheck ble_frame_check(const uint8_t* frame, size_t size, BleIntercomFrameHeader* header) {
    // Checks stop at the first failure, so the result names the earliest problem. *header is
    // written only on BleFrameOk, and it must point to writable storage.
    if (frame == nullptr || size < BLE_FRAME_HEADER_SIZE) return BleFrameTooShort;
    if (size > BLE_FRAME_MAX_SIZE) return BleFrameTooLong;
    BleIntercomFrameHeader h;
    // Layout: result at byte 0, command 1, service index 2 to 3, number 4 to 7, source 8, frame
    // type 9, data size 10 to 13.
    h.result = frame[0];
    h.command = frame[1];
    h.service_index = get16(frame + 2);
    h.num = get32(frame + 4);
    h.source = frame[8];
    h.frame_type = frame[9];
    h.data_size = get32(frame + 10);
    // The declared size must equal exactly the bytes after the header; a frame of header plus 6
    // bytes must declare 6.
    if (h.data_size != size - BLE_FRAME_HEADER_SIZE) return BleFrameSizeMismatch;
    if (h.frame_type != BleIntercomFrameTypeRequest && h.frame_type != BleIntercomFrameTypeResponse)
        return BleFrameBadType;
    // System frames check only the command. Service frames also check the service index, and their
    // commands use a separate range.
    if (h.source == BleIntercomFrameSourceSystem) {
        if (h.command == BleCommandUnknown || h.command >= BleCommandCount) return BleFrameBadCommand;
    } else if (h.source == BleIntercomFrameSourceService) {
        if (h.service_index >= BLE_SERVICE_COUNT) return BleFrameBadServiceIndex;
        if (h.command == BleServiceCommandUnknown || h.command >= BleServiceCommandCount) return BleFrameBadCommand;
    } else {
        return BleFrameBadSource;
    }
    *header = h;
    return BleFrameOk;
}

// Values outside the enum fall through to "?".
const char* ble_frame_check_text(BleFrameCheck check) {
    switch (check) {
        case BleFrameOk: return "ok";
        case BleFrameTooShort: return "shorter than a header";
        case BleFrameTooLong: return "longer than 1004 bytes";
        case BleFrameSizeMismatch: return "data size differs from the frame";
        case BleFrameBadSource: return "unknown source";
        case BleFrameBadType: return "unknown frame type";
        case BleFrameBadServiceIndex: return "no such service";
        case BleFrameBadCommand: return "unknown command";
    }
    return "?";
}

// Writes the same byte positions that ble_frame_check reads.
void ble_frame_write_header(const BleIntercomFrameHeader* h, uint8_t out[BLE_FRAME_HEADER_SIZE]) {
    out[0] = h->result;
    out[1] = h->command;
    put16(out + 2, h->service_index);
    put32(out + 4, h->num);
    out[8] = h->source;
    out[9] = h->frame_type;
    put32(out + 10, h->data_size);
}

bool ble_service_data_check(const uint8_t* data, size_t size, uint16_t char_count) {
    // Payload: a 4-byte entry count, then that many entries, then only zero bytes.
    if (data == nullptr || size < 4) return false;
    const uint32_t count = get32(data);
    // At least one entry, and no more entries than the service has characteristics.
    if (count == 0 || count > char_count) return false;
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // Written as size - at, which cannot underflow because at never passes size; this also
        // avoids an addition that could overflow.
        if (size - at < kEntryHeader) return false;
        const uint16_t index = get16(data + at);
        const uint16_t length = get16(data + at + 2);
        const uint8_t type = data[at + 4];
        if (index >= char_count) return false;
        // A request must carry a value, an acknowledgement must carry none, and any other type
        // fails.
        if (type == BleIntercomFrameTypeRequest) {
            if (length == 0) return false;
        } else if (type != BleIntercomFrameTypeResponse || length != 0) {
            return false;
        }
        if (size - at - kEntryHeader < length) return false;
        // Example: a count of 1 followed by one acknowledgement entry moves at from 4 to 13.
        at += kEntryHeader + length;
    }
    // Our own payloads end in zero fill (acknowledgements carry no value); nothing else may follow.
    for (; at < size; ++at)
        if (data[at] != 0) return false;
    return true;
}

}  // extern "C"
