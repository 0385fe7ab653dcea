// Crypto accelerator of the simulated NWP on Mbed TLS: AES (CBC, ECB, CTR), ECDSA signing
// with a DER answer, key wrapping under a key derived from the device's own secret, and a
// TRNG that is a CTR-DRBG seeded from the simulation's seed (same seed, same bytes).
#include <string.h>

#include <mbedtls/aes.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <wiseconnect/sl_si91x_crypto.h>

#include <chip/sim_chip.h>

#include "sim_nwp.h"
#include "sim_nwp_crypto_wrap.h"
#include "sim_nwp_timing.h"

namespace {

// Largest TRNG request in bytes; sl_si91x_trng_get_random_num refuses zero or more than this.
constexpr size_t kTrngMax = 1024;

// ---- the NWP's random source
struct Drbg {
    // Seeded once, on first use, and never reseeded afterwards.
    mbedtls_ctr_drbg_context ctx;
    bool ready = false;
    // Counter state for seed_entropy; its start comes from the simulation's seed.
    uint64_t stream = 0;
};
Drbg drbg;

// Deterministic entropy callback: each output byte advances the counter by a fixed step and mixes
// the result, so the same starting stream gives the same bytes. It returns 0, so it never reports
// failure.
int seed_entropy(void* context, unsigned char* out, size_t length) {
    uint64_t* stream = static_cast<uint64_t*>(context);
    for (size_t i = 0; i < length; ++i) {
        uint64_t z = (*stream += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        out[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
    return 0;
}

// Seeds the context on its first call; every later call returns the same context without
// reseeding.
mbedtls_ctr_drbg_context* nwp_drbg() {
    if (!drbg.ready) {
        // The simulation's seed: byte-identical runs in virtual time.
        drbg.stream = sim_random() ^ 0x54524E47ull;
        mbedtls_ctr_drbg_init(&drbg.ctx);
        static const unsigned char kPersonal[] = "varo-sim nwp trng";
        // The personalization string excludes its terminating NUL.
        mbedtls_ctr_drbg_seed(&drbg.ctx, seed_entropy, &drbg.stream, kPersonal, sizeof(kPersonal) - 1);
        drbg.ready = true;
    }
    return &drbg.ctx;
}

// Has the f_rng shape Mbed TLS expects, so mbedtls_ecdsa_write_signature can draw from the same
// DRBG; the context argument is unused.
int nwp_random(void*, unsigned char* out, size_t length) {
    return mbedtls_ctr_drbg_random(nwp_drbg(), out, length);
}

// ---- key wrapping
// The key-encryption key: the device's secret with the wrap IV and its mode, so a wrapped key
// works only on this device and with the IV it was wrapped with.
void wrap_kek(uint32_t wrap_iv_mode, const uint8_t wrap_iv[16], uint8_t kek[32]) {
    static const unsigned char kLabel[] = "varo-nwp key wrapping";
    const uint8_t mode = static_cast<uint8_t>(wrap_iv_mode);
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts_ret(&sha, 0);
    mbedtls_sha256_update_ret(&sha, sim_nwp_state().secret(), kSimNwpSecretSize);
    mbedtls_sha256_update_ret(&sha, kLabel, sizeof(kLabel) - 1);
    mbedtls_sha256_update_ret(&sha, &mode, 1);
    mbedtls_sha256_update_ret(&sha, wrap_iv, 16);
    mbedtls_sha256_finish_ret(&sha, kek);
    mbedtls_sha256_free(&sha);
}

// The unauthenticated form of earlier NWP firmware: AES-256-CBC (or ECB) of the padded key
// under SHA-256(secret, label). Kept so that keys wrapped before still unwrap.
bool legacy_unwrap(const uint8_t wrapped[32], uint32_t wrap_iv_mode, const uint8_t wrap_iv[16],
                   uint8_t plain[32]) {
    static const unsigned char kLabel[] = "varo-nwp key wrapping";
    uint8_t kek[32];
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts_ret(&sha, 0);
    mbedtls_sha256_update_ret(&sha, sim_nwp_state().secret(), kSimNwpSecretSize);
    mbedtls_sha256_update_ret(&sha, kLabel, sizeof(kLabel) - 1);
    mbedtls_sha256_finish_ret(&sha, kek);
    mbedtls_sha256_free(&sha);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = mbedtls_aes_setkey_dec(&aes, kek, 256);
    if (rc == 0 && wrap_iv_mode == SL_SI91X_WRAP_IV_CBC_MODE) {
        uint8_t iv[16];
        // CBC updates the IV it is given, so a copy keeps the caller's IV unchanged.
        memcpy(iv, wrap_iv, 16);
        rc = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, 32, iv, wrapped, plain);
    } else {
        for (size_t i = 0; rc == 0 && i < 32; i += 16) {
            rc = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, wrapped + i, plain + i);
        }
    }
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(kek, sizeof(kek));
    return rc == 0;
}

// Unwraps a wrapped AES or ECC key (wrapped_length bytes) into plain (plain_length bytes).
// Fails for a key wrapped on another device or with another IV, and for a key whose padding
// past plain_length is not zero.
bool unwrap(const uint8_t* wrapped, size_t wrapped_length, uint32_t wrap_iv_mode,
            const uint8_t wrap_iv[16], size_t plain_length, uint8_t plain[32]) {
    // Modes above CBC and plaintexts over 32 bytes are refused before any decryption.
    if (wrap_iv_mode > SL_SI91X_WRAP_IV_CBC_MODE || plain_length > 32) return false;
    bool ok = false;
    // The wrapped length picks the form: the current size or the legacy size; any other length
    // leaves ok false.
    if (wrapped_length == SL_SI91X_WRAPPED_KEY_SIZE) {
        uint8_t kek[32];
        wrap_kek(wrap_iv_mode, wrap_iv, kek);
        ok = sim_key_unwrap(kek, wrapped, wrapped_length, plain);
        mbedtls_platform_zeroize(kek, sizeof(kek));
    } else if (wrapped_length == SL_SI91X_WRAPPED_KEY_SIZE_LEGACY) {
        ok = legacy_unwrap(wrapped, wrap_iv_mode, wrap_iv, plain);
    }
    // Bytes past plain_length must be zero. Example: a 16-byte AES key in a 32-byte plaintext
    // needs bytes 16 to 31 zero. For the legacy form this is the only check that the key belongs
    // here.
    for (size_t i = plain_length; ok && i < 32; ++i) ok = plain[i] == 0;
    // On failure the buffer is cleared, so no partial key reaches the caller.
    if (!ok) mbedtls_platform_zeroize(plain, 32);
    return ok;
}

// ---- AES
sl_status_t run_aes(const sl_si91x_aes_config_t& config, uint8_t* output) {
    // sl_si91x_aes has already limited key_size to 16, 24 or 32, so the copy fits the 32-byte key
    // buffer.
    const auto& b0 = config.key_config.b0;
    uint8_t key[32];
    if (b0.key_type == SL_SI91X_WRAPPED_KEY) {
        if (!unwrap(b0.key_buffer, b0.wrapped_key_size, b0.wrap_iv_mode, b0.wrap_iv, b0.key_size, key)) {
            return SL_STATUS_SI91X_CRYPTO_UNWRAP_FAILED;
        }
    } else {
        memcpy(key, b0.key_buffer, b0.key_size);
    }
    int mode = config.encrypt_decrypt == SL_SI91X_AES_ENCRYPT ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // CTR runs the cipher forwards both ways.
    int rc = (mode == MBEDTLS_AES_ENCRYPT || config.aes_mode == SL_SI91X_AES_CTR)
                 ? mbedtls_aes_setkey_enc(&aes, key, b0.key_size * 8)
                 : mbedtls_aes_setkey_dec(&aes, key, b0.key_size * 8);
    // Stays zero when no IV is given, which sl_si91x_aes allows only for ECB, where it is unused;
    // CBC and CTR change this copy, not the caller's IV.
    uint8_t iv[16] = {};
    if (config.iv != nullptr) memcpy(iv, config.iv, 16);
    if (rc == 0) {
        switch (config.aes_mode) {
            case SL_SI91X_AES_CBC:
                rc = mbedtls_aes_crypt_cbc(&aes, mode, config.msg_length, iv, config.msg, output);
                break;
            case SL_SI91X_AES_ECB:
                // One 16-byte block per call; sl_si91x_aes has made msg_length a multiple of 16.
                for (size_t i = 0; rc == 0 && i < config.msg_length; i += 16) {
                    rc = mbedtls_aes_crypt_ecb(&aes, mode, config.msg + i, output + i);
                }
                break;
            default: {
                // The offset starts at 0 for each command, so no keystream carries over from an
                // earlier one.
                size_t offset = 0;
                uint8_t stream[16];
                rc = mbedtls_aes_crypt_ctr(&aes, config.msg_length, &offset, iv, stream, config.msg,
                                           output);
                mbedtls_platform_zeroize(stream, sizeof(stream));
            }
        }
    }
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(key, sizeof(key));
    // Any Mbed TLS error becomes SL_STATUS_FAIL.
    return rc == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

// ---- ECDSA
// One signing context per curve, its group loaded once: a loaded group keeps the table of
// multiples of its generator, which every signature would otherwise build anew (most of a
// signature's host time). The key is set for each signature and freed after it.
mbedtls_ecdsa_context* signer(mbedtls_ecp_group_id group) {
    struct Signer {
        mbedtls_ecdsa_context context;
        bool loaded = false;
    };
    // Slot 0 is P-256; every other group shares slot 1, and sl_si91x_ecdsa lets only P-224 reach
    // it.
    static Signer signers[2];
    Signer& s = signers[group == MBEDTLS_ECP_DP_SECP256R1 ? 0 : 1];
    if (!s.loaded) {
        mbedtls_ecdsa_init(&s.context);
        if (mbedtls_ecp_group_load(&s.context.grp, group) != 0) {
            // A failed load stays marked unloaded, so the next call tries again.
            mbedtls_ecdsa_free(&s.context);
            return nullptr;
        }
        s.loaded = true;
    }
    return &s.context;
}

sl_status_t run_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output) {
    mbedtls_ecp_group_id group = config->curve_id == SL_SI91X_ECC_SECP256R1 ? MBEDTLS_ECP_DP_SECP256R1
                                                                            : MBEDTLS_ECP_DP_SECP224R1;
    // Curve order size in bytes: 32 for P-256, 28 for P-224.
    size_t key_bytes = group == MBEDTLS_ECP_DP_SECP256R1 ? 32 : 28;
    mbedtls_md_type_t md = config->sha_mode == SL_SI91X_ECDSA_SHA_256   ? MBEDTLS_MD_SHA256
                           : config->sha_mode == SL_SI91X_ECDSA_SHA_384 ? MBEDTLS_MD_SHA384
                                                                        : MBEDTLS_MD_SHA512;
    const auto& b0 = config->key_config.b0;
    uint8_t key[32];
    if (b0.key_type == SL_SI91X_WRAPPED_KEY) {
        if (!unwrap(config->private_key, config->private_key_length, b0.wrap_iv_mode, b0.wrap_iv,
                    key_bytes, key)) {
            return SL_STATUS_SI91X_CRYPTO_UNWRAP_FAILED;
        }
    } else {
        // A plain key must be exactly the curve's size.
        if (config->private_key_length != key_bytes) return SL_STATUS_SI91X_CRYPTO_INVALID_PARAMETER;
        memcpy(key, config->private_key, key_bytes);
    }
    // 64 bytes holds the largest digest, SHA-512.
    uint8_t hash[64];
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(md);
    mbedtls_md(info, config->msg, config->msg_length, hash);
    uint8_t signature[MBEDTLS_ECDSA_MAX_LEN];
    size_t signature_length = 0;
    mbedtls_ecdsa_context* ecdsa = signer(group);
    // The key is loaded into the shared context for this signature only and freed just after.
    int rc = ecdsa ? mbedtls_mpi_read_binary(&ecdsa->d, key, key_bytes) : MBEDTLS_ERR_ECP_ALLOC_FAILED;
    // A scalar outside [1, n-1] is no key (a wrapped key from another device may give one).
    if (rc == 0) rc = mbedtls_ecp_check_privkey(&ecdsa->grp, &ecdsa->d);
    if (rc == 0) {
        rc = mbedtls_ecdsa_write_signature(ecdsa, md, hash, mbedtls_md_get_size(info), signature,
                                           &signature_length, nwp_random, nullptr);
    }
    if (ecdsa) mbedtls_mpi_free(&ecdsa->d);
    mbedtls_platform_zeroize(key, sizeof(key));
    // For a wrapped key, any failure, such as a scalar out of range, is reported as an unwrap
    // failure, since it may come from another device's key.
    if (rc != 0) {
        return b0.key_type == SL_SI91X_WRAPPED_KEY ? SL_STATUS_SI91X_CRYPTO_UNWRAP_FAILED
                                                   : SL_STATUS_SI91X_CRYPTO_INVALID_PARAMETER;
    }
    // signature_length is both input and output: 0 on entry means the maximum, and on return it
    // holds the DER length, which varies with the signature's leading zeros.
    size_t capacity = config->signature_length ? config->signature_length : SL_SI91X_ECDSA_SIGNATURE_MAX;
    if (signature_length > capacity) return SL_STATUS_SI91X_CRYPTO_INVALID_PARAMETER;
    memcpy(output, signature, signature_length);
    config->signature_length = static_cast<uint8_t>(signature_length);
    return SL_STATUS_OK;
}

bool aes_key_size_ok(uint32_t size) { return size == 16 || size == 24 || size == 32; }

}  // namespace

extern "C" {

// Every check comes before sim_nwp_command, so a refused call runs no command.
sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t* config, uint8_t* output) {
    if (config == nullptr || output == nullptr || config->msg == nullptr) return SL_STATUS_NULL_POINTER;
    const auto& b0 = config->key_config.b0;
    bool mode_ok = config->aes_mode >= SL_SI91X_AES_CBC && config->aes_mode <= SL_SI91X_AES_CTR;
    bool direction_ok = config->encrypt_decrypt == SL_SI91X_AES_ENCRYPT ||
                        config->encrypt_decrypt == SL_SI91X_AES_DECRYPT;
    bool key_ok = aes_key_size_ok(b0.key_size) && b0.key_slot == 0 && b0.key_type <= SL_SI91X_WRAPPED_KEY;
    if (!mode_ok || !direction_ok || !key_ok) return SL_STATUS_SI91X_CRYPTO_INVALID_PARAMETER;
    // Example: 20 bytes is refused even for CTR, since the length must be a nonzero multiple of 16
    // up to the maximum.
    if (config->msg_length == 0 || config->msg_length % 16 != 0 || config->msg_length > SL_SI91X_AES_MSG_MAX) {
        return SL_STATUS_SI91X_CRYPTO_INPUT_MSG_LENGTH_EXCEEDED;
    }
    // CBC and CTR need an IV; only ECB may pass none.
    if (config->aes_mode != SL_SI91X_AES_ECB && config->iv == nullptr) return SL_STATUS_NULL_POINTER;
    return sim_nwp_command(sim_nwp_aes_ns(config->msg_length), [&] { return run_aes(*config, output); });
}

// msg may be null only when msg_length is 0.
sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output) {
    if (config == nullptr || output == nullptr || config->private_key == nullptr ||
        (config->msg == nullptr && config->msg_length > 0)) {
        return SL_STATUS_NULL_POINTER;
    }
    bool curve_ok = config->curve_id == SL_SI91X_ECC_SECP256R1 || config->curve_id == SL_SI91X_ECC_SECP224R1;
    bool sha_ok = config->sha_mode >= SL_SI91X_ECDSA_SHA_256 && config->sha_mode <= SL_SI91X_ECDSA_SHA_512;
    if (config->ecdsa_operation != SL_SI91X_ECDSA_GENERATE_SIGN || !curve_ok || !sha_ok ||
        config->key_config.b0.key_type > SL_SI91X_WRAPPED_KEY) {
        return SL_STATUS_SI91X_CRYPTO_INVALID_PARAMETER;
    }
    if (config->msg_length > SL_SI91X_ECDSA_MSG_MAX) return SL_STATUS_SI91X_CRYPTO_INPUT_MSG_LENGTH_EXCEEDED;
    // A P-224 signature takes three quarters of a P-256 one.
    uint64_t duration = config->curve_id == SL_SI91X_ECC_SECP256R1 ? kSimNwpEcdsaSignNs
                                                                   : kSimNwpEcdsaSignNs * 3 / 4;
    return sim_nwp_command(duration, [&] { return run_ecdsa(config, output); });
}

sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output) {
    if (config == nullptr || output == nullptr) return SL_STATUS_NULL_POINTER;
    // Only a transparent key can be wrapped, with padding 0 or 1 and a mode up to CBC.
    if (config->key_type != SL_SI91X_TRANSPARENT_KEY || config->key_size == 0 ||
        config->key_size > SL_SI91X_WRAP_KEY_MAX || config->padding > 1 ||
        config->wrap_iv_mode > SL_SI91X_WRAP_IV_CBC_MODE) {
        return SL_STATUS_SI91X_CRYPTO_INVALID_PARAMETER;
    }
    return sim_nwp_command(kSimNwpWrapNs, [&]() -> sl_status_t {
        // Checked inside the command, so the refusal comes back as that command's answer.
        if (!sim_nwp_wrap_available()) return SL_STATUS_SI91X_WRAP_NOT_AVAILABLE;
        // Zero-padded to whole 16-byte blocks (other keys than HMAC: to 32 bytes), then
        // wrapped with an integrity check.
        uint32_t padded = (config->key_size + 15) / 16 * 16;
        if (!config->padding && padded < 32) padded = 32;
        // Rounding up adds at most 15 bytes, so any key_size up to the maximum fits.
        static uint8_t plain[SL_SI91X_WRAP_KEY_MAX + 16];
        memset(plain, 0, sizeof(plain));
        memcpy(plain, config->key_buffer, config->key_size);
        uint8_t kek[32];
        wrap_kek(config->wrap_iv_mode, config->wrap_iv, kek);
        bool ok = sim_key_wrap(kek, plain, padded, output);
        mbedtls_platform_zeroize(kek, sizeof(kek));
        mbedtls_platform_zeroize(plain, sizeof(plain));
        if (!ok) return SL_STATUS_FAIL;
        config->key_size = padded + 8;
        return SL_STATUS_OK;
    });
}

