// Matter's cryptographic primitives on the firmware's Mbed TLS copy: SHA-256, HMAC, HKDF,
// PBKDF2, AES-128-CCM, P-256 ECDSA and ECDH, and the verifier's side of SPAKE2+. Runs on the
// Matter thread (the generator below is not locked); Mbed TLS allocates from the firmware heap.
// Raw forms throughout: public keys 65 bytes uncompressed, signatures r || s (64 bytes).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>

namespace chip {
namespace Crypto {

constexpr size_t kSHA256_Hash_Length = 32;
constexpr size_t kP256_PrivateKey_Length = 32;
constexpr size_t kP256_PublicKey_Length = 65;
constexpr size_t kP256_ECDSA_Signature_Length_Raw = 64;
constexpr size_t kP256_ECDH_Secret_Length = 32;
constexpr size_t kAES_CCM128_Key_Length = 16;
constexpr size_t kAES_CCM128_Tag_Length = 16;
constexpr size_t kAES_CCM128_Nonce_Length = 13;
constexpr size_t kSpake2p_WS_Length = 40;  // each half of the PBKDF2 output
constexpr size_t kSpake2p_VerifierSerialized_Length = kP256_PrivateKey_Length + kP256_PublicKey_Length;
constexpr size_t kMax_ECDSA_Signature_Length_Der = 72;

// Random bytes from a CTR-DRBG seeded by the M4's hardware generator.
CHIP_ERROR DRBG_get_bytes(uint8_t* out, size_t length);
// Mbed TLS's random-callback form of the same generator.
int DRBG_mbedtls(void* context, unsigned char* out, size_t length);

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t length, uint8_t out[kSHA256_Hash_Length]);
// SHA-256 over data given in pieces; GetDigest may be asked more than once along the way.
class Hash_SHA256_stream {
public:
    CHIP_ERROR Begin();
    CHIP_ERROR AddData(const uint8_t* data, size_t length);
    CHIP_ERROR GetDigest(uint8_t out[kSHA256_Hash_Length]) const;
    void Clear();

private:
    alignas(8) uint8_t m_context[128] = {};
    bool m_started = false;
};

CHIP_ERROR HMAC_SHA256(const uint8_t* key, size_t key_length, const uint8_t* message, size_t message_length,
                       uint8_t out[kSHA256_Hash_Length]);
CHIP_ERROR HKDF_SHA256(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
                       const uint8_t* info, size_t info_length, uint8_t* out, size_t out_length);
CHIP_ERROR PBKDF2_SHA256(const uint8_t* password, size_t password_length, const uint8_t* salt, size_t salt_length,
                         uint32_t iterations, uint8_t* out, size_t out_length);

// AES-128-CCM with a 13-byte nonce and a 16-byte tag. Decrypting checks the tag first and
// leaves nothing of a forged message in the output (it is zeroed).
CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t length, const uint8_t* aad, size_t aad_length,
                           const uint8_t key[kAES_CCM128_Key_Length], const uint8_t* nonce, size_t nonce_length,
                           uint8_t* ciphertext, uint8_t* tag, size_t tag_length);
CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t length, const uint8_t* aad, size_t aad_length,
                           const uint8_t* tag, size_t tag_length, const uint8_t key[kAES_CCM128_Key_Length],
                           const uint8_t* nonce, size_t nonce_length, uint8_t* plaintext);

// A P-256 key pair held as raw bytes.
class P256Keypair {
public:
    ~P256Keypair();
    CHIP_ERROR Initialize();  // a fresh random key
    CHIP_ERROR Deserialize(const uint8_t private_key[kP256_PrivateKey_Length]);
    const uint8_t* Pubkey() const { return m_public; }
    const uint8_t* PrivateKey() const { return m_private; }
    // ECDSA over SHA-256 of the message.
    CHIP_ERROR ECDSA_sign_msg(const uint8_t* message, size_t length, uint8_t out[kP256_ECDSA_Signature_Length_Raw]) const;
    CHIP_ERROR ECDH_derive_secret(const uint8_t remote_public[kP256_PublicKey_Length],
                                  uint8_t out[kP256_ECDH_Secret_Length]) const;

private:
    uint8_t m_private[kP256_PrivateKey_Length] = {};
    uint8_t m_public[kP256_PublicKey_Length] = {};
    bool m_initialized = false;
};

CHIP_ERROR ECDSA_validate_msg_signature(const uint8_t public_key[kP256_PublicKey_Length], const uint8_t* message,
                                        size_t length, const uint8_t signature[kP256_ECDSA_Signature_Length_Raw]);
// Same over a SHA-256 digest.
CHIP_ERROR ECDSA_validate_hash_signature(const uint8_t public_key[kP256_PublicKey_Length],
                                         const uint8_t digest[kSHA256_Hash_Length],
                                         const uint8_t signature[kP256_ECDSA_Signature_Length_Raw]);
// DER SEQUENCE { r INTEGER, s INTEGER } to r || s, and back (out_length in: room, out: used).
CHIP_ERROR EcdsaAsn1SignatureToRaw(const uint8_t* der, size_t der_length, uint8_t out[kP256_ECDSA_Signature_Length_Raw]);
CHIP_ERROR EcdsaRawSignatureToAsn1(const uint8_t raw[kP256_ECDSA_Signature_Length_Raw], uint8_t* out,
                                   size_t& out_length);

// SPAKE2+ (P-256, SHA-256, HKDF, HMAC) as Matter uses it.
struct Spake2pVerifier {
    uint8_t w0[kP256_PrivateKey_Length];
    uint8_t L[kP256_PublicKey_Length];
};

// w0 and L from a passcode: PBKDF2 of the passcode (32-bit little-endian) gives w0s || w1s,
// each reduced modulo the group order; L = w1 * G.
CHIP_ERROR Spake2pComputeVerifier(uint32_t passcode, const uint8_t* salt, size_t salt_length, uint32_t iterations,
                                  Spake2pVerifier& out);

// The verifier's one round. Given the prover's share X, its random scalar y and the context
// hash: Y (its share), cB (its confirmation, sent with Y), cA (expected from the prover) and
// Ke (the shared key). X off the curve, or a degenerate result, fails with INVALID_ARGUMENT.
struct Spake2pRound {
    uint8_t Y[kP256_PublicKey_Length];
    uint8_t cA[kSHA256_Hash_Length];
    uint8_t cB[kSHA256_Hash_Length];
    uint8_t Ke[16];
};
CHIP_ERROR Spake2pVerifierRound(const Spake2pVerifier& verifier, const uint8_t context[kSHA256_Hash_Length],
                                const uint8_t X[kP256_PublicKey_Length], const uint8_t y[kP256_PrivateKey_Length],
                                Spake2pRound& out);

// Constant-time comparison.
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t length);
// Clears key material the compiler cannot drop.
void ClearSecretData(void* buffer, size_t length);

}  // namespace Crypto
}  // namespace chip
