// Crypto engine on the simulated NWP: AES known answers with plain and wrapped keys, the
// parameter rules, ECDSA signatures that a second implementation (the host's Mbed TLS)
// verifies, wrapping, the TRNG's retries, the public key and the CSR.
#include <gtest/gtest.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/sha256.h>

#include <chip/nwp/sim_nwp.h>
#include <string.h>
#include <vemo/core/log.h>
#include <vemo/hal/vemo_hal_crypto.h>
#include <wiseconnect/sl_si91x_crypto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/firmware_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the text two characters at a time as one hex byte, so "00ff" gives {0x00, 0xff}; a
// trailing odd character is dropped because the loop needs both characters of a pair, and a
// non-hex pair makes std::stoi throw.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Fills byte i with i, cut to eight bits, so counting(800) runs 0..255 three times and ends at 31;
// as an AES key, counting(16) gives the key bytes the table's known answers were made with.
Bytes counting(size_t size) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i);
    return out;
}

// EXPECT rather than ASSERT, so a failed init is recorded and the test goes on with whatever key
// holds, possibly nullptr; the caller owns and frees the returned key.
VemoHalCryptoKey* raw_key(VemoHalCryptoKeyType type, const Bytes& bytes) {
    VemoHalCryptoKey* key = nullptr;
    EXPECT_EQ(vemo_hal_crypto_key_init_raw(&key, type, bytes.data(), bytes.size()), VemoHalCryptoStatusOk);
    return key;
}

// Encrypts in ECB mode with no IV, so block must be a whole number of 16-byte blocks; the handle
// is deinitialised here, and only the key outlives the call.
Bytes aes_ecb(VemoHalCryptoKey* key, const Bytes& block) {
    VemoHalCryptoAes* aes = nullptr;
    EXPECT_EQ(vemo_hal_crypto_aes_init(&aes, VemoHalCryptoAesModeECB, key), VemoHalCryptoStatusOk);
    Bytes out(block.size());
    EXPECT_EQ(vemo_hal_crypto_aes_encrypt(aes, nullptr, block.data(), static_cast<uint16_t>(block.size()), out.data()),
              VemoHalCryptoStatusOk);
    vemo_hal_crypto_aes_deinit(aes);
    return out;
}

// Verifies a DER signature over SHA-256(message) with the host's Mbed TLS.
bool verifies(const Bytes& public_point, const Bytes& message, const Bytes& signature) {
    // Loads P-256, reads the point, then checks the DER signature against the digest; the && chain
    // stops at the first failure and returns false, and the context is freed on every path.
    mbedtls_ecdsa_context ctx;
    mbedtls_ecdsa_init(&ctx);
    uint8_t digest[32];
    // The final 0 selects SHA-256 rather than SHA-224, which must match the mode the engine signs
    // with.
    mbedtls_sha256_ret(message.data(), message.size(), digest, 0);
    bool ok = mbedtls_ecp_group_load(&ctx.grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
              mbedtls_ecp_point_read_binary(&ctx.grp, &ctx.Q, public_point.data(), public_point.size()) == 0 &&
              mbedtls_ecdsa_read_signature(&ctx, digest, sizeof(digest), signature.data(), signature.size()) == 0;
    mbedtls_ecdsa_free(&ctx);
    return ok;
}

// Signs message with SHA-256 ECDSA; length goes in as the buffer's capacity and comes back as the
// DER size actually written, so the resize trims the unused tail.
Bytes sign(VemoHalCryptoKey* key, const Bytes& message) {
    VemoHalCryptoEcdsaSign* handle = nullptr;
    EXPECT_EQ(vemo_hal_crypto_ecdsa_sign_init(&handle, VemoHalCryptoEcdsaModeSha256, key), VemoHalCryptoStatusOk);
    Bytes signature(VEMO_HAL_CRYPTO_ECDSA_SIGNATURE_MAX);
    size_t length = signature.size();
    EXPECT_EQ(vemo_hal_crypto_ecdsa_sign(handle, message.data(), static_cast<uint16_t>(message.size()),
                                         signature.data(), &length), VemoHalCryptoStatusOk);
    vemo_hal_crypto_ecdsa_sign_deinit(handle);
    signature.resize(length);
    return signature;
}

// Returns the point's bytes, or an empty vector when no key came back, so callers' size checks
// fail rather than dereference null; the bytes are copied before the key is freed.
Bytes public_of(VemoHalCryptoKey* priv) {
    VemoHalCryptoKey* pub = nullptr;
    EXPECT_EQ(vemo_hal_crypto_gen_asymmetric_pub_key(priv, &pub), VemoHalCryptoStatusOk);
    if (pub == nullptr) return {};
    Bytes out(pub->data, pub->data + pub->length);
    vemo_hal_crypto_key_free(pub);
    return out;
}

// Plaintext block shared by all AES cases; its ciphertext under each counting key is the case's
// expected answer.
const std::string kBlock = "00112233445566778899aabbccddeeff";

}  // namespace

