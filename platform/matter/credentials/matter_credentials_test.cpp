// Commissioning credentials against outside implementations: the CSR read and verified by
// OpenSSL and by matter.js's commissioner code, CSRs OpenSSL made read by ours, attestation
// and NOCSR elements byte for byte and as matter.js decodes them, the DAC signature over
// elements || challenge verified by OpenSSL and matter.js, and the test declaration in
// tools/matter read and verified by matter.js.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <matter/credentials/attestation.h>
#include <matter/credentials/memory_dac_provider.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "matter/testing/hex.h"
#include "matter/testing/matter_js.h"
#include "support/firmware_test.h"

using namespace chip;
using namespace chip::Credentials;
using matter_testing::Bytes;
using matter_testing::from_hex;
using matter_testing::to_hex;

namespace {

// Copies the span into an owned vector so that results outlive the buffer they were written to.
Bytes span_bytes(const ByteSpan& s) { return Bytes(s.data(), s.data() + s.size()); }

// Bytes start, start+1, … wrapping at 256. For example, counting(3, 0xf0) gives f0 f1 f2.
Bytes counting(size_t n, uint8_t start) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i);
    return out;
}

// Builds an OpenSSL EC public key on prime256v1 from a 65-byte uncompressed point. It returns null
// when OpenSSL rejects the point, and the caller frees the key.
EVP_PKEY* openssl_public_key(const uint8_t* pub) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, 65);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

bool openssl_verifies(const uint8_t* pub, const Bytes& message, const uint8_t raw[64]) {
    uint8_t der[80];
    size_t der_length = sizeof der;
    // EVP_DigestVerify expects a DER ECDSA signature; 80 bytes leaves room for the longest P-256
    // DER encoding.
    if (Crypto::EcdsaRawSignatureToAsn1(raw, der, der_length) != CHIP_NO_ERROR) return false;
    EVP_PKEY* key = openssl_public_key(pub);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = key != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, der, der_length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

// parsed: OpenSSL consumed the whole input. verified: the self-signature checked out. publicKey:
// the point OpenSSL read.
struct OpenSslCsr {
    bool parsed = false, verified = false;
    Bytes publicKey;
};

OpenSslCsr openssl_read_csr(const Bytes& der) {
    OpenSslCsr out;
    const unsigned char* p = der.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (req == nullptr) return out;
    // d2i may stop early, so parsed is true only when every byte was consumed. That way trailing
    // data counts as failure.
    out.parsed = p == der.data() + der.size();
    EVP_PKEY* key = X509_REQ_get_pubkey(req);
    out.verified = key != nullptr && X509_REQ_verify(req, key) == 1;
    size_t n = 0;
    // Asks for the length first with a null buffer, then fetches the point.
    if (key != nullptr && EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n) == 1) {
        out.publicKey.resize(n);
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.publicKey.data(), n, &n);
    }
    EVP_PKEY_free(key);
    X509_REQ_free(req);
    return out;
}

// A CSR made by OpenSSL for a fresh P-256 key, with a subject of its own.
Bytes openssl_make_csr(Bytes& publicKey) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509_REQ* req = X509_REQ_new();
    X509_REQ_set_version(req, 0);
    X509_NAME* name = X509_REQ_get_subject_name(req);
    // A CN subject unlike ours, so that our reader is shown not to depend on the subject.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("node"), -1, -1, 0);
    X509_REQ_set_pubkey(req, key);
    X509_REQ_sign(req, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509_REQ(req, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    // Room for the uncompressed point; k receives its actual length.
    size_t k = 65;
    publicKey.resize(k);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), k, &k);
    X509_REQ_free(req);
    EVP_PKEY_free(key);
    return out;
}

