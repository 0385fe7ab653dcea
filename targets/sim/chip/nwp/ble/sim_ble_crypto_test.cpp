// The BLE security functions against the published sample data (values printed most
// significant octet first; the functions take and give least significant first).
#include "sim_ble_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads unbroken digit pairs from the start with no spaces; the i + 1 < size bound drops a
// trailing single digit.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A value as printed (most significant first) in the order the functions use.
Bytes le(const std::string& text) {
    // The sample values print most significant first, and reversing them gives the LE order the
    // functions take.
    Bytes b = hex(text);
    return Bytes(b.rbegin(), b.rend());
}

// Private keys, public coordinates, the shared DH key and two nonces, all in printed order; le()
// or pub() converts them at use.
const char* kPrivA = "3f49f6d4a3c55f3874c9b3e3d2103f504aff607beb40b7995899b8a6cd3c1abd";
const char* kPubAx = "20b003d2f297be2c5e2c83a7e9f9a5b9eff49111acf4fddbcc0301480e359de6";
const char* kPubAy = "dc809c49652aeb6d63329abf5a52155c766345c28fed3024741c8ed01589d28b";
const char* kPrivB = "55188b3d32f6bb9a900afcfbeed4e72a59cb9ac2f19d7cfb6b4fdd49f47fc5fd";
const char* kPubBx = "1ea1f0f01faf1d9609592284f19e4c0047b58afd8615a69f559077b22faaa190";
const char* kPubBy = "4c55f33e429dad377356703a9ab85160472d1130e28e36765f89aff915b1214a";
const char* kDhKey = "ec0234a357c8ad05341010a60a397d9b99796b13b4f866f1868d34f373bfa698";
const char* kN1 = "d5cb8454d177733effffb2ec712baeab";
const char* kN2 = "a6e8e7cc25a75f6e216583f7ff3dc4cf";

// 64 octets, X then Y, each least significant first, which is the public key layout
// ble_p256_public writes.
Bytes pub(const char* x, const char* y) {
    Bytes p = le(x), q = le(y);
    p.insert(p.end(), q.begin(), q.end());
    return p;
}

TEST(SimBleCrypto, SecureConnectionsFunctionsMatchSampleData) {
    Bytes u = le(kPubAx), v = le(kPrivB), x = le(kN1), y = le(kN2);
    Bytes a1 = le("56123737bfce"), a2 = le("a713702dcfc1");
    uint8_t out[16];

    simble::ble_f4(u.data(), v.data(), x.data(), 0, out);
    EXPECT_EQ(Bytes(out, out + 16), le("f2c916f107a9bd1cf1eda1bea974872d"));

    uint8_t mac_key[16], ltk[16];
    Bytes w = le(kDhKey);
    simble::ble_f5(w.data(), x.data(), y.data(), 0, a1.data(), 0, a2.data(), mac_key, ltk);
    EXPECT_EQ(Bytes(mac_key, mac_key + 16), le("2965f176a1084a02fd3f6a20ce636e20"));
    EXPECT_EQ(Bytes(ltk, ltk + 16), le("6986791169d7cd23980522b594750a38"));

    Bytes r = le("12a3343bb453bb5408da42d20c2d0fc8"), iocap = le("010102");
    simble::ble_f6(mac_key, x.data(), y.data(), r.data(), iocap.data(), 0, a1.data(), 0, a2.data(), out);
    EXPECT_EQ(Bytes(out, out + 16), le("e3c473989cd0e8c5d26c0b09da958f61"));

    uint32_t g = simble::ble_g2(u.data(), v.data(), x.data(), y.data());
    EXPECT_EQ(g, 0x2f9ed5bau);
    // The caller reduces g2 modulo 10^6, and this is the six-digit number that results.
    EXPECT_EQ(g % 1000000, 938554u);
}

