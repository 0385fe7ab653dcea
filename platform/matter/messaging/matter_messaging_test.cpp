// Messaging: the two headers against matter.js's codec, the duplicate window, and two nodes
// on a loopback pair exchanging messages through loss, duplication, tampering and silence,
// in virtual time.
#include <gtest/gtest.h>

#include <matter/messaging/exchange_manager.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "matter/testing/hex.h"
#include "matter/testing/matter_js.h"
#include "support/firmware_test.h"

using namespace chip;
using namespace chip::Messaging;

namespace {

using matter_testing::Bytes;
using matter_testing::from_hex;
using matter_testing::to_hex;



// Virtual time for both nodes, since each session manager reads it through fake_clock. Only
// advance_to_next_timer moves it, and only forward; it persists across tests.
uint64_t g_now = 1000;
uint64_t fake_clock() { return g_now; }

// Builds a distinct peer address per node: fe80 prefix, the given last byte and port 5540. Only
// the last byte differs between nodes, and that is how B's sessions tell A's datagrams apart as
// source.
Transport::PeerAddress address(uint8_t last) {
    Transport::PeerAddress a;
    a.ip[0] = 0xfe;
    a.ip[1] = 0x80;
    a.ip[15] = last;
    a.port = 5540;
    return a;
}

// Stands in for UDP by queueing each datagram in send order. The destination address is ignored,
// and sending always succeeds, so deliver decides where and whether a datagram arrives.
struct Wire : Transport::UDPEndpoint {
    std::deque<Bytes> sent;
    CHIP_ERROR SendTo(const Transport::PeerAddress&, const uint8_t* data, size_t length) override {
        sent.emplace_back(data, data + length);
        return CHIP_NO_ERROR;
    }
};

// Records what arrives on its exchanges and answers with a canned reply when asked to.
struct Recorder : ExchangeDelegate, UnsolicitedMessageHandler {
    // One entry per message delivered to this delegate, in arrival order; duplicates filtered by
    // the session layer never appear here.
    std::vector<std::pair<uint8_t, Bytes>> received;  // message type, payload
    bool timed_out = false;
    bool closed = false;
    bool reply = false;
    bool close_after = false;
    // The exchange of the latest delivered message. The reliability test uses it to inspect B's
    // side of the exchange that A opened.
    ExchangeContext* last = nullptr;
    CHIP_ERROR OnMessageReceived(ExchangeContext* ec, const PayloadHeader& h, const uint8_t* p, size_t n) override {
        received.emplace_back(h.messageType, Bytes(p, p + n));
        last = ec;
        // The reply is sent inside the receive callback, so it can carry the acknowledgement of
        // the message being handled: the reliability test sees this as reply.IsAckMsg().
        if (reply) {
            const uint8_t answer[] = {0xaa, 0xbb};
            EXPECT_EQ(ec->SendMessage(Protocols::kSecureChannel, 0x21, answer, sizeof answer), CHIP_NO_ERROR);
        }
        // Per the header, closing after a reply lets the exchange live on until that reply is
        // acknowledged or given up.
        if (close_after) ec->Close();
        return CHIP_NO_ERROR;
    }
    void OnResponseTimeout(ExchangeContext*) override { timed_out = true; }
    void OnExchangeClosing(ExchangeContext*) override { closed = true; }
    // Accepts every new exchange on the protocol it is registered for by becoming its delegate;
    // messages on other protocols find no handler.
    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader&, SessionHandle, ExchangeDelegate*& d) override {
        d = this;
        return CHIP_NO_ERROR;
    }
};

struct Node {
    Wire wire;
    SessionManager sessions;
    ExchangeManager exchanges;
    Recorder recorder;
    Transport::PeerAddress self;
    // Resets a node between tests, because g_a and g_b are globals that outlive each test. The
    // recorder is replaced wholesale so no flag or exchange pointer carries over. Sessions are
    // initialised first because the exchange manager is handed them.
    void init(uint8_t id) {
        self = address(id);
        wire.sent.clear();
        recorder = Recorder();
        ASSERT_EQ(sessions.Init(&wire, fake_clock), CHIP_NO_ERROR);
        ASSERT_EQ(exchanges.Init(&sessions), CHIP_NO_ERROR);
        // Only the secure-channel protocol gets a handler. The matter.js test relies on this: its
        // interaction-model message is acknowledged but reaches no delegate.
        ASSERT_EQ(exchanges.RegisterUnsolicitedMessageHandlerForProtocol(Protocols::kSecureChannel, &recorder),
                  CHIP_NO_ERROR);
    }
};