// Only makes sure the DRBG is seeded; it adds no entropy to an already seeded one.
sl_status_t sl_si91x_trng_entropy(void) {
    return sim_nwp_command(kSimNwpCommandNs, [] {
        nwp_drbg();
        return SL_STATUS_OK;
    });
}

sl_status_t sl_si91x_trng_program_key(const uint32_t* trng_key, uint16_t key_length) {
    if (trng_key == nullptr) return SL_STATUS_NULL_POINTER;
    if (key_length != SL_SI91X_TRNG_KEY_WORDS) return SL_STATUS_INVALID_PARAMETER;
    // Only the key's length is checked; its words do not affect the output.
    return sim_nwp_command(kSimNwpCommandNs, [] { return SL_STATUS_OK; });
}

sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_number, uint16_t length) {
    if (random_number == nullptr) return SL_STATUS_NULL_POINTER;
    if (length == 0 || length > kTrngMax) return SL_STATUS_INVALID_PARAMETER;
    return sim_nwp_command(sim_nwp_trng_ns(length), [&] {
        // When sim_nwp_take_trng_failure reports a failure, the caller gets RETRY and no bytes are
        // drawn.
        if (sim_nwp_take_trng_failure()) return SL_STATUS_SI91X_TRNG_RETRY;
        return nwp_random(nullptr, random_number, length) == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
    });
}

}  // extern "C"
