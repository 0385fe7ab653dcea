// The host's link state machine against a fake transport: handshake, announcements, framing
// of sends, heartbeat, and refusal of corrupt or protocol-breaking frames.
#include "link/host_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <services/intercom/intercom_frame.h>

namespace {

// The revision this side expects; sync() feeds all 8 characters as the coprocessor's handshake,
// and this side echoes each one back before any frame is written.
const std::string kRevision = "1a2b3c4d";

// Records every byte written and the last RTS value, and holds nothing back for flow control, so
// bytes the link writes show up in written at once.
class FakeTransport : public HostLinkTransport {
   public:
    void write(const uint8_t* data, size_t size) override { written.insert(written.end(), data, data + size); }
    void set_rts(bool asserted) override { rts = asserted; }

    // Frames written after the first `skip` bytes.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> frames(size_t skip) const {
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
        // Reads in whole INTERCOM_FRAME_SIZE steps from skip, and a trailing partial frame is
        // ignored, so skip must fall on a frame boundary, such as kRevision.size() after a
        // handshake that echoed 8 characters.
        for (size_t at = skip; at + INTERCOM_FRAME_SIZE <= written.size(); at += INTERCOM_FRAME_SIZE) {
            const auto* frame = reinterpret_cast<const IntercomFrame*>(written.data() + at);
            // Each frame is checked as it is read, so a malformed frame written by the link fails
            // the test here instead of being decoded.
            EXPECT_TRUE(intercom_frame_is_valid(frame));
            out.emplace_back(frame->channel_id,
                             std::vector<uint8_t>(frame->data, frame->data + intercom_frame_get_data_size(frame)));
        }
        return out;
    }

    std::vector<uint8_t> written;
    bool rts = false;
};

// Builds the full fixed-size frame the coprocessor would send, always sizeof(IntercomFrame) bytes
// whatever the payload length.
std::vector<uint8_t> frame_bytes(uint8_t channel_id, const std::vector<uint8_t>& payload) {
    IntercomFrame frame{};
    intercom_build_frame(&frame, channel_id, payload.data(), payload.size());
    const auto* raw = reinterpret_cast<const uint8_t*>(&frame);
    return std::vector<uint8_t>(raw, raw + sizeof(frame));
}

class HostLinkTest : public testing::Test {
   protected:
    void feed(const std::vector<uint8_t>& bytes) { link.on_bytes(bytes.data(), bytes.size()); }
    void feed(const std::string& text) {
        link.on_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    // Completes the handshake at time 0 in a single call; an ASSERT inside a helper ends only the
    // helper, so the calling test carries on even if it fails.
    void sync() {
        link.start(0);
        feed(kRevision);
        ASSERT_EQ(link.state(), HostLinkState::Synced);
    }
    void receive(uint8_t channel_id, const std::vector<uint8_t>& payload) {
        feed(frame_bytes(channel_id, payload));
    }

    FakeTransport transport;
    HostLink link{transport, kRevision};
};

TEST_F(HostLinkTest, HandshakeEchoesEachCharacterAndIgnoresNoise) {
    link.open_channel(IntercomChannelIdCli, nullptr);
    link.start(0);
    EXPECT_TRUE(transport.rts);
    EXPECT_EQ(link.state(), HostLinkState::Presence);
    // The leading 0xFF is not a revision character, so it is neither echoed nor acted on; the link
    // moves to Handshake on '1'.
    feed(std::string("\xFF", 1) + "1a");
    EXPECT_EQ(link.state(), HostLinkState::Handshake);
    // Each matching character is echoed as it arrives, so after "1a" exactly those two bytes have
    // been written.
    EXPECT_EQ(std::string(transport.written.begin(), transport.written.end()), "1a");
    feed("2b3c4");
    feed("d");
    EXPECT_EQ(link.state(), HostLinkState::Synced);
    ASSERT_EQ(std::string(transport.written.begin(), transport.written.begin() + 8), kRevision);
    // Then this side's ChannelReady and a heartbeat.
    const auto frames = transport.frames(kRevision.size());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].first, IntercomChannelIdMax);
    EXPECT_EQ(frames[0].second, (std::vector<uint8_t>{IntercomMetaFrameTypeChannelReady, IntercomChannelIdCli}));
    EXPECT_EQ(frames[1].second, (std::vector<uint8_t>{IntercomMetaFrameTypeHeartbeat, 0}));
}