// Large: kept out of the firmware thread's stack.
Node g_a, g_b;

// Delivers what from sent to to, in order; drop picks the ones lost on the way.
size_t deliver(Node& from, Node& to, const std::function<bool(size_t)>& drop = nullptr) {
    // n counts every datagram taken off the queue, lost or not, so drop(n) sees its index within
    // this call. For example, a drop that always returns true loses all of them and still returns
    // the count.
    size_t n = 0;
    while (!from.wire.sent.empty()) {
        // Copied before pop_front, which destroys the front element.
        Bytes m = from.wire.sent.front();
        from.wire.sent.pop_front();
        // Anything the receiver sends in response lands on to.wire, not from.wire, so this loop
        // cannot feed itself and always ends.
        if (!drop || !drop(n)) to.sessions.OnMessageReceived(from.self, m.data(), m.size());
        ++n;
    }
    return n;
}

// Runs the timers of this node only; the other node's deadlines are neither checked nor run, even
// though the clock they read moves too. If the deadline has already passed, the clock stays put
// and HandleTimers just runs what is due.
void advance_to_next_timer(Node& node) {
    const uint64_t next = node.exchanges.NextTimerDeadline();
    ASSERT_NE(next, UINT64_MAX);
    if (next > g_now) g_now = next;
    node.exchanges.HandleTimers();
}

// The packet header's decoded size n is where the payload header starts. The tests call this only
// on datagrams of unsecured sessions.
PayloadHeader decoded_payload_header(const Bytes& m) {
    PacketHeader p;
    PayloadHeader h;
    size_t n = 0, k = 0;
    EXPECT_EQ(p.Decode(m.data(), m.size(), n), CHIP_NO_ERROR);
    EXPECT_EQ(h.Decode(m.data() + n, m.size() - n, k), CHIP_NO_ERROR);
    return h;
}

// The shared secret both pairings derive their keys from; the matter.js test passes the same bytes
// in hex so both sides hold the same keys.
const uint8_t kSecret[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// A's secure session to B (A initiated, PASE-like: no node ids) and B's to A.
void pair(SessionHandle& a, SessionHandle& b) {
    // A's local session id is 10 and its peer's is 20; B's call mirrors this. That is why
    // matter.js addresses B through session 20 and why B's outgoing message carries session id 10.
    ASSERT_EQ(g_a.sessions.NewPairing(Session::SecureType::kPASE, true, g_b.self, 10, 20, kSecret, sizeof kSecret,
                                      nullptr, 0, kUndefinedNodeId, kUndefinedNodeId, 0, {}, a),
              CHIP_NO_ERROR);
    ASSERT_EQ(g_b.sessions.NewPairing(Session::SecureType::kPASE, g_a.self, 20, 10, kSecret, sizeof kSecret, nullptr,
                                      0, kUndefinedNodeId, kUndefinedNodeId, 0, {}, b),
              CHIP_NO_ERROR);
}

}  // namespace

