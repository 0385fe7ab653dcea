// The link to the host with the whole firmware booted, driven only through the wire by the
// in-process host peer in virtual time: start-up, heartbeat, and everything a host can do
// wrong (absent, another build, not reading, corrupt or hostile frames).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <services/intercom/intercom_frame.h>
#include <support/firmware_system.h>
#include <support/firmware_test.h>
#include <support/host_peer.h>
#include <board/sim_board.h>

namespace {

bool logged(const std::string& text) { return captured_log().find(text) != std::string::npos; }

TEST(IntercomLink, SyncsAndSendsHeartbeatEveryFiveSeconds) {
    HostPeer peer;
    peer.start();
    boot_firmware();
    run_for_ms(21000);
    ASSERT_EQ(peer.link().state(), HostLinkState::Synced) << peer.link().error();
    const std::vector<uint64_t> times = peer.heartbeat_times_ms();
    ASSERT_EQ(times.size(), 5u);
    // Presence takes ten samples of a millisecond, then the revision goes both ways.
    EXPECT_GE(times[0], 9u);
    EXPECT_LT(times[0], 20u);
    // The first period starts mid-tick, the later ones on the tick.
    EXPECT_GE(times[1] - times[0], 4999u);
    EXPECT_LE(times[1] - times[0], 5000u);
    for (size_t i = 2; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 5000u) << i;
    EXPECT_FALSE(logged("[E][Intercom"));
}

TEST(IntercomLink, CtsHeldHighFailsSyncAfter2000ms) {
    HostPeer peer;
    peer.hold_rts(false);
    peer.start();
    boot_firmware();
    run_for_ms(3000);
    EXPECT_EQ(log_line_tick("No presence signal from the other side"), 2000);
    EXPECT_EQ(log_line_tick("Failed to sync with the other side"), 2000);
    EXPECT_EQ(log_line_tick("Unrecoverable error encountered. Suspending service..."), 2000);
    EXPECT_EQ(peer.link().state(), HostLinkState::Presence);
    EXPECT_EQ(sim_wire_bytes_to_far_end(), 0u);
}

// Presence counts CTS samples, one a millisecond: low adds one, high takes one away (not
// below zero), and more than nine net lows make presence.
struct PresenceCase {
    const char* name;
    std::vector<bool> asserted;  // the host's RTS at each sample
    bool after;                  // and from then on
    bool presence;
    bool synced;
};

std::vector<bool> toggling(size_t samples) {
    std::vector<bool> levels(samples);
    for (size_t i = 0; i < samples; ++i) levels[i] = i % 2 == 0;
    return levels;
}

std::vector<bool> lows_with_one_high(size_t lows_before, size_t lows_after) {
    std::vector<bool> levels(lows_before, true);
    levels.push_back(false);
    levels.insert(levels.end(), lows_after, true);
    return levels;
}

void PrintTo(const PresenceCase& c, std::ostream* os) { *os << c.name; }

class IntercomPresence : public testing::TestWithParam<PresenceCase> {};

TEST_P(IntercomPresence, CountsNetLowSamples) {
    const PresenceCase& c = GetParam();
    // A host of another build never answers the handshake, so once presence is reached the
    // start-up fails there instead.
    HostPeer peer(c.synced ? HostPeer::firmware_revision() : "zzzzzzzz");
    peer.script_rts(c.asserted, c.after);
    peer.start();
    boot_firmware();
    run_for_ms(2500);
    EXPECT_EQ(logged("No presence signal from the other side"), !c.presence);
    if (c.synced) {
        EXPECT_EQ(peer.link().state(), HostLinkState::Synced);
        EXPECT_FALSE(logged("Failed to sync with the other side"));
    } else {
        EXPECT_EQ(logged("Handshake failure, possible version mismatch"), c.presence);
        EXPECT_EQ(log_line_tick("Failed to sync with the other side"), 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, IntercomPresence,
    testing::Values(PresenceCase{"Toggling", toggling(2100), false, false, false},
                    PresenceCase{"ElevenLowsOneHigh", lows_with_one_high(5, 6), false, true, false},
                    PresenceCase{"TenLowsOneHigh", lows_with_one_high(5, 5), false, false, false},
                    PresenceCase{"ElevenLowsOneHighThenPresent", lows_with_one_high(5, 6), true,
                                 true, true}),
    [](const testing::TestParamInfo<PresenceCase>& info) { return std::string(info.param.name); });

TEST(IntercomLink, HandshakeMismatchFailsBothSidesWithinBudget) {
    HostPeer peer("zzzzzzzz");
    peer.start();
    boot_firmware();
    run_for_ms(2500);
    EXPECT_EQ(log_line_tick("Handshake failure, possible version mismatch"), 2000);
    EXPECT_EQ(log_line_tick("Failed to sync with the other side"), 2000);
    EXPECT_EQ(peer.link().state(), HostLinkState::Failed);
    EXPECT_NE(peer.link().error().find("version mismatch"), std::string::npos) << peer.link().error();
}

// The host de-asserts RTS for good: the next heartbeat stalls and 1000 ms after its start the
// link is given up.
TEST(IntercomLink, HostThatStopsReadingTimesOut) {
    HostPeer peer;
    peer.start();
    boot_firmware();
    run_for_ms(1000);
    ASSERT_EQ(peer.link().state(), HostLinkState::Synced);
    const uint64_t first_heartbeat = peer.heartbeat_times_ms().at(0);
    peer.hold_rts(false);
    run_for_ms(7000);
    const int64_t timeout_tick = log_line_tick("Other side is not responding");
    // The next heartbeat starts 5000 ms after the first one, then waits out 1000 ms.
    EXPECT_GE(timeout_tick, static_cast<int64_t>(first_heartbeat) + 5999);
    EXPECT_LE(timeout_tick, static_cast<int64_t>(first_heartbeat) + 6000);
    EXPECT_EQ(log_line_tick("Unrecoverable error encountered. Suspending service..."), timeout_tick);
    EXPECT_EQ(peer.heartbeat_times_ms().size(), 1u);
}

TEST(IntercomLink, CorruptFrameFromTheCoprocessorFailsTheHost) {
    HostPeer peer;
    peer.start();
    boot_firmware();
    run_for_ms(100);
    ASSERT_EQ(peer.link().state(), HostLinkState::Synced);
    sim_wire_corrupt_to_far_end(3, 0x40);  // the meta type byte of the next heartbeat
    run_for_ms(5100);
    EXPECT_EQ(peer.link().state(), HostLinkState::Failed);
    EXPECT_NE(peer.link().error().find("corrupt frame"), std::string::npos) << peer.link().error();
}

// Frames that fail the check, or pass it and break the protocol, are never acted on: the
// link reports a framing error with a dump and stops receiving.
struct HostileCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;  // the refusal line, when the check passed
};

std::vector<uint8_t> with_flipped(std::vector<uint8_t> bytes, size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
}

std::vector<uint8_t> oversized_with_matching_check() {
    std::vector<uint8_t> bytes = host_frame_bytes(IntercomChannelIdCli, {});
    bytes[1] = 1020 & 0xFF;
    bytes[2] = 1020 >> 8;
    const uint16_t check = intercom_crc16(bytes.data(), 3 + 1019);
    bytes[1022] = static_cast<uint8_t>(check);
    bytes[1023] = static_cast<uint8_t>(check >> 8);
    return bytes;
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class IntercomHostileFrame : public testing::TestWithParam<HostileCase> {};

TEST_P(IntercomHostileFrame, IsRefusedAsFramingError) {
    const HostileCase& c = GetParam();
    HostPeer peer;
    peer.start();
    boot_firmware();
    run_for_ms(100);
    ASSERT_EQ(peer.link().state(), HostLinkState::Synced);
    peer.send_raw(c.bytes);
    run_for_ms(100);
    EXPECT_TRUE(logged("Corrupt frame received"));
    EXPECT_TRUE(logged("Unrecoverable error encountered. Suspending service..."));
    char dump_head[48];
    snprintf(dump_head, sizeof(dump_head), "chan : %u\r\nsize : %u\r\ndata : \r\n", c.bytes[0],
             static_cast<unsigned>(c.bytes[1] | (c.bytes[2] << 8)));
    EXPECT_TRUE(logged(dump_head)) << captured_log();
    if (c.reason[0] != '\0') {
        EXPECT_TRUE(logged(c.reason)) << c.reason;
    }
    EXPECT_FALSE(logged("OTHER side ready"));
    // Reception has stopped: the next frames stay with the host once the FIFO is full.
    peer.send_raw(host_frame_bytes(IntercomChannelIdMax, {IntercomMetaFrameTypeHeartbeat, 0}));
    run_for_ms(100);
    EXPECT_GT(sim_wire_pending_to_coprocessor(), 1000u);
    EXPECT_FALSE(sim_wire_coprocessor_rts());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, IntercomHostileFrame,
    testing::Values(
        HostileCase{"BadCheck",
                    with_flipped(host_frame_bytes(IntercomChannelIdMax, {1, 0}), 1022), ""},
        HostileCase{"SizeOf1020WithMatchingCheck", oversized_with_matching_check(), ""},
        HostileCase{"Channel12", host_frame_bytes(12, {1, 2, 3}), "Frame for unknown channel 12 refused"},
        HostileCase{"Channel255", host_frame_bytes(255, {}), "Frame for unknown channel 255 refused"},
        HostileCase{"MetaOf3Bytes", host_frame_bytes(IntercomChannelIdMax, {0, 1, 0}),
                    "Meta frame of 3 bytes refused"},
        HostileCase{"MetaOf0Bytes", host_frame_bytes(IntercomChannelIdMax, {}),
                    "Meta frame of 0 bytes refused"},
        HostileCase{"MetaType2", host_frame_bytes(IntercomChannelIdMax, {2, 0}),
                    "Meta frame of unknown type 2 refused"},
        HostileCase{"ChannelReady11", host_frame_bytes(IntercomChannelIdMax, {0, 11}),
                    "ChannelReady for unknown channel 11 refused"},
        HostileCase{"ChannelReady255", host_frame_bytes(IntercomChannelIdMax, {0, 255}),
                    "ChannelReady for unknown channel 255 refused"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// A byte lost on the line shifts every later frame: the first incomplete one is refused.
TEST(IntercomLink, ByteLostOnTheLineIsAFramingError) {
    HostPeer peer;
    peer.start();
    boot_firmware();
    run_for_ms(100);
    ASSERT_EQ(peer.link().state(), HostLinkState::Synced);
    sim_wire_drop_to_coprocessor(500, 1);
    const std::vector<uint8_t> heartbeat =
        host_frame_bytes(IntercomChannelIdMax, {IntercomMetaFrameTypeHeartbeat, 0});
    peer.send_raw(heartbeat);
    run_for_ms(10);
    EXPECT_FALSE(logged("Corrupt frame received"));  // 1023 bytes: still waiting
    peer.send_raw(heartbeat);
    run_for_ms(10);
    EXPECT_TRUE(logged("Corrupt frame received"));
}

}  // namespace
