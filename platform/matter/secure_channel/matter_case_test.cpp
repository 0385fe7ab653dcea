// CASE as the responder. The initiator's side is matter.js's (tests/matter_js_reference.mjs:
// its message layouts, key schedule, certificate checks) against devices on loopback pairs:
// full establishments with and without intermediates, resumption, and the initiator
// credentials a device must refuse. Malformed steps, silence and a second initiator are
// driven from here without node.
#include <gtest/gtest.h>

#include <matter/access/access_control.h>
#include <matter/fabric/fabric_table.h>
#include <matter/secure_channel/case_session.h>
#include <matter/secure_channel/status_report.h>
#include <matter/tlv/tlv.h>

#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "matter/testing/hex.h"
#include "matter/testing/matter_js.h"
#include "matter/testing/test_cert_issuer.h"
#include "matter/testing/test_persistent_storage.h"
#include "support/firmware_test.h"

using namespace chip;
using namespace chip::Messaging;
using namespace chip::TLV;
using chip::testing::CertBytes;
using chip::testing::CertTimes;
using chip::testing::TestFabricCA;
using matter_testing::Bytes;
using matter_testing::from_hex;
using matter_testing::to_hex;

namespace {

// The fabric id every TestFabricCA here is built with, the foreign one included, so the foreign
// root differs only by its key and a fabric-id comparison alone cannot tell them apart.
constexpr uint64_t kFabricId = 0x2906C908D115D362ull;
// Node ids: the device's NOC is issued for kDeviceNode and every controller NOC for
// kControllerNode, which is what the device later reports as the session's peer.
constexpr NodeId kDeviceNode = 0x00000000DEDEDEDEull;
constexpr NodeId kControllerNode = 0x000000000001B669ull;
// The initiator's session id in Sigma1; a resumption uses this plus one, both here in talks and in
// the resumed matter.js request, so the two controller sessions don't share an id.
constexpr uint16_t kControllerSessionId = 0x0c0c;
// Epoch key given both to the device's fabric table and to matter.js, so both sides derive the
// same IPK and therefore the same destination id.
const uint8_t kEpochKey[16] = {0x4a, 0x71, 0xcd, 0xd7, 0xb2, 0xa3, 0xca, 0x90, 0x24, 0xf9, 0x6f, 0x3c, 0x96, 0xa1, 0x9d, 0xee};

// Shared fake time, read by every SessionManager through fake_clock; tests move it forward
// themselves, in the units of kCASEStepTimeoutMs, to fire acknowledgement and step timers.
uint64_t g_now = 1000;
uint64_t fake_clock() { return g_now; }

// Link-local address ending in `last` on port 5540; each node gets its own last byte, e.g. Pair id
// 1 gives device 3 and controller 4, and the extra node uses 40.
Transport::PeerAddress address(uint8_t last) {
    Transport::PeerAddress a;
    a.ip[0] = 0xfe;
    a.ip[1] = 0x80;
    a.ip[15] = last;
    a.port = 5540;
    return a;
}

// A transport that sends nothing: each datagram is queued in order until deliver hands it to the
// other node, so the test decides when and where traffic flows.
struct Wire : Transport::UDPEndpoint {
    std::deque<Bytes> sent;
    CHIP_ERROR SendTo(const Transport::PeerAddress&, const uint8_t* data, size_t length) override {
        sent.emplace_back(data, data + length);
        return CHIP_NO_ERROR;
    }
};

// Records the type and payload of every message arriving on an exchange; step reads the newest
// entry as the device's answer.
struct Replies : ExchangeDelegate {
    std::vector<std::pair<uint8_t, Bytes>> received;
    CHIP_ERROR OnMessageReceived(ExchangeContext*, const PayloadHeader& h, const uint8_t* p, size_t n) override {
        received.emplace_back(h.messageType, Bytes(p, p + n));
        return CHIP_NO_ERROR;
    }
    // Timeouts are ignored here; silence shows up as no new entry in `received`.
    void OnResponseTimeout(ExchangeContext*) override {}
};

// Collects what the device's CASE (or PASE) side reports; tests compare the sizes of both vectors
// to check that an attempt ends exactly once.
struct Outcome : SessionEstablishmentDelegate {
    std::vector<uint32_t> errors;
    std::vector<SessionHandle> sessions;
    void OnSessionEstablishmentError(CHIP_ERROR e) override { errors.push_back(e.AsInteger()); }
    void OnSessionEstablished(SessionHandle s) override { sessions.push_back(s); }
};

struct Node {
    Wire wire;
    SessionManager sessions;
    ExchangeManager exchanges;
    Transport::PeerAddress self;
    // Clears leftover datagrams first so nothing queued for an earlier node gets delivered; the
    // exchange manager is initialised after the session manager it is built on.
    void init(uint8_t id) {
        self = address(id);
        wire.sent.clear();
        ASSERT_EQ(sessions.Init(&wire, fake_clock), CHIP_NO_ERROR);
        ASSERT_EQ(exchanges.Init(&sessions), CHIP_NO_ERROR);
    }
};

// Drains `from`'s queue in order, presenting each datagram as coming from `from.self`; replies go
// into `to`'s queue, so this loop only ends once the messages `from` had queued are all gone.
void deliver(Node& from, Node& to) {
    while (!from.wire.sent.empty()) {
        // Copied before pop_front, which destroys the queued element.
        Bytes m = from.wire.sent.front();
        from.wire.sent.pop_front();
        to.sessions.OnMessageReceived(from.self, m.data(), m.size());
    }
}

// A device on one fabric (its NOC for the key its table made), listening for CASE; and a
// controller talking to it.
struct Pair {
    // The device and controller each have their own transport, sessions and exchanges; only
    // deliver connects them.
    Node device, controller;
    TestPersistentStorageDelegate storage;
    FabricTable fabrics;
    // The device's CASE responder; the fabric table and outcome are handed to it by pointer, so a
    // Pair must stay at one address once initialised.
    CASESession caseSession;
    Outcome outcome;
    Replies replies;
    // Current controller exchange for CASE steps; replaced by newExchange for each new attempt.
    ExchangeContext* ec = nullptr;

