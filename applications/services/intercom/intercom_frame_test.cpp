// Intercom frames: the check, the wire layout, size limits and the dump.
#include "intercom_frame.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <support/firmware_test.h>

namespace {

const uint8_t* bytes(const IntercomFrame& frame) { return reinterpret_cast<const uint8_t*>(&frame); }

TEST(IntercomCrc, CheckValueAndHeaderOnlyFrame) {
    const char* digits = "123456789";
    // The nine ASCII digits are the usual check input for a CRC with these parameters.
    EXPECT_EQ(intercom_crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0xEF6F);

    IntercomFrame frame;
    // The 0xA5 fill shows that the builder rewrites the header and check itself.
    memset(&frame, 0xA5, sizeof(frame));
    EXPECT_EQ(intercom_build_frame(&frame, 0, nullptr, 0), 0u);
    // With initial value 0 and no final XOR, three zero header bytes give a check of 0.
    EXPECT_EQ(intercom_frame_get_check(&frame), 0x0000);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
}

TEST(IntercomFrame, WorkedExampleOnTheWire) {
    IntercomFrame frame;
    memset(&frame, 0xEE, sizeof(frame));
    EXPECT_EQ(intercom_build_frame(&frame, 4, reinterpret_cast<const uint8_t*>("abc"), 3), 3u);
    // Channel 4, size 3 stored as 03 00, then 'a' 'b' 'c'.
    const uint8_t head[] = {0x04, 0x03, 0x00, 0x61, 0x62, 0x63};
    EXPECT_EQ(memcmp(bytes(frame), head, sizeof(head)), 0);
    // The check is stored low byte first: 0x61 at 1022 and 0x84 at 1023 read back as 0x8461.
    EXPECT_EQ(bytes(frame)[1022], 0x61);
    EXPECT_EQ(bytes(frame)[1023], 0x84);
    EXPECT_EQ(intercom_frame_get_check(&frame), 0x8461);
    // The tail the sender left behind stays as it was.
    EXPECT_EQ(bytes(frame)[6], 0xEE);
    // Byte 1021 is the last payload byte, just before the check.
    EXPECT_EQ(bytes(frame)[1021], 0xEE);
}

TEST(IntercomFrame, PayloadIsClampedTo1019) {
    std::vector<uint8_t> payload(1100);
    // The i * 7 pattern wraps at 256, so a shifted or truncated copy would not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    struct Case {
        size_t size;
        size_t framed;
    };
    // Exactly 1019, one over, far over, and the smallest non-empty payload.
    for (const Case& c : {Case{1019, 1019}, Case{1020, 1019}, Case{1100, 1019}, Case{1, 1}}) {
        IntercomFrame frame{};
        EXPECT_EQ(intercom_build_frame(&frame, 2, payload.data(), c.size), c.framed) << c.size;
        EXPECT_EQ(intercom_frame_get_data_size(&frame), c.framed);
        EXPECT_EQ(memcmp(frame.data, payload.data(), c.framed), 0);
        EXPECT_TRUE(intercom_frame_is_valid(&frame));
    }
}

TEST(IntercomFrame, ReceivedSizeAndCheckDecideValidity) {
    IntercomFrame frame{};
    std::vector<uint8_t> payload(1019, 0x5A);
    intercom_build_frame(&frame, 1, payload.data(), payload.size());
    ASSERT_TRUE(intercom_frame_is_valid(&frame));

    // The unused tail is not covered.
    IntercomFrame short_frame{};
    intercom_build_frame(&short_frame, 1, payload.data(), 10);
    // Byte 500 lies past data_size 10, outside the checksum.
    short_frame.data[500] ^= 0xFF;
    EXPECT_TRUE(intercom_frame_is_valid(&short_frame));

    // Any covered byte is.
    for (size_t offset : {0u, 1u, 2u, 3u, 12u}) {
        IntercomFrame bad = short_frame;
        reinterpret_cast<uint8_t*>(&bad)[offset] ^= 0x10;
        EXPECT_FALSE(intercom_frame_is_valid(&bad)) << offset;
    }

    // A size of 1020 or more is refused even when its check matches what a CRC over the
    // claimed length would give.
    for (uint16_t size : {1020, 1021, 0xFFFF}) {
        IntercomFrame big{};
        // The claimed size is written little-endian into bytes 1 and 2.
        reinterpret_cast<uint8_t*>(&big)[1] = static_cast<uint8_t>(size);
        reinterpret_cast<uint8_t*>(&big)[2] = static_cast<uint8_t>(size >> 8);
        // getting_checksum clamps to 1019, so this check matches the frame's own content.
        const uint16_t check = intercom_frame_get_checksum(&big);
        reinterpret_cast<uint8_t*>(&big)[1022] = static_cast<uint8_t>(check);
        reinterpret_cast<uint8_t*>(&big)[1023] = static_cast<uint8_t>(check >> 8);
        EXPECT_FALSE(intercom_frame_is_valid(&big)) << size;
    }
}

IntercomFrame counting_frame() {
    IntercomFrame frame;
    for (size_t i = 0; i < sizeof(frame.data); ++i) frame.data[i] = static_cast<uint8_t>(i);
    // Frames the first 5 counting bytes in place. The rest of the payload keeps its counting
    // values, which the dump must still show.
    intercom_build_frame(&frame, 7, frame.data, 5);
    return frame;
}