// Each case must be refused by PacketHeader::Decode. When a payload hex is given, the packet
// header must instead decode and the payload header that follows must be refused.
TEST(MatterMessaging, MalformedHeadersAreRefused) {
    struct Case {
        const char* what;
        const char* packet;   // hex of a packet header
        const char* payload;  // hex of a payload header (null: not checked)
    } cases[] = {
        {"empty", "", nullptr},
        {"shorter than the fixed part", "04000000050000", nullptr},
        {"version 1", "14000000050000000102030405060708", nullptr},
        {"destination node and group together", "0300000005000000" "0102030405060708" "0100", nullptr},
        {"privacy flag", "04000080050000000102030405060708", nullptr},
        {"control message", "04000040050000000102030405060708", nullptr},
        {"group session", "06000001050000000102030405060708" "0100", nullptr},
        {"source node id cut short", "040000000500000001020304", nullptr},
        {"destination node id missing", "0100000005000000", nullptr},
        {"extension longer than the message", "00000020050000000500" "0102", nullptr},
        {"extension length cut short", "0000002005000000" "05", nullptr},
        {"payload header cut short", "0000000005000000", "0520070000"},
        {"vendor id flag without vendor id", "0000000005000000", "1520" "0700" "f1"},
        {"ack flag without its counter", "0000000005000000", "0620" "0700" "0000" "010203"},
        {"secured extension longer than the message", "0000000005000000", "0820" "0700" "0000" "0900" "01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes packet = from_hex(c.packet);
        PacketHeader header;
        // A sentinel: a refused header that still wrote part of its output shows up as a changed
        // session id.
        header.sessionId = 77;
        size_t n = 0;
        if (c.payload == nullptr) {
            EXPECT_NE(header.Decode(packet.data(), packet.size(), n), CHIP_NO_ERROR);
            EXPECT_EQ(header.sessionId, 77) << "a refused header changed the output";
            continue;
        }
        // The payload cases use a minimal header that must decode cleanly, so a failure is pinned
        // on the payload header.
        ASSERT_EQ(header.Decode(packet.data(), packet.size(), n), CHIP_NO_ERROR);
        const Bytes payload = from_hex(c.payload);
        PayloadHeader ph;
        EXPECT_NE(ph.Decode(payload.data(), payload.size(), n), CHIP_NO_ERROR);
    }
}

// Every case makes two requests: matter.js decodes our bytes, and encodes the same fields itself.
// Answers come back in request order, so answers[2*i] is the decode and answers[2*i+1] is the
// encode of case i.
TEST(MatterMessaging, HeadersMatchMatterJs) {
    MATTER_JS_OR_SKIP();
    // Our encodings read by matter.js, and matter.js's encodings read by us.
    struct Case {
        const char* what;
        PacketHeader packet;
        PayloadHeader payload;
        Bytes body;
    };
    std::vector<Case> cases;
    {
        Case c{"unsecured from an initiator", {}, {}, {0x15, 0x18}};
        c.packet.messageCounter = 0x01020304;
        c.packet.hasSourceNodeId = true;
        c.packet.sourceNodeId = 0x1122334455667788ull;
        c.payload.exchangeFlags = PayloadHeader::kInitiator | PayloadHeader::kNeedsAck;
        c.payload.messageType = SecureChannel::kPBKDFParamRequest;
        c.payload.exchangeId = 0xbeef;
        cases.push_back(c);
    }
    {
        Case c{"unsecured answer with an ack", {}, {}, {}};
        c.packet.messageCounter = 0xfffffffe;
        c.packet.hasDestNodeId = true;
        c.packet.destNodeId = 42;
        c.payload.exchangeFlags = PayloadHeader::kAck;
        c.payload.messageType = SecureChannel::kStandaloneAck;
        c.payload.exchangeId = 1;
        c.payload.ackMessageCounter = 0x0a0b0c0d;
        cases.push_back(c);
    }
    {
        Case c{"secure, vendor protocol", {}, {}, {1, 2, 3}};
        c.packet.sessionId = 0x1234;
        c.packet.messageCounter = 7;
        c.payload.exchangeFlags = PayloadHeader::kNeedsAck;
        c.payload.messageType = 0x05;
        c.payload.vendorId = 0xfff1;
        c.payload.protocolId = 0x0042;
        c.payload.exchangeId = 0x8000;
        cases.push_back(c);
    }
    nlohmann::json requests = nlohmann::json::array();
    std::vector<Bytes> ours;
    for (const Case& c : cases) {
        // The buffer is sized exactly to both headers' EncodeSizeBytes, so each Encode must write
        // no more than it reported; the body is appended after.
        Bytes m(c.packet.EncodeSizeBytes() + c.payload.EncodeSizeBytes());
        size_t n = 0, k = 0;
        ASSERT_EQ(c.packet.Encode(m.data(), m.size(), n), CHIP_NO_ERROR);
        ASSERT_EQ(c.payload.Encode(m.data() + n, m.size() - n, k), CHIP_NO_ERROR);
        m.insert(m.end(), c.body.begin(), c.body.end());
        ours.push_back(m);
        requests.push_back({{"op", "message-decode"}, {"hex", to_hex(m)}});
        nlohmann::json packet = {{"sessionId", c.packet.sessionId}, {"sessionType", 0},
                                 {"messageId", c.packet.messageCounter}, {"hasPrivacyEnhancements", false}};
        // 64-bit node ids travel as decimal strings because JSON numbers read by JavaScript lose
        // integers above 2^53, as 0x1122334455667788 would.
        if (c.packet.hasSourceNodeId) packet["sourceNodeId"] = std::to_string(c.packet.sourceNodeId);
        if (c.packet.hasDestNodeId) packet["destNodeId"] = std::to_string(c.packet.destNodeId);
        // matter.js takes vendor and protocol as one 32-bit value. For the vendor case, 0xfff1 <<
        // 16 | 0x0042 gives 0xfff10042.
        nlohmann::json payload = {{"exchangeId", c.payload.exchangeId},
                                  {"protocolId", uint32_t{c.payload.vendorId} << 16 | c.payload.protocolId},
                                  {"messageType", c.payload.messageType},
                                  {"isInitiatorMessage", c.payload.IsInitiator()},
                                  {"requiresAck", c.payload.NeedsAck()}};
        if (c.payload.IsAckMsg()) payload["ackedMessageId"] = c.payload.ackMessageCounter;
        requests.push_back({{"op", "message-encode"}, {"packetHeader", packet}, {"payloadHeader", payload},
                            {"payload", to_hex(c.body)}});
    }
    // One batch holds all requests, so matter.js is started once.
    const nlohmann::json answers = matter_js::ask({{"op", "batch"}, {"requests", requests}});
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const nlohmann::json& read = answers[2 * i];
        ASSERT_FALSE(read.contains("error")) << read.dump();
        EXPECT_EQ(read["packetHeader"]["messageId"], c.packet.messageCounter);
        EXPECT_EQ(read["packetHeader"]["sessionId"], c.packet.sessionId);
        if (c.packet.hasSourceNodeId) {
            EXPECT_EQ(read["packetHeader"]["sourceNodeId"], std::to_string(c.packet.sourceNodeId));
        }
        if (c.packet.hasDestNodeId) {
            EXPECT_EQ(read["packetHeader"]["destNodeId"], std::to_string(c.packet.destNodeId));
        }
        EXPECT_EQ(read["payloadHeader"]["exchangeId"], c.payload.exchangeId);
        EXPECT_EQ(read["payloadHeader"]["protocolId"], uint32_t{c.payload.vendorId} << 16 | c.payload.protocolId);
        EXPECT_EQ(read["payloadHeader"]["messageType"], c.payload.messageType);
        EXPECT_EQ(read["payloadHeader"]["isInitiatorMessage"], c.payload.IsInitiator());
        EXPECT_EQ(read["payloadHeader"]["requiresAck"], c.payload.NeedsAck());
        if (c.payload.IsAckMsg()) {
            EXPECT_EQ(read["payloadHeader"]["ackedMessageId"], c.payload.ackMessageCounter);
        }
        EXPECT_EQ(read["payload"], to_hex(c.body));
        // matter.js's own encoding is the same bytes.
        EXPECT_EQ(answers[2 * i + 1]["hex"], to_hex(ours[i]));
    }
}