    // Order matters: an operational key is allocated first, then the root, then a NOC issued for
    // that key together with the CA's ICAC, then the commit, and only then does the device listen.
    void init(const TestFabricCA& ca, uint8_t id) {
        // Odd and even last bytes keep the addresses of every pair distinct, e.g. id 7 gives 15
        // and 16.
        device.init(static_cast<uint8_t>(2 * id + 1));
        controller.init(static_cast<uint8_t>(2 * id + 2));
        ASSERT_EQ(fabrics.Init(&storage), CHIP_NO_ERROR);
        uint8_t pub[65];
        FabricIndex index = 0;
        // The device's own key pair; `pub` receives its public half so the NOC below certifies the
        // key the device will sign Sigma2 with.
        ASSERT_EQ(fabrics.AllocatePendingOperationalKey(kUndefinedFabricIndex, pub), CHIP_NO_ERROR);
        ASSERT_EQ(fabrics.AddNewPendingTrustedRootCert(ca.rcac.data(), ca.rcac.size()), CHIP_NO_ERROR);
        const CertBytes noc = ca.Noc(kDeviceNode, pub);
        // This is the first fabric in a fresh table; later code relies on it getting index 1
        // (FindFabricWithIndex(1), GetFabricIndex() == 1).
        ASSERT_EQ(fabrics.AddNewPendingFabricWithOperationalKeystore(noc.data(), noc.size(), ca.icac.data(),
                                                                     ca.icac.size(), 0xFFF1, kEpochKey, &index),
                  CHIP_NO_ERROR);
        ASSERT_EQ(fabrics.CommitPendingFabricData(), CHIP_NO_ERROR);
        ASSERT_EQ(caseSession.ListenForSessionEstablishment(&device.exchanges, &fabrics, &outcome), CHIP_NO_ERROR);
        newExchange();
    }
    // A fresh unsecured session and exchange to the device; tests call this before each new Sigma1
    // after an attempt ended, failed or was to be replaced.
    void newExchange() {
        SessionHandle s = controller.sessions.CreateUnsecuredSession(device.self, 0xC0FFEE);
        ec = controller.exchanges.NewContext(s, &replies);
    }
    // Sends one step and returns the device's answer (type 0 when none).
    std::pair<uint8_t, Bytes> step(uint8_t type, const Bytes& payload) {
        // Counting replies before sending is how a missing answer is detected: an unchanged count
        // gives type 0.
        const size_t before = replies.received.size();
        EXPECT_EQ(ec->SendMessage(Protocols::kSecureChannel, type, payload.data(), payload.size()), CHIP_NO_ERROR);
        deliver(controller, device);
        deliver(device, controller);
        // The third pass carries the controller's acknowledgement of the device's reply back to
        // the device.
        deliver(controller, device);  // acknowledgements
        if (replies.received.size() == before) return {0, {}};
        // Only the newest reply is returned if the device answered more than once.
        return replies.received.back();
    }
    // The controller's side of the new session from matter.js's secret and salt; true when the
    // device authenticates a message on it (it acknowledges it).
    bool talks(uint16_t deviceSessionId, const std::string& secret, const std::string& salt, bool resumption) {
        // Builds the controller's half of the session from matter.js's shared secret and salt; if
        // those differ from what the device derived, the device cannot decrypt and never
        // acknowledges.
        const Bytes s = from_hex(secret), t = from_hex(salt);
        SessionHandle secure = nullptr;
        // A resumed session takes the next local id (0x0c0d) so it doesn't clash with the first
        // session still held by the controller.
        const uint16_t local = static_cast<uint16_t>(kControllerSessionId + (resumption ? 1 : 0));
        EXPECT_EQ(controller.sessions.NewPairing(Session::SecureType::kCASE, true, device.self, local, deviceSessionId,
                                                 s.data(), s.size(), t.data(), t.size(), kDeviceNode, kControllerNode,
                                                 1, {}, secure, resumption),
                  CHIP_NO_ERROR);
        if (secure == nullptr) return false;
        Replies im;
        ExchangeContext* e = controller.exchanges.NewContext(secure, &im);
        // Minimal TLV payload; whether the device answers it doesn't matter, only that it can
        // authenticate and so acknowledge it.
        const uint8_t read[] = {0x15, 0x18};
        EXPECT_EQ(e->SendMessage(Protocols::kInteractionModel, 0x02, read, sizeof read), CHIP_NO_ERROR);
        deliver(controller, device);
        // Time is advanced and the device's timers run so that any acknowledgement it is holding
        // back gets sent before IsAwaitingAck is checked.
        g_now += 300;
        device.exchanges.HandleTimers();
        deliver(device, controller);
        const bool acked = !e->IsAwaitingAck();
        e->Close();
        return acked;
    }
};

SecureChannel::StatusReport status_of(const std::pair<uint8_t, Bytes>& reply) {
    SecureChannel::StatusReport report;
    // Sentinel general code, so a failed Decode cannot leave a value that passes as success or
    // failure by chance.
    report.generalCode = static_cast<SecureChannel::GeneralStatusCode>(0xEEEE);
    EXPECT_EQ(reply.first, SecureChannel::kStatusReport);
    EXPECT_EQ(report.Decode(reply.second.data(), reply.second.size()), CHIP_NO_ERROR);
    return report;
}

// Reads the session id the device chose from context tag 2 of Sigma2's top-level structure;
// returns 0 if the tag is absent.
uint16_t device_session_id(const Bytes& sigma2) {
    TLVReader r;
    r.Init(sigma2.data(), sigma2.size());
    TLVType outer;
    uint16_t id = 0;
    EXPECT_EQ(r.Next(kTLVType_Structure, AnonymousTag()), CHIP_NO_ERROR);
    EXPECT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
    while (r.Next() == CHIP_NO_ERROR)
        if (r.GetTag() == ContextTag(2)) {
            EXPECT_EQ(r.Get(id), CHIP_NO_ERROR);
        }
    return id;
}

std::string hex_of(const CertBytes& b) { return to_hex(b.data(), b.size()); }

// A P-256 key pair generated on construction; json gives the 32-byte private and 65-byte
// uncompressed public key in hex, as matter.js takes them.
struct Key {
    Crypto::P256Keypair pair;
    Key() { EXPECT_EQ(pair.Initialize(), CHIP_NO_ERROR); }
    nlohmann::json json() const {
        return {{"priv", to_hex(pair.PrivateKey(), 32)}, {"pub", to_hex(pair.Pubkey(), 65)}};
    }
};

// The initiator's inputs for matter.js.
nlohmann::json initiator(const TestFabricCA& ca, const Key& noc_key, const CertBytes& noc, const Key& eph,
                         const std::string& random) {
    // The 64-bit ids go over as decimal strings because JavaScript numbers are exact only up to
    // 2^53, and kFabricId (about 2.96e18) is above that.
    nlohmann::json r = {{"op", "case-initiator"},   {"rcac", hex_of(ca.rcac)},     {"noc", hex_of(noc)},
                        {"nocKey", noc_key.json()}, {"ephKey", eph.json()},        {"random", random},
                        {"sessionId", kControllerSessionId}, {"epochKey", to_hex(kEpochKey, 16)},
                        {"fabricId", std::to_string(kFabricId)}, {"peerNodeId", std::to_string(kDeviceNode)}};
    // The ICAC is sent only when the CA has one, which makes the chain two or three certificates.
    if (!ca.icac.empty()) r["icac"] = hex_of(ca.icac);
    return r;
}

// Several requests go out in one matter.js call; a non-array answer becomes an empty array so that
// the callers' size assertions fail instead of indexing into a non-array.
nlohmann::json batch(const std::vector<nlohmann::json>& requests) {
    const nlohmann::json answer = matter_js::ask({{"op", "batch"}, {"requests", requests}});
    EXPECT_TRUE(answer.is_array()) << answer.dump();
    return answer.is_array() ? answer : nlohmann::json::array();
}

// 32 bytes all equal to `fill`, e.g. fill 0x11 gives "11" repeated 32 times; each case uses a
// different fill so no two Sigma1 randoms match.
std::string random_hex(uint8_t fill) { return to_hex(Bytes(32, fill)); }

}  // namespace