TEST_F(HostLinkTest, MismatchFailsTwoSecondsAfterTheFirstByte) {
    link.start(0);
    // The two-second limit runs from the first byte, stamped 100 here, not from start at 0:
    // poll(2099) is 1999 ms later and still in Presence, while poll(2100) reaches 2000 ms and
    // fails.
    link.poll(100);
    feed("9");
    link.poll(2099);
    EXPECT_EQ(link.state(), HostLinkState::Presence);
    link.poll(2100);
    EXPECT_EQ(link.state(), HostLinkState::Failed);
    EXPECT_NE(link.error().find("version mismatch"), std::string::npos) << link.error();
    EXPECT_NE(link.error().find("\"9\""), std::string::npos) << link.error();
    // The mismatched character is never echoed.
    EXPECT_TRUE(transport.written.empty());
    // A silent coprocessor is waited for without limit.
    HostLink quiet(transport, kRevision);
    quiet.start(0);
    quiet.poll(1000000);
    EXPECT_EQ(quiet.state(), HostLinkState::Presence);
}

TEST_F(HostLinkTest, SendWaitsForAnnouncementAndFramesIn1019BytePieces) {
    sync();
    const size_t after_sync = transport.written.size();
    // Values i mod 256, so the stream rebuilt from the frames can be compared byte for byte with
    // what was sent.
    std::vector<uint8_t> data(2500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(link.send(IntercomChannelIdWifiData, data.data(), data.size()));
    // The meta channel cannot carry data, so send refuses it.
    EXPECT_FALSE(link.send(IntercomChannelIdMax, data.data(), 1));
    EXPECT_EQ(link.pending_tx_bytes(), 2500u);
    // The bytes stay queued until the coprocessor announces the channel, so nothing is written
    // beyond the sync traffic.
    EXPECT_EQ(transport.written.size(), after_sync);

    receive(IntercomChannelIdMax, {IntercomMetaFrameTypeChannelReady, IntercomChannelIdWifiData});
    // A repeated ChannelReady is still recorded only once in announced_channels.
    receive(IntercomChannelIdMax, {IntercomMetaFrameTypeChannelReady, IntercomChannelIdWifiData});
    EXPECT_TRUE(link.channel_announced(IntercomChannelIdWifiData));
    EXPECT_EQ(link.announced_channels(), std::vector<uint8_t>{IntercomChannelIdWifiData});
    EXPECT_EQ(link.pending_tx_bytes(), 0u);
    const auto frames = transport.frames(after_sync);
    // 2500 bytes split into 1019 + 1019 + 462 = 2500, which makes three frames.
    ASSERT_EQ(frames.size(), 3u);
    std::vector<uint8_t> joined;
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.first, IntercomChannelIdWifiData);
        joined.insert(joined.end(), frame.second.begin(), frame.second.end());
    }
    EXPECT_EQ(frames[0].second.size(), 1019u);
    EXPECT_EQ(frames[1].second.size(), 1019u);
    EXPECT_EQ(frames[2].second.size(), 462u);
    EXPECT_EQ(joined, data);
}

TEST_F(HostLinkTest, DeliversFramesCountsHeartbeatsAndSendsItsOwn) {
    std::vector<std::vector<uint8_t>> delivered;
    link.open_channel(IntercomChannelIdCli,
                      [&](const uint8_t* data, size_t size) { delivered.emplace_back(data, data + size); });
    sync();
    // poll(40) sets the time stamped on the frames that follow, so at 100 the last frame was 100 −
    // 40 = 60 ms ago.
    link.poll(40);
    receive(IntercomChannelIdCli, {'h', 'i'});
    receive(IntercomChannelIdBle, {1, 2, 3});  // not opened here: dropped
    receive(IntercomChannelIdMax, {IntercomMetaFrameTypeHeartbeat, 0});
    EXPECT_EQ(delivered, (std::vector<std::vector<uint8_t>>{{'h', 'i'}}));
    EXPECT_EQ(link.heartbeats_seen(), 1u);
    EXPECT_EQ(link.ms_since_last_frame(100), 60u);

    // Frames written so far, counted past the echoed revision.
    const size_t before = transport.frames(kRevision.size()).size();
    // The link's next heartbeat is due 5000 ms after the one sent on syncing at 0, so 4999 adds no
    // frame and 5000 adds exactly one.
    link.poll(4999);
    EXPECT_EQ(transport.frames(kRevision.size()).size(), before);
    link.poll(5000);
    const auto frames = transport.frames(kRevision.size());
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frames.back().second, (std::vector<uint8_t>{IntercomMetaFrameTypeHeartbeat, 0}));
}

