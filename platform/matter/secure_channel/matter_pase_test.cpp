// PASE as the responder, with a commissioner on the other end of a loopback pair whose
// SPAKE2+ side is matter.js's (the prover's share, confirmation and session keys), and the
// ways an attempt can go wrong: a wrong passcode, malformed or out-of-order steps, silence.
#include <gtest/gtest.h>

#include <matter/secure_channel/pase_session.h>
#include <matter/secure_channel/status_report.h>
#include <matter/tlv/tlv.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "matter/testing/hex.h"
#include "matter/testing/matter_js.h"
#include "support/firmware_test.h"

using namespace chip;
using namespace chip::Messaging;
using namespace chip::TLV;

namespace {

using matter_testing::Bytes;
using matter_testing::from_hex;
using matter_testing::to_hex;



// The passcode, salt and iteration count are shared by the device's verifier in start() and by
// every matter.js prover request, so both sides derive from the same values unless a test passes
// matter.js another passcode.
constexpr uint32_t kPasscode = 20202021;
constexpr uint32_t kIterations = 1000;
const std::string kSaltText = "SPAKE2P Key Salt";
// Sent to matter.js as "x" in every prover request, so the X it returns first and the cA, cB and
// Ke it computes later all come from the same value.
const std::string kX = "0101010101010101010101010101010101010101010101010101010101010101";
// Goes into tag 2 of each PBKDFParamRequest; the success test expects it back as the device
// session's peer id and uses it as the commissioner's local id.
constexpr uint16_t kCommissionerSessionId = 0x0bad;

// start() resets this to 1000; the timeout test moves it forward to fire the device's response
// timer.
uint64_t g_now = 1000;
uint64_t fake_clock() { return g_now; }

// Each node gets the same port and differs only in the last byte: 1 for the commissioner, 2 for
// the device.
Transport::PeerAddress address(uint8_t last) {
    Transport::PeerAddress a;
    a.ip[0] = 0xfe;
    a.ip[1] = 0x80;
    a.ip[15] = last;
    a.port = 5540;
    return a;
}

// Captures outgoing datagrams in order instead of sending them; deliver() drains the queue into
// the other node.
struct Wire : Transport::UDPEndpoint {
    std::deque<Bytes> sent;
    CHIP_ERROR SendTo(const Transport::PeerAddress&, const uint8_t* data, size_t length) override {
        sent.emplace_back(data, data + length);
        return CHIP_NO_ERROR;
    }
};

// The commissioner's exchange: what came back.
struct Replies : ExchangeDelegate {
    // Each message that reaches a commissioner exchange, with its message type; step() detects a
    // reply by this vector growing.
    std::vector<std::pair<uint8_t, Bytes>> received;
    CHIP_ERROR OnMessageReceived(ExchangeContext*, const PayloadHeader& h, const uint8_t* p, size_t n) override {
        received.emplace_back(h.messageType, Bytes(p, p + n));
        return CHIP_NO_ERROR;
    }
    // Commissioner-side timeouts are ignored; the tests only check the device's timeout handling.
    void OnResponseTimeout(ExchangeContext*) override {}
};

// Records every delegate callback, so a test can check that an attempt's end was reported exactly
// once, or not at all.
struct Outcome : SessionEstablishmentDelegate {
    std::vector<uint32_t> errors;
    std::vector<SessionHandle> sessions;
    void OnSessionEstablishmentError(CHIP_ERROR e) override { errors.push_back(e.AsInteger()); }
    void OnSessionEstablished(SessionHandle s) override { sessions.push_back(s); }
};

// A session manager and exchange manager over a captured wire; init() must run before any traffic.
struct Node {
    Wire wire;
    SessionManager sessions;
    ExchangeManager exchanges;
    Transport::PeerAddress self;
    void init(uint8_t id) {
        self = address(id);
        // Drops datagrams left over from an earlier test or case so they are never delivered into
        // a fresh node.
        wire.sent.clear();
        ASSERT_EQ(sessions.Init(&wire, fake_clock), CHIP_NO_ERROR);
        ASSERT_EQ(exchanges.Init(&sessions), CHIP_NO_ERROR);
    }
};

// Shared by all tests; start() re-initialises each of them, so no state carries across tests or
// cases.
Node g_commissioner, g_device;
PASESession g_pase;
Outcome g_outcome;
Replies g_replies;

// Delivers in FIFO order with from.self as the source. Anything the receiver sends while handling
// goes into its own queue and waits for a deliver() call in the other direction.
void deliver(Node& from, Node& to) {
    while (!from.wire.sent.empty()) {
        Bytes m = from.wire.sent.front();
        from.wire.sent.pop_front();
        to.sessions.OnMessageReceived(from.self, m.data(), m.size());
    }
}

// Boots both ends with the device waiting for a commissioner; returns the commissioner's
// exchange on a fresh unsecured session.
ExchangeContext* start() {
    g_now = 1000;
    g_commissioner.init(1);
    g_device.init(2);
    // Fresh records each time, because the globals outlive individual tests and loop cases.
    g_outcome = Outcome();
    g_replies = Replies();
    Crypto::Spake2pVerifier verifier;
    // Built from the same passcode, salt and iterations matter.js is given, so a correct passcode
    // yields matching confirmations.
    EXPECT_EQ(Crypto::Spake2pComputeVerifier(kPasscode, reinterpret_cast<const uint8_t*>(kSaltText.data()),
                                             kSaltText.size(), kIterations, verifier),
              CHIP_NO_ERROR);
    // WaitForPairing clears any previous attempt first, so a session left over from an earlier
    // case does not leak into this one.
    EXPECT_EQ(g_pase.WaitForPairing(&g_device.exchanges, verifier, kIterations,
                                    reinterpret_cast<const uint8_t*>(kSaltText.data()), kSaltText.size(), &g_outcome),
              CHIP_NO_ERROR);
    // PASE only takes a PBKDFParamRequest on an unsecured session; the device refuses one that
    // arrives on a secure session.
    SessionHandle s = g_commissioner.sessions.CreateUnsecuredSession(g_device.self, 0xC0FFEE);
    return g_commissioner.exchanges.NewContext(s, &g_replies);
}

// One step: the commissioner sends, the device answers; the device's reply (0 type and no
// bytes when none came).
std::pair<uint8_t, Bytes> step(ExchangeContext* ec, uint8_t type, const Bytes& payload) {
    // A reply is recognised only by growth of received; if the device sends several messages, only
    // the last is returned.
    const size_t before = g_replies.received.size();
    EXPECT_EQ(ec->SendMessage(Protocols::kSecureChannel, type, payload.data(), payload.size()), CHIP_NO_ERROR);
    // One round trip: the request and its acknowledgement go in, then whatever the device queued
    // comes back.
    deliver(g_commissioner, g_device);
    deliver(g_device, g_commissioner);
    if (g_replies.received.size() == before) return {0, {}};
    return g_replies.received.back();
}

// Defaults give a request the device accepts: a 32-byte random, session id, passcode id 0, PBKDF
// flag false (so the response carries iterations and salt) and MRP intervals. A 31-byte random, a
// missing session id or passcode id 1 each trigger a refusal.
Bytes pbkdf_request(size_t random_length = 32, bool with_session_id = true, uint16_t passcode_id = 0) {
    uint8_t buffer[128];
    TLVWriter w;
    w.Init(buffer, sizeof buffer);
    TLVType outer, inner;
    const Bytes random(random_length, 0x5a);
    EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
    EXPECT_EQ(w.PutBytes(ContextTag(1), random.data(), static_cast<uint32_t>(random.size())), CHIP_NO_ERROR);
    if (with_session_id) {
        EXPECT_EQ(w.Put(ContextTag(2), kCommissionerSessionId), CHIP_NO_ERROR);
    }
    EXPECT_EQ(w.Put(ContextTag(3), passcode_id), CHIP_NO_ERROR);
    EXPECT_EQ(w.PutBoolean(ContextTag(4), false), CHIP_NO_ERROR);
    EXPECT_EQ(w.StartContainer(ContextTag(5), kTLVType_Structure, inner), CHIP_NO_ERROR);
    // Tag 1 is read as the idle retransmission interval and tag 2 as the active one.
    EXPECT_EQ(w.Put(ContextTag(1), uint32_t{5000}), CHIP_NO_ERROR);
    EXPECT_EQ(w.Put(ContextTag(2), uint32_t{300}), CHIP_NO_ERROR);
    EXPECT_EQ(w.EndContainer(inner), CHIP_NO_ERROR);
    EXPECT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
    return Bytes(buffer, buffer + w.GetLengthWritten());
}

// The shape Pake1 and Pake3 both use: a structure holding a single byte string under tag 1.
Bytes one_bytes_field(const Bytes& value) {
    uint8_t buffer[128];
    TLVWriter w;
    w.Init(buffer, sizeof buffer);
    TLVType outer;
    EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
    EXPECT_EQ(w.PutBytes(ContextTag(1), value.data(), static_cast<uint32_t>(value.size())), CHIP_NO_ERROR);
    EXPECT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
    return Bytes(buffer, buffer + w.GetLengthWritten());
}

// The byte string under context tag `tag` of a structure payload.
Bytes field(const Bytes& payload, uint8_t tag) {
    TLVReader r;
    r.Init(payload.data(), payload.size());
    TLVType outer;
    if (r.Next(kTLVType_Structure, AnonymousTag()) != CHIP_NO_ERROR || r.EnterContainer(outer) != CHIP_NO_ERROR)
        return {};
    while (r.Next() == CHIP_NO_ERROR)
        if (r.GetTag() == ContextTag(tag) && r.GetType() == kTLVType_ByteString) {
            Bytes out(r.GetLength());
            EXPECT_EQ(r.GetBytes(out.data(), static_cast<uint32_t>(out.size())), CHIP_NO_ERROR);
            return out;
        }
    return {};
}

// Tag 3 of the PBKDFParamResponse is the session id the device allocated; 0 if it is absent.
uint16_t responder_session_id(const Bytes& response) {
    TLVReader r;
    r.Init(response.data(), response.size());
    TLVType outer;
    uint16_t id = 0;
    EXPECT_EQ(r.Next(kTLVType_Structure, AnonymousTag()), CHIP_NO_ERROR);
    EXPECT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
    while (r.Next() == CHIP_NO_ERROR)
        if (r.GetTag() == ContextTag(3)) {
            EXPECT_EQ(r.Get(id), CHIP_NO_ERROR);
        }
    return id;
}

SecureChannel::StatusReport status_of(const std::pair<uint8_t, Bytes>& reply) {
    SecureChannel::StatusReport report;
    // Preset to a value no check expects, so a comparison on generalCode fails unless Decode
    // overwrote it.
    report.generalCode = static_cast<SecureChannel::GeneralStatusCode>(0xEEEE);
    EXPECT_EQ(reply.first, SecureChannel::kStatusReport);
    EXPECT_EQ(report.Decode(reply.second.data(), reply.second.size()), CHIP_NO_ERROR);
    return report;
}

// Mirrors the device: SHA-256 over the prefix without its terminating NUL, then the request and
// response exactly as they went over the wire. A single differing byte makes the confirmations
// disagree.
std::string context_hash(const Bytes& request, const Bytes& response) {
    Bytes context;
    const std::string prefix = "CHIP PAKE V1 Commissioning";
    context.insert(context.end(), prefix.begin(), prefix.end());
    context.insert(context.end(), request.begin(), request.end());
    context.insert(context.end(), response.begin(), response.end());
    uint8_t hash[32];
    EXPECT_EQ(Crypto::Hash_SHA256(context.data(), context.size(), hash), CHIP_NO_ERROR);
    return to_hex(hash, sizeof hash);
}

// Without a context this asks only for the prover's share X. With the context hash and the
// device's Y, matter.js returns cA, cB and Ke.
nlohmann::json prover(uint32_t passcode, const std::string& context = "", const std::string& Y = "") {
    nlohmann::json r = {{"op", "pase-prover"}, {"passcode", passcode}, {"salt", to_hex(Bytes(kSaltText.begin(), kSaltText.end()))},
                        {"iterations", kIterations}, {"x", kX}};
    if (!context.empty()) {
        r["context"] = context;
        r["Y"] = Y;
    }
    return r;
}

// Runs PBKDF, Pake1 and Pake2 with matter.js's prover for passcode; returns what matter.js
// computed from the device's answer.
nlohmann::json run_to_pake2(ExchangeContext* ec, uint32_t passcode, const std::string& X, Bytes& cB) {
    // Kept, because the context hash must cover these exact bytes.
    const Bytes request = pbkdf_request();
    const auto response = step(ec, SecureChannel::kPBKDFParamRequest, request);
    EXPECT_EQ(response.first, SecureChannel::kPBKDFParamResponse);
    EXPECT_EQ(field(response.second, 1), Bytes(32, 0x5a)) << "the commissioner's random comes back";
    const auto pake2 = step(ec, SecureChannel::kPASE_Pake1, one_bytes_field(from_hex(X)));
    EXPECT_EQ(pake2.first, SecureChannel::kPASE_Pake2);
    // Tag 2 of Pake2 is the device's confirmation cB, and tag 1 is its share Y, which is passed on
    // to matter.js.
    cB = field(pake2.second, 2);
    return matter_js::ask(prover(passcode, context_hash(request, response.second), to_hex(field(pake2.second, 1))));
}

}  // namespace