TEST(MatterCase, MatterJsInitiatorEstablishesResumesAndIsRefusedForBadCredentials) {
    // Skips when matter.js is not available.
    MATTER_JS_OR_SKIP();
    run_in_firmware([] {
        TestFabricCA plain, withIcac, foreign;
        plain.Init(kFabricId, false);
        withIcac.Init(kFabricId, true);
        // Sharing the fabric id and names, the foreign NOC passes any check that compares only
        // ids, so a refusal has to come from the root key.
        foreign.Init(kFabricId, false);  // same fabric id and names, another root key

        struct Case {
            const char* what;
            const TestFabricCA* deviceCA;
            std::function<CertBytes(const Key&)> controllerNoc;  // for the controller's key
            bool signWithOtherKey = false;
            bool expired = false;
            bool unknownResumption = false;
            const TestFabricCA* destinationCA = nullptr;  // whose root names the destination
            // Outcome after Sigma1 (no Sigma2: a status report) and after Sigma3.
            uint16_t sigma1Refusal = 0xFFFF;
            CHIP_ERROR error = CHIP_NO_ERROR;
        };
        // Only the first case puts a CAT (0x00010001) in the NOC, which is checked later against
        // access control and the resumed session. For the expired NOC, notAfter is 800000000 while
        // the device's last known good time is set to 900000000. The unknown resumption has to
        // fall back to a full Sigma2. A foreign destination is refused at Sigma1, while a foreign
        // NOC under the device's own destination is refused only at Sigma3.
        const std::vector<Case> cases = {
            {"no intermediates", &plain, [&](const Key& k) { return plain.Noc(kControllerNode, k.pair.Pubkey(), {0x00010001}); }},
            {"intermediates on both sides", &withIcac,
             [&](const Key& k) { return withIcac.Noc(kControllerNode, k.pair.Pubkey()); }},
            {"signed with another key", &plain, [&](const Key& k) { return plain.Noc(kControllerNode, k.pair.Pubkey()); },
             true, false, false, nullptr, 0xFFFF, CHIP_ERROR_INVALID_SIGNATURE},
            {"NOC of another root", &plain, [&](const Key& k) { return foreign.Noc(kControllerNode, k.pair.Pubkey()); },
             false, false, false, nullptr, 0xFFFF, CHIP_ERROR_CERT_PATH_INVALID},
            {"expired NOC", &plain,
             [&](const Key& k) { return plain.Noc(kControllerNode, k.pair.Pubkey(), {}, CertTimes{700000000, 800000000}); },
             false, true, false, nullptr, 0xFFFF, CHIP_ERROR_CERT_EXPIRED},
            {"a resumption the device never saw", &plain,
             [&](const Key& k) { return plain.Noc(kControllerNode, k.pair.Pubkey()); }, false, false, true},
            {"destination on another root", &plain,
             [&](const Key& k) { return foreign.Noc(kControllerNode, k.pair.Pubkey()); }, false, false, false, &foreign,
             SecureChannel::kProtocolCodeNoSharedRoot, CHIP_ERROR_KEY_NOT_FOUND},
        };
        // Held by unique_ptr so the vector growing never moves a Pair whose members are already
        // registered by address.
        std::vector<std::unique_ptr<Pair>> pairs;
        std::vector<std::unique_ptr<Key>> nocKeys, ephKeys;
        std::vector<nlohmann::json> requests;
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            pairs.push_back(std::make_unique<Pair>());
            // i + 1 keeps every pair's addresses distinct.
            pairs.back()->init(*c.deviceCA, static_cast<uint8_t>(i + 1));
            if (c.expired) {
                ASSERT_EQ(pairs.back()->fabrics.SetLastKnownGoodChipEpochTime(900000000), CHIP_NO_ERROR);
            }
            nocKeys.push_back(std::make_unique<Key>());
            ephKeys.push_back(std::make_unique<Key>());
            // destinationCA only changes the root matter.js computes the destination from; the
            // controller's NOC still comes from controllerNoc.
            nlohmann::json r = initiator(c.destinationCA ? *c.destinationCA : *c.deviceCA, *nocKeys.back(),
                                         c.controllerNoc(*nocKeys.back()), *ephKeys.back(), random_hex(0x10 + i));
            // The NOC certifies nocKeys.back(), but matter.js signs with a fresh key, so the
            // Sigma3 signature cannot verify against the NOC.
            if (c.signWithOtherKey) r["nocKey"] = Key().json();
            // A resumption id and secret the device never issued; the device must ignore them and
            // run a full exchange.
            if (c.unknownResumption) r["resume"] = {{"sharedSecret", random_hex(0x77)}, {"resumptionId", to_hex(Bytes(16, 0x66))}};
            requests.push_back(r);
        }

        // Sigma1 from matter.js, the device's Sigma2 back.
        const nlohmann::json first = batch(requests);
        // One answer per request, in order, is what lets first[i] be read as case i.
        ASSERT_EQ(first.size(), cases.size());
        std::vector<Bytes> sigma2(cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            ASSERT_TRUE(first[i].contains("sigma1")) << first[i].dump();
            const auto reply = pairs[i]->step(SecureChannel::kCASE_Sigma1, from_hex(first[i]["sigma1"]));
            if (cases[i].sigma1Refusal != 0xFFFF) {
                const SecureChannel::StatusReport report = status_of(reply);
                EXPECT_EQ(report.generalCode, SecureChannel::GeneralStatusCode::kFailure);
                EXPECT_EQ(report.protocolCode, cases[i].sigma1Refusal);
                // A Sigma1 refusal is also reported once to the delegate, with the case's error.
                EXPECT_EQ(pairs[i]->outcome.errors, std::vector<uint32_t>{cases[i].error.AsInteger()});
                continue;
            }
            ASSERT_EQ(reply.first, SecureChannel::kCASE_Sigma2) << "a full Sigma2, resumption or not";
            sigma2[i] = reply.second;
            // The second round sends the same request again with the device's Sigma2 added.
            requests[i]["sigma2"] = to_hex(reply.second);
        }

        // matter.js checks Sigma2 (the device's certificates and signature) and answers Sigma3.
        std::vector<nlohmann::json> second_requests;
        for (size_t i = 0; i < cases.size(); ++i)
            if (!sigma2[i].empty()) second_requests.push_back(requests[i]);
        const nlohmann::json second = batch(second_requests);
        ASSERT_EQ(second.size(), second_requests.size());
        nlohmann::json resumeFrom;
        // k walks the compacted answers of the second batch while i walks all cases.
        size_t k = 0;
        for (size_t i = 0; i < cases.size(); ++i) {
            if (sigma2[i].empty()) continue;
            const Case& c = cases[i];
            const nlohmann::json& theirs = second[k++];
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(theirs.contains("sigma3")) << "matter.js refused the device: " << theirs.dump();
            Pair& p = *pairs[i];
            const SecureChannel::StatusReport report = status_of(p.step(SecureChannel::kCASE_Sigma3, from_hex(theirs["sigma3"])));
            // A Sigma3 failure must leave no session, one error, no secure session under the id
            // Sigma2 offered, and the responder listening again.
            if (c.error != CHIP_NO_ERROR) {
                EXPECT_EQ(report.generalCode, SecureChannel::GeneralStatusCode::kFailure);
                EXPECT_EQ(report.protocolCode, SecureChannel::kProtocolCodeInvalidParam);
                EXPECT_TRUE(p.outcome.sessions.empty());
                EXPECT_EQ(p.outcome.errors, std::vector<uint32_t>{c.error.AsInteger()});
                EXPECT_EQ(p.device.sessions.FindSecureSession(device_session_id(sigma2[i])), nullptr);
                EXPECT_TRUE(p.caseSession.IsListening() && !p.caseSession.IsPairing()) << "listening again";
                continue;
            }
            EXPECT_EQ(report.generalCode, SecureChannel::GeneralStatusCode::kSuccess);
            EXPECT_EQ(report.protocolCode, SecureChannel::kProtocolCodeSuccess);
            EXPECT_TRUE(p.outcome.errors.empty());
            ASSERT_EQ(p.outcome.sessions.size(), 1u);
            SessionHandle s = p.outcome.sessions[0];
            EXPECT_EQ(s->GetSecureType(), Session::SecureType::kCASE);
            EXPECT_EQ(s->GetPeerNodeId(), kControllerNode);
            EXPECT_EQ(s->GetFabricIndex(), 1);
            // The session the device reports uses the id it offered in Sigma2, and its peer id is
            // the one from Sigma1.
            EXPECT_EQ(s->GetLocalSessionId(), device_session_id(sigma2[i]));
            EXPECT_EQ(s->GetPeerSessionId(), kControllerSessionId);
            EXPECT_EQ(theirs["responderSessionId"], s->GetLocalSessionId());
            // Only case 0's NOC carries a CAT.
            if (i == 0) {
                const Access::SubjectDescriptor subject = Access::GetSubjectDescriptor(s);
                EXPECT_EQ(subject.authMode, Access::AuthMode::kCase);
                EXPECT_EQ(subject.subject, kControllerNode);
                EXPECT_EQ(subject.fabricIndex, 1);
                EXPECT_EQ(subject.cats[0], 0x00010001u) << "the NOC's CAT goes with the session to access control";
            }
            EXPECT_TRUE(p.talks(s->GetLocalSessionId(), theirs["sharedSecret"], theirs["sessionSalt"], false))
                << "the device's session keys are matter.js's";
            // Case 0's request becomes the resumption request: its Sigma2 is dropped, the
            // resumption secret and id matter.js reported are added, and a new random, ephemeral
            // key and session id are set, the id matching the one talks uses for a resumption.
            if (i == 0) {
                resumeFrom = requests[i];
                resumeFrom.erase("sigma2");
                resumeFrom["resume"] = {{"sharedSecret", theirs["sharedSecret"]}, {"resumptionId", theirs["resumptionId"]}};
                resumeFrom["random"] = random_hex(0x99);
                resumeFrom["ephKey"] = Key().json();
                resumeFrom["sessionId"] = kControllerSessionId + 1;
            }
        }

        // The first controller resumes its session: Sigma2Resume, then its success report.
        ASSERT_FALSE(resumeFrom.is_null());
        Pair& p = *pairs[0];
        // A resumption is a new attempt, so it needs a new exchange.
        p.newExchange();
        const nlohmann::json resume1 = matter_js::ask(resumeFrom);
        ASSERT_TRUE(resume1.contains("sigma1")) << resume1.dump();
        const auto reply = p.step(SecureChannel::kCASE_Sigma1, from_hex(resume1["sigma1"]));
        // A resumption the device knows is answered with Sigma2Resume, not a full Sigma2.
        ASSERT_EQ(reply.first, SecureChannel::kCASE_Sigma2Resume);
        resumeFrom["sigma2Resume"] = to_hex(reply.second);
        // Asked again with sigma2Resume added, matter.js checks the device's resume MIC and
        // derives the resumed keys.
        const nlohmann::json resumed = matter_js::ask(resumeFrom);
        ASSERT_TRUE(resumed.contains("I2R")) << "matter.js accepts the device's resume MIC: " << resumed.dump();
        SecureChannel::StatusReport success;
        // Only the protocol id is set; the status report's other fields keep their defaults, which
        // is what stands for success here.
        success.protocolId = Protocols::kSecureChannel;
        Bytes encoded(SecureChannel::StatusReport::kEncodedLength);
        success.Encode(encoded.data());
        p.step(SecureChannel::kStatusReport, encoded);
        // The device counts the resumed session as a second established session and only reports
        // it after this status report.
        ASSERT_EQ(p.outcome.sessions.size(), 2u);
        EXPECT_TRUE(p.outcome.errors.empty());
        SessionHandle s = p.outcome.sessions[1];
        EXPECT_EQ(s->GetLocalSessionId(), resumed["responderSessionId"]);
        EXPECT_EQ(s->GetPeerNodeId(), kControllerNode);
        EXPECT_EQ(s->GetCASEAuthTags()[0], 0x00010001u) << "a resumed session keeps the CATs";
        // The resumed keys come from the resumption shared secret with the new salt, and talks
        // uses the resumption's own local id.
        EXPECT_TRUE(p.talks(s->GetLocalSessionId(), resumeFrom["resume"]["sharedSecret"], resumed["sessionSalt"], true))
            << "the resumed session's keys are matter.js's";
    });
}

