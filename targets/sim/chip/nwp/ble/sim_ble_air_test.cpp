// The air's timing model (figures worked out by hand from the packet layout) and its
// connection events; L2CAP fragmentation and reassembly over it.
#include "sim_ble_air.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace simble;

// Each case checks the packet time, the exchanges per event after integer division, and that the
// ceiling is per_event full payloads per interval, scaled to one second.
TEST(SimBleAir, TimingModel) {
    struct Case {
        uint8_t phy;
        uint16_t payload;
        uint32_t interval_us;
        uint32_t packet_us;   // one full packet
        uint32_t per_event;   // full peripheral packets per event
    } cases[] = {
        // 1M: (1+4+2+27+3) octets = 296 us; empty 80 us; exchange 80+150+296+150 = 676 us
        {1, 27, 7500, 296, 11},
        {1, 27, 30000, 296, 44},
        // 2M: (2+4+2+251+3) octets at 4 us = 1048 us; empty 44 us; exchange 1392 us
        {2, 251, 7500, 1048, 5},
        {2, 251, 30000, 1048, 21},
        // 1M, 251: 261 octets = 2088 us; exchange 80+150+2088+150 = 2468 us
        {1, 251, 7500, 2088, 3},
    };
    for (const Case& c : cases) {
        // Only the fields under test are set; the rest keep the AirParams defaults, so the link is
        // unencrypted.
        AirParams p;
        p.phy_mbps = c.phy;
        p.max_payload = c.payload;
        p.interval_us = c.interval_us;
        EXPECT_EQ(air_packet_us(c.phy, c.payload, false), c.packet_us);
        EXPECT_EQ(air_packets_per_event(p), c.per_event) << int(c.phy) << "/" << c.payload << "/" << c.interval_us;
        EXPECT_DOUBLE_EQ(air_ceiling_bytes_per_s(p), c.per_event * c.payload * 1e6 / c.interval_us);
    }
    // 262 octets plus a 4-octet MIC, at 4 us each.
    EXPECT_EQ(air_packet_us(2, 251, true), 1064u);  // MIC on encrypted data packets
    EXPECT_EQ(air_packet_us(2, 0, true), 44u);      // but not on empty ones
}

// Members are built in declaration order, so link copies params while it still holds the defaults,
// and SetUp then changes the link's own copy to 2M, 251 octets and 7.5 ms. The hooks log what each
// side received with its size, a buffer drain, and a loss.
struct AirFixture : ::testing::Test {
    std::vector<std::string> log;
    AirParams params;
    AirLink link{params, 4,
                 {[this](const LlFragment& f) { log.push_back("P<" + std::to_string(f.payload.size())); },
                  [this](const LlFragment& f) { log.push_back("C<" + std::to_string(f.payload.size())); },
                  [this] { log.push_back("freed"); }, [this] { log.push_back("lost"); }, nullptr}};
    void SetUp() override {
        link.params().phy_mbps = 2;
        link.params().max_payload = 251;
        link.params().interval_us = 7500;
    }
    LlFragment full() { return {kLlidStart, Bytes(251, 0xAB)}; }
};

TEST_F(AirFixture, EventsCarryWhatFitsAndBuffersDrain) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(link.peripheral_send(full()));
    // The fifth send is refused, which sets the link waiting for buffers.
    EXPECT_FALSE(link.peripheral_send(full()));  // four buffers
    link.central_send({kLlidStart, Bytes(10, 1)});
    // The central's 10-octet packet (84 us on 2M) pairs with the first full peripheral packet for
    // 1432 us. Three more exchanges with empty central packets take 1392 us each, 5608 us in all,
    // under 7500. The drained queue then reports freed.
    ASSERT_TRUE(link.connection_event());
    EXPECT_EQ(log, (std::vector<std::string>{"P<10", "C<251", "C<251", "C<251", "C<251", "freed"}));
    log.clear();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(link.peripheral_send(full()));
    ASSERT_TRUE(link.connection_event());
    EXPECT_EQ(log.size(), 4u);  // no one waited for buffers: no announcement
    // More than an event holds waits for the next event.
    log.clear();
    // Twenty buffers, so no send is refused. It is built from the fixture's default params, which
    // are overwritten next with the link's 2M settings.
    AirLink small{params, 20, {nullptr, [this](const LlFragment&) { log.push_back("C"); }, nullptr, nullptr, nullptr}};
    small.params() = link.params();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(small.peripheral_send(full()));
    small.connection_event();
    // Each exchange takes 1392 us, so five end at 6960 us. A sixth would end at 8352 us, past the
    // 7500 us interval, so three packets stay queued.
    EXPECT_EQ(log.size(), 5u);
    EXPECT_EQ(small.peripheral_queued(), 3u);
}

