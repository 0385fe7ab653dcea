// Matter crypto on Mbed TLS. Every big number and point lives in an Mbed TLS context freed on
// every path; scalars and shared secrets are cleared before their buffers go.
#include "crypto.h"

#include <mbedtls/asn1.h>
#include <mbedtls/ccm.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/sha256.h>
#include <string.h>

#include <vemo/hal/vemo_hal_random.h>

namespace chip {
namespace Crypto {
namespace {

// One generator shared by every DRBG_get_bytes caller; it is seeded on first use and never freed.
mbedtls_ctr_drbg_context s_drbg;
// Stays false after a failed seed, so the next call initializes the context again and retries the
// seeding.
bool s_drbg_ready = false;

// Entropy callback for seeding; fills from the HAL random source and reports success every time,
// so seeding can fail only inside Mbed TLS.
int entropy(void*, unsigned char* out, size_t length) {
    vemo_hal_random_fill_buf(out, static_cast<uint32_t>(length));
    return 0;
}

// Every nonzero Mbed TLS code becomes CHIP_ERROR_INTERNAL; callers that need a specific error,
// such as failed authentication, test the raw code first.
CHIP_ERROR from_mbedtls(int result) { return result == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL; }

// A loaded P-256 group and the scratch numbers one operation needs.
struct Curve {
    // Usable only when ok is true; each public function checks ok before it touches grp, and the
    // destructor frees the group on every return path.
    mbedtls_ecp_group grp;
    Curve() {
        mbedtls_ecp_group_init(&grp);
        ok = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0;
    }
    ~Curve() { mbedtls_ecp_group_free(&grp); }
    bool ok;
};

// Initialized on construction and freed on destruction, so early returns leak no point.
struct Point {
    mbedtls_ecp_point p;
    Point() { mbedtls_ecp_point_init(&p); }
    ~Point() { mbedtls_ecp_point_free(&p); }
};

// The same scope-bound pattern for a big number.
struct Mpi {
    mbedtls_mpi m;
    Mpi() { mbedtls_mpi_init(&m); }
    ~Mpi() { mbedtls_mpi_free(&m); }
};

// A point from its 65-byte form, checked to lie on the curve.
bool read_point(const Curve& c, Point& out, const uint8_t bytes[kP256_PublicKey_Length]) {
    // Rejects bad encodings and points off the curve; callers report a false here on peer input as
    // CHIP_ERROR_INVALID_ARGUMENT.
    return mbedtls_ecp_point_read_binary(&c.grp, &out.p, bytes, kP256_PublicKey_Length) == 0 &&
           mbedtls_ecp_check_pubkey(&c.grp, &out.p) == 0;
}

// Written uncompressed; the length check confirms that exactly kP256_PublicKey_Length bytes were
// filled.
bool write_point(const Curve& c, const Point& in, uint8_t out[kP256_PublicKey_Length]) {
    size_t length = 0;
    return mbedtls_ecp_point_write_binary(&c.grp, &in.p, MBEDTLS_ECP_PF_UNCOMPRESSED, &length, out,
                                          kP256_PublicKey_Length) == 0 &&
           length == kP256_PublicKey_Length;
}

// Private scalars must lie in [1, n-1].
bool read_scalar(const Curve& c, Mpi& out, const uint8_t bytes[kP256_PrivateKey_Length]) {
    // The bytes are read big-endian; check_privkey enforces the range.
    return mbedtls_mpi_read_binary(&out.m, bytes, kP256_PrivateKey_Length) == 0 &&
           mbedtls_ecp_check_privkey(&c.grp, &out.m) == 0;
}

// Decodes a 33-byte compressed point from 66 hex characters: a prefix byte that picks the parity
// of y, then 32 bytes of x.
bool hex_point(const Curve& c, Point& out, const char* hex) {
    uint8_t bytes[33];
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // Maps digits and lowercase letters only.
        auto nibble = [](char ch) { return ch <= '9' ? ch - '0' : ch - 'a' + 10; };
        bytes[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    // Compressed form: y from x (p = 3 mod 4, so y = (x^3 - 3x + b)^((p+1)/4)).
    Mpi x, y, t, e;
    // Computes t = x^3 - 3x + b mod p and e = (p+1)/4 through the shift right by 2, then y = t^e
    // mod p, one of the two square roots.
    bool ok = mbedtls_mpi_read_binary(&x.m, bytes + 1, 32) == 0 &&
              mbedtls_mpi_mul_mpi(&t.m, &x.m, &x.m) == 0 && mbedtls_mpi_sub_int(&t.m, &t.m, 3) == 0 &&
              mbedtls_mpi_mul_mpi(&t.m, &t.m, &x.m) == 0 && mbedtls_mpi_add_mpi(&t.m, &t.m, &c.grp.B) == 0 &&
              mbedtls_mpi_mod_mpi(&t.m, &t.m, &c.grp.P) == 0 && mbedtls_mpi_add_int(&e.m, &c.grp.P, 1) == 0 &&
              mbedtls_mpi_shift_r(&e.m, 2) == 0 && mbedtls_mpi_exp_mod(&y.m, &t.m, &e.m, &c.grp.P, nullptr) == 0;
    if (!ok) return false;
    // Prefix 0x03 asks for an odd y; when the low bit of the root disagrees, p - y is the other
    // root, and it has the opposite parity because p is odd.
    if ((mbedtls_mpi_get_bit(&y.m, 0) != 0) != (bytes[0] == 0x03)) ok = mbedtls_mpi_sub_mpi(&y.m, &c.grp.P, &y.m) == 0;
    // Z = 1 makes the point affine; the last check fails if t had no square root and the point is
    // off the curve.
    return ok && mbedtls_mpi_copy(&out.p.X, &x.m) == 0 && mbedtls_mpi_copy(&out.p.Y, &y.m) == 0 &&
           mbedtls_mpi_lset(&out.p.Z, 1) == 0 && mbedtls_ecp_check_pubkey(&c.grp, &out.p) == 0;
}

// The two fixed points of Matter's SPAKE2+ (compressed).
constexpr const char* kSpake2pM = "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
constexpr const char* kSpake2pN = "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";

// One transcript entry: its length as 64-bit little-endian, then its bytes.
void transcript_add(mbedtls_sha256_context& sha, const uint8_t* data, size_t length) {
    // Example: an entry of length 65 gets the prefix 41 00 00 00 00 00 00 00.
    uint8_t prefix[8];
    for (size_t i = 0; i < 8; ++i) prefix[i] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i));
    mbedtls_sha256_update_ret(&sha, prefix, sizeof prefix);
    // A zero-length entry still adds its 8-byte prefix; the empty identities are encoded this way.
    if (length != 0) mbedtls_sha256_update_ret(&sha, data, length);
}

}  // namespace

// Null out or zero length is rejected, not treated as a request for nothing.
CHIP_ERROR DRBG_get_bytes(uint8_t* out, size_t length) {
    if (out == nullptr || length == 0) return CHIP_ERROR_INVALID_ARGUMENT;
    if (!s_drbg_ready) {
        mbedtls_ctr_drbg_init(&s_drbg);
        // The personalization string is mixed into the seed, with its terminating NUL left out of
        // the length.
        static const unsigned char kPersonal[] = "matter";
        if (mbedtls_ctr_drbg_seed(&s_drbg, entropy, nullptr, kPersonal, sizeof kPersonal - 1) != 0)
            return CHIP_ERROR_INTERNAL;
        s_drbg_ready = true;
    }
    // The generator hands out at most 1024 bytes per call.
    while (length > 0) {
        // Example: with a 1024-byte limit, 2500 bytes are drawn as 1024, 1024 and 452.
        const size_t n = length < MBEDTLS_CTR_DRBG_MAX_REQUEST ? length : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        if (mbedtls_ctr_drbg_random(&s_drbg, out, n) != 0) return CHIP_ERROR_INTERNAL;
        out += n;
        length -= n;
    }
    return CHIP_NO_ERROR;
}

// Matches the Mbed TLS RNG callback signature and is passed to every Mbed TLS call here that takes
// one; any failure becomes the entropy-source error code.
int DRBG_mbedtls(void*, unsigned char* out, size_t length) {
    return DRBG_get_bytes(out, length) == CHIP_NO_ERROR ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t length, uint8_t out[kSHA256_Hash_Length]) {
    // Null data is allowed only with zero length, which hashes the empty message.
    if (data == nullptr && length != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    return from_mbedtls(mbedtls_sha256_ret(data, length, out, 0));
}

// The stream keeps the Mbed TLS context in an opaque byte array, and this stops the build if the
// context grows past it.
static_assert(sizeof(mbedtls_sha256_context) <= 128, "Hash_SHA256_stream's room for the context");

CHIP_ERROR Hash_SHA256_stream::Begin() {
    auto* ctx = reinterpret_cast<mbedtls_sha256_context*>(m_context);
    mbedtls_sha256_init(ctx);
    // m_started gates AddData and GetDigest; after a failed start both return
    // CHIP_ERROR_INCORRECT_STATE.
    m_started = mbedtls_sha256_starts_ret(ctx, 0) == 0;
    return m_started ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR Hash_SHA256_stream::AddData(const uint8_t* data, size_t length) {
    if (!m_started) return CHIP_ERROR_INCORRECT_STATE;
    if (data == nullptr && length != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    return from_mbedtls(mbedtls_sha256_update_ret(reinterpret_cast<mbedtls_sha256_context*>(m_context), data, length));
}

CHIP_ERROR Hash_SHA256_stream::GetDigest(uint8_t out[kSHA256_Hash_Length]) const {
    if (!m_started) return CHIP_ERROR_INCORRECT_STATE;
    mbedtls_sha256_context copy;
    mbedtls_sha256_init(&copy);
    // Finishing a clone leaves the running context untouched, so more data can be added and
    // GetDigest called again for the longer input.
    mbedtls_sha256_clone(&copy, reinterpret_cast<const mbedtls_sha256_context*>(m_context));
    const int rc = mbedtls_sha256_finish_ret(&copy, out);
    mbedtls_sha256_free(&copy);
    return from_mbedtls(rc);
}

void Hash_SHA256_stream::Clear() {
    if (m_started) mbedtls_sha256_free(reinterpret_cast<mbedtls_sha256_context*>(m_context));
    // Wipes the raw storage whether or not a context was started, so Begin can run again
    // afterwards.
    ClearSecretData(m_context, sizeof m_context);
    m_started = false;
}

CHIP_ERROR HMAC_SHA256(const uint8_t* key, size_t key_length, const uint8_t* message, size_t message_length,
                       uint8_t out[kSHA256_Hash_Length]) {
    // Null pointers pass only with zero length; an empty key or an empty message is valid HMAC
    // input.
    if ((key == nullptr && key_length != 0) || (message == nullptr && message_length != 0))
        return CHIP_ERROR_INVALID_ARGUMENT;
    return from_mbedtls(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_length, message,
                                        message_length, out));
}

CHIP_ERROR HKDF_SHA256(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
                       const uint8_t* info, size_t info_length, uint8_t* out, size_t out_length) {
    // The secret must be non-empty, while salt and info may be empty; mbedtls_hkdf takes the salt
    // before the secret, so the arguments are reordered in the call.
    if (secret == nullptr || secret_length == 0 || out == nullptr || out_length == 0 ||
        (salt == nullptr && salt_length != 0) || (info == nullptr && info_length != 0))
        return CHIP_ERROR_INVALID_ARGUMENT;
    return from_mbedtls(mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), salt, salt_length, secret,
                                     secret_length, info, info_length, out, out_length));
}

CHIP_ERROR PBKDF2_SHA256(const uint8_t* password, size_t password_length, const uint8_t* salt, size_t salt_length,
                         uint32_t iterations, uint8_t* out, size_t out_length) {
    // Password and salt may have zero length, but their pointers must not be null.
    if (password == nullptr || salt == nullptr || out == nullptr || iterations == 0 || out_length == 0)
        return CHIP_ERROR_INVALID_ARGUMENT;
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    // The final 1 turns on HMAC for the digest context, which PBKDF2 needs.
    int result = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    if (result == 0)
        result = mbedtls_pkcs5_pbkdf2_hmac(&md, password, password_length, salt, salt_length, iterations,
                                           static_cast<uint32_t>(out_length), out);
    mbedtls_md_free(&md);
    return from_mbedtls(result);
}

CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t length, const uint8_t* aad, size_t aad_length,
                           const uint8_t key[kAES_CCM128_Key_Length], const uint8_t* nonce, size_t nonce_length,
                           uint8_t* ciphertext, uint8_t* tag, size_t tag_length) {
    // Only the fixed nonce and tag lengths pass; plaintext and ciphertext may be null only for an
    // empty message, and the tag then covers aad alone.
    if (key == nullptr || nonce == nullptr || nonce_length != kAES_CCM128_Nonce_Length || tag == nullptr ||
        tag_length != kAES_CCM128_Tag_Length || (length != 0 && (plaintext == nullptr || ciphertext == nullptr)) ||
        (aad == nullptr && aad_length != 0))
        return CHIP_ERROR_INVALID_ARGUMENT;
    mbedtls_ccm_context ccm;
    mbedtls_ccm_init(&ccm);
    // 128 is the key size in bits.
    int result = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key, 128);
    if (result == 0)
        result = mbedtls_ccm_encrypt_and_tag(&ccm, length, nonce, nonce_length, aad, aad_length, plaintext, ciphertext,
                                             tag, tag_length);
    // The context holds the expanded key and is freed whether or not encryption succeeded.
    mbedtls_ccm_free(&ccm);
    return from_mbedtls(result);
}

CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t length, const uint8_t* aad, size_t aad_length,
                           const uint8_t* tag, size_t tag_length, const uint8_t key[kAES_CCM128_Key_Length],
                           const uint8_t* nonce, size_t nonce_length, uint8_t* plaintext) {
    if (key == nullptr || nonce == nullptr || nonce_length != kAES_CCM128_Nonce_Length || tag == nullptr ||
        tag_length != kAES_CCM128_Tag_Length || (length != 0 && (plaintext == nullptr || ciphertext == nullptr)) ||
        (aad == nullptr && aad_length != 0))
        return CHIP_ERROR_INVALID_ARGUMENT;
    mbedtls_ccm_context ccm;
    mbedtls_ccm_init(&ccm);
    int result = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key, 128);
    if (result == 0)
        result = mbedtls_ccm_auth_decrypt(&ccm, length, nonce, nonce_length, aad, aad_length, ciphertext, plaintext,
                                          tag, tag_length);
    mbedtls_ccm_free(&ccm);
    // Mbed TLS leaves the unauthenticated plaintext of some lengths in place.
    if (result != 0 && length != 0) ClearSecretData(plaintext, length);
    // Authentication failure gets its own code, so callers can tell a wrong tag or key apart from
    // an internal error.
    if (result == MBEDTLS_ERR_CCM_AUTH_FAILED) return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
    return from_mbedtls(result);
}

