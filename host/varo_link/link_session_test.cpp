// The poll loop on a stand-in port and a clock the test owns: what it reports, and how it
// notices each kind of lost link and syncs again (the coprocessor's side is played here
// with the firmware's frame code).
#include "link_session.h"

#include <gtest/gtest.h>
#include <services/intercom/intercom_frame.h>

#include <deque>
#include <string>
#include <vector>

namespace {

const std::string kRevision = "1a2b3c4d";

class FakePort : public LinkPort {
   public:
    // What HostLink wrote, for the coprocessor.
    std::string written;
    bool rts = false;
    std::deque<std::string> open_failures;  // one reason per failing open()
    std::string service_failure;            // next service() fails with this
    std::string incoming;                   // delivered by the next service()
    std::string joined_revision;            // next service() says the link is synced
    bool open_ = false;

    void write(const uint8_t* data, size_t size) override {
        written.append(reinterpret_cast<const char*>(data), size);
    }
    void set_rts(bool asserted) override { rts = asserted; }
    const std::string& name() const override { return name_; }
    bool open(std::string* error) override {
        if (!open_failures.empty()) {
            *error = open_failures.front();
            open_failures.pop_front();
            return false;
        }
        open_ = true;
        return true;
    }
    void close() override { open_ = false; }
    bool is_open() const override { return open_; }
    int fd() const override { return -1; }  // poll() ignores it and returns at once
    short poll_events() const override { return 0; }
    bool service(short, LinkPortInput& input, std::string* error) override {
        if (!service_failure.empty()) {
            *error = service_failure;
            service_failure.clear();
            return false;
        }
        if (!joined_revision.empty()) {
            std::string revision;
            revision.swap(joined_revision);
            input.on_link_synced(revision);
        }
        if (!incoming.empty()) {
            std::string bytes;
            bytes.swap(incoming);
            input.on_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        return true;
    }

   private:
    std::string name_ = "fake";
};

std::string frame_bytes(uint8_t channel_id, const std::vector<uint8_t>& payload) {
    IntercomFrame frame{};
    intercom_build_frame(&frame, channel_id, payload.data(), payload.size());
    return std::string(reinterpret_cast<const char*>(&frame), sizeof(frame));
}

std::string channel_ready(uint8_t channel_id) {
    return frame_bytes(IntercomChannelIdMax, {IntercomMetaFrameTypeChannelReady, channel_id});
}

std::string heartbeat() {
    return frame_bytes(IntercomChannelIdMax, {IntercomMetaFrameTypeHeartbeat, 0});
}

class LinkSessionTest : public testing::Test {
   protected:
    LinkSessionTest() : session_(port_, kRevision, [this] { return now_; }) {}

    std::vector<LinkEvent> step() {
        std::vector<LinkEvent> events = session_.step(0);
        log_.insert(log_.end(), events.begin(), events.end());
        return events;
    }

    std::vector<std::string> described(const std::vector<LinkEvent>& events) {
        std::vector<std::string> lines;
        for (const LinkEvent& e : events) lines.push_back(link_event_describe(e));
        return lines;
    }

    // Plays the coprocessor's handshake from character `from` on: one character, then
    // waits for it to come back.
    void handshake(size_t from = 0) {
        for (size_t i = from; i < kRevision.size(); ++i) {
            port_.written.clear();
            port_.incoming = kRevision.substr(i, 1);
            step();
            ASSERT_EQ(port_.written.substr(0, 1), kRevision.substr(i, 1)) << "character " << i;
        }
        step();
        ASSERT_TRUE(session_.synced());
    }

    void connect_and_sync() {
        step();
        ASSERT_TRUE(port_.is_open());
        ASSERT_TRUE(port_.rts) << "presence: the host asserts RTS";
        handshake();
    }