TEST(MatterPase, CommissionerWithMatterJsProverGetsASession) {
    MATTER_JS_OR_SKIP();
    // Asked before the firmware runs, to obtain X for Pake1; the same x later yields the matching
    // cA.
    const nlohmann::json first = matter_js::ask(prover(kPasscode));
    ASSERT_TRUE(first.contains("X")) << first.dump();
    run_in_firmware([&] {
        ExchangeContext* ec = start();
        ASSERT_NE(ec, nullptr);
        Bytes cB;
        const nlohmann::json theirs = run_to_pake2(ec, kPasscode, first["X"], cB);
        ASSERT_TRUE(theirs.contains("cA")) << theirs.dump();
        EXPECT_EQ(to_hex(cB), theirs["cB"]) << "the device's confirmation is the one matter.js expects";
        // received[0] is the PBKDFParamResponse, because start() emptied the reply list.
        const uint16_t device_session = responder_session_id(g_replies.received[0].second);

        const auto done = step(ec, SecureChannel::kPASE_Pake3, one_bytes_field(from_hex(theirs["cA"])));
        const SecureChannel::StatusReport report = status_of(done);
        EXPECT_EQ(report.generalCode, SecureChannel::GeneralStatusCode::kSuccess);
        EXPECT_EQ(report.protocolCode, 0);
        ASSERT_EQ(g_outcome.sessions.size(), 1u);
        EXPECT_TRUE(g_outcome.errors.empty());
        // The device keys its session under the id it sent in tag 3 of its response.
        EXPECT_EQ(g_outcome.sessions[0]->GetLocalSessionId(), device_session);
        EXPECT_EQ(g_outcome.sessions[0]->GetPeerSessionId(), kCommissionerSessionId);
        // A successful Pake3 sets the state to idle, so a new WaitForPairing is needed before
        // another commissioner is accepted.
        EXPECT_FALSE(g_pase.IsWaiting()) << "one commissioner at a time";

        // The commissioner's session from matter.js's shared secret talks to the device's.
        const Bytes Ke = from_hex(theirs["Ke"]);
        // The commissioner builds the mirror of the device's session: its local and peer ids are
        // the device's, swapped.
        SessionHandle secure = nullptr;
        ASSERT_EQ(g_commissioner.sessions.NewPairing(Session::SecureType::kPASE, true, g_device.self,
                                                     kCommissionerSessionId, device_session, Ke.data(), Ke.size(),
                                                     nullptr, 0, kUndefinedNodeId, kUndefinedNodeId, 0, {}, secure),
                  CHIP_NO_ERROR);
        ExchangeContext* im = g_commissioner.exchanges.NewContext(secure, &g_replies);
        const uint8_t read[] = {0x15, 0x18};
        ASSERT_EQ(im->SendMessage(Protocols::kInteractionModel, 0x02, read, sizeof read), CHIP_NO_ERROR);
        deliver(g_commissioner, g_device);
        deliver(g_device, g_commissioner);
        // An acknowledgement comes back only if the device decrypted the message with a key
        // matching matter.js's Ke.
        EXPECT_FALSE(im->IsAwaitingAck()) << "the device authenticated the message and acknowledged it";
    });
}