// The same counter sequence goes to a secure-session counter and an unsecured one. A counter is
// committed only when accepted, as a receiver would do.
TEST(MatterMessaging, DuplicateWindow) {
    // One peer counter fed in order; each step says whether the counter is taken as new.
    struct Step {
        uint32_t counter;
        bool new_encrypted;
        bool new_unencrypted;
    } steps[] = {
        {100, true, true},         // the first message sets the window
        {100, false, false},       // the same again
        {101, true, true},         // next
        {99, true, true},          // late but inside the window
        {99, false, false},        // and only once
        {69, true, true},          // 32 behind the largest: the window's last place
        {68, false, true},         // beyond it: too old, or (unsecured) a peer that started over
        {68, false, false},        // (unsecured: 68 is now the largest)
        {200, true, true},         // a jump ahead
        {168, true, true},         // 32 behind the new largest
        {101, false, true},        // an old one, unseen in the new window
    };
    run_in_firmware([&] {
        PeerMessageCounter encrypted, unencrypted;
        for (const Step& s : steps) {
            SCOPED_TRACE(s.counter);
            const bool e = encrypted.VerifyEncryptedUnicast(s.counter) == CHIP_NO_ERROR;
            EXPECT_EQ(e, s.new_encrypted) << "secure session";
            // Committing only accepted counters keeps refused ones out of the window. Once 101 is
            // the largest, 69 (101−32) is accepted but 68 (101−33) is refused on the secure side.
            if (e) encrypted.Commit(s.counter);
            const bool u = unencrypted.VerifyUnencrypted(s.counter) == CHIP_NO_ERROR;
            EXPECT_EQ(u, s.new_unencrypted) << "unsecured";
            if (u) unencrypted.Commit(s.counter);
        }
        // Unsecured counters wrap around.
        PeerMessageCounter wrapping;
        // Wrap-around: after 0xfffffff0, counter 5 is 21 ahead modulo 2^32. Once 5 is committed,
        // 0xfffffff0 sits 21 behind and was seen, so it is a duplicate; 0xfffffff1, 20 behind and
        // unseen, is new.
        wrapping.Commit(0xfffffff0);
        EXPECT_EQ(wrapping.VerifyUnencrypted(5), CHIP_NO_ERROR);
        wrapping.Commit(5);
        EXPECT_EQ(wrapping.VerifyUnencrypted(0xfffffff0), CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED);
        EXPECT_EQ(wrapping.VerifyUnencrypted(0xfffffff1), CHIP_NO_ERROR);
    });
}

