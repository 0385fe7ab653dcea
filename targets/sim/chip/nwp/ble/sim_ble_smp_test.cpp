// SMP responder against an initiator computed here from the security functions (which are
// checked against the sample data on their own).
#include "sim_ble_smp.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "sim_ble_crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace simble;

// Reads two hex digits per byte and skips single spaces, so "09 00 010203040506" gives eight
// bytes; a space may stand only between whole bytes.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const uint8_t kIrk[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};

struct SmpFixture : ::testing::Test {
    SmpAddress local{0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
    SmpAddress peer{1, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}};  // a resolvable private address
    std::vector<Bytes> sent;
    std::vector<std::string> events;
    SmpKeys encrypted_keys, final_keys;
    // Each random byte the responder asks for is the next counter value from 0x40 on, so its
    // nonces and keys are the same on every run.
    uint8_t counter = 0x40;
    // Callbacks in order: send a PDU, fill random bytes, report a pairing request, report keys
    // once encrypted, report the final keys, report a failure with whether the central sent it,
    // and report a timeout; each one records into sent or events.
    SmpResponder smp{local, peer, kIrk,
                     {[this](const Bytes& p) { sent.push_back(p); },
                      [this](uint8_t* out, size_t n) {
                          for (size_t i = 0; i < n; ++i) out[i] = counter++;
                      },
                      [this](uint8_t io, uint8_t auth) {
                          events.push_back("request io " + std::to_string(io) + " auth " + std::to_string(auth));
                      },
                      [this](const SmpKeys& k) {
                          encrypted_keys = k;
                          events.push_back("encrypted");
                      },
                      [this](const SmpKeys& k) {
                          final_keys = k;
                          events.push_back("keys");
                      },
                      [this](uint8_t reason, bool by_central) {
                          events.push_back("failed " + std::to_string(reason) + (by_central ? " central" : ""));
                      },
                      [this] { events.push_back("timed out"); }}};

    // Feeds one PDU and returns only the last PDU the responder sent in reply, or an empty vector
    // when it sent none.
    Bytes give(const Bytes& p) {
        sent.clear();
        smp.receive(p.data(), p.size());
        return sent.empty() ? Bytes{} : sent.back();
    }
    // Pairing Request and the firmware's yes, as the firmware answers (no I/O, MITM).
    Bytes start(const std::string& request) {
        give(hex(request));
        // Clearing here drops anything the request alone sent, so only what respond sends is
        // returned.
        sent.clear();
        EXPECT_TRUE(smp.respond(3, true));
        return sent.empty() ? Bytes{} : sent.back();
    }
};