TEST(MatterPase, WrongPasscodeIsRefusedAndReportedOnce) {
    MATTER_JS_OR_SKIP();
    // Only the matter.js side uses kPasscode + 1; the device's verifier still comes from
    // kPasscode.
    const nlohmann::json first = matter_js::ask(prover(kPasscode + 1));
    ASSERT_TRUE(first.contains("X")) << first.dump();
    run_in_firmware([&] {
        ExchangeContext* ec = start();
        Bytes cB;
        const nlohmann::json theirs = run_to_pake2(ec, kPasscode + 1, first["X"], cB);
        ASSERT_TRUE(theirs.contains("cA")) << theirs.dump();
        EXPECT_NE(to_hex(cB), theirs["cB"]) << "the prover can tell the device does not share its passcode";
        const uint16_t device_session = responder_session_id(g_replies.received[0].second);
        const auto done = step(ec, SecureChannel::kPASE_Pake3, one_bytes_field(from_hex(theirs["cA"])));
        const SecureChannel::StatusReport report = status_of(done);
        EXPECT_EQ(report.generalCode, SecureChannel::GeneralStatusCode::kFailure);
        EXPECT_EQ(report.protocolId, Protocols::kSecureChannel);
        EXPECT_EQ(report.protocolCode, SecureChannel::kProtocolCodeInvalidParam);
        EXPECT_TRUE(g_outcome.sessions.empty());
        // Exactly one error, which comes from the cA comparison in HandlePake3 through Fail.
        EXPECT_EQ(g_outcome.errors, std::vector<uint32_t>{CHIP_ERROR_INVALID_PASE_PARAMETER.AsInteger()});
        // NewPairing is never reached, so no secure session exists under the id the device
        // allocated.
        EXPECT_EQ(g_device.sessions.FindSecureSession(device_session), nullptr);
        // Fail resets the attempt to waiting instead of closing the commissioning window.
        EXPECT_TRUE(g_pase.IsWaiting()) << "the window stays open for another try";
    });
}