TEST(MatterMessaging, ReliableExchangeThroughLossAndDuplicates) {
    run_in_firmware([] {
        g_a.init(1);
        g_b.init(2);
        // An unsecured session, so the payload headers on the wire can be decoded by
        // decoded_payload_header.
        SessionHandle a_to_b = g_a.sessions.CreateUnsecuredSession(g_b.self, 0x1111);
        ASSERT_NE(a_to_b, nullptr);
        ExchangeContext* ec = g_a.exchanges.NewContext(a_to_b, &g_a.recorder);
        ASSERT_NE(ec, nullptr);
        // Far longer than the virtual time this test advances, so a response timeout never fires
        // here (checked at the end).
        ec->SetResponseTimeout(30000);
        g_b.recorder.reply = true;
        const uint8_t request[] = {1, 2, 3};
        // The request needs an acknowledgement and starts the response timeout.
        ASSERT_EQ(ec->SendMessage(Protocols::kSecureChannel, 0x20, request, sizeof request, kExpectResponse),
                  CHIP_NO_ERROR);
        // Only one message at a time may wait for its acknowledgement.
        EXPECT_EQ(ec->SendMessage(Protocols::kSecureChannel, 0x20, request, sizeof request), CHIP_ERROR_INCORRECT_STATE);

        // The first try is lost; the retransmission comes no earlier than the base interval
        // (with its margin) and no later than with the whole jitter.
        const Bytes first = g_a.wire.sent.front();
        // Every datagram queued so far is lost: B sees nothing, so A's next timer can only be the
        // retransmission.
        deliver(g_a, g_b, [](size_t) { return true; });
        const uint64_t sent_at = g_now;
        advance_to_next_timer(g_a);
        // The lower bound is the base interval plus a tenth; the upper bound allows a quarter more
        // for jitter, plus 1 for integer rounding. For an interval of 1000 ms that is 1100 to 1376
        // ms.
        EXPECT_GE(g_now - sent_at, Config::kMrpIdleIntervalMs * 11 / 10);
        EXPECT_LE(g_now - sent_at, Config::kMrpIdleIntervalMs * 11 / 10 * 5 / 4 + 1);
        ASSERT_EQ(g_a.wire.sent.size(), 1u);
        // Byte-identical, hence the same message counter, so B's duplicate window recognises a
        // second copy.
        EXPECT_EQ(g_a.wire.sent.front(), first) << "a retransmission is the same message";

        // Delivered twice: B's delegate sees it once, and A is acknowledged both times.
        Bytes copy = g_a.wire.sent.front();
        deliver(g_a, g_b);
        // A second copy fed straight to B, after the retransmission has already arrived.
        g_b.sessions.OnMessageReceived(g_a.self, copy.data(), copy.size());
        ASSERT_EQ(g_b.recorder.received.size(), 1u);
        EXPECT_EQ(g_b.recorder.received[0].second, Bytes(request, request + sizeof request));
        // The first copy is answered by the delegate's reply, which carries the acknowledgement.
        // The duplicate has no reply to ride on, so it is acknowledged at once on its own.
        ASSERT_EQ(g_b.wire.sent.size(), 2u);  // the reply, then a standalone ack for the copy
        const PayloadHeader reply = decoded_payload_header(g_b.wire.sent[0]);
        EXPECT_TRUE(reply.IsAckMsg()) << "the reply carries the acknowledgement";
        EXPECT_TRUE(reply.NeedsAck());
        EXPECT_FALSE(reply.IsInitiator());
        const PayloadHeader ack = decoded_payload_header(g_b.wire.sent[1]);
        EXPECT_TRUE(ack.HasMessageType(Protocols::kSecureChannel, SecureChannel::kStandaloneAck));
        // Both acknowledge A's single request counter.
        EXPECT_EQ(ack.ackMessageCounter, reply.ackMessageCounter);

        // A gets the reply and then a second acknowledgement of the same counter; the
        // retransmission is cleared and the reply reaches A's delegate once.
        deliver(g_b, g_a);
        EXPECT_FALSE(ec->IsAwaitingAck());
        ASSERT_EQ(g_a.recorder.received.size(), 1u);
        EXPECT_EQ(g_a.recorder.received[0].first, 0x21);
        // A's acknowledgement of the reply goes out on its own after a while, and B stops
        // retransmitting.
        ASSERT_TRUE(g_a.wire.sent.empty());
        // B's reply asked for an acknowledgement, and A has nothing to send it with. So A's
        // earliest timer is the acknowledgement deadline, and a standalone acknowledgement goes
        // out then.
        advance_to_next_timer(g_a);
        ASSERT_EQ(g_a.wire.sent.size(), 1u);
        EXPECT_TRUE(decoded_payload_header(g_a.wire.sent[0]).IsAckMsg());
        deliver(g_a, g_b);
        // B's reply, now acknowledged, no longer holds a retransmission on B's exchange.
        EXPECT_FALSE(g_b.recorder.last->IsAwaitingAck());
        EXPECT_FALSE(g_a.recorder.timed_out);
    });
}