TEST_F(SmpFixture, LegacyJustWorksPairsAndExchangesKeys) {
    Bytes preq = hex("01 03 00 01 10 03 03");  // bonding, EncKey|IdKey both ways
    // The response carries the I/O capability passed to respond and repeats the request's key size
    // and both key-distribution bytes.
    EXPECT_EQ(start("01 03 00 01 10 03 03"), hex("02 03 00 0D 10 03 03"));
    Bytes pres = hex("02 03 00 0D 10 03 03");
    // The request callback got the central's I/O capability 3 and auth 1 before the firmware
    // answered.
    EXPECT_EQ(events[0], "request io 3 auth 1");

    // Just Works uses a zero temporary key, so the test computes the central's confirm itself; c1
    // takes the initiator (peer) address before the responder (local).
    const uint8_t tk[16] = {};
    uint8_t mrand[16], mconfirm[16];
    for (int i = 0; i < 16; ++i) mrand[i] = static_cast<uint8_t>(0xA0 + i);
    ble_c1(tk, mrand, preq.data(), pres.data(), peer.type, peer.addr, local.type, local.addr, mconfirm);
    // The central's confirm draws the responder's own confirm, 17 bytes with the opcode.
    Bytes sconfirm = give(cat({{0x03}, Bytes(mconfirm, mconfirm + 16)}));
    ASSERT_EQ(sconfirm.size(), 17u);
    // The responder shows its random only after the central has shown its own.
    Bytes srand = give(cat({{0x04}, Bytes(mrand, mrand + 16)}));
    ASSERT_EQ(srand.size(), 17u);
    ASSERT_EQ(srand[0], 0x04);
    // The responder's confirm was a commitment to the random it now shows.
    uint8_t check[16];
    ble_c1(tk, srand.data() + 1, preq.data(), pres.data(), peer.type, peer.addr, local.type, local.addr, check);
    EXPECT_EQ(Bytes(check, check + 16), Bytes(sconfirm.begin() + 1, sconfirm.end()));

    uint8_t stk[16], key[16];
    ble_s1(tk, srand.data() + 1, mrand, stk);
    const uint8_t zero_rand[8] = {};
    const uint8_t other_rand[8] = {1};
    // During pairing the key lookup answers only for EDIV 0 with an all-zero Rand; any other Rand
    // gets no key.
    EXPECT_FALSE(smp.pairing_key(0, other_rand, key));
    ASSERT_TRUE(smp.pairing_key(0, zero_rand, key));
    EXPECT_EQ(Bytes(key, key + 16), Bytes(stk, stk + 16));

    sent.clear();
    // Encryption starting triggers the responder's key distribution: LTK, EDIV with Rand, IRK and
    // identity address, in that order.
    smp.encryption_started();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], cat({{0x06}, Bytes(encrypted_keys.ltk, encrypted_keys.ltk + 16)}));
    // EDIV follows opcode 0x07 low byte first, then the 8-byte Rand.
    Bytes id = {0x07, static_cast<uint8_t>(encrypted_keys.ediv), static_cast<uint8_t>(encrypted_keys.ediv >> 8)};
    EXPECT_EQ(sent[1], cat({id, Bytes(encrypted_keys.rand, encrypted_keys.rand + 8)}));
    EXPECT_EQ(sent[2], cat({{0x08}, Bytes(kIrk, kIrk + 16)}));
    EXPECT_EQ(sent[3], hex("09 00 010203040506"));
    EXPECT_EQ(events.back(), "encrypted");

    // The central's keys follow; the final-keys callback waits for the last one, its identity
    // address, and the responder sends nothing back.
    give(hex("06 000102030405060708090A0B0C0D0E0F"));
    // The EDIV bytes 34 12 read little-endian as 0x1234, as checked below.
    give(hex("07 3412 1112131415161718"));
    give(hex("08 F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"));
    EXPECT_EQ(events.back(), "encrypted");
    EXPECT_EQ(give(hex("09 01 A1A2A3A4A5E6")), Bytes{});
    EXPECT_EQ(events.back(), "keys");
    EXPECT_TRUE(final_keys.remote_ltk_given);
    EXPECT_EQ(final_keys.remote_ediv, 0x1234);
    EXPECT_TRUE(final_keys.remote_identity_given);
    EXPECT_EQ(final_keys.remote_identity.type, 1);
    EXPECT_EQ(Bytes(final_keys.remote_identity.addr, final_keys.remote_identity.addr + 6), hex("A1A2A3A4A5E6"));
    EXPECT_EQ(final_keys.remote_irk[0], 0xF0);
    // Once both sides' keys are exchanged, no pairing is in progress.
    EXPECT_FALSE(smp.pairing());
}

TEST_F(SmpFixture, SecureConnectionsJustWorksPairsAndChecksTheDhKey) {
    Bytes preq = hex("01 03 00 09 10 02 02");  // bonding + SC, IdKey both ways
    EXPECT_EQ(start("01 03 00 09 10 02 02"), hex("02 03 00 0D 10 02 02"));

    // The initiator's key pair: the sample data's private key A.
    Bytes priv_a = hex("3f49f6d4a3c55f3874c9b3e3d2103f504aff607beb40b7995899b8a6cd3c1abd");
    // The sample key is written most significant byte first; reversing it gives the byte order
    // these functions take.
    Bytes priv(priv_a.rbegin(), priv_a.rend());
    uint8_t pka[64];
    ASSERT_TRUE(ble_p256_public(priv.data(), pka));
    // The central's public key draws two PDUs at once: the responder's public key (0x0C, 64 bytes)
    // and its confirm (0x03).
    give(cat({{0x0C}, Bytes(pka, pka + 64)}));
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].size(), 65u);
    ASSERT_EQ(sent[0][0], 0x0C);
    ASSERT_EQ(sent[1][0], 0x03);
    Bytes pkb_bytes(sent[0].begin() + 1, sent[0].end());
    const uint8_t* pkb = pkb_bytes.data();
    Bytes cb(sent[1].begin() + 1, sent[1].end());

    uint8_t na[16];
    for (int i = 0; i < 16; ++i) na[i] = static_cast<uint8_t>(0x90 + i);
    Bytes nb_pdu = give(cat({{0x04}, Bytes(na, na + 16)}));
    ASSERT_EQ(nb_pdu.size(), 17u);
    const uint8_t* nb = nb_pdu.data() + 1;
    uint8_t check[16];
    // The confirm is f4(PKb, PKa, Nb, 0): the responder's key first and a zero last argument, as
    // Just Works has no passkey bit.
    ble_f4(pkb, pka, nb, 0, check);
    EXPECT_EQ(Bytes(check, check + 16), cb);

    uint8_t dh[32], mac_key[16], ltk[16], ea[16], eb[16];
    ASSERT_TRUE(ble_p256_dhkey(priv.data(), pkb, dh));
    // f5 turns the shared DHKey, both nonces and both addresses (initiator first) into the MAC key
    // and the LTK.
    ble_f5(dh, na, nb, peer.type, peer.addr, local.type, local.addr, mac_key, ltk);
    const uint8_t r[16] = {};
    // Each side's IOcap is bytes 1 to 3 of its own pairing PDU; Eb swaps the nonces, IOcaps and
    // addresses relative to Ea.
    const uint8_t iocap_a[3] = {preq[1], preq[2], preq[3]};
    const uint8_t iocap_b[3] = {0x03, 0x00, 0x0D};
    ble_f6(mac_key, na, nb, r, iocap_a, peer.type, peer.addr, local.type, local.addr, ea);
    ble_f6(mac_key, nb, na, r, iocap_b, local.type, local.addr, peer.type, peer.addr, eb);
    EXPECT_EQ(give(cat({{0x0D}, Bytes(ea, ea + 16)})), cat({{0x0D}, Bytes(eb, eb + 16)}));

    uint8_t key[16];
    const uint8_t zero_rand[8] = {};
    // In Secure Connections the key handed over when encryption starts is the f5 LTK itself.
    ASSERT_TRUE(smp.pairing_key(0, zero_rand, key));
    EXPECT_EQ(Bytes(key, key + 16), Bytes(ltk, ltk + 16));
    sent.clear();
    smp.encryption_started();
    EXPECT_TRUE(encrypted_keys.secure_connections);
    EXPECT_EQ(Bytes(encrypted_keys.ltk, encrypted_keys.ltk + 16), Bytes(ltk, ltk + 16));
    EXPECT_EQ(sent.size(), 2u);  // no EncKey in Secure Connections: IRK and identity only
    give(hex("08 F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"));
    give(hex("09 00 A1A2A3A4A5A6"));
    EXPECT_EQ(events.back(), "keys");
    // The central sent no LTK PDU, so none is marked given.
    EXPECT_FALSE(final_keys.remote_ltk_given);
}

