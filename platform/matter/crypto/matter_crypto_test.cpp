// Matter crypto against outside implementations: OpenSSL for AES-CCM, HKDF, PBKDF2, ECDSA and
// ECDH; matter.js for SPAKE2+ (live when node is there, and values it produced, recorded).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <matter/crypto/crypto.h>

#include <string>
#include <vector>

#include "matter/testing/hex.h"
#include "matter/testing/matter_js.h"
#include "support/firmware_test.h"

using namespace chip::Crypto;

namespace {

using matter_testing::Bytes;
using matter_testing::from_hex;
using matter_testing::to_hex;



// Fills n bytes with start, start + 1 and so on, wrapping at 256 through the uint8_t cast:
// counting(4, 0xFE) gives FE FF 00 01. Within the lengths used here it gives inputs with no
// repeated pattern.
Bytes counting(size_t n, uint8_t start = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i);
    return out;
}

// ---- OpenSSL's answers

Bytes openssl_ccm(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain, Bytes& tag) {
    // Computes the reference AES-128-CCM with OpenSSL, returning the ciphertext and filling a
    // 16-byte tag. OpenSSL needs the calls in this order: nonce length and tag length first, then
    // key and nonce, then the total message length, then the AAD, then the data.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    Bytes out(plain.size() + 16);
    tag.assign(16, 0);
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
    // CCM puts the message length in its first block, so OpenSSL must be told the length before
    // any AAD. A null input and output mark this as the length-only call.
    EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, static_cast<int>(plain.size()));
    if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    // A null input means "no message" to OpenSSL: an empty one needs a pointer too.
    static const uint8_t none = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.empty() ? &none : plain.data(), static_cast<int>(plain.size()));
    // n is the number of bytes written. CCM adds no padding, so it equals plain.size().
    out.resize(static_cast<size_t>(n));
    EVP_EncryptFinal_ex(ctx, out.data() + out.size(), &n);
    // The tag can only be read after the Final call.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Computes HKDF-SHA256 with OpenSSL's EVP_PKEY interface. `length` goes in as the size wanted and
// comes back as the size written. The EXPECT makes a failed derive show up in the calling test.
Bytes openssl_hkdf(const Bytes& secret, const Bytes& salt, const Bytes& info, size_t length) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    Bytes out(length);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size()));
    EVP_PKEY_CTX_set1_hkdf_key(ctx, secret.data(), static_cast<int>(secret.size()));
    EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size()));
    EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &length), 1);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// An OpenSSL P-256 key from its raw private scalar (public point given too).
EVP_PKEY* openssl_key(const uint8_t* priv, const uint8_t* pub) {
    // The public point is always given. The private scalar is added, and a full key pair asked
    // for, only when priv is non-null. The caller frees the returned key with EVP_PKEY_free.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* d = priv ? BN_bin2bn(priv, 32, nullptr) : nullptr;
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, 65);
    if (d) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(d);
    return key;
}