    FakePort port_;
    uint64_t now_ = 1000;
    LinkSession session_;
    std::vector<LinkEvent> log_;
};

// A simulator that kept the link up: the session joins without a handshake when the revision
// is ours, and refuses (closing the port) when it is not.
TEST_F(LinkSessionTest, JoinsASyncedLinkOnlyOfItsOwnRevision) {
    struct Case {
        std::string revision;
        bool joins;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {kRevision, true, {"connected: fake", "synced: revision 1a2b3c4d", "channel ready: Cli"}},
        {"ffff0000", false,
         {"connected: fake", "sync failed: the simulator's link is synced with revision "
                             "ffff0000; this side's revision is 1a2b3c4d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revision);
        FakePort port;
        uint64_t now = 1000;
        LinkSession session(port, kRevision, [&] { return now; });
        session.link().open_channel(IntercomChannelIdCli, nullptr);
        std::vector<LinkEvent> events = session.step(0);
        port.joined_revision = c.revision;
        // The replayed announcement and a frame cut short come with the news.
        port.incoming = channel_ready(IntercomChannelIdCli) + heartbeat().substr(0, 10);
        for (const LinkEvent& e : session.step(0)) events.push_back(e);
        EXPECT_EQ(described(events), c.events);
        EXPECT_EQ(session.synced(), c.joins);
        EXPECT_EQ(port.is_open(), c.joins);
        if (!c.joins) continue;
        // No handshake echo: this side's first bytes are its ChannelReady frame.
        ASSERT_GE(port.written.size(), INTERCOM_FRAME_SIZE);
        EXPECT_EQ(port.written.substr(0, INTERCOM_FRAME_SIZE), channel_ready(IntercomChannelIdCli));
        // The rest of the cut frame completes it; nothing is taken for a lost link.
        port.incoming = heartbeat().substr(10);
        now += 1000;
        events = session.step(0);
        EXPECT_EQ(described(events), (std::vector<std::string>{"heartbeat 1"}));
    }
}

TEST_F(LinkSessionTest, ReportsSyncChannelsAndHeartbeatsInOrder) {
    connect_and_sync();
    port_.incoming = channel_ready(IntercomChannelIdCli) +
                     channel_ready(IntercomChannelIdStatusLights) + heartbeat();
    step();
    EXPECT_EQ(described(log_),
              (std::vector<std::string>{"connected: fake", "synced: revision " + kRevision,
                                        "channel ready: Cli", "channel ready: StatusLights",
                                        "heartbeat 1"}));
}

TEST_F(LinkSessionTest, HeartbeatsKeepTheLinkAndSilenceLosesIt) {
    connect_and_sync();
    for (int i = 0; i < 3; ++i) {
        now_ += 5000;
        port_.incoming = heartbeat();
        step();
    }
    now_ += kLinkSilenceLimitMs;
    EXPECT_TRUE(described(step()).empty());
    now_ += 1;
    EXPECT_EQ(
        described(step()),
        std::vector<std::string>{"link lost: no frame from the coprocessor for more than 7000 ms"});
    EXPECT_FALSE(session_.synced());
    EXPECT_TRUE(port_.is_open()) << "the port itself is fine";
    handshake();
    EXPECT_EQ(log_.back().kind, LinkEventKind::Synced);
}

TEST_F(LinkSessionTest, RestartedCoprocessorIsNoticedAndItsFirstCharacterAnswered) {
    connect_and_sync();
    port_.incoming = heartbeat();
    step();
    // A reset board starts its handshake: one character, then it waits for the echo.
    port_.written.clear();
    port_.incoming = kRevision.substr(0, 1);
    step();
    now_ += kLinkFrameStallMs + 1;
    EXPECT_EQ(described(step()),
              std::vector<std::string>{
                  "link lost: the coprocessor stopped in the middle of a frame; it may have "
                  "restarted"});
    EXPECT_EQ(port_.written.substr(0, 1), kRevision.substr(0, 1))
        << "the waiting character was answered";
    handshake(1);
    EXPECT_EQ(log_.back().kind, LinkEventKind::Synced);
}

TEST_F(LinkSessionTest, CorruptFrameLosesTheLinkWithTheReason) {
    connect_and_sync();
    std::string frame = heartbeat();
    frame[3] ^= 0x40;
    port_.incoming = frame;
    std::vector<LinkEvent> events = step();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, LinkEventKind::Lost);
    EXPECT_NE(events[0].text.find("corrupt frame"), std::string::npos) << events[0].text;
    handshake();
}

TEST_F(LinkSessionTest, PortFailureClosesAndReconnectsReportingEachReasonOnce) {
    connect_and_sync();
    port_.service_failure = "the simulator closed the connection";
    port_.open_failures = {"cannot connect: refused", "cannot connect: refused",
                           "cannot connect: gone"};
    EXPECT_EQ(described(step()),
              std::vector<std::string>{"link lost: the simulator closed the connection"});
    EXPECT_FALSE(port_.is_open());
    log_.clear();
    for (int i = 0; i < 4; ++i) {
        now_ += kLinkReconnectIntervalMs;
        step();
    }
    EXPECT_EQ(described(log_),
              (std::vector<std::string>{"waiting: cannot connect: refused",
                                        "waiting: cannot connect: gone", "connected: fake"}));
    handshake();
    EXPECT_EQ(session_.why_not_synced(), "");
}

TEST_F(LinkSessionTest, FailedHandshakeIsReportedAndTriedAgain) {
    step();
    port_.incoming = "zz";  // another build's revision
    step();
    now_ += 2000;
    std::vector<LinkEvent> events = step();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, LinkEventKind::SyncFailed);
    EXPECT_NE(session_.why_not_synced().find("version mismatch"), std::string::npos)
        << session_.why_not_synced();
    now_ += kLinkSyncRetryMs;
    step();
    handshake();
}

TEST_F(LinkSessionTest, WithoutAPortTheReasonIsTheConnectError) {
    port_.open_failures = {"cannot connect to /tmp/x: No such file or directory"};
    step();
    EXPECT_EQ(session_.why_not_synced(), "cannot connect to /tmp/x: No such file or directory");
    now_ += kLinkReconnectIntervalMs;
    step();
    EXPECT_NE(session_.why_not_synced().find("no handshake from the coprocessor"),
              std::string::npos);
}

}  // namespace