// Nothing A sends reaches B, so every timer of A is a retransmission until the tries run out. No
// kExpectResponse is set, so the timeout can only come from retransmission giving up.
TEST(MatterMessaging, SilentPeerEndsTheExchange) {
    run_in_firmware([] {
        g_a.init(1);
        g_b.init(2);
        SessionHandle a_to_b = g_a.sessions.CreateUnsecuredSession(g_b.self, 0x2222);
        ExchangeContext* ec = g_a.exchanges.NewContext(a_to_b, &g_a.recorder);
        ASSERT_NE(ec, nullptr);
        const uint8_t request[] = {9};
        ASSERT_EQ(ec->SendMessage(Protocols::kSecureChannel, 0x20, request, sizeof request), CHIP_NO_ERROR);
        // Counts the first send, so the total covers every transmission of the message.
        size_t sends = g_a.wire.sent.size();
        g_a.wire.sent.clear();
        // Stops once the delegate hears the timeout, or when no timer remains if that notification
        // never comes.
        while (!g_a.recorder.timed_out && g_a.exchanges.NextTimerDeadline() != UINT64_MAX) {
            advance_to_next_timer(g_a);
            sends += g_a.wire.sent.size();
            g_a.wire.sent.clear();
        }
        EXPECT_TRUE(g_a.recorder.timed_out);
        EXPECT_TRUE(g_a.recorder.closed) << "the exchange was freed";
        EXPECT_EQ(sends, Config::kMrpMaxTransmissions);
        EXPECT_EQ(g_a.exchanges.NextTimerDeadline(), UINT64_MAX);
    });
}