// OpenSSL verifies DER signatures, so the raw r || s is first converted by the code under test,
// and a failed conversion counts as not verified. The 80-byte buffer is larger than the 72-byte
// DER maximum.
bool openssl_verifies(const uint8_t* pub, const Bytes& message, const uint8_t raw[64]) {
    uint8_t der[80];
    size_t der_length = sizeof der;
    if (EcdsaRawSignatureToAsn1(raw, der, der_length) != CHIP_NO_ERROR) return false;
    EVP_PKEY* key = openssl_key(nullptr, pub);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // EVP_DigestVerify hashes the message with SHA-256 itself, which matches ECDSA_sign_msg
    // signing the SHA-256 of the message.
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, der, der_length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

TEST(MatterCrypto, AesCcmMatchesOpenSslAndRefusesForgeries) {
    run_in_firmware([] {
        struct Case {
            size_t plain, aad;
        };
        // The cases are plaintext and AAD lengths: empty, one byte with short AAD, exactly one
        // 16-byte block, lengths that cross block edges, and a long message.
        const Case cases[] = {{0, 0}, {1, 8}, {16, 0}, {33, 30}, {1200, 40}};
        const Bytes key = counting(16, 0x40), nonce = counting(13, 0x10);
        for (const Case& c : cases) {
            const Bytes plain = counting(c.plain, 0x20), aad = counting(c.aad, 0x80);
            Bytes want_tag;
            const Bytes want = openssl_ccm(key, nonce, aad, plain, want_tag);
            // One spare byte keeps data() a real pointer even when the message is empty. It is
            // trimmed before comparing.
            Bytes cipher(c.plain + 1), tag(16);
            ASSERT_EQ(AES_CCM_encrypt(plain.data(), plain.size(), aad.data(), aad.size(), key.data(), nonce.data(), 13,
                                      cipher.data(), tag.data(), 16),
                      CHIP_NO_ERROR);
            cipher.resize(c.plain);
            EXPECT_EQ(cipher, want) << c.plain;
            EXPECT_EQ(tag, want_tag) << c.plain;

            // Filled with 0xEE so that bytes decryption failed to write would show up.
            Bytes back(c.plain + 1, 0xEE);
            ASSERT_EQ(AES_CCM_decrypt(cipher.data(), cipher.size(), aad.data(), aad.size(), tag.data(), 16, key.data(),
                                      nonce.data(), 13, back.data()),
                      CHIP_NO_ERROR);
            back.resize(c.plain);
            EXPECT_EQ(back, plain);
            // One flipped bit anywhere: refused, and nothing of the message is handed out.
            for (Bytes* part : {&cipher, &tag}) {
                // An empty message has no ciphertext byte to flip, so only the tag is tampered
                // with. For 33 bytes, byte 16 of the ciphertext is flipped and then byte 8 of the
                // tag. Each flip is undone before the next part is tried.
                if (part->empty()) continue;
                (*part)[part->size() / 2] ^= 1;
                // Prefilled with 0xEE, so the all-zero check below shows that decryption zeroed
                // the output rather than leaving it alone.
                Bytes out(c.plain + 1, 0xEE);
                EXPECT_EQ(AES_CCM_decrypt(cipher.data(), cipher.size(), aad.data(), aad.size(), tag.data(), 16,
                                          key.data(), nonce.data(), 13, out.data()),
                          CHIP_ERROR_INTEGRITY_CHECK_FAILED);
                out.resize(c.plain);
                EXPECT_EQ(out, Bytes(c.plain, 0)) << c.plain;
                (*part)[part->size() / 2] ^= 1;
            }
        }
        uint8_t tag[16];
        // A 12-byte nonce is refused before any buffer is touched, so null buffers are fine here.
        EXPECT_EQ(AES_CCM_encrypt(nullptr, 0, nullptr, 0, key.data(), nonce.data(), 12, nullptr, tag, 16),
                  CHIP_ERROR_INVALID_ARGUMENT);
    });
}

TEST(MatterCrypto, KeyDerivationsMatchOpenSsl) {
    run_in_firmware([] {
        struct Case {
            Bytes secret, salt, info;
            size_t length;
        };
        // The HKDF cases cover an empty salt, a salt of exactly the 64-byte SHA-256 block, empty
        // info, and output lengths 48, 16 and 255. 255 bytes needs 8 HMAC blocks (255 / 32 rounded
        // up), the last one cut to 31 bytes.
        const Case cases[] = {
            {counting(16), {}, Bytes{'S', 'e', 's', 's', 'i', 'o', 'n', 'K', 'e', 'y', 's'}, 48},
            {counting(32, 7), counting(64, 1), counting(20, 3), 16},
            {counting(80, 9), counting(13), {}, 255},
        };
        for (const Case& c : cases) {
            Bytes out(c.length);
            ASSERT_EQ(HKDF_SHA256(c.secret.data(), c.secret.size(), c.salt.data(), c.salt.size(), c.info.data(),
                                  c.info.size(), out.data(), out.size()),
                      CHIP_NO_ERROR);
            EXPECT_EQ(out, openssl_hkdf(c.secret, c.salt, c.info, c.length)) << c.length;
        }
        const Bytes salt = from_hex("5350414b453250204b65792053616c74");
        // 80 bytes is the two 40-byte halves SPAKE2+ takes from PBKDF2, so the output spans three
        // 32-byte PBKDF2 blocks, the last one cut to 16 bytes.
        for (uint32_t iterations : {1u, 1000u}) {
            uint8_t ours[80], theirs[80];
            const uint8_t pin[4] = {0x25, 0x41, 0x34, 0x01};
            ASSERT_EQ(PBKDF2_SHA256(pin, 4, salt.data(), salt.size(), iterations, ours, sizeof ours), CHIP_NO_ERROR);
            PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pin), 4, salt.data(), static_cast<int>(salt.size()),
                              static_cast<int>(iterations), EVP_sha256(), sizeof theirs, theirs);
            EXPECT_EQ(to_hex(ours, 80), to_hex(theirs, 80)) << iterations;
        }
    });
}

