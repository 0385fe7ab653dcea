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

// What this side wrote since `from`, as frames; false when it is not whole, valid frames
// (a stray byte would break the coprocessor's framing for the rest of its run).
bool whole_frames(const std::string& written, size_t from, std::vector<std::string>* frames) {
    if ((written.size() - from) % INTERCOM_FRAME_SIZE != 0) return false;
    for (size_t at = from; at < written.size(); at += INTERCOM_FRAME_SIZE) {
        const auto* frame = reinterpret_cast<const IntercomFrame*>(written.data() + at);
        if (!intercom_frame_is_valid(frame)) return false;
        frames->push_back(written.substr(at, INTERCOM_FRAME_SIZE));
    }
    return true;
}

TEST_F(LinkSessionTest, SilenceIsReportedAndTheLinkGoesOn) {
    connect_and_sync();
    for (int i = 0; i < 3; ++i) {
        now_ += 5000;
        port_.incoming = heartbeat();
        step();
    }
    const size_t before = port_.written.size();
    now_ += kLinkSilenceLimitMs;
    EXPECT_TRUE(described(step()).empty());
    now_ += 1;
    EXPECT_EQ(described(step()),
              std::vector<std::string>{
                  "link fault: no frame from the coprocessor for more than 7000 ms"});
    now_ += 3000;
    EXPECT_TRUE(described(step()).empty()) << "reported once";
    EXPECT_TRUE(session_.synced());
    // This side's heartbeats go on; no handshake character is sent.
    std::vector<std::string> frames;
    EXPECT_TRUE(whole_frames(port_.written, before, &frames));
    EXPECT_FALSE(frames.empty());
    for (const std::string& frame : frames) EXPECT_EQ(frame, heartbeat());
    port_.incoming = heartbeat();
    EXPECT_EQ(described(step()),
              (std::vector<std::string>{"link: frames from the coprocessor again after 10001 ms",
                                        "heartbeat 4"}));
}

// A coprocessor (or a simulator) that stops in the middle of a frame, for a moment or for
// seconds, and goes on: the session reports it, holds its own frames meanwhile, and writes
// nothing that is not a whole, valid frame. Stopping right after a byte that happens to be
// the revision's first character is the case that looks most like a restart.
TEST_F(LinkSessionTest, PauseInTheMiddleOfAFrameNeverBreaksTheLink) {
    struct Case {
        const char* name;
        uint64_t pause_ms;
        bool ends_with_first_character;
    };
    const Case cases[] = {
        {"150 ms", 150, false},
        {"2 s", 2000, false},
        {"150 ms after the first character", 150, true},
        {"2 s after the first character", 2000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePort port;
        uint64_t now = 1000;
        LinkSession session(port, kRevision, [&] { return now; });
        std::vector<std::string> delivered;
        session.link().open_channel(IntercomChannelIdCli, [&](const uint8_t* data, size_t size) {
            delivered.emplace_back(reinterpret_cast<const char*>(data), size);
        });
        session.step(0);
        port.joined_revision = kRevision;
        port.incoming = channel_ready(IntercomChannelIdCli);
        session.step(0);
        ASSERT_TRUE(session.synced());
        std::string data = frame_bytes(IntercomChannelIdCli, {'a', 'b', '1', 'x', 'y'});
        // The payload's '1' is the revision's first character.
        const size_t cut = c.ends_with_first_character ? 6 : 500;
        ASSERT_EQ(data[5], kRevision[0]);
        const size_t before = port.written.size();
        port.incoming = data.substr(0, cut);
        std::vector<std::string> lines = described(session.step(0));
        for (uint64_t waited = 0; waited < c.pause_ms; waited += 10) {
            now += 10;
            for (const std::string& line : described(session.step(0))) lines.push_back(line);
            // Held while the coprocessor stands still: nothing else leaves.
            if (waited == 120)
                session.link().send(IntercomChannelIdCli, reinterpret_cast<const uint8_t*>("k"), 1);
        }
        port.incoming = data.substr(cut) + heartbeat();
        now += 1;
        for (const std::string& line : described(session.step(0))) lines.push_back(line);
        EXPECT_TRUE(session.synced());
        EXPECT_EQ(delivered, std::vector<std::string>{"ab1xy"});
        std::vector<std::string> expected = {
            "link fault: the coprocessor stopped in the middle of a frame (" +
                std::to_string(cut) + " bytes of it so far); this side holds its frames until "
                                      "it goes on",
            "link: the coprocessor went on after " + std::to_string(c.pause_ms + 1) +
                " ms in the middle of a frame",
            "heartbeat 1"};
        EXPECT_EQ(lines, expected);
        std::vector<std::string> frames;
        ASSERT_TRUE(whole_frames(port.written, before, &frames)) << "a stray byte was written";
        // The probe, when sent, is a heartbeat; the held data goes once the stream goes on.
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().substr(0, 8), frame_bytes(IntercomChannelIdCli, {'k'}).substr(0, 8));
        EXPECT_EQ(frames.size(), c.ends_with_first_character ? 2u : 1u);
        for (size_t i = 0; i + 1 < frames.size(); ++i)
            EXPECT_EQ(frames[i][0], IntercomChannelIdMax) << "the probe is a meta frame";
    }
}