namespace {

// The defaults make a valid Sigma1; each test changes a single field to break one rule.
struct Sigma1Fields {
    size_t randomLength = 32;
    bool withSessionId = true;
    bool sessionIdAsBytes = false;
    bool withDestination = true;
    bool wrongDestination = false;
    size_t keyLength = 65;
    bool keyOffCurve = false;
    bool withResumptionId = false;
    bool withResumeMic = false;
};

// A Sigma1 for the pair's device, built here (the destination id from the device's fabric).
Bytes MakeSigma1(Pair& p, const Sigma1Fields& f = {}) {
    // Fabric index 1 is the only fabric Pair::init adds.
    const FabricInfo* fabric = p.fabrics.FindFabricWithIndex(1);
    EXPECT_NE(fabric, nullptr);
    Bytes random(f.randomLength, 0x33);
    uint8_t destination[32] = {};
    // The destination id is computed only for a 32-byte random; otherwise it stays all zeros.
    if (f.randomLength == 32) {
        EXPECT_EQ(GenerateCaseDestinationId(fabric->GetIPK(), random.data(), fabric->GetRootPubkey(),
                                            fabric->GetFabricId(), fabric->GetNodeId(), destination),
                  CHIP_NO_ERROR);
    }
    // Flipping one bit turns a correct destination into one that matches no fabric.
    if (f.wrongDestination) destination[0] ^= 1;
    Crypto::P256Keypair eph;
    EXPECT_EQ(eph.Initialize(), CHIP_NO_ERROR);
    Bytes key(eph.Pubkey(), eph.Pubkey() + 65);
    // The first (format) byte is kept and both coordinates are set to 0x01 bytes.
    if (f.keyOffCurve) std::fill(key.begin() + 1, key.end(), 0x01);
    // Shrinking to 64 drops the last byte of the uncompressed key.
    key.resize(f.keyLength);
    uint8_t buffer[400];
    TLVWriter w;
    w.Init(buffer, sizeof buffer);
    TLVType outer;
    // Zero bytes, used for the byte-string session id and the resumption fields.
    const uint8_t sixteen[16] = {};
    EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
    // Tags written: 1 random, 2 session id, 3 destination, 4 ephemeral key, 6 resumption id, 7
    // resume MIC.
    EXPECT_EQ(w.PutBytes(ContextTag(1), random.data(), static_cast<uint32_t>(random.size())), CHIP_NO_ERROR);
    if (f.withSessionId && f.sessionIdAsBytes) {
        // A 2-byte string where an unsigned integer is expected.
        EXPECT_EQ(w.PutBytes(ContextTag(2), sixteen, 2), CHIP_NO_ERROR);
    } else if (f.withSessionId) {
        EXPECT_EQ(w.Put(ContextTag(2), kControllerSessionId), CHIP_NO_ERROR);
    }
    if (f.withDestination) (void)w.PutBytes(ContextTag(3), destination, sizeof destination);
    EXPECT_EQ(w.PutBytes(ContextTag(4), key.data(), static_cast<uint32_t>(key.size())), CHIP_NO_ERROR);
    if (f.withResumptionId) (void)w.PutBytes(ContextTag(6), sixteen, 16);
    if (f.withResumeMic) (void)w.PutBytes(ContextTag(7), sixteen, 16);
    EXPECT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
    return Bytes(buffer, buffer + w.GetLengthWritten());
}

// A structure with one byte-string field under the given context tag; 16 spare bytes cover the
// structure and element headers (e.g. 1180 + 16 for the oversize Sigma3).
Bytes OneBytesField(uint8_t tag, const Bytes& value) {
    Bytes buffer(value.size() + 16);
    TLVWriter w;
    w.Init(buffer.data(), buffer.size());
    TLVType outer;
    EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
    EXPECT_EQ(w.PutBytes(ContextTag(tag), value.data(), static_cast<uint32_t>(value.size())), CHIP_NO_ERROR);
    EXPECT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
    // Trimmed to what the writer actually wrote.
    buffer.resize(w.GetLengthWritten());
    return buffer;
}

// File-scope objects, rebuilt or re-initialised inside each test.
Pair g_pair;
Node g_other;
TestFabricCA g_ca;

}  // namespace