// Our CSR for a fresh key pair; publicKey receives the key.
Bytes our_csr(Bytes& publicKey) {
    Crypto::P256Keypair key;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(key.Initialize(), CHIP_NO_ERROR);
    uint8_t buffer[kMaxCSRLength];
    MutableByteSpan csr(buffer);
    EXPECT_EQ(GenerateCertificateSigningRequest(key, csr), CHIP_NO_ERROR);
    publicKey.assign(key.Pubkey(), key.Pubkey() + 65);
    return span_bytes(csr);
}

// One fixed private key, loaded into both the provider and dac_key, so that the test knows the
// public key the provider signs with.
const uint8_t kDacKey[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                             0xcc, 0xdd, 0xee, 0xf0, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67,
                             0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf1, 0x02};

}  // namespace

TEST(MatterCredentials, CsrIsReadAndVerifiedByOpenSslAndMatterJs) {
    std::vector<Bytes> csrs, keys;
    // CSRs and keys are collected inside and sent to matter.js in one batch after the block.
    run_in_firmware([&] {
        for (int i = 0; i < 4; ++i) {
            Bytes key;
            csrs.push_back(our_csr(key));
            keys.push_back(key);
            SCOPED_TRACE(i);
            const OpenSslCsr seen = openssl_read_csr(csrs.back());
            EXPECT_TRUE(seen.parsed);
            EXPECT_TRUE(seen.verified);
            // OpenSSL must report the same point that our key pair holds.
            EXPECT_EQ(to_hex(seen.publicKey), to_hex(key));
            uint8_t back[65];
            // Our reader must give the same key back from our own CSR.
            ASSERT_EQ(VerifyCertificateSigningRequest(ByteSpan(csrs.back().data(), csrs.back().size()), back),
                      CHIP_NO_ERROR);
            EXPECT_EQ(to_hex(back, 65), to_hex(key));
        }
    });
    // When matter_js::unavailable() reports anything, the cross-check is skipped and the test ends
    // after the OpenSSL checks.
    if (!matter_js::unavailable().empty()) return;
    nlohmann::json requests = nlohmann::json::array();
    for (const Bytes& csr : csrs) requests.push_back({{"op", "csr"}, {"hex", to_hex(csr)}});
    const nlohmann::json answers = matter_js::ask({{"op", "batch"}, {"requests", requests}});
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    // Answers are matched to CSRs by index, in request order.
    for (size_t i = 0; i < csrs.size(); ++i) {
        ASSERT_FALSE(answers[i].contains("error")) << answers[i].dump();
        EXPECT_EQ(answers[i]["publicKey"], to_hex(keys[i]));
    }
}

TEST(MatterCredentials, CsrReaderTakesOpenSslsAndRefusesDamage) {
    run_in_firmware([] {
        Bytes openssl_key;
        const Bytes theirs = openssl_make_csr(openssl_key);
        uint8_t key[65];
        // An OpenSSL CSR with a different subject must be accepted, and its key read correctly.
        ASSERT_EQ(VerifyCertificateSigningRequest(ByteSpan(theirs.data(), theirs.size()), key), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(key, 65), to_hex(openssl_key));

        Bytes ours_key;
        const Bytes ours = our_csr(ours_key);
        // Every cut is refused, and so is anything after the request.
        for (size_t n = 0; n < ours.size(); ++n)
            EXPECT_NE(VerifyCertificateSigningRequest(ByteSpan(ours.data(), n), key), CHIP_NO_ERROR) << n;
        Bytes longer = ours;
        longer.push_back(0);
        // One extra byte fails the check that the outer sequence ends exactly at the input's end.
        EXPECT_NE(VerifyCertificateSigningRequest(ByteSpan(longer.data(), longer.size()), key), CHIP_NO_ERROR);
        // Any flipped bit breaks it: structure, algorithm, key or signature.
        for (size_t i = 0; i < ours.size(); ++i) {
            Bytes bad = ours;
            // Flipping the low bit of each byte in turn must make some check fail: a tag, a
            // length, an OID, the key prefix or the signature.
            bad[i] ^= 0x01;
            const CHIP_ERROR err = VerifyCertificateSigningRequest(ByteSpan(bad.data(), bad.size()), key);
            EXPECT_NE(err, CHIP_NO_ERROR) << "byte " << i;
        }
    });
}