TEST(MatterPase, MalformedStepsEndTheAttemptOnce) {
    struct Case {
        const char* what;
        bool pbkdf_first;  // a good PBKDFParamRequest goes first
        uint8_t type;
        Bytes payload;
        bool answered;     // a failure status report comes back
        bool reported;     // the attempt's end reaches the delegate
    };
    // 65 bytes long, so it passes the length check; the failure is left to the SPAKE2+ round.
    Bytes off_curve(65, 0);
    off_curve[0] = 0x04;
    // Pake1 with no PBKDF exchange is refused before any exchange exists, so nothing answers and
    // nothing is reported. A commissioner's status report ends the attempt with an error reported
    // but no reply sent.
    const Case cases[] = {
        {"initiator random of 31 bytes", false, SecureChannel::kPBKDFParamRequest, pbkdf_request(31), true, true},
        {"no initiator session id", false, SecureChannel::kPBKDFParamRequest, pbkdf_request(32, false), true, true},
        {"a passcode id the device lacks", false, SecureChannel::kPBKDFParamRequest, pbkdf_request(32, true, 1), true,
         true},
        {"not a structure", false, SecureChannel::kPBKDFParamRequest, from_hex("0401"), true, true},
        {"cut short", false, SecureChannel::kPBKDFParamRequest, from_hex("15300120aaaa"), true, true},
        {"Pake1 with no PBKDF exchange", false, SecureChannel::kPASE_Pake1, one_bytes_field(off_curve), false, false},
        {"share off the curve", true, SecureChannel::kPASE_Pake1, one_bytes_field(off_curve), true, true},
        {"share of 64 bytes", true, SecureChannel::kPASE_Pake1, one_bytes_field(Bytes(64, 4)), true, true},
        {"Pake3 instead of Pake1", true, SecureChannel::kPASE_Pake3, one_bytes_field(Bytes(32, 1)), true, true},
        {"the commissioner gives up", true, SecureChannel::kStatusReport, from_hex("0100000000000200"), false, true},
    };
    run_in_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ExchangeContext* ec = start();
            if (c.pbkdf_first) {
                // These cases need the device in its wait-for-Pake1 state before the faulty step.
                EXPECT_EQ(step(ec, SecureChannel::kPBKDFParamRequest, pbkdf_request()).first,
                          SecureChannel::kPBKDFParamResponse);
            }
            const auto reply = step(ec, c.type, c.payload);
            if (c.answered) {
                EXPECT_EQ(status_of(reply).generalCode, SecureChannel::GeneralStatusCode::kFailure);
            } else {
                EXPECT_EQ(reply.first, 0);
            }
            EXPECT_EQ(g_outcome.errors.size(), c.reported ? 1u : 0u);
            EXPECT_TRUE(g_outcome.sessions.empty());
            // Every kind of failure returns the device to waiting.
            EXPECT_TRUE(g_pase.IsWaiting());
            // A new attempt is answered.
            SessionHandle again = g_commissioner.sessions.CreateUnsecuredSession(g_device.self, 0xBEEF);
            // A separate unsecured session shows that a new commissioner is accepted after the
            // failed attempt.
            ExchangeContext* next = g_commissioner.exchanges.NewContext(again, &g_replies);
            EXPECT_EQ(step(next, SecureChannel::kPBKDFParamRequest, pbkdf_request()).first,
                      SecureChannel::kPBKDFParamResponse);
            // Unregisters the handler and closes the accepted exchange, so the next case's start()
            // begins from an idle session.
            g_pase.Clear();
        }
    });
}

