// Frames from the host on the Ble channel: every malformed header and service payload is
// refused before anything acts on it; well-formed ones pass with their fields.
#include "ble_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Sentinel for the declared size: the header then claims exactly the data that follows. It is an
// int64_t, so any uint32_t override up to 0xFFFFFFFE stays distinct from it.
constexpr int64_t kActualSize = -1;

// Builds a whole frame: a header with result 1 and num 7, written out by ble_frame_write_header,
// then the data appended unchanged. HeaderChecks expects that num 7 back on Ok.
Bytes frame(uint8_t source, uint8_t command, uint16_t service, uint8_t type, const Bytes& data,
            int64_t declared_size = kActualSize) {
    BleIntercomFrameHeader h{1, command, service, 7, source, type,
                             static_cast<uint32_t>(declared_size == kActualSize ? int64_t(data.size()) : declared_size)};
    Bytes f(BLE_FRAME_HEADER_SIZE);
    ble_frame_write_header(&h, f.data());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// Builds one payload entry: index and length as two little-endian bytes each, the type byte, four
// zero bytes of seq_num, then the value. A non-negative declared replaces the length so it can
// disagree with the value, e.g. 200 over a 1-byte value.
Bytes entry(uint16_t index, uint8_t type, const Bytes& value, int declared = -1) {
    uint16_t n = static_cast<uint16_t>(declared < 0 ? value.size() : size_t(declared));
    Bytes e = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(n),
               static_cast<uint8_t>(n >> 8), type, 0, 0, 0, 0};
    e.insert(e.end(), value.begin(), value.end());
    return e;
}

// Builds a service payload: char_count as four little-endian bytes, then the entries back to back.
// The count is free to differ from the number of entries given.
Bytes payload(uint32_t count, const std::vector<Bytes>& entries) {
    Bytes p = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count >> 16),
               static_cast<uint8_t>(count >> 24)};
    for (const Bytes& e : entries) p.insert(p.end(), e.begin(), e.end());
    return p;
}

}  // namespace

TEST(BleFrame, HeaderChecks) {
    struct Case {
        const char* what;
        Bytes frame;
        BleFrameCheck expected;
    };
    // Limits traced: 14 + 991 = 1005 bytes exceeds 1004. Service index 6 equals BLE_SERVICE_COUNT,
    // so 5 is the last one accepted. System command 8 and service command 5 are the Count values.
    // 0xFFFFFFFE is far above the 2 data bytes, and a 32-bit sum with the 14-byte header would
    // wrap to 12.
    const Case cases[] = {
        {"system request", frame(1, BleCommandGetStatus, 0, 1, {}), BleFrameOk},
        {"service update", frame(2, BleServiceCommandUpdate, 5, 2, {1, 2}), BleFrameOk},
        {"empty", Bytes(), BleFrameTooShort},
        {"header cut", Bytes(13, 1), BleFrameTooShort},
        {"over 1004 bytes", frame(1, 1, 0, 1, Bytes(991, 0)), BleFrameTooLong},
        {"data size above what follows", frame(1, 1, 0, 1, {1, 2}, 3), BleFrameSizeMismatch},
        {"data size below what follows", frame(1, 1, 0, 1, {1, 2}, 1), BleFrameSizeMismatch},
        {"data size wrapping", frame(1, 1, 0, 1, {1, 2}, 0xFFFFFFFE), BleFrameSizeMismatch},
        {"no source", frame(0, 1, 0, 1, {}), BleFrameBadSource},
        {"unknown source", frame(3, 1, 0, 1, {}), BleFrameBadSource},
        {"no frame type", frame(1, 1, 0, 0, {}), BleFrameBadType},
        {"service index 6", frame(2, BleServiceCommandInit, 6, 1, {}), BleFrameBadServiceIndex},
        {"service index 0xFFFF", frame(2, BleServiceCommandInit, 0xFFFF, 1, {}), BleFrameBadServiceIndex},
        {"system command 0", frame(1, 0, 0, 1, {}), BleFrameBadCommand},
        {"system command 8", frame(1, 8, 0, 1, {}), BleFrameBadCommand},
        {"service command 5", frame(2, 5, 0, 1, {}), BleFrameBadCommand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BleIntercomFrameHeader h{};
        EXPECT_EQ(ble_frame_check(c.frame.data(), c.frame.size(), &h), c.expected);
        // The header fields are only defined on Ok. data_size must then equal the bytes after the
        // header, e.g. 2 for the service update.
        if (c.expected == BleFrameOk) {
            EXPECT_EQ(h.num, 7u);
            EXPECT_EQ(h.data_size, c.frame.size() - BLE_FRAME_HEADER_SIZE);
        }
    }
}

TEST(BleFrame, ServicePayloadChecks) {
    struct Case {
        const char* what;
        Bytes data;
        bool ok;
    };
    // Every case is checked against char_count 3, so indices 0 to 2 are valid and entry 3 or a
    // count of 4 is refused. A count of 2 with one entry runs past the payload.
    const Case cases[] = {
        {"a value and an acknowledgement", payload(2, {entry(0, 1, {'h', 'i'}), entry(2, 2, {})}), true},
        {"zero fill after the entries", [] {
             Bytes p = payload(1, {entry(1, 2, {})});
             p.resize(p.size() + 9, 0);
             return p;
         }(), true},
        {"no count", Bytes({1, 0}), false},
        {"no entries", payload(0, {}), false},
        {"more entries than characteristics", payload(4, {entry(0, 2, {}), entry(1, 2, {}), entry(2, 2, {}), entry(0, 2, {})}), false},
        {"count above the entries present", payload(2, {entry(0, 1, {'x'})}), false},
        {"index out of range", payload(1, {entry(3, 1, {'x'})}), false},
        {"value past the payload", payload(1, {entry(0, 1, {'x'}, 200)}), false},
        {"length near 0xFFFF", payload(1, {entry(0, 1, {'x'}, 0xFFFF)}), false},
        {"empty request", payload(1, {entry(0, 1, {})}), false},
        {"acknowledgement with a value", payload(1, {entry(0, 2, {'x'})}), false},
        {"unknown entry type", payload(1, {entry(0, 3, {'x'})}), false},
        {"garbage after the entries", [] {
             // A single non-zero byte after the last entry makes the whole payload fail.
             Bytes p = payload(1, {entry(0, 1, {'x'})});
             p.push_back(0x55);
             return p;
         }(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ble_service_data_check(c.data.data(), c.data.size(), 3), c.ok);
    }
}