// The private scalar is wiped when the keypair is destroyed.
P256Keypair::~P256Keypair() { ClearSecretData(m_private, sizeof m_private); }

CHIP_ERROR P256Keypair::Initialize() {
    Curve c;
    Mpi d;
    Point q;
    // write_binary pads the scalar on the left to 32 bytes; m_initialized is set only after both
    // the private and public buffers are filled.
    if (!c.ok || mbedtls_ecp_gen_keypair(&c.grp, &d.m, &q.p, DRBG_mbedtls, nullptr) != 0 ||
        mbedtls_mpi_write_binary(&d.m, m_private, sizeof m_private) != 0 || !write_point(c, q, m_public))
        return CHIP_ERROR_INTERNAL;
    m_initialized = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::Deserialize(const uint8_t private_key[kP256_PrivateKey_Length]) {
    Curve c;
    Mpi d;
    Point q;
    if (!c.ok) return CHIP_ERROR_INTERNAL;
    if (!read_scalar(c, d, private_key)) return CHIP_ERROR_INVALID_PRIVATE_KEY;
    // The public key is derived as d*G, so m_public always matches the scalar; the private bytes
    // are copied only after every check passes, so a rejected key leaves m_private as it was.
    if (mbedtls_ecp_mul(&c.grp, &q.p, &d.m, &c.grp.G, DRBG_mbedtls, nullptr) != 0 || !write_point(c, q, m_public))
        return CHIP_ERROR_INTERNAL;
    memcpy(m_private, private_key, sizeof m_private);
    m_initialized = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::ECDSA_sign_msg(const uint8_t* message, size_t length,
                                       uint8_t out[kP256_ECDSA_Signature_Length_Raw]) const {
    if (!m_initialized) return CHIP_ERROR_INCORRECT_STATE;
    uint8_t digest[kSHA256_Hash_Length];
    // The SHA-256 digest of the message is signed, not the message itself.
    ReturnErrorOnFailure(Hash_SHA256(message, length, digest));
    Curve c;
    Mpi d, r, s;
    // The stored scalar is read and checked again on every call; r and s are each written as 32
    // bytes big-endian, padded with zeros, which gives the raw r||s layout.
    if (!c.ok || !read_scalar(c, d, m_private) ||
        mbedtls_ecdsa_sign(&c.grp, &r.m, &s.m, &d.m, digest, sizeof digest, DRBG_mbedtls, nullptr) != 0 ||
        mbedtls_mpi_write_binary(&r.m, out, 32) != 0 || mbedtls_mpi_write_binary(&s.m, out + 32, 32) != 0)
        return CHIP_ERROR_INTERNAL;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::ECDH_derive_secret(const uint8_t remote_public[kP256_PublicKey_Length],
                                           uint8_t out[kP256_ECDH_Secret_Length]) const {
    if (!m_initialized) return CHIP_ERROR_INCORRECT_STATE;
    Curve c;
    Mpi d, z;
    Point q;
    if (!c.ok || !read_scalar(c, d, m_private)) return CHIP_ERROR_INTERNAL;
    // A bad peer key is reported as an invalid argument, separate from the internal failures
    // around it.
    if (!read_point(c, q, remote_public)) return CHIP_ERROR_INVALID_ARGUMENT;
    // The secret is the x-coordinate of d times the peer point, written big-endian at a fixed
    // length.
    if (mbedtls_ecdh_compute_shared(&c.grp, &z.m, &q.p, &d.m, DRBG_mbedtls, nullptr) != 0 ||
        mbedtls_mpi_write_binary(&z.m, out, kP256_ECDH_Secret_Length) != 0)
        return CHIP_ERROR_INTERNAL;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ECDSA_validate_hash_signature(const uint8_t public_key[kP256_PublicKey_Length],
                                         const uint8_t digest[kSHA256_Hash_Length],
                                         const uint8_t signature[kP256_ECDSA_Signature_Length_Raw]) {
    Curve c;
    Point q;
    Mpi r, s;
    if (!c.ok) return CHIP_ERROR_INTERNAL;
    if (!read_point(c, q, public_key)) return CHIP_ERROR_INVALID_ARGUMENT;
    if (mbedtls_mpi_read_binary(&r.m, signature, 32) != 0 || mbedtls_mpi_read_binary(&s.m, signature + 32, 32) != 0)
        return CHIP_ERROR_INTERNAL;
    // Every failure of verification maps to CHIP_ERROR_INVALID_SIGNATURE.
    return mbedtls_ecdsa_verify(&c.grp, digest, kSHA256_Hash_Length, &q.p, &r.m, &s.m) == 0
               ? CHIP_NO_ERROR
               : CHIP_ERROR_INVALID_SIGNATURE;
}

CHIP_ERROR ECDSA_validate_msg_signature(const uint8_t public_key[kP256_PublicKey_Length], const uint8_t* message,
                                        size_t length, const uint8_t signature[kP256_ECDSA_Signature_Length_Raw]) {
    uint8_t digest[kSHA256_Hash_Length];
    // Hashes and then delegates, so both entry points run the same point and signature checks.
    ReturnErrorOnFailure(Hash_SHA256(message, length, digest));
    return ECDSA_validate_hash_signature(public_key, digest, signature);
}

CHIP_ERROR EcdsaAsn1SignatureToRaw(const uint8_t* der, size_t der_length,
                                   uint8_t out[kP256_ECDSA_Signature_Length_Raw]) {
    if (der == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    // The const_cast only fits the ASN.1 reader's signature; parsing moves p forward and only
    // reads through it.
    unsigned char* p = const_cast<unsigned char*>(der);
    const unsigned char* end = der + der_length;
    size_t length = 0;
    Mpi r, s;
    // Accepts only SEQUENCE { INTEGER r, INTEGER s } covering the whole input with nothing after
    // it; an integer longer than 32 bytes fails write_binary, and shorter ones are padded on the
    // left.
    if (mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0 ||
        p + length != end || mbedtls_asn1_get_mpi(&p, end, &r.m) != 0 || mbedtls_asn1_get_mpi(&p, end, &s.m) != 0 ||
        p != end || mbedtls_mpi_write_binary(&r.m, out, 32) != 0 || mbedtls_mpi_write_binary(&s.m, out + 32, 32) != 0)
        return CHIP_ERROR_INVALID_ARGUMENT;
    return CHIP_NO_ERROR;
}

CHIP_ERROR EcdsaRawSignatureToAsn1(const uint8_t raw[kP256_ECDSA_Signature_Length_Raw], uint8_t* out,
                                   size_t& out_length) {
    // Each integer: leading zeros dropped, a zero added when the top bit is set.
    uint8_t ints[2][34];
    size_t lengths[2];
    for (int i = 0; i < 2; ++i) {
        const uint8_t* v = raw + 32 * i;
        size_t skip = 0;
        while (skip < 31 && v[skip] == 0) ++skip;
        size_t n = 0;
        // Example: a half starting 00 85 drops one zero, then gains a 00 because 0x85 has its top
        // bit set, giving length 1 + 31 = 32.
        if (v[skip] & 0x80) ints[i][n++] = 0;
        memcpy(ints[i] + n, v + skip, 32 - skip);
        lengths[i] = n + 32 - skip;
    }
    // Two tag-and-length headers plus both integers, at most 4 + 33 + 33 = 70, so the one-byte
    // short length form always fits.
    const size_t body = 4 + lengths[0] + lengths[1];
    // On entry out_length is the capacity of the buffer, and on success it is the encoded size;
    // body + 2 adds the SEQUENCE header.
    if (out == nullptr || out_length < body + 2) return CHIP_ERROR_BUFFER_TOO_SMALL;
    size_t k = 0;
    out[k++] = 0x30;
    out[k++] = static_cast<uint8_t>(body);
    for (int i = 0; i < 2; ++i) {
        out[k++] = 0x02;
        out[k++] = static_cast<uint8_t>(lengths[i]);
        memcpy(out + k, ints[i], lengths[i]);
        k += lengths[i];
    }
    out_length = k;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2pComputeVerifier(uint32_t passcode, const uint8_t* salt, size_t salt_length, uint32_t iterations,
                                  Spake2pVerifier& out) {
    // The passcode goes into PBKDF2 as 4 little-endian bytes: 0x00012345 becomes 45 23 01 00.
    const uint8_t pin[4] = {static_cast<uint8_t>(passcode), static_cast<uint8_t>(passcode >> 8),
                            static_cast<uint8_t>(passcode >> 16), static_cast<uint8_t>(passcode >> 24)};
    uint8_t ws[2 * kSpake2p_WS_Length];
    // One PBKDF2 run yields the w0 and w1 inputs back to back.
    CHIP_ERROR err = PBKDF2_SHA256(pin, sizeof pin, salt, salt_length, iterations, ws, sizeof ws);
    Curve c;
    Mpi w0, w1;
    Point l;
    // The curve math runs only if PBKDF2 succeeded; each half is reduced mod the group order n, w0
    // is stored as is, and w1 is kept only as L = w1*G.
    if (err == CHIP_NO_ERROR &&
        (!c.ok || mbedtls_mpi_read_binary(&w0.m, ws, kSpake2p_WS_Length) != 0 ||
         mbedtls_mpi_read_binary(&w1.m, ws + kSpake2p_WS_Length, kSpake2p_WS_Length) != 0 ||
         mbedtls_mpi_mod_mpi(&w0.m, &w0.m, &c.grp.N) != 0 || mbedtls_mpi_mod_mpi(&w1.m, &w1.m, &c.grp.N) != 0 ||
         mbedtls_mpi_write_binary(&w0.m, out.w0, sizeof out.w0) != 0 ||
         mbedtls_ecp_mul(&c.grp, &l.p, &w1.m, &c.grp.G, DRBG_mbedtls, nullptr) != 0 || !write_point(c, l, out.L)))
        err = CHIP_ERROR_INTERNAL;
    // Cleared on success and on failure alike.
    ClearSecretData(ws, sizeof ws);
    return err;
}

// Verifier side of one SPAKE2+ round: from the prover's share X and the verifier's scalar y it
// produces the verifier's share Y, the two confirmation MACs and the session key Ke.
CHIP_ERROR Spake2pVerifierRound(const Spake2pVerifier& verifier, const uint8_t context[kSHA256_Hash_Length],
                                const uint8_t X[kP256_PublicKey_Length], const uint8_t y[kP256_PrivateKey_Length],
                                Spake2pRound& out) {
    Curve c;
    Point m, n, x, l, Y, t, z, v;
    Mpi w0, neg_w0, ys, one;
    // Failing to decode the fixed points is an internal error; problems with X, the verifier
    // record or y are reported as bad arguments.
    if (!c.ok || !hex_point(c, m, kSpake2pM) || !hex_point(c, n, kSpake2pN)) return CHIP_ERROR_INTERNAL;
    if (!read_point(c, x, X)) return CHIP_ERROR_INVALID_ARGUMENT;
    // w0 must be below n, and y must pass the private-scalar check.
    if (!read_point(c, l, verifier.L) || mbedtls_mpi_read_binary(&w0.m, verifier.w0, sizeof verifier.w0) != 0 ||
        mbedtls_mpi_cmp_mpi(&w0.m, &c.grp.N) >= 0 || !read_scalar(c, ys, y))
        return CHIP_ERROR_INVALID_ARGUMENT;
    // Y = y*G + w0*N; Z = y*(X - w0*M); V = y*L.
    if (mbedtls_mpi_lset(&one.m, 1) != 0 || mbedtls_mpi_sub_mpi(&neg_w0.m, &c.grp.N, &w0.m) != 0 ||
        mbedtls_mpi_mod_mpi(&neg_w0.m, &neg_w0.m, &c.grp.N) != 0 ||
        mbedtls_ecp_muladd(&c.grp, &Y.p, &ys.m, &c.grp.G, &w0.m, &n.p) != 0 ||
        mbedtls_ecp_muladd(&c.grp, &t.p, &one.m, &x.p, &neg_w0.m, &m.p) != 0)
        return CHIP_ERROR_INTERNAL;
    // X = w0*M would leave Z at infinity: a share chosen to defeat the exchange.
    if (mbedtls_ecp_is_zero(&t.p)) return CHIP_ERROR_INVALID_ARGUMENT;
    if (mbedtls_ecp_mul(&c.grp, &z.p, &ys.m, &t.p, DRBG_mbedtls, nullptr) != 0 ||
        mbedtls_ecp_mul(&c.grp, &v.p, &ys.m, &l.p, DRBG_mbedtls, nullptr) != 0)
        return CHIP_ERROR_INTERNAL;

    uint8_t mb[kP256_PublicKey_Length], nb[kP256_PublicKey_Length], zb[kP256_PublicKey_Length],
        vb[kP256_PublicKey_Length];
    // M and N are encoded again uncompressed so the transcript carries them in 65-byte form; Y is
    // written straight into out.
    if (!write_point(c, m, mb) || !write_point(c, n, nb) || !write_point(c, Y, out.Y) || !write_point(c, z, zb) ||
        !write_point(c, v, vb))
        return CHIP_ERROR_INTERNAL;

    uint8_t tt[kSHA256_Hash_Length];
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts_ret(&sha, 0);
    // Order matters: context, two empty identities, M, N, X, Y, Z, V, then w0; any change of order
    // changes every derived key.
    transcript_add(sha, context, kSHA256_Hash_Length);
    transcript_add(sha, nullptr, 0);  // prover identity
    transcript_add(sha, nullptr, 0);  // verifier identity
    transcript_add(sha, mb, sizeof mb);
    transcript_add(sha, nb, sizeof nb);
    transcript_add(sha, X, kP256_PublicKey_Length);
    transcript_add(sha, out.Y, kP256_PublicKey_Length);
    transcript_add(sha, zb, sizeof zb);
    transcript_add(sha, vb, sizeof vb);
    transcript_add(sha, verifier.w0, sizeof verifier.w0);
    mbedtls_sha256_finish_ret(&sha, tt);
    mbedtls_sha256_free(&sha);
    // Z and V are secret and are wiped once hashed.
    ClearSecretData(zb, sizeof zb);
    ClearSecretData(vb, sizeof vb);

    // Ka || Ke = the transcript hash; KcA || KcB from Ka.
    static const uint8_t kInfo[] = "ConfirmationKeys";
    uint8_t kc[32];
    // The first 16 bytes of tt are the input key with no salt; the 32-byte output splits into KcA,
    // the first 16 bytes, and KcB, the last 16.
    CHIP_ERROR err = HKDF_SHA256(tt, 16, nullptr, 0, kInfo, sizeof kInfo - 1, kc, sizeof kc);
    // cA is KcA's MAC over the verifier's own share Y; cB is KcB's MAC over the prover's share X.
    if (err == CHIP_NO_ERROR) err = HMAC_SHA256(kc, 16, out.Y, kP256_PublicKey_Length, out.cA);
    if (err == CHIP_NO_ERROR) err = HMAC_SHA256(kc + 16, 16, X, kP256_PublicKey_Length, out.cB);
    // Ke is the second half of the transcript hash.
    memcpy(out.Ke, tt + 16, sizeof out.Ke);
    ClearSecretData(tt, sizeof tt);
    ClearSecretData(kc, sizeof kc);
    return err;
}

// ORs the XOR of every byte pair, so the loop always runs the full length wherever the bytes
// differ; zero length counts as equal.
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t length) {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    uint8_t diff = 0;
    for (size_t i = 0; i < length; ++i) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
    return diff == 0;
}

void ClearSecretData(void* buffer, size_t length) {
    if (buffer == nullptr || length == 0) return;
    memset(buffer, 0, length);
    // The empty asm with a memory clobber makes the compiler treat the buffer as read, so the
    // memset cannot be removed as a dead store.
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

}  // namespace Crypto
}  // namespace chip