TEST(MatterCredentials, ElementsHaveTheirLayoutAndReadBack) {
    run_in_firmware([] {
        const Bytes cd = counting(5, 0xc0), nonce = counting(32, 0x00), fw = counting(3, 0xf0);
        const std::string nonce_hex = to_hex(nonce);
        struct Case {
            const char* name;
            Bytes firmware;
            uint32_t timestamp;
            std::string expected;
        };
        // The first case has empty firmware, so tag 4 must be absent. Timestamp 0 is still
        // written, because tag 3 is written whenever a timestamp is passed.
        const Case cases[] = {
            {"no firmware information", {}, 0, "153001" "05c0c1c2c3c4" "300220" + nonce_hex + "240300" "18"},
            {"firmware information", fw, 0x12345678, "153001" "05c0c1c2c3c4" "300220" + nonce_hex +
                                                         "260378563412" "300403f0f1f2" "18"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            uint8_t buffer[kMaxResponseLength];
            MutableByteSpan out(buffer);
            ASSERT_EQ(ConstructAttestationElements(ByteSpan(cd.data(), cd.size()), ByteSpan(nonce.data(), nonce.size()),
                                                   c.timestamp, ByteSpan(c.firmware.data(), c.firmware.size()), out),
                      CHIP_NO_ERROR);
            EXPECT_EQ(to_hex(span_bytes(out)), c.expected);
            ByteSpan cd_back, nonce_back, fw_back;
            // Starts at 1 so that a reader leaving the timestamp unwritten is caught when the
            // expected value is 0.
            uint32_t time_back = 1;
            ASSERT_EQ(DeconstructAttestationElements(out, cd_back, nonce_back, time_back, fw_back), CHIP_NO_ERROR);
            EXPECT_EQ(to_hex(span_bytes(cd_back)), to_hex(cd));
            EXPECT_EQ(to_hex(span_bytes(nonce_back)), nonce_hex);
            EXPECT_EQ(time_back, c.timestamp);
            EXPECT_EQ(to_hex(span_bytes(fw_back)), to_hex(c.firmware));
            // Too small a buffer fails, at every size short of the whole.
            for (size_t room = 0; room < out.size(); ++room) {
                // Each room smaller than the full output must give exactly BUFFER_TOO_SMALL.
                MutableByteSpan small(buffer, room);
                EXPECT_EQ(ConstructAttestationElements(ByteSpan(cd.data(), cd.size()),
                                                       ByteSpan(nonce.data(), nonce.size()), c.timestamp,
                                                       ByteSpan(c.firmware.data(), c.firmware.size()), small),
                          CHIP_ERROR_BUFFER_TOO_SMALL);
            }
        }
        uint8_t buffer[kMaxResponseLength];
        MutableByteSpan nocsr(buffer);
        // Only a non-empty CSR and a 32-byte nonce are checked, so the declaration bytes go in as
        // given at tag 1.
        ASSERT_EQ(ConstructNOCSRElements(ByteSpan(cd.data(), cd.size()), ByteSpan(nonce.data(), nonce.size()), nocsr),
                  CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(span_bytes(nocsr)), "153001" "05c0c1c2c3c4" "300220" + nonce_hex + "18");
        // A nonce of the wrong length is refused on the way out.
        MutableByteSpan again(buffer);
        // 31 bytes fails the nonce check before anything is written.
        EXPECT_EQ(ConstructNOCSRElements(ByteSpan(cd.data(), cd.size()), ByteSpan(nonce.data(), 31), again),
                  CHIP_ERROR_INVALID_ARGUMENT);
    });
}

TEST(MatterCredentials, DamagedElementsAreRefused) {
    const std::string nonce = to_hex(counting(32, 0));
    struct Case {
        const char* name;
        std::string hex;
        bool attestation_ok, nocsr_ok;
    };
    // Missing or ill-typed timestamps fail only the attestation reader, because the NOCSR reader
    // skips tag 3. Structural damage fails both readers.
    const Case cases[] = {
        {"well formed", "15300101aa300220" + nonce + "24030718", true, true},
        {"vendor reserved member skipped", "15300101aa300220" + nonce + "240307" "c4f1ff00000100" "01" "18", true, true},
        {"short nonce", "15300101aa30021f" + nonce.substr(2) + "24030718", false, false},
        {"no declaration", "15300220" + nonce + "24030718", false, false},
        {"no timestamp", "15300101aa300220" + nonce + "18", false, true},
        {"declaration twice", "15300101aa300101aa300220" + nonce + "24030718", false, false},
        {"declaration as text", "152c0101aa300220" + nonce + "24030718", false, false},
        {"timestamp as bytes", "15300101aa300220" + nonce + "30030107" "18", false, true},
        {"trailing byte", "15300101aa300220" + nonce + "2403071800", false, false},
        {"unterminated", "15300101aa300220" + nonce + "240307", false, false},
        {"array, not structure", "16300101aa300220" + nonce + "24030718", false, false},
        {"length past the end", "15300180aa", false, false},
        {"empty", "", false, false},
    };
    run_in_firmware([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Bytes in = from_hex(c.hex);
            const ByteSpan span(in.data(), in.size());
            ByteSpan a, b, d;
            uint32_t t = 0;
            // Both readers run on every input with the same output spans.
            EXPECT_EQ(DeconstructAttestationElements(span, a, b, t, d) == CHIP_NO_ERROR, c.attestation_ok);
            EXPECT_EQ(DeconstructNOCSRElements(span, a, b) == CHIP_NO_ERROR, c.nocsr_ok);
        }
    });
}