TEST(MatterCrypto, EcdsaAndEcdhAgreeWithOpenSsl) {
    run_in_firmware([] {
        // Both keys are random each run, so the checks rest on agreement between implementations,
        // not on fixed values.
        P256Keypair ours, peer;
        ASSERT_EQ(ours.Initialize(), CHIP_NO_ERROR);
        ASSERT_EQ(peer.Initialize(), CHIP_NO_ERROR);
        const Bytes message = counting(100);
        uint8_t signature[64];
        ASSERT_EQ(ours.ECDSA_sign_msg(message.data(), message.size(), signature), CHIP_NO_ERROR);
        EXPECT_TRUE(openssl_verifies(ours.Pubkey(), message, signature));
        EXPECT_EQ(ECDSA_validate_msg_signature(ours.Pubkey(), message.data(), message.size(), signature), CHIP_NO_ERROR);
        // The DER form converts back to the same raw one.
        uint8_t der[80], raw[64];
        size_t der_length = sizeof der;
        ASSERT_EQ(EcdsaRawSignatureToAsn1(signature, der, der_length), CHIP_NO_ERROR);
        ASSERT_EQ(EcdsaAsn1SignatureToRaw(der, der_length, raw), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(raw, 64), to_hex(signature, 64));
        // One byte short of the DER the converter just wrote, so its lengths no longer match the
        // buffer.
        EXPECT_EQ(EcdsaAsn1SignatureToRaw(der, der_length - 1, raw), CHIP_ERROR_INVALID_ARGUMENT);
        // A flipped bit inside r.
        signature[10] ^= 1;
        EXPECT_EQ(ECDSA_validate_msg_signature(ours.Pubkey(), message.data(), message.size(), signature),
                  CHIP_ERROR_INVALID_SIGNATURE);
        // The message stands in as the public key. counting(100) starts with 0x00, not the 0x04
        // prefix of an uncompressed point, so the argument is refused before any signature check.
        EXPECT_EQ(ECDSA_validate_msg_signature(message.data(), message.data(), 10, signature),
                  CHIP_ERROR_INVALID_ARGUMENT);

        // ECDH: both our sides and OpenSSL's derive the same secret.
        uint8_t a[32], b[32], theirs[32];
        ASSERT_EQ(ours.ECDH_derive_secret(peer.Pubkey(), a), CHIP_NO_ERROR);
        ASSERT_EQ(peer.ECDH_derive_secret(ours.Pubkey(), b), CHIP_NO_ERROR);
        // OpenSSL gets our private scalar and only the peer's public point. Its derive gives the
        // 32-byte shared x-coordinate, the same value ECDH_derive_secret returns.
        EVP_PKEY* mine = openssl_key(ours.PrivateKey(), ours.Pubkey());
        EVP_PKEY* other = openssl_key(nullptr, peer.Pubkey());
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
        size_t length = sizeof theirs;
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, other);
        EXPECT_EQ(EVP_PKEY_derive(ctx, theirs, &length), 1);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(mine);
        EVP_PKEY_free(other);
        EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
        EXPECT_EQ(to_hex(a, 32), to_hex(theirs, 32));
        // A point off the curve is refused.
        uint8_t bad[65];
        memcpy(bad, peer.Pubkey(), 65);
        // Flips the last byte of the Y coordinate.
        bad[64] ^= 1;
        EXPECT_EQ(ours.ECDH_derive_secret(bad, a), CHIP_ERROR_INVALID_ARGUMENT);
    });
}