TEST_F(AirFixture, CentralThatVanishesIsLostAfterTheSupervisionTimeout) {
    // At 7.5 ms intervals, the silence reaches 30000 us on the fourth event.
    link.params().supervision_timeout_us = 30000;
    ASSERT_TRUE(link.peripheral_send(full()));
    link.central_vanishes();
    EXPECT_TRUE(link.connection_event());
    EXPECT_TRUE(link.connection_event());
    EXPECT_TRUE(link.connection_event());
    EXPECT_FALSE(link.connection_event());  // 4 x 7.5 ms
    EXPECT_EQ(log, (std::vector<std::string>{"lost"}));
    EXPECT_TRUE(link.lost());
    // Losing the link drops the queued packet without sending it.
    EXPECT_EQ(link.peripheral_queued(), 0u);
}

TEST(SimBleL2cap, FragmentsAndReassembles) {
    Bytes sdu(60);
    for (size_t i = 0; i < sdu.size(); ++i) sdu[i] = static_cast<uint8_t>(i);
    // The 60-octet SDU plus the 4-octet L2CAP header makes 64 octets, split into 27, 27 and 10.
    auto frags = L2capLink::fragment(kCidAtt, sdu.data(), sdu.size(), 27);
    ASSERT_EQ(frags.size(), 3u);
    EXPECT_EQ(frags[0].llid, kLlidStart);
    // The start fragment opens with the SDU length 60 and then the channel id, both little-endian.
    EXPECT_EQ(Bytes(frags[0].payload.begin(), frags[0].payload.begin() + 5), (Bytes{60, 0, 4, 0, 0}));
    EXPECT_EQ(frags[1].llid, kLlidContinuation);
    EXPECT_EQ(frags[2].payload.size(), 64u - 54u);

    std::vector<Bytes> got;
    L2capLink link([&](uint16_t cid, const uint8_t* d, size_t n) {
        EXPECT_EQ(cid, kCidAtt);
        got.emplace_back(d, d + n);
    });
    // Fed back in order, the fragments yield exactly the one SDU, unchanged.
    for (const auto& f : frags) link.receive(f.llid, f.payload.data(), f.payload.size());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], sdu);
}

// Each case lists (LLID, payload) packets: 1 is a continuation, 2 a start, 3 reserved. A start
// payload begins with the little-endian length and channel id.
TEST(SimBleL2cap, DropsFramesThatDoNotFit) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, Bytes>> packets;
        size_t delivered;
    } cases[] = {
        {"continuation without a start", {{1, {1, 2, 3}}}, 0},
        {"more bytes than announced", {{2, {2, 0, 4, 0, 0x0A, 0x03, 0x00}}}, 0},
        {"longer than this side takes", {{2, {0x10, 0x02, 4, 0, 0}}, {1, Bytes(27, 0)}}, 0},
        {"new start drops the unfinished frame", {{2, {5, 0, 4, 0, 1}}, {2, {3, 0, 4, 0, 0x0A, 0x03, 0x00}}}, 1},
        {"header split over two packets", {{2, {3, 0}}, {1, {4, 0, 0x0A, 0x03, 0x00}}}, 1},
        {"reserved LLID", {{3, {3, 0, 4, 0, 0x0A, 0x03, 0x00}}}, 0},
        {"empty packets are nothing", {{1, {}}, {2, {1, 0, 4, 0, 0x1E}}}, 1},
    };
    // A fresh L2capLink for each case, so a frame one case leaves unfinished cannot affect the
    // next.
    for (const Case& c : cases) {
        size_t delivered = 0;
        L2capLink link([&](uint16_t, const uint8_t*, size_t) { ++delivered; });
        for (const auto& [llid, payload] : c.packets) link.receive(llid, payload.data(), payload.size());
        EXPECT_EQ(delivered, c.delivered) << c.name;
    }
}

}  // namespace