TEST(MatterMessaging, SecureSessionRefusesTamperingAndReplay) {
    run_in_firmware([] {
        g_a.init(1);
        g_b.init(2);
        SessionHandle a = nullptr, b = nullptr;
        pair(a, b);
        ExchangeContext* ec = g_a.exchanges.NewContext(a, &g_a.recorder);
        const uint8_t secret_payload[] = {'o', 'n'};
        ASSERT_EQ(ec->SendMessage(Protocols::kSecureChannel, 0x30, secret_payload, sizeof secret_payload),
                  CHIP_NO_ERROR);
        const Bytes sent = g_a.wire.sent.front();
        // The plaintext bytes appear nowhere in the datagram.
        EXPECT_EQ(std::search(sent.begin(), sent.end(), secret_payload, secret_payload + 2), sent.end())
            << "the payload travels encrypted";
        g_a.wire.sent.clear();

        // Each altered copy is dropped: no delivery, no acknowledgement, nothing recorded.
        struct Tamper {
            const char* what;
            size_t at;
        } tampers[] = {{"session id", 1}, {"security flags", 3}, {"counter", 4}, {"payload header", 8},
                       {"payload", sent.size() - 17}, {"tag", sent.size() - 1}};
        for (const Tamper& t : tampers) {
            SCOPED_TRACE(t.what);
            Bytes bad = sent;
            // Each copy starts from the untouched original, so exactly one bit differs per try. An
            // empty B wire shows no acknowledgement went out either.
            bad[t.at] ^= 0x01;
            g_b.sessions.OnMessageReceived(g_a.self, bad.data(), bad.size());
            EXPECT_TRUE(g_b.recorder.received.empty());
            EXPECT_TRUE(g_b.wire.sent.empty());
        }
        // One byte short, so the message no longer ends where the sender's did.
        Bytes truncated(sent.begin(), sent.end() - 1);
        g_b.sessions.OnMessageReceived(g_a.self, truncated.data(), truncated.size());
        EXPECT_TRUE(g_b.recorder.received.empty());

        // The genuine message, then its replay: delivered once, acknowledged twice.
        Bytes genuine = sent, replay = sent;
        // The genuine message's acknowledgement is not sent at once: no reply is made, so it waits
        // for a piggyback or its timer.
        g_b.sessions.OnMessageReceived(g_a.self, genuine.data(), genuine.size());
        // The replay is recognised as a duplicate and acknowledged immediately, in case the first
        // acknowledgement was lost; it is not delivered again.
        g_b.sessions.OnMessageReceived(g_a.self, replay.data(), replay.size());
        ASSERT_EQ(g_b.recorder.received.size(), 1u);
        EXPECT_EQ(g_b.recorder.received[0].second, Bytes(secret_payload, secret_payload + 2));
        ASSERT_EQ(g_b.wire.sent.size(), 1u) << "the replay's acknowledgement";
        deliver(g_b, g_a);
        EXPECT_FALSE(ec->IsAwaitingAck());
        // A session that expired takes nothing more and its exchanges close.
        g_b.sessions.ExpireSession(b);
        EXPECT_TRUE(g_b.recorder.closed);
        Bytes again = sent;
        // The same datagram again, after expiry, must not reach the delegate.
        g_b.sessions.OnMessageReceived(g_a.self, again.data(), again.size());
        EXPECT_EQ(g_b.recorder.received.size(), 1u);
    });
}