TEST(MatterCredentials, DacSignatureOverElementsAndChallengeVerifies) {
    struct Signed {
        Bytes elements, signature, publicKey, challenge;
        const char* kind;
    };
    std::vector<Signed> signed_elements;
    const Bytes cd = counting(40, 0x30), nonce = counting(32, 0x80), challenge = counting(16, 0xe0);
    run_in_firmware([&] {
        MemoryDACProvider provider;
        const Bytes dac = counting(10, 1), pai = counting(12, 2);
        // The provider holds the DAC, PAI, declaration, no firmware information and the fixed key.
        ASSERT_EQ(provider.Init(ByteSpan(dac.data(), dac.size()), ByteSpan(pai.data(), pai.size()),
                                ByteSpan(cd.data(), cd.size()), ByteSpan(), kDacKey),
                  CHIP_NO_ERROR);
        Crypto::P256Keypair dac_key;
        // The same key outside the provider gives the public key used to verify.
        ASSERT_EQ(dac_key.Deserialize(kDacKey), CHIP_NO_ERROR);

        uint8_t attestation_buffer[kMaxResponseLength];
        MutableByteSpan attestation(attestation_buffer);
        ASSERT_EQ(ConstructAttestationElements(ByteSpan(cd.data(), cd.size()), ByteSpan(nonce.data(), nonce.size()),
                                               0, ByteSpan(), attestation),
                  CHIP_NO_ERROR);
        Bytes csr_key;
        const Bytes csr = our_csr(csr_key);
        uint8_t nocsr_buffer[kMaxResponseLength];
        MutableByteSpan nocsr(nocsr_buffer);
        ASSERT_EQ(ConstructNOCSRElements(ByteSpan(csr.data(), csr.size()), ByteSpan(nonce.data(), nonce.size()), nocsr),
                  CHIP_NO_ERROR);

        // Signs the attestation elements (timestamp 0, no firmware) and a NOCSR built from a fresh
        // CSR, with the same challenge.
        for (const auto& [elements, kind] : {std::pair{ByteSpan(attestation), "attestation"},
                                             std::pair{ByteSpan(nocsr), "nocsr"}}) {
            uint8_t signature[64];
            MutableByteSpan out(signature);
            ASSERT_EQ(SignAttestationElements(provider, elements, ByteSpan(challenge.data(), challenge.size()), out),
                      CHIP_NO_ERROR);
            ASSERT_EQ(out.size(), 64u);
            Bytes tbs = span_bytes(elements);
            tbs.insert(tbs.end(), challenge.begin(), challenge.end());
            EXPECT_TRUE(openssl_verifies(dac_key.Pubkey(), tbs, signature)) << kind;
            // Over the elements alone it does not verify: the challenge is part of it.
            EXPECT_FALSE(openssl_verifies(dac_key.Pubkey(), span_bytes(elements), signature)) << kind;
            // Kept for matter.js, which answers in push order: attestation first, then NOCSR.
            signed_elements.push_back({span_bytes(elements), Bytes(signature, signature + 64),
                                       Bytes(dac_key.Pubkey(), dac_key.Pubkey() + 65), challenge, kind});
        }
        // A challenge of the wrong size is refused before signing.
        uint8_t signature[64];
        MutableByteSpan out(signature);
        // A 15-byte challenge gives INVALID_ARGUMENT before the provider is called.
        EXPECT_EQ(SignAttestationElements(provider, attestation, ByteSpan(challenge.data(), 15), out),
                  CHIP_ERROR_INVALID_ARGUMENT);
    });
    if (!matter_js::unavailable().empty()) return;
    nlohmann::json requests = nlohmann::json::array();
    for (const Signed& s : signed_elements)
        requests.push_back({{"op", "attestation"}, {"kind", s.kind}, {"elements", to_hex(s.elements)},
                            {"signature", to_hex(s.signature)}, {"challenge", to_hex(s.challenge)},
                            {"publicKey", to_hex(s.publicKey)}});
    const nlohmann::json answers = matter_js::ask({{"op", "batch"}, {"requests", requests}});
    ASSERT_TRUE(answers.is_array()) << answers.dump();
    // The attestation answer must decode the declaration, nonce and timestamp and verify the
    // signature.
    ASSERT_FALSE(answers[0].contains("error")) << answers[0].dump();
    EXPECT_EQ(answers[0]["declaration"], to_hex(cd));
    EXPECT_EQ(answers[0]["attestationNonce"], to_hex(nonce));
    EXPECT_EQ(answers[0]["timestamp"], 0);
    EXPECT_EQ(answers[0]["verified"], true);
    // The NOCSR answer must decode the CSR nonce and verify the signature.
    ASSERT_FALSE(answers[1].contains("error")) << answers[1].dump();
    EXPECT_EQ(answers[1]["csrNonce"], to_hex(nonce));
    EXPECT_EQ(answers[1]["verified"], true);
}

TEST(MatterCredentials, TestDeclarationVerifiesWithTheTestSigningKey) {
    MATTER_JS_OR_SKIP();
    // The declaration file under tools/matter is located through VARO_SOURCE_DIR.
    std::ifstream file(std::string(VARO_SOURCE_DIR) + "/tools/matter/test_cd_fff1_8000.der", std::ios::binary);
    ASSERT_TRUE(file.good());
    const Bytes cd((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // matter.js checks the declaration's signature and reports its fields, which are compared
    // below under the keys it uses.
    const nlohmann::json a = matter_js::ask({{"op", "cd"}, {"hex", to_hex(cd)}});
    ASSERT_FALSE(a.contains("error")) << a.dump();
    EXPECT_EQ(a["verified"], true);
    EXPECT_EQ(a["vendorId"], 0xFFF1);
    EXPECT_EQ(a["produceIdArray"], nlohmann::json::array({0x8000}));
    EXPECT_EQ(a["deviceTypeId"], 0x0100);
    EXPECT_EQ(a["certificationType"], 0);
    // The file must fit within kMaxCertificationDeclarationLength so that a provider can serve it.
    EXPECT_LE(cd.size(), kMaxCertificationDeclarationLength);
}