// Joining a link that a simulator kept up: no handshake bytes, this side's announcements and
// a heartbeat at once, and the coprocessor's frames read from the first byte on.
TEST_F(HostLinkTest, AttachSyncedAnnouncesAndReadsFramesAtOnce) {
    std::vector<std::vector<uint8_t>> delivered;
    link.open_channel(IntercomChannelIdCli,
                      [&](const uint8_t* data, size_t size) { delivered.emplace_back(data, data + size); });
    link.open_channel(IntercomChannelIdStatusLights, nullptr);
    // Whatever an earlier sync had seen is forgotten.
    sync();
    // A ChannelReady from the earlier session, which attach_synced must forget;
    // announced_channels() is checked empty after the attach.
    receive(IntercomChannelIdMax, {IntercomMetaFrameTypeChannelReady, IntercomChannelIdBle});
    // Clearing the record lets frames(0) see only what attach_synced writes, with no handshake
    // bytes in front.
    transport.written.clear();

    link.attach_synced(50);
    EXPECT_TRUE(transport.rts);
    EXPECT_EQ(link.state(), HostLinkState::Synced);
    EXPECT_TRUE(link.announced_channels().empty());
    const auto frames = transport.frames(0);
    // One ChannelReady per opened channel, in the order they were opened, then a heartbeat.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].second, (std::vector<uint8_t>{IntercomMetaFrameTypeChannelReady, IntercomChannelIdCli}));
    EXPECT_EQ(frames[1].second,
              (std::vector<uint8_t>{IntercomMetaFrameTypeChannelReady, IntercomChannelIdStatusLights}));
    EXPECT_EQ(frames[2].second, (std::vector<uint8_t>{IntercomMetaFrameTypeHeartbeat, 0}));

    // Queued, since the coprocessor has not announced Cli in this session; the ChannelReady that
    // follows releases it as the last frame written.
    ASSERT_TRUE(link.send(IntercomChannelIdCli, reinterpret_cast<const uint8_t*>("x"), 1));
    receive(IntercomChannelIdMax, {IntercomMetaFrameTypeChannelReady, IntercomChannelIdCli});
    receive(IntercomChannelIdCli, {'o', 'k'});
    EXPECT_EQ(link.state(), HostLinkState::Synced) << link.error();
    EXPECT_EQ(link.announced_channels(), (std::vector<uint8_t>{IntercomChannelIdCli}));
    EXPECT_EQ(delivered, (std::vector<std::vector<uint8_t>>{{'o', 'k'}}));
    EXPECT_EQ(transport.frames(0).back().second, (std::vector<uint8_t>{'x'}));
    // A revision character now is a frame byte, not the handshake starting again.
    feed(kRevision.substr(0, 1));
    EXPECT_EQ(link.state(), HostLinkState::Synced);
    EXPECT_TRUE(transport.frames(0).back().second == std::vector<uint8_t>{'x'}) << "nothing echoed";
}