// matter.js encrypts a message that B must authenticate and acknowledge. B encrypts a message of
// its own, and matter.js must decrypt both it and B's acknowledgement as coming from the
// responder.
TEST(MatterMessaging, SecureMessagesMatchMatterJs) {
    MATTER_JS_OR_SKIP();
    const std::string secret = to_hex(Bytes(kSecret, kSecret + sizeof kSecret));
    // matter.js, as the initiator, encrypts a message for B's session 20.
    const nlohmann::json theirs_answer = matter_js::ask(
        {{"op", "message-encode"},
         {"packetHeader", {{"sessionId", 20}, {"sessionType", 0}, {"messageId", 1000}, {"hasPrivacyEnhancements", false}}},
         {"payloadHeader", {{"exchangeId", 77}, {"protocolId", 1}, {"messageType", 2}, {"isInitiatorMessage", true},
                            {"requiresAck", true}}},
         {"payload", "1518"}, {"secret", secret}, {"sender", "initiator"}});
    ASSERT_TRUE(theirs_answer.contains("hex")) << theirs_answer.dump();
    Bytes theirs = from_hex(theirs_answer["hex"]);
    std::string ours_hex, ack_hex;
    run_in_firmware([&] {
        g_a.init(1);
        g_b.init(2);
        SessionHandle a = nullptr, b = nullptr;
        pair(a, b);
        // Protocol 1, the interaction model here, has no registered handler on B. The message is
        // still decrypted, its counter checked and an acknowledgement sent.
        g_b.sessions.OnMessageReceived(g_a.self, theirs.data(), theirs.size());
        EXPECT_TRUE(g_b.recorder.received.empty()) << "the interaction model has no handler here";
        ASSERT_EQ(g_b.wire.sent.size(), 1u) << "but the message was authenticated and acknowledged";
        ack_hex = to_hex(g_b.wire.sent[0]);
        // B (the responder) answers on an exchange A opened.
        PayloadHeader h;
        h.messageType = 0x05;
        h.exchangeId = 0x4321;
        h.protocolId = Protocols::kInteractionModel;
        h.exchangeFlags = PayloadHeader::kNeedsAck;
        const uint8_t body[] = {0x15, 0x24, 0x00, 0x01, 0x18};
        uint8_t out[128];
        size_t n = 0;
        uint32_t counter = 0;
        // Encrypts without sending or registering any exchange. n receives the datagram's length
        // and counter receives the message counter B used.
        ASSERT_EQ(g_b.sessions.PrepareMessage(b, h, body, sizeof body, out, sizeof out, n, counter), CHIP_NO_ERROR);
        ours_hex = to_hex(Bytes(out, out + n));
    });
    const nlohmann::json answers = matter_js::ask(
        {{"op", "batch"},
         {"requests", {{{"op", "message-decode"}, {"hex", ours_hex}, {"secret", secret}, {"sender", "responder"}},
                       {{"op", "message-decode"}, {"hex", ack_hex}, {"secret", secret}, {"sender", "responder"}}}}});
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    const nlohmann::json& read = answers[0];
    ASSERT_FALSE(read.contains("error")) << read.dump();
    const nlohmann::json& ack = answers[1];
    ASSERT_FALSE(ack.contains("error")) << ack.dump();
    // The acknowledgement names matter.js's counter 1000 and reuses its exchange 77.
    EXPECT_EQ(ack["payloadHeader"]["ackedMessageId"], 1000);
    EXPECT_EQ(ack["payloadHeader"]["messageType"], SecureChannel::kStandaloneAck);
    EXPECT_EQ(ack["payloadHeader"]["exchangeId"], 77);
    // B's outgoing messages are addressed to A's local session id, 10.
    EXPECT_EQ(read["packetHeader"]["sessionId"], 10);
    EXPECT_EQ(read["payloadHeader"]["exchangeId"], 0x4321);
    EXPECT_EQ(read["payloadHeader"]["protocolId"], 1);
    EXPECT_EQ(read["payload"], "1524000118");
}