// For each AES size, the plain key and the same key after wrapping must encrypt kBlock to the same
// answer, which shows wrapping keeps the key material.
TEST(CryptoEngineAes, KnownAnswersPlainAndWrapped) {
    run_in_firmware([] {
        struct Case {
            VemoHalCryptoKeyType type;
            size_t size;
            const char* ciphertext;  // FIPS-197 appendix C
        };
        const Case cases[] = {
            {VemoHalCryptoKeyTypeAes128, 16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
            {VemoHalCryptoKeyTypeAes192, 24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
            {VemoHalCryptoKeyTypeAes256, 32, "8ea2b7ca516745bfeafc49904b496089"},
        };
        for (const Case& c : cases) {
            VemoHalCryptoKey* key = raw_key(c.type, counting(c.size));
            EXPECT_EQ(aes_ecb(key, hex(kBlock)), hex(c.ciphertext)) << c.size;
            VemoHalCryptoKey* wrapped = nullptr;
            // ASSERT inside the lambda returns only from the lambda, skipping the frees below for
            // this and later cases.
            ASSERT_EQ(vemo_hal_crypto_wrap_key(key, &wrapped), VemoHalCryptoStatusOk);
            // The wrapped length is one fixed size for 16-, 24- and 32-byte keys alike.
            EXPECT_EQ(wrapped->length, SL_SI91X_WRAPPED_KEY_SIZE);
            EXPECT_TRUE(vemo_hal_crypto_key_is_wrapped(wrapped));
            // The first c.size bytes of the wrapped key must differ from the raw key, so the clear
            // key does not sit at the front of the wrapped form.
            EXPECT_NE(Bytes(wrapped->data, wrapped->data + c.size), counting(c.size));
            EXPECT_EQ(aes_ecb(wrapped, hex(kBlock)), hex(c.ciphertext)) << "wrapped " << c.size;
            vemo_hal_crypto_key_free(wrapped);
            vemo_hal_crypto_key_free(key);
        }
    });
}

// Init accepts every mode; the length and IV rules are enforced by encrypt. A length of 17 is not
// whole blocks, 1416 is over the limit while 1392 passes, and CBC or CTR without an IV is refused.
TEST(CryptoEngineAes, ParameterRules) {
    run_in_firmware([] {
        VemoHalCryptoKey* key = raw_key(VemoHalCryptoKeyTypeAes128, counting(16));
        struct Case {
            VemoHalCryptoAesMode mode;
            bool iv;
            uint16_t length;
            VemoHalCryptoStatus status;
        };
        const Case cases[] = {
            {VemoHalCryptoAesModeECB, false, 17, VemoHalCryptoStatusInvalidParameter},
            {VemoHalCryptoAesModeECB, false, 1416, VemoHalCryptoStatusInvalidParameter},
            {VemoHalCryptoAesModeCBC, false, 16, VemoHalCryptoStatusInvalidParameter},
            {VemoHalCryptoAesModeCTR, false, 16, VemoHalCryptoStatusInvalidParameter},
            {VemoHalCryptoAesModeECB, false, 16, VemoHalCryptoStatusOk},
            {VemoHalCryptoAesModeCBC, true, 1392, VemoHalCryptoStatusOk},
            {VemoHalCryptoAesModeCTR, true, 32, VemoHalCryptoStatusOk},
        };
        // Input and output are sized for the largest length in the table, 1416, so even the
        // refused cases never point past the buffers; the IV is 16 bytes of 7.
        Bytes input(1416), output(1416), iv(16, 7);
        for (const Case& c : cases) {
            VemoHalCryptoAes* aes = nullptr;
            ASSERT_EQ(vemo_hal_crypto_aes_init(&aes, c.mode, key), VemoHalCryptoStatusOk);
            EXPECT_EQ(vemo_hal_crypto_aes_encrypt(aes, c.iv ? iv.data() : nullptr, input.data(), c.length, output.data()),
                      c.status) << c.mode << " " << c.length;
            vemo_hal_crypto_aes_deinit(aes);
        }
        // Only AES keys, and only of their type's length.
        VemoHalCryptoAes* aes = nullptr;
        // An HMAC key is refused by AES init whatever its length.
        VemoHalCryptoKey* hmac = raw_key(VemoHalCryptoKeyTypeHmacSha256, counting(32));
        EXPECT_EQ(vemo_hal_crypto_aes_init(&aes, VemoHalCryptoAesModeECB, hmac), VemoHalCryptoStatusInvalidParameter);
        key->length = 40;  // as a damaged store could hand out
        // Init checks the key's length against its type, so 40 bytes for an AES-128 key is refused
        // even though the key was created correctly.
        EXPECT_EQ(vemo_hal_crypto_aes_init(&aes, VemoHalCryptoAesModeECB, key), VemoHalCryptoStatusInvalidParameter);
        vemo_hal_crypto_key_free(hmac);
        vemo_hal_crypto_key_free(key);
    });
}

// Signs with a random P-256 key, both plain and wrapped, and has Mbed TLS verify each signature
// against the one public point.
TEST(CryptoEngineEcdsa, SignaturesVerifyPlainAndWrapped) {
    run_in_firmware([] {
        VemoHalCryptoKey* priv = nullptr;
        ASSERT_EQ(vemo_hal_crypto_gen_random_key(&priv, VemoHalCryptoKeyTypeEcdsaPriv256), VemoHalCryptoStatusOk);
        const Bytes point = public_of(priv);
        // 65 bytes is the uncompressed form: the 0x04 prefix, then a 32-byte X and a 32-byte Y.
        ASSERT_EQ(point.size(), 65u);
        EXPECT_EQ(point[0], 0x04);
        VemoHalCryptoKey* wrapped = nullptr;
        ASSERT_EQ(vemo_hal_crypto_wrap_key(priv, &wrapped), VemoHalCryptoStatusOk);
        // An empty message, a short one and 800 bytes check that signing hashes any length,
        // including zero.
        for (const Bytes& message : {Bytes{}, Bytes{'a', 'b', 'c'}, counting(800)}) {
            const Bytes plain_signature = sign(priv, message);
            // DER limit: each INTEGER is at most 33 bytes (32 plus a leading zero) with a 2-byte
            // header, so 35 + 35 + 2 for the SEQUENCE header = 72; 0x30 is the SEQUENCE tag.
            EXPECT_LE(plain_signature.size(), 72u);
            EXPECT_EQ(plain_signature[0], 0x30);
            EXPECT_TRUE(verifies(point, message, plain_signature)) << message.size();
            // The wrapped key verifies against the point taken from the plain key, so wrapping
            // keeps the same scalar.
            EXPECT_TRUE(verifies(point, message, sign(wrapped, message))) << "wrapped " << message.size();
        }
        // A signature of another message does not pass.
        EXPECT_FALSE(verifies(point, Bytes{'x'}, sign(priv, Bytes{'y'})));
        vemo_hal_crypto_key_free(wrapped);
        vemo_hal_crypto_key_free(priv);
    });
}

// Init refuses keys of the wrong type or length, but a well-formed zero scalar gets past init and
// fails only when the NWP is asked to sign.
TEST(CryptoEngineEcdsa, RefusedKeys) {
    run_in_firmware([] {
        VemoHalCryptoEcdsaSign* handle = nullptr;
        VemoHalCryptoKey* aes = raw_key(VemoHalCryptoKeyTypeAes256, counting(32));
        EXPECT_EQ(vemo_hal_crypto_ecdsa_sign_init(&handle, VemoHalCryptoEcdsaModeSha256, aes),
                  VemoHalCryptoStatusInvalidParameter);
        VemoHalCryptoKey* priv = raw_key(VemoHalCryptoKeyTypeEcdsaPriv256, counting(32));
        priv->length = 200;  // would be cut to one byte on the way to the NWP
        EXPECT_EQ(vemo_hal_crypto_ecdsa_sign_init(&handle, VemoHalCryptoEcdsaModeSha256, priv),
                  VemoHalCryptoStatusInvalidParameter);
        // A zero scalar is no key: the NWP refuses to sign and the engine says so.
        VemoHalCryptoKey* zero = raw_key(VemoHalCryptoKeyTypeEcdsaPriv256, Bytes(32, 0));
        ASSERT_EQ(vemo_hal_crypto_ecdsa_sign_init(&handle, VemoHalCryptoEcdsaModeSha256, zero), VemoHalCryptoStatusOk);
        uint8_t out[72];
        size_t length = sizeof(out);
        // The same buffer serves as a 4-byte input and as the output; the NWP refusal comes back
        // as DriverError rather than InvalidParameter.
        EXPECT_EQ(vemo_hal_crypto_ecdsa_sign(handle, out, 4, out, &length), VemoHalCryptoStatusDriverError);
        vemo_hal_crypto_ecdsa_sign_deinit(handle);
        // Only the message prefix is matched; the hex error code follows it.
        EXPECT_NE(captured_log().find("Failed to sign data, Error Code : 0x"), std::string::npos);
        vemo_hal_crypto_key_free(zero);
        vemo_hal_crypto_key_free(priv);
        vemo_hal_crypto_key_free(aes);
    });
}

// Wrapping refuses an already wrapped key and leaves the output null. Non-AES keys are padded, and
// when the NWP cannot wrap the result is Unavailable with no failure logged.
TEST(CryptoEngineWrap, Rules) {
    run_in_firmware([] {
        VemoHalCryptoKey* key = raw_key(VemoHalCryptoKeyTypeAes128, counting(16));
        VemoHalCryptoKey* wrapped = nullptr;
        ASSERT_EQ(vemo_hal_crypto_wrap_key(key, &wrapped), VemoHalCryptoStatusOk);
        VemoHalCryptoKey* twice = nullptr;
        EXPECT_EQ(vemo_hal_crypto_wrap_key(wrapped, &twice), VemoHalCryptoStatusInvalidParameter);
        EXPECT_EQ(twice, nullptr);

        // 20 HMAC bytes round up to two 16-byte blocks, 32, and the 8-byte check makes the 40
        // expected below.
        VemoHalCryptoKey* hmac = raw_key(VemoHalCryptoKeyTypeHmacSha256, counting(20));
        VemoHalCryptoKey* wrapped_hmac = nullptr;
        ASSERT_EQ(vemo_hal_crypto_wrap_key(hmac, &wrapped_hmac), VemoHalCryptoStatusOk);
        // Padded to whole blocks, plus the 8-byte integrity check.
        EXPECT_EQ(wrapped_hmac->length, 32 + 8);

        // Wrapping is switched off in the simulated NWP; it is turned back on before the frees so
        // later wrapping works.
        sim_nwp_set_wrap_available(false);
        VemoHalCryptoKey* none = nullptr;
        EXPECT_EQ(vemo_hal_crypto_wrap_key(key, &none), VemoHalCryptoStatusUnavailable);
        EXPECT_EQ(none, nullptr);
        // Unavailable is treated as an expected state, so unlike a driver failure it writes no
        // "Failed to wrap key" line.
        EXPECT_EQ(captured_log().find("Failed to wrap key"), std::string::npos);
        sim_nwp_set_wrap_available(true);
        vemo_hal_crypto_key_free(wrapped_hmac);
        vemo_hal_crypto_key_free(hmac);
        vemo_hal_crypto_key_free(wrapped);
        vemo_hal_crypto_key_free(key);
    });
}

// Random keys get their type's length and no flags, meaning not wrapped; public keys and
// certificate types cannot be generated. The TRNG is retried up to ten requests.
TEST(CryptoEngineRandom, KeyLengthsAndTrngRetries) {
    run_in_firmware([] {
        struct Case {
            VemoHalCryptoKeyType type;
            VemoHalCryptoStatus status;
            uint16_t length;
        };
        const Case cases[] = {
            {VemoHalCryptoKeyTypeAes128, VemoHalCryptoStatusOk, 16},
            {VemoHalCryptoKeyTypeAes192, VemoHalCryptoStatusOk, 24},
            {VemoHalCryptoKeyTypeAes256, VemoHalCryptoStatusOk, 32},
            {VemoHalCryptoKeyTypeHmacSha1, VemoHalCryptoStatusOk, 20},
            {VemoHalCryptoKeyTypeHmacSha384, VemoHalCryptoStatusOk, 48},
            {VemoHalCryptoKeyTypeHmacSha512, VemoHalCryptoStatusOk, 64},
            {VemoHalCryptoKeyTypeEcdsaPriv224, VemoHalCryptoStatusOk, 28},
            {VemoHalCryptoKeyTypeEcdsaPriv256, VemoHalCryptoStatusOk, 32},
            {VemoHalCryptoKeyTypeEcdsaPub256, VemoHalCryptoStatusInvalidParameter, 0},
            {VemoHalCryptoKeyTypeCrtDerEcdsa256, VemoHalCryptoStatusInvalidParameter, 0},
        };
        for (const Case& c : cases) {
            VemoHalCryptoKey* key = nullptr;
            EXPECT_EQ(vemo_hal_crypto_gen_random_key(&key, c.type), c.status) << c.type;
            // Refused types leave key null and are skipped, so only the Ok cases check length and
            // flags.
            if (key == nullptr) continue;
            EXPECT_EQ(key->length, c.length);
            EXPECT_EQ(key->flags, VemoHalCryptoKeyFlagNone);
            vemo_hal_crypto_key_free(key);
        }
        uint8_t buffer[64];
        sim_nwp_fail_trng_requests(9);  // the tenth request succeeds
        EXPECT_EQ(vemo_hal_crypto_gen_random_buf(buffer, sizeof(buffer)), VemoHalCryptoStatusOk);
        // Ten failures use up every try, and gen_random_buf gives up with DriverError.
        sim_nwp_fail_trng_requests(10);
        EXPECT_EQ(vemo_hal_crypto_gen_random_buf(buffer, sizeof(buffer)), VemoHalCryptoStatusDriverError);
        // The status of the last failed request is logged in eight-digit hex.
        EXPECT_NE(captured_log().find("Failed to get random numbers: 0x00000b62"), std::string::npos);
        // Clears the failure count so later TRNG use in the simulator succeeds.
        sim_nwp_fail_trng_requests(0);
    });
}

TEST(CryptoEngineSoftware, PublicKeyOfKnownScalar) {
    run_in_firmware([] {
        // d = 1: the public point is the curve's generator.
        Bytes one(32, 0);
        one[31] = 1;
        VemoHalCryptoKey* priv = raw_key(VemoHalCryptoKeyTypeEcdsaPriv256, one);
        EXPECT_EQ(public_of(priv),
                  hex("046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"));
        vemo_hal_crypto_key_free(priv);
        Bytes one224(28, 0);
        one224[27] = 1;
        VemoHalCryptoKey* p224 = raw_key(VemoHalCryptoKeyTypeEcdsaPriv224, one224);
        const Bytes point = public_of(p224);
        // 57 bytes for P-224: the 0x04 prefix and two 28-byte coordinates.
        EXPECT_EQ(point.size(), 57u);
        EXPECT_EQ(point[0], 0x04);
        vemo_hal_crypto_key_free(p224);
    });
}

// CSR generation needs a plain P-256 key: a P-224 key or a wrapped key is refused, as is deriving
// a public key from a wrapped key. Malformed subjects are refused both by the validator and by CSR
// generation.
TEST(CryptoEngineSoftware, RefusesWrappedAndWrongKeys) {
    run_in_firmware([] {
        VemoHalCryptoKey* p224 = nullptr;
        ASSERT_EQ(vemo_hal_crypto_gen_random_key(&p224, VemoHalCryptoKeyTypeEcdsaPriv224), VemoHalCryptoStatusOk);
        VemoHalCryptoKey* p256 = nullptr;
        ASSERT_EQ(vemo_hal_crypto_gen_random_key(&p256, VemoHalCryptoKeyTypeEcdsaPriv256), VemoHalCryptoStatusOk);
        VemoHalCryptoKey* wrapped = nullptr;
        ASSERT_EQ(vemo_hal_crypto_wrap_key(p256, &wrapped), VemoHalCryptoStatusOk);
        VemoHalCryptoKey* out = nullptr;
        EXPECT_EQ(vemo_hal_crypto_gen_csr_der_ecdsa256(p224, &out, "CN=x"), VemoHalCryptoStatusInvalidParameter);
        EXPECT_EQ(vemo_hal_crypto_gen_csr_der_ecdsa256(wrapped, &out, "CN=x"), VemoHalCryptoStatusInvalidParameter);
        EXPECT_EQ(vemo_hal_crypto_gen_asymmetric_pub_key(wrapped, &out), VemoHalCryptoStatusInvalidParameter);
        // Subjects that are no name (the writer's parser would take some as an empty name).
        for (const char* subject : {"FOO=bar", "CN", "CN=", "=x", "CN=a,", "CN=a,,O=b", "", " "}) {
            EXPECT_FALSE(vemo_hal_crypto_csr_subject_is_valid(subject)) << subject;
            EXPECT_EQ(vemo_hal_crypto_gen_csr_der_ecdsa256(p256, &out, subject), VemoHalCryptoStatusInvalidParameter)
                << subject;
            // On every refused subject the output key stays null, so nothing needs freeing.
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_NE(captured_log().find("Malformed subject name for CSR: CN"), std::string::npos);
        // Valid subjects include several attributes with spaces after the commas, and a comma
        // escaped with a backslash inside a value.
        for (const char* subject : {"CN=x", "CN=Default Subject, O=Default Org, C=Default Country", "CN=a\\,b"}) {
            EXPECT_TRUE(vemo_hal_crypto_csr_subject_is_valid(subject)) << subject;
        }
        vemo_hal_crypto_key_free(wrapped);
        vemo_hal_crypto_key_free(p256);
        vemo_hal_crypto_key_free(p224);
    });
}

// Two CSRs from the same key and subject must be byte-identical, so nothing in them, the signature
// included, may depend on fresh randomness.
TEST(CryptoEngineSoftware, CsrIsDerAndRepeatable) {
    run_in_firmware([] {
        VemoHalCryptoKey* priv = raw_key(VemoHalCryptoKeyTypeEcdsaPriv256, counting(32));
        VemoHalCryptoKey* first = nullptr;
        VemoHalCryptoKey* second = nullptr;
        ASSERT_EQ(vemo_hal_crypto_gen_csr_der_ecdsa256(priv, &first, "CN=device, O=Varo, C=DE"), VemoHalCryptoStatusOk);
        ASSERT_EQ(vemo_hal_crypto_gen_csr_der_ecdsa256(priv, &second, "CN=device, O=Varo, C=DE"), VemoHalCryptoStatusOk);
        EXPECT_EQ(first->type, VemoHalCryptoKeyTypeCsrDerEcdsa256);
        EXPECT_EQ(first->data[0], 0x30);
        // Starts with the DER SEQUENCE tag and is longer than 100 bytes, enough to hold the
        // 65-byte point plus a signature.
        EXPECT_GT(first->length, 100);
        EXPECT_EQ(Bytes(first->data, first->data + first->length), Bytes(second->data, second->data + second->length));
        // The request carries the public point.
        const Bytes point = public_of(priv);
        const Bytes csr(first->data, first->data + first->length);
        // The uncompressed public point must appear byte for byte somewhere inside the CSR.
        EXPECT_NE(std::search(csr.begin(), csr.end(), point.begin(), point.end()), csr.end());
        vemo_hal_crypto_key_free(second);
        vemo_hal_crypto_key_free(first);
        vemo_hal_crypto_key_free(priv);
    });
}