TEST(MatterPase, SilentCommissionerTimesOutOnceAndASecondWaits) {
    run_in_firmware([] {
        ExchangeContext* ec = start();
        EXPECT_EQ(step(ec, SecureChannel::kPBKDFParamRequest, pbkdf_request()).first,
                  SecureChannel::kPBKDFParamResponse);
        // A second commissioner meanwhile is not taken.
        SessionHandle other = g_commissioner.sessions.CreateUnsecuredSession(g_device.self, 0xD00D);
        ExchangeContext* second = g_commissioner.exchanges.NewContext(other, &g_replies);
        // Refused because the first attempt still holds the exchange; the second commissioner gets
        // no reply.
        EXPECT_EQ(step(second, SecureChannel::kPBKDFParamRequest, pbkdf_request()).first, 0);
        EXPECT_TRUE(g_pase.IsPairing());
        // The first goes silent (its acknowledgement went out, nothing more).
        g_commissioner.exchanges.HandleTimers();
        // Advances by exactly the timeout armed when the PBKDFParamResponse went out.
        g_now += kPASEStepTimeoutMs;
        g_device.exchanges.HandleTimers();
        // OnResponseTimeout reports once; the later exchange teardown does not add a second error.
        EXPECT_EQ(g_outcome.errors, std::vector<uint32_t>{CHIP_ERROR_TIMEOUT.AsInteger()});
        EXPECT_TRUE(g_pase.IsWaiting());
    });
}