TEST(SimBleCrypto, LegacyAndPrivacyFunctionsMatchSampleData) {
    uint8_t zero[16] = {}, out[16];
    Bytes r = le("5783d52156ad6f0e6388274ec6702ee0");
    // The pairing PDUs go in as printed through hex(), not le(): c1 takes them in the order they
    // were sent.
    Bytes preq = hex("01010000100707"), pres = hex("02030000080005");
    Bytes ia = le("a1a2a3a4a5a6"), ra = le("b1b2b3b4b5b6");
    // The initiator's address type is 1 (random) and the responder's is 0 (public).
    simble::ble_c1(zero, r.data(), preq.data(), pres.data(), 1, ia.data(), 0, ra.data(), out);
    EXPECT_EQ(Bytes(out, out + 16), le("1e1e3fef878988ead2a74dc5bef13b86"));

    // s1 uses only the low 8 octets of each value, so the zero upper halves have no effect.
    Bytes r1 = le("00000000000000001122334455667788"), r2 = le("000000000000000099aabbccddeeff00");
    simble::ble_s1(zero, r1.data(), r2.data(), out);
    EXPECT_EQ(Bytes(out, out + 16), le("9a1fe1f0e8b0f49b5b4216ae796da062"));

    Bytes irk = le("ec0234a357c8ad05341010a60a397d9b"), prand = le("708194");
    uint8_t hash[3];
    simble::ble_ah(irk.data(), prand.data(), hash);
    EXPECT_EQ(Bytes(hash, hash + 3), le("0dfbaa"));
}

TEST(SimBleCrypto, ResolvablePrivateAddressesResolveOnlyUnderTheirKey) {
    Bytes irk = le("ec0234a357c8ad05341010a60a397d9b"), other = le("00112233445566778899aabbccddeeff");
    // prand[2] is 0x30, which ble_rpa_make turns into 0x70 so the address passes ble_addr_is_rpa.
    const uint8_t prand[3] = {0x94, 0x81, 0x30};
    uint8_t addr[6];
    simble::ble_rpa_make(irk.data(), prand, addr);
    EXPECT_TRUE(simble::ble_addr_is_rpa(addr));
    EXPECT_TRUE(simble::ble_rpa_resolves(irk.data(), addr));
    EXPECT_FALSE(simble::ble_rpa_resolves(other.data(), addr));
    // Flipping one bit of the hash part is enough to stop the address resolving.
    addr[0] ^= 1;
    EXPECT_FALSE(simble::ble_rpa_resolves(irk.data(), addr));
    // A static random address (top bits 11) is never taken for a resolvable one.
    uint8_t static_addr[6] = {1, 2, 3, 4, 5, 0xC6};
    EXPECT_FALSE(simble::ble_rpa_resolves(irk.data(), static_addr));
}

TEST(SimBleCrypto, P256KeysAndDhKeyMatchSampleData) {
    struct Case {
        const char* priv;
        const char* pub_x;
        const char* pub_y;
        const char* peer_x;
        const char* peer_y;
    } cases[] = {
        {kPrivA, kPubAx, kPubAy, kPubBx, kPubBy},
        {kPrivB, kPubBx, kPubBy, kPubAx, kPubAy},
    };
    // Each side's private key with the other side's public key must give the same DH key.
    for (const Case& c : cases) {
        Bytes priv = le(c.priv);
        uint8_t p[64], dh[32];
        ASSERT_TRUE(simble::ble_p256_public(priv.data(), p));
        EXPECT_EQ(Bytes(p, p + 64), pub(c.pub_x, c.pub_y));
        Bytes peer = pub(c.peer_x, c.peer_y);
        ASSERT_TRUE(simble::ble_p256_dhkey(priv.data(), peer.data(), dh));
        EXPECT_EQ(Bytes(dh, dh + 32), le(kDhKey));
    }
}

TEST(SimBleCrypto, RefusesPointsOffTheCurveAndKeysOutOfRange) {
    Bytes priv = le(kPrivA);
    Bytes bad = pub(kPubBx, kPubBy);
    // Offset 40 lies inside Y (octets 32 to 63), so the changed point is no longer on the curve.
    bad[40] ^= 0x01;  // Y no longer matches X
    uint8_t dh[32], p[64];
    EXPECT_FALSE(simble::ble_p256_dhkey(priv.data(), bad.data(), dh));
    Bytes zero_point(64, 0);
    EXPECT_FALSE(simble::ble_p256_dhkey(priv.data(), zero_point.data(), dh));
    Bytes zero(32, 0), ones(32, 0xFF);
    // Zero and 32 octets of FF both fall outside the valid private key range, so no public key is
    // produced.
    EXPECT_FALSE(simble::ble_p256_public(zero.data(), p));
    EXPECT_FALSE(simble::ble_p256_public(ones.data(), p));
}

}  // namespace