TEST(MatterCase, MalformedStepsEndTheAttemptOnce) {
    run_in_firmware([] {
        g_ca.Init(kFabricId, false);
        struct Case {
            const char* what;
            std::function<Bytes(Pair&)> sigma1;
            std::function<Bytes()> sigma3;  // null: the attempt ends at Sigma1
            // By default a malformed step is expected to be refused with InvalidParam.
            uint16_t protocolCode = SecureChannel::kProtocolCodeInvalidParam;
            uint8_t sigma3Type = SecureChannel::kCASE_Sigma3;
        };
        // Turns a change to Sigma1Fields into a Sigma1 builder, e.g. setting randomLength to 31.
        const auto fields = [](auto change) {
            return [change](Pair& p) {
                Sigma1Fields f;
                change(f);
                return MakeSigma1(p, f);
            };
        };
        // The Sigma3 cases first need a valid Sigma1 so the device is mid-attempt; the last one
        // sends a second Sigma1 on that same exchange in place of Sigma3.
        const Case cases[] = {
            {"Sigma1 not TLV", [](Pair&) { return Bytes{0xff, 0x00}; }, nullptr},
            {"Sigma1 empty", [](Pair&) { return Bytes{}; }, nullptr},
            {"random of 31 bytes", fields([](Sigma1Fields& f) { f.randomLength = 31; }), nullptr},
            {"no session id", fields([](Sigma1Fields& f) { f.withSessionId = false; }), nullptr},
            {"session id as bytes", fields([](Sigma1Fields& f) { f.sessionIdAsBytes = true; }), nullptr},
            {"no destination", fields([](Sigma1Fields& f) { f.withDestination = false; }), nullptr},
            {"someone else's destination", fields([](Sigma1Fields& f) { f.wrongDestination = true; }), nullptr,
             SecureChannel::kProtocolCodeNoSharedRoot},
            {"key of 64 bytes", fields([](Sigma1Fields& f) { f.keyLength = 64; }), nullptr},
            {"key off the curve", fields([](Sigma1Fields& f) { f.keyOffCurve = true; }), nullptr},
            {"resumption id without its MIC", fields([](Sigma1Fields& f) { f.withResumptionId = true; }), nullptr},
            {"resume MIC without an id", fields([](Sigma1Fields& f) { f.withResumeMic = true; }), nullptr},
            {"Sigma3 of a tag alone", fields([](Sigma1Fields&) {}), [] { return OneBytesField(1, Bytes(16, 0)); }},
            {"Sigma3 that does not decrypt", fields([](Sigma1Fields&) {}), [] { return OneBytesField(1, Bytes(300, 0x5c)); }},
            {"Sigma3 longer than a message", fields([](Sigma1Fields&) {}), [] { return OneBytesField(1, Bytes(1180, 0x5c)); }},
            {"Sigma3 not TLV", fields([](Sigma1Fields&) {}), [] { return Bytes{0x15, 0x30, 0x01, 0xff}; }},
            {"Sigma1 again instead of Sigma3", fields([](Sigma1Fields&) {}), [] { return OneBytesField(1, Bytes(32, 1)); },
             SecureChannel::kProtocolCodeInvalidParam, SecureChannel::kCASE_Sigma1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // The old Pair is destroyed and a new one built at the same address, so each case
            // starts with fresh storage, fabrics and sessions.
            g_pair.~Pair();
            new (&g_pair) Pair();
            g_pair.init(g_ca, 1);
            Pair& p = g_pair;
            std::pair<uint8_t, Bytes> reply = p.step(SecureChannel::kCASE_Sigma1, c.sigma1(p));
            // The Sigma3 cases must first get a Sigma2 and be left pairing.
            if (c.sigma3) {
                ASSERT_EQ(reply.first, SecureChannel::kCASE_Sigma2);
                EXPECT_TRUE(p.caseSession.IsPairing());
                // sigma3Type lets one case send another message type at the Sigma3 step.
                reply = p.step(c.sigma3Type, c.sigma3());
            }
            const SecureChannel::StatusReport report = status_of(reply);
            EXPECT_EQ(report.generalCode, SecureChannel::GeneralStatusCode::kFailure);
            EXPECT_EQ(report.protocolId, Protocols::kSecureChannel);
            EXPECT_EQ(report.protocolCode, c.protocolCode);
            // The failure is reported once even though the attempt is abandoned mid-exchange.
            EXPECT_EQ(p.outcome.errors.size(), 1u) << "reported once";
            EXPECT_TRUE(p.outcome.sessions.empty());

            // The device listens again: a good Sigma1 on a new exchange gets its Sigma2.
            p.newExchange();
            // Proves the responder took a new Sigma1 after the failure without counting it as a
            // further error.
            EXPECT_EQ(p.step(SecureChannel::kCASE_Sigma1, MakeSigma1(p)).first, SecureChannel::kCASE_Sigma2);
            EXPECT_EQ(p.outcome.errors.size(), 1u);
        }
    });
}

TEST(MatterCase, SilenceTimesOutAndOnlyTheSamePeerMayStartOver) {
    run_in_firmware([] {
        g_ca.Init(kFabricId, false);
        g_pair.init(g_ca, 1);
        Pair& p = g_pair;
        // The pair's own attempt is now waiting for Sigma3.
        ASSERT_EQ(p.step(SecureChannel::kCASE_Sigma1, MakeSigma1(p)).first, SecureChannel::kCASE_Sigma2);

        // Another peer meanwhile: acknowledged, not answered, and the attempt goes on.
        g_other.init(40);
        Replies otherReplies;
        ExchangeContext* other = g_other.exchanges.NewContext(g_other.sessions.CreateUnsecuredSession(p.device.self, 0xBEEF),
                                                              &otherReplies);
        const Bytes sigma1 = MakeSigma1(p);
        ASSERT_EQ(other->SendMessage(Protocols::kSecureChannel, SecureChannel::kCASE_Sigma1, sigma1.data(), sigma1.size()),
                  CHIP_NO_ERROR);
        // The second peer's Sigma1 arrives while the device is mid-attempt; time is advanced and
        // timers run so its acknowledgement is sent.
        deliver(g_other, p.device);
        g_now += 300;
        p.device.exchanges.HandleTimers();
        deliver(p.device, g_other);
        deliver(p.device, p.controller);
        // The other peer is acknowledged but gets no Sigma2, and the pending attempt is neither
        // ended nor reported.
        EXPECT_TRUE(otherReplies.received.empty());
        EXPECT_TRUE(p.outcome.errors.empty());
        EXPECT_TRUE(p.caseSession.IsPairing());

        // The first peer goes silent: one timeout, and the device listens again.
        g_now += kCASEStepTimeoutMs + 1000;
        p.device.exchanges.HandleTimers();
        deliver(p.device, p.controller);
        // The timeout is reported once.
        EXPECT_EQ(p.outcome.errors, std::vector<uint32_t>{CHIP_ERROR_TIMEOUT.AsInteger()});
        EXPECT_FALSE(p.caseSession.IsPairing());

        // The same peer starting over on a new exchange replaces its own attempt (reported once).
        p.newExchange();
        // After the timeout the device listens again, so this Sigma1 starts a new attempt.
        ASSERT_EQ(p.step(SecureChannel::kCASE_Sigma1, MakeSigma1(p)).first, SecureChannel::kCASE_Sigma2);
        p.newExchange();
        // The same peer's second Sigma1 replaces its own attempt; the replaced attempt is the
        // second error counted.
        ASSERT_EQ(p.step(SecureChannel::kCASE_Sigma1, MakeSigma1(p)).first, SecureChannel::kCASE_Sigma2);
        EXPECT_EQ(p.outcome.errors.size(), 2u);
        EXPECT_TRUE(p.caseSession.IsPairing());

        // Clear stops listening: a Sigma1 is no longer taken.
        p.caseSession.Clear();
        p.newExchange();
        EXPECT_EQ(p.step(SecureChannel::kCASE_Sigma1, MakeSigma1(p)).first, 0);
        EXPECT_EQ(p.outcome.errors.size(), 2u) << "an attempt cleared away is not reported";
    });
}

namespace {
PASESession g_pase;
Outcome g_paseOutcome;
}  // namespace

TEST(MatterCase, PaseAndCaseShareTheSecureChannel) {
    run_in_firmware([] {
        g_ca.Init(kFabricId, false);
        g_pair.init(g_ca, 1);
        Pair& p = g_pair;
        // The same salt and iteration count (1000) go into the verifier and into WaitForPairing,
        // which the PBKDF exchange depends on.
        const std::string salt = "SPAKE2P Key Salt";
        Crypto::Spake2pVerifier verifier;
        ASSERT_EQ(Crypto::Spake2pComputeVerifier(20202021, reinterpret_cast<const uint8_t*>(salt.data()), salt.size(),
                                                 1000, verifier),
                  CHIP_NO_ERROR);
        ASSERT_EQ(g_pase.WaitForPairing(&p.device.exchanges, verifier, 1000,
                                        reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), &g_paseOutcome),
                  CHIP_NO_ERROR);

        // A commissioner's PBKDF request reaches PASE, a Sigma1 CASE, whichever registered last.
        g_other.init(40);
        Replies otherReplies;
        ExchangeContext* other = g_other.exchanges.NewContext(g_other.sessions.CreateUnsecuredSession(p.device.self, 0xBEEF),
                                                              &otherReplies);
        // A PBKDF parameter request, built by hand in a TLV structure with fields under tags 1 to
        // 4.
        uint8_t request[80];
        TLVWriter w;
        w.Init(request, sizeof request);
        TLVType outer;
        const Bytes random(32, 0x5a);
        ASSERT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
        ASSERT_EQ(w.PutBytes(ContextTag(1), random.data(), 32), CHIP_NO_ERROR);
        ASSERT_EQ(w.Put(ContextTag(2), uint16_t{7}), CHIP_NO_ERROR);
        ASSERT_EQ(w.Put(ContextTag(3), uint16_t{0}), CHIP_NO_ERROR);
        ASSERT_EQ(w.PutBoolean(ContextTag(4), false), CHIP_NO_ERROR);
        ASSERT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
        ASSERT_EQ(other->SendMessage(Protocols::kSecureChannel, SecureChannel::kPBKDFParamRequest, request,
                                     w.GetLengthWritten()),
                  CHIP_NO_ERROR);
        deliver(g_other, p.device);
        deliver(p.device, g_other);
        // PASE answers the other peer with one PBKDF response while CASE still holds its Sigma1
        // listener.
        ASSERT_EQ(otherReplies.received.size(), 1u);
        EXPECT_EQ(otherReplies.received[0].first, SecureChannel::kPBKDFParamResponse);
        EXPECT_EQ(p.step(SecureChannel::kCASE_Sigma1, MakeSigma1(p)).first, SecureChannel::kCASE_Sigma2);

        // PASE stopping leaves CASE listening.
        g_pase.Clear();
        p.newExchange();
        // A new Sigma1 after PASE is cleared still gets a Sigma2 from CASE.
        EXPECT_EQ(p.step(SecureChannel::kCASE_Sigma1, MakeSigma1(p)).first, SecureChannel::kCASE_Sigma2);
    });
}