// Anything the coprocessor sends that fails the check or breaks the protocol fails the link
// with a reason, and nothing after it is acted on.
TEST_F(HostLinkTest, RefusesCorruptAndProtocolBreakingFrames) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    std::vector<uint8_t> bad_check = frame_bytes(IntercomChannelIdCli, {1, 2});
    // Flipping one bit of byte 4 makes the frame fail its check while keeping its length.
    bad_check[4] ^= 0x80;
    std::vector<uint8_t> oversized = frame_bytes(IntercomChannelIdCli, {});
    // Bytes 1 and 2 are read as the data size, so 0xFF 0xFF gives 65535, more than one frame can
    // hold.
    oversized[1] = 0xFF;
    oversized[2] = 0xFF;
    // Channel 12 lies past the meta channel 11; meta frames need a type byte and a channel byte,
    // type 0 being ChannelReady, and the meta channel itself cannot be announced.
    const Case cases[] = {
        {bad_check, "corrupt frame"},
        {oversized, "corrupt frame from the coprocessor: size 65535"},
        {frame_bytes(12, {}), "unknown channel 12"},
        {frame_bytes(IntercomChannelIdMax, {0}), "meta frame of 1 bytes"},
        {frame_bytes(IntercomChannelIdMax, {7, 0}), "unknown type 7"},
        {frame_bytes(IntercomChannelIdMax, {0, 11}), "ChannelReady for unknown channel 11"},
    };
    for (const Case& c : cases) {
        FakeTransport t;
        HostLink l(t, kRevision);
        int delivered = 0;
        l.open_channel(IntercomChannelIdCli, [&](const uint8_t*, size_t) { ++delivered; });
        l.start(0);
        l.on_bytes(reinterpret_cast<const uint8_t*>(kRevision.data()), kRevision.size());
        l.on_bytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(l.state(), HostLinkState::Failed) << c.reason;
        EXPECT_NE(l.error().find(c.reason), std::string::npos) << l.error();
        // A valid frame after the failure must not be delivered, because a failed link acts on
        // nothing more.
        const std::vector<uint8_t> good = frame_bytes(IntercomChannelIdCli, {9});
        l.on_bytes(good.data(), good.size());
        EXPECT_EQ(delivered, 0) << c.reason;
    }
}

}  // namespace

// With recovery on, the same frames are reported and skipped, the link stays synced, the
// next good frame is acted on, and this side writes nothing because of them.
TEST(HostLinkRecovery, ReportsAndSkipsBadFramesAndGoesOn) {
    std::vector<uint8_t> bad_check = frame_bytes(IntercomChannelIdCli, {1, 2});
    bad_check[4] ^= 0x80;
    std::vector<uint8_t> oversized = frame_bytes(IntercomChannelIdCli, {});
    oversized[1] = 0xFF;
    oversized[2] = 0xFF;
    struct Case {
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    // Each reason must appear in the first report; the meta cases also check that the text says
    // the frame was skipped.
    const Case cases[] = {
        {bad_check, "corrupt frame"},
        {oversized, "corrupt frame from the coprocessor: size 65535"},
        {frame_bytes(IntercomChannelIdCli, {}), "empty frame from the coprocessor on channel 4"},
        {frame_bytes(12, {1}), "unknown channel 12"},
        {frame_bytes(IntercomChannelIdMax, {0}), "meta frame of 1 bytes; frame skipped"},
        {frame_bytes(IntercomChannelIdMax, {7, 0}), "unknown type 7; frame skipped"},
        {frame_bytes(IntercomChannelIdMax, {0, 11}), "ChannelReady for unknown channel 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        FakeTransport t;
        HostLink l(t, kRevision);
        l.set_recovery(true);
        std::vector<std::vector<uint8_t>> delivered;
        l.open_channel(IntercomChannelIdCli,
                       [&](const uint8_t* data, size_t size) { delivered.emplace_back(data, data + size); });
        l.start(0);
        l.on_bytes(reinterpret_cast<const uint8_t*>(kRevision.data()), kRevision.size());
        // Counted after the handshake, so the check at the end shows that neither the bad frame
        // nor the good one made this side write anything.
        const size_t before = t.written.size();
        l.on_bytes(c.bytes.data(), c.bytes.size());
        const std::vector<uint8_t> good = frame_bytes(IntercomChannelIdCli, {9});
        l.on_bytes(good.data(), good.size());
        EXPECT_EQ(l.state(), HostLinkState::Synced);
        // Only the good frame's payload reaches the callback; the bad frame delivers nothing, even
        // though it is on the same channel.
        EXPECT_EQ(delivered, (std::vector<std::vector<uint8_t>>{{9}}));
        const std::vector<HostLinkReport> reports = l.take_reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports[0].kind, HostLinkReport::Kind::Fault);
        EXPECT_NE(reports[0].text.find(c.reason), std::string::npos) << reports[0].text;
        EXPECT_EQ(t.written.size(), before);
    }
}