TEST_F(SmpFixture, RefusesWhatBreaksThePairing) {
    // Each case drives a new responder; started means a standard request was accepted first, and
    // answer is the last PDU it should send.
    struct Case {
        const char* name;
        std::vector<std::string> pdus;  // after the pairing request was accepted (except the first)
        const char* answer;
        bool started;
    } cases[] = {
        {"max key size below 7", {"01 03 00 01 06 03 03"}, "05 0A", false},
        {"I/O capability out of range", {"01 07 00 01 10 03 03"}, "05 0A", false},
        {"short request", {"01 03 00 01 10 03"}, "05 0A", false},
        {"unknown opcode", {"1F 00"}, "05 07", false},
        {"confirm before any request", {"03 000102030405060708090A0B0C0D0E0F"}, "05 08", false},
        {"random before confirm (legacy)", {"04 000102030405060708090A0B0C0D0E0F"}, "05 08", true},
        {"wrong confirm value (legacy)",
         {"03 000102030405060708090A0B0C0D0E0F", "04 000102030405060708090A0B0C0D0E0F"}, "05 04", true},
        {"keys before encryption", {"08 000102030405060708090A0B0C0D0E0F"}, "05 08", true},
        {"second request during a pairing", {"01 03 00 01 10 03 03"}, "05 08", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only sending and random bytes are wired here; each random call fills all its bytes with
        // one counter value.
        SmpResponder fresh{local, peer, kIrk,
                           {[this](const Bytes& p) { sent.push_back(p); },
                            [this](uint8_t* out, size_t n) { memset(out, counter++, n); }, nullptr, nullptr, nullptr,
                            nullptr, nullptr}};
        if (c.started) {
            Bytes req = hex("01 03 00 01 10 03 03");
            fresh.receive(req.data(), req.size());
            ASSERT_TRUE(fresh.respond(3, true));
        }
        sent.clear();
        for (const std::string& p : c.pdus) {
            Bytes b = hex(p);
            fresh.receive(b.data(), b.size());
        }
        // Every case ends with a Pairing Failed PDU sent last, no pairing left running and no key
        // for encryption.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), hex(c.answer));
        EXPECT_FALSE(fresh.pairing());
        uint8_t key[16];
        const uint8_t zero_rand[8] = {};
        EXPECT_FALSE(fresh.pairing_key(0, zero_rand, key));
    }
}

TEST_F(SmpFixture, SecureConnectionsRefusesBadPublicKeysAndDhKeyChecks) {
    start("01 03 00 09 10 02 02");
    // Sixty-four bytes of 0x01 are not a point on the curve, so the key is refused with reason 11
    // (0x0B) and the failure is reported.
    Bytes off_curve(64, 0x01);
    EXPECT_EQ(give(cat({{0x0C}, off_curve})), hex("05 0B"));
    EXPECT_EQ(events.back(), "failed 11");

    // After that failure the same responder accepts a new pairing request.
    start("01 03 00 09 10 02 02");
    Bytes priv_a = hex("3f49f6d4a3c55f3874c9b3e3d2103f504aff607beb40b7995899b8a6cd3c1abd");
    Bytes priv(priv_a.rbegin(), priv_a.rend());
    uint8_t pka[64];
    ASSERT_TRUE(ble_p256_public(priv.data(), pka));
    give(cat({{0x0C}, Bytes(pka, pka + 64)}));
    give(hex("04 000102030405060708090A0B0C0D0E0F"));
    // A DHKey check of arbitrary bytes cannot match, so it fails with the same reason and leaves
    // no key.
    EXPECT_EQ(give(hex("0D 000102030405060708090A0B0C0D0E0F")), hex("05 0B"));
    uint8_t key[16];
    const uint8_t zero_rand[8] = {};
    EXPECT_FALSE(smp.pairing_key(0, zero_rand, key));
}

TEST_F(SmpFixture, CentralFailureAndSecurityRequest) {
    start("01 03 00 01 10 03 03");
    // A Pairing Failed from the central ends the pairing and is reported with the central flag.
    give(hex("05 08"));
    EXPECT_EQ(events.back(), "failed 8 central");
    EXPECT_FALSE(smp.pairing());
    EXPECT_FALSE(smp.respond(3, true));  // nothing waits for the firmware
    sent.clear();
    // A Security Request can still be sent after the failed pairing.
    smp.request_security(true);
    EXPECT_EQ(sent.back(), hex("0B 0D"));
}

// A pairing with no SMP PDU either way for 30 s ends by timeout, whether the firmware or the
// central went silent; each PDU starts the 30 s again. Afterwards SMP is silent on the link.
TEST_F(SmpFixture, APairingThatStallsEndsAfterThirtySeconds) {
    // tick takes a time in which one millisecond is 1000000 units, so begin, 1000 * kMs, is one
    // second in.
    constexpr uint64_t kMs = 1000000;
    struct Case {
        const char* what;
        bool firmware_answers;
        uint64_t activity_ms;  // a Pairing Confirm from the central then (0: none)
        uint64_t quiet_until_ms;  // still pairing at this tick
    };
    // In the third case the confirm at 20000 ms restarts the 30 s, so the pairing still runs at
    // 49999 ms and ends at 50000 ms; with no activity it ends at 30000 ms.
    const Case cases[] = {
        {"the firmware never answers", false, 0, 29999},
        {"the central stops after the response", true, 0, 29999},
        {"the central's confirm restarts the timer", true, 20000, 49999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmpResponder fresh{local, peer, kIrk,
                           {[this](const Bytes& p) { sent.push_back(p); }, [](uint8_t* out, size_t n) { memset(out, 7, n); },
                            nullptr, nullptr, nullptr,
                            [this](uint8_t reason, bool) { events.push_back("failed " + std::to_string(reason)); },
                            [this] { events.push_back("timed out"); }}};
        events.clear();
        // The clock is set before the request so the 30 s count from begin.
        fresh.tick(1000 * kMs);
        const Bytes request = hex("01 03 00 01 10 03 03");
        fresh.receive(request.data(), request.size());
        if (c.firmware_answers) {
            ASSERT_TRUE(fresh.respond(3, true));
        }
        const uint64_t begin = 1000 * kMs;
        if (c.activity_ms != 0) {
            fresh.tick(begin + c.activity_ms * kMs);
            const Bytes confirm = cat({{0x03}, Bytes(16, 0x55)});
            fresh.receive(confirm.data(), confirm.size());
        }
        fresh.tick(begin + c.quiet_until_ms * kMs);
        EXPECT_TRUE(fresh.pairing());
        EXPECT_TRUE(events.empty());
        sent.clear();
        fresh.tick(begin + (c.quiet_until_ms + 1) * kMs);
        EXPECT_EQ(events, std::vector<std::string>{"timed out"});
        EXPECT_FALSE(fresh.pairing());
        EXPECT_TRUE(fresh.timed_out());
        EXPECT_TRUE(sent.empty());  // no Pairing Failed: the link's SMP is over
        // Nothing more is taken or sent on SMP, and the timeout is not reported twice.
        const Bytes again[] = {hex("01 03 00 01 10 03 03"), cat({{0x04}, Bytes(16, 1)}), hex("05 08")};
        // After the timeout a new request, a random and a Pairing Failed draw no PDU and no event,
        // and the later tick does not report the timeout again.
        for (const Bytes& pdu : again) fresh.receive(pdu.data(), pdu.size());
        fresh.request_security(true);
        fresh.tick(begin + 100000 * kMs);
        EXPECT_FALSE(fresh.respond(3, true));
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(events, std::vector<std::string>{"timed out"});
    }
}

}  // namespace