namespace {

// All inputs are hex strings. x and y are the prover's and verifier's 32-byte scalars, and context
// is the 32-byte context hash.
struct Spake2pCase {
    uint32_t passcode;
    std::string salt;
    uint32_t iterations;
    std::string x, y, context;
};

// X comes from the reference answer rather than being computed here, because only the verifier's
// side is implemented and the prover's share has to come from matter.js given x.
void check_spake2p(const Spake2pCase& c, const nlohmann::json& want) {
    const Bytes salt = from_hex(c.salt), y = from_hex(c.y), context = from_hex(c.context);
    const Bytes X = from_hex(want["X"].get<std::string>());
    Spake2pVerifier verifier;
    ASSERT_EQ(Spake2pComputeVerifier(c.passcode, salt.data(), salt.size(), c.iterations, verifier), CHIP_NO_ERROR);
    EXPECT_EQ(to_hex(verifier.w0, 32), want["w0"]);
    EXPECT_EQ(to_hex(verifier.L, 65), want["L"]);
    Spake2pRound round;
    ASSERT_EQ(Spake2pVerifierRound(verifier, context.data(), X.data(), y.data(), round), CHIP_NO_ERROR);
    EXPECT_EQ(to_hex(round.Y, 65), want["Y"]);
    EXPECT_EQ(to_hex(round.cB, 32), want["cB"]);
    EXPECT_EQ(to_hex(round.cA, 32), want["cA"]);
    EXPECT_EQ(to_hex(round.Ke, 16), want["Ke"]);
    // The session keys: HKDF of Ke with "SessionKeys".
    uint8_t keys[48];
    // HKDF over Ke with no salt. The info length is 11 so that the literal's trailing NUL (sizeof
    // is 12) is left out. The 48 bytes split into I2R, R2I and challenge keys of 16 bytes each.
    const uint8_t info[] = "SessionKeys";
    ASSERT_EQ(HKDF_SHA256(round.Ke, 16, nullptr, 0, info, 11, keys, 48), CHIP_NO_ERROR);
    EXPECT_EQ(to_hex(keys, 16), want["I2R"]);
    EXPECT_EQ(to_hex(keys + 16, 16), want["R2I"]);
    EXPECT_EQ(to_hex(keys + 32, 16), want["challenge"]);
}

}  // namespace

// Produced by matter.js 0.17.9 (tests/matter_js_reference.mjs, op spake2p) from these inputs.
TEST(MatterCrypto, Spake2pVerifierMatchesRecordedMatterJs) {
    run_in_firmware([] {
        // Each of x, y and context is 64 hex digits, which is 32 bytes.
        const Spake2pCase c{20202021, "5350414b453250204b65792053616c74", 1000, std::string(64, '1'),
                            std::string(64, '2'), std::string(64, '0')};
        // Written in the same shape matter_js::ask returns, so check_spake2p serves both this test
        // and the live one.
        const nlohmann::json want = {
            {"w0", "b96170aae803346884724fe9a3b287c30330c2a660375d17bb205a8cf1aecb35"},
            {"L", "0457f8ab79ee253ab6a8e46bb09e543ae422736de501e3db37d441fe344920d09548e4c18240630c4ff4913c53513839b7c0"
                  "7fcc0627a1b8573a149fcd1fa466cf"},
            {"X", "044d0a606fb22bdb5f40f23a95bcd9b29346df87e0c4e18861366436d25d1c4e94963e021b443db17551776ad40f187ffcf8"
                  "9628f0bd52aafed2b271bad5d36398"},
            {"Y", "040beae881fcc4f61d79db4e17948af82e83c5e72b829081e18783ad61877a53b082de3b1eee9bfd121aa865f38d9eeb590c"
                  "d54762131b3361a53cc2e7da2e9bf4"},
            {"cA", "1c522aa468b621aa78b29cd2b984f341f1e5392a70c753e006acfe897534a4a6"},
            {"cB", "56e7a78390500c95c6cb01039e5e182e2a3108198490b487bbb948742dc22c92"},
            {"Ke", "f85d578d4325fdebead24700b66b6c15"},
            {"I2R", "edafe78d55fe06237d27f1c93d516158"},
            {"R2I", "ac47b315594b42cabd44ec6eb682cbb0"},
            {"challenge", "8df58546092fa51372ec45f72eb4a68f"},
        };
        check_spake2p(c, want);
    });
}