// A reset board starts its handshake: its first character, then it waits for it. This side
// probes with a whole frame ending in that character; the board takes it and sends the
// second one, which proves the restart, and the handshake goes on from there.
TEST_F(LinkSessionTest, RestartedCoprocessorIsProvedByAProbeAndSyncedAgain) {
    connect_and_sync();
    port_.incoming = heartbeat() + heartbeat().substr(0, 300);  // cut short by the reset
    step();
    port_.written.clear();
    port_.incoming = kRevision.substr(0, 1);
    step();
    now_ += kLinkFrameStallMs + 1;
    EXPECT_EQ(described(step()),
              std::vector<std::string>{
                  "link fault: the coprocessor stopped in the middle of a frame (301 bytes of it "
                  "so far); this side holds its frames until it goes on"});
    // The probe: a valid frame with the first character only right before its check, and
    // no second character after it.
    ASSERT_EQ(port_.written.size(), INTERCOM_FRAME_SIZE);
    EXPECT_TRUE(intercom_frame_is_valid(reinterpret_cast<const IntercomFrame*>(port_.written.data())));
    EXPECT_EQ(port_.written.find(kRevision[0]), INTERCOM_FRAME_CHECK_OFFSET - 1);
    EXPECT_EQ(port_.written.find(kRevision[1], INTERCOM_FRAME_CHECK_OFFSET - 1), std::string::npos);
    port_.written.clear();
    port_.incoming = kRevision.substr(1, 1);
    step();
    EXPECT_TRUE(port_.written.empty()) << "not proved until the board waits";
    now_ += kLinkFrameStallMs + 1;
    EXPECT_EQ(described(step()),
              std::vector<std::string>{
                  "link lost: the coprocessor started over (its handshake began again)"});
    EXPECT_EQ(port_.written, kRevision.substr(1, 1));
    handshake(2);
    EXPECT_EQ(log_.back().kind, LinkEventKind::Synced);
}

TEST_F(LinkSessionTest, CorruptFrameIsReportedAndTheNextFrameFound) {
    connect_and_sync();
    const size_t before = port_.written.size();
    std::string frame = heartbeat();
    frame[3] ^= 0x40;
    // Then a frame cut short (lost bytes) and a whole one: the whole one is found.
    port_.incoming = frame + heartbeat().substr(0, 100) + heartbeat();
    std::vector<std::string> lines = described(step());
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("link fault: corrupt frame from the coprocessor", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("looking for the next frame boundary"), std::string::npos);
    // The cut frame lacks its check: the whole one after it is the next in step.
    EXPECT_EQ(lines[1], "link: frames in step again after 1124 skipped bytes");
    EXPECT_EQ(lines[2], "heartbeat 1");
    EXPECT_TRUE(session_.synced());
    EXPECT_EQ(port_.written.size(), before) << "nothing written";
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