TEST(IntercomFrame, DumpShowsHeaderAllPayloadLinesAndCheck) {
    // The dump builds its text on the heap and writes to the log, so it runs inside the firmware.
    run_in_firmware([] {
        const IntercomFrame frame = counting_frame();
        intercom_dump_frame(&frame);
    });
    const std::string log = captured_log();
    const std::string head = "chan : 7\r\nsize : 5\r\ndata : \r\n";
    const size_t start = log.find(head);
    ASSERT_NE(start, std::string::npos) << log;
    const size_t data_start = start + head.size();
    char tail[32];
    // The same frame is built again to get the check the dump should print.
    const IntercomFrame frame = counting_frame();
    snprintf(tail, sizeof(tail), "\r\ncheck: 0x%04X\r\n", intercom_frame_get_check(&frame));
    const size_t data_end = log.find(tail, data_start);
    ASSERT_NE(data_end, std::string::npos) << log;
    const std::string data = log.substr(data_start, data_end - data_start);

    // 32 lines: 31 of 32 bytes and one of 27, each byte as "XX ", whatever the size says.
    std::vector<std::string> lines;
    // Splits on "\r\n"; the piece after the last separator is the final line.
    for (size_t at = 0;;) {
        const size_t end = data.find("\r\n", at);
        lines.push_back(data.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    // 1019 bytes at 32 per line give 31 full lines (992 bytes) and one of 27; each byte takes
    // three characters.
    ASSERT_EQ(lines.size(), 32u);
    for (size_t i = 0; i < 31; ++i) EXPECT_EQ(lines[i].size(), 32u * 3) << i;
    EXPECT_EQ(lines[31].size(), 27u * 3);
    EXPECT_EQ(lines[0].substr(0, 12), "00 01 02 03 ");
    // The second line starts at byte 32, 0x20.
    EXPECT_EQ(lines[1].substr(0, 3), "20 ");
    // 1018 mod 256 is 250, printed as FA.
    EXPECT_EQ(lines[31].substr(lines[31].size() - 3), "FA ");  // byte 1018
}

// What the receive path may act on: channel frames and the two meta frames; everything
// else that passes the check still breaks the link's rules.
IntercomFrame built(uint8_t channel_id, std::vector<uint8_t> payload) {
    IntercomFrame frame;
    // The 0x5A fill makes any read past data_size see non-zero bytes.
    memset(&frame, 0x5A, sizeof(frame));
    intercom_build_frame(&frame, channel_id, payload.data(), payload.size());
    return frame;
}

IntercomFrameKind kind(uint8_t channel_id, std::vector<uint8_t> payload) {
    const IntercomFrame frame = built(channel_id, std::move(payload));
    return intercom_frame_classify(&frame);
}

TEST(IntercomFrameClassify, ActsOnChannelsAndTheTwoMetaFrames) {
    EXPECT_EQ(kind(0, {}), IntercomFrameKindChannel);
    EXPECT_EQ(kind(10, {1, 2, 3}), IntercomFrameKindChannel);
    // Type 0 with channel 0 is ChannelReady for channel 0; {0, 10} checks the highest valid
    // channel.
    EXPECT_EQ(kind(11, {0, 0}), IntercomFrameKindChannelReady);
    EXPECT_EQ(kind(11, {0, 10}), IntercomFrameKindChannelReady);
    EXPECT_EQ(kind(11, {1, 0}), IntercomFrameKindHeartbeat);
    // A heartbeat's second byte is not checked, so 200 passes.
    EXPECT_EQ(kind(11, {1, 200}), IntercomFrameKindHeartbeat);
}

TEST(IntercomFrameClassify, RefusesWhatBreaksTheRules) {
    IntercomFrame bad_check = built(4, {'a'});
    reinterpret_cast<uint8_t*>(&bad_check)[1023] ^= 1;
    EXPECT_EQ(intercom_frame_classify(&bad_check), IntercomFrameKindCorrupt);
    IntercomFrame oversized = built(4, {});
    // 0x03FC is 1020, one past the limit, stored low byte first.
    reinterpret_cast<uint8_t*>(&oversized)[1] = 0xFC;  // 1020
    reinterpret_cast<uint8_t*>(&oversized)[2] = 0x03;
    EXPECT_EQ(intercom_frame_classify(&oversized), IntercomFrameKindCorrupt);
    EXPECT_EQ(kind(12, {}), IntercomFrameKindUnknownChannel);
    EXPECT_EQ(kind(255, {0, 1}), IntercomFrameKindUnknownChannel);
    // Meta frames must be exactly 2 bytes; both 0 and 3 are refused.
    EXPECT_EQ(kind(11, {}), IntercomFrameKindMetaBadSize);
    EXPECT_EQ(kind(11, {0, 1, 0}), IntercomFrameKindMetaBadSize);
    EXPECT_EQ(kind(11, {2, 0}), IntercomFrameKindMetaBadType);
    // ChannelReady may only name channels 0 to 10.
    EXPECT_EQ(kind(11, {0, 11}), IntercomFrameKindMetaBadChannel);
}

}  // namespace