TEST(MatterCrypto, Spake2pVerifierMatchesMatterJs) {
    // Skipped when matter.js cannot be run.
    MATTER_JS_OR_SKIP();
    // The second case runs 15000 iterations and uses y = 1, the smallest non-zero scalar.
    const std::vector<Spake2pCase> cases = {
        {12345679, "0123456789abcdef0123456789abcdef", 1000,
         "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",
         "7a6b5c4d3e2f100112233445566778899a0aabbccddeeff00112233445566778",
         "c3ab7c93e8d1bcdf3a36e9e5d3df7eb4f5b56d5f5b9d5dde15b9b0b6e3d1c2a0"},
        {99999998, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 15000,
         "5555555555555555555555555555555555555555555555555555555555555555",
         "0000000000000000000000000000000000000000000000000000000000000001",
         "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100"},
    };
    nlohmann::json batch = nlohmann::json::array();
    for (const Spake2pCase& c : cases)
        batch.push_back({{"op", "spake2p"}, {"passcode", c.passcode}, {"salt", c.salt}, {"iterations", c.iterations},
                         {"x", c.x}, {"y", c.y}, {"context", c.context}});
    // Both cases go out as one batch, and one answer per case is expected back in request order.
    // The request runs outside run_in_firmware; only the comparisons run in firmware.
    const nlohmann::json answers = matter_js::ask({{"op", "batch"}, {"requests", batch}});
    ASSERT_EQ(answers.size(), cases.size()) << answers.dump();
    run_in_firmware([&] {
        for (size_t i = 0; i < cases.size(); ++i) {
            // An answer with an "error" field is reported before anything is compared with it.
            ASSERT_FALSE(answers[i].contains("error")) << answers[i].dump();
            check_spake2p(cases[i], answers[i]);
        }
    });
}

TEST(MatterCrypto, Spake2pRefusesBadShares) {
    run_in_firmware([] {
        const Bytes salt = counting(16);
        Spake2pVerifier verifier;
        ASSERT_EQ(Spake2pComputeVerifier(20202021, salt.data(), salt.size(), 1000, verifier), CHIP_NO_ERROR);
        const Bytes context(32, 0), y = counting(32, 1);
        P256Keypair k;
        ASSERT_EQ(k.Initialize(), CHIP_NO_ERROR);
        // A fresh public key is a valid curve point, so the first round succeeds and each failure
        // below comes from the one byte changed.
        Bytes X(k.Pubkey(), k.Pubkey() + 65);
        Spake2pRound round;
        EXPECT_EQ(Spake2pVerifierRound(verifier, context.data(), X.data(), y.data(), round), CHIP_NO_ERROR);
        struct Case {
            const char* name;
            size_t at;
            uint8_t value;
        };
        // The three bad shares: the last byte flipped puts the point off the curve, a first byte
        // of 0x02 is the compressed-point marker, which this API does not take, and a first byte
        // of 0x00 stands for the point at infinity.
        const Case cases[] = {{"off the curve", 64, static_cast<uint8_t>(X[64] ^ 1)},
                              {"not uncompressed", 0, 0x02},
                              {"the point at infinity", 0, 0x00}};
        for (const Case& c : cases) {
            Bytes bad = X;
            bad[c.at] = c.value;
            EXPECT_EQ(Spake2pVerifierRound(verifier, context.data(), bad.data(), y.data(), round),
                      CHIP_ERROR_INVALID_ARGUMENT)
                << c.name;
        }
        // y = 0 makes Y = 0·G, the point at infinity, the degenerate result that has to fail.
        const Bytes zero(32, 0);
        EXPECT_EQ(Spake2pVerifierRound(verifier, context.data(), X.data(), zero.data(), round),
                  CHIP_ERROR_INVALID_ARGUMENT);
    });
}
