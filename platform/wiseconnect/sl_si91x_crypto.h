// Crypto accelerator of the NWP: AES, ECDSA signing, key wrapping and the true random
// generator. Any thread; each call is one NWP command and blocks until the NWP answers.
// Wrapped keys are bound to this device: the NWP unwraps them internally with its own
// secret and never returns them in plain form.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- common key configuration
#define SL_SI91X_TRANSPARENT_KEY 0
#define SL_SI91X_WRAPPED_KEY 1
#define SL_SI91X_WRAP_IV_ECB_MODE 0
#define SL_SI91X_WRAP_IV_CBC_MODE 1
#define SL_SI91X_IV_SIZE 16
// Largest key the wrap service takes.
#define SL_SI91X_WRAP_KEY_MAX 1400
// Size of a wrapped AES or ECC key: the key zero-padded to 32 bytes and an 8-byte integrity
// check, which makes the key unusable on any other device.
#define SL_SI91X_WRAPPED_KEY_SIZE 40
// A key wrapped by earlier NWP firmware: 32 bytes, no integrity check (still accepted).
#define SL_SI91X_WRAPPED_KEY_SIZE_LEGACY 32

// ---- AES
#define SL_SI91X_AES_CBC 1
#define SL_SI91X_AES_ECB 2
#define SL_SI91X_AES_CTR 3
#define SL_SI91X_AES_ENCRYPT 1
#define SL_SI91X_AES_DECRYPT 2
// Largest message of one request (multiple of 16).
#define SL_SI91X_AES_MSG_MAX 1408

typedef struct {
    uint32_t key_type;      // SL_SI91X_TRANSPARENT_KEY or SL_SI91X_WRAPPED_KEY
    uint32_t key_size;      // 16, 24 or 32: size of the plain key
    uint32_t key_slot;      // 0: key given in key_buffer
    uint32_t wrap_iv_mode;  // for a wrapped key
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    uint8_t key_buffer[SL_SI91X_WRAPPED_KEY_SIZE];  // plain key (key_size bytes) or wrapped key
    uint32_t wrapped_key_size;  // wrapped key: its bytes in key_buffer
} sl_si91x_aes_key_config_b0_t;

typedef struct {
    sl_si91x_aes_key_config_b0_t b0;
} sl_si91x_aes_key_config_t;

typedef struct {
    uint8_t aes_mode;         // SL_SI91X_AES_CBC / ECB / CTR
    uint8_t encrypt_decrypt;  // SL_SI91X_AES_ENCRYPT / DECRYPT
    const uint8_t* msg;
    uint16_t msg_length;  // multiple of 16, at most SL_SI91X_AES_MSG_MAX
    const uint8_t* iv;    // 16 bytes; CBC: the IV, CTR: the initial counter block; ECB: unused
    sl_si91x_aes_key_config_t key_config;
} sl_si91x_aes_config_t;

// Encrypts (or decrypts) msg_length bytes of msg into output (msg_length bytes).
sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t* config, uint8_t* output);

// ---- ECDSA
#define SL_SI91X_ECDSA_SHA_256 1
#define SL_SI91X_ECDSA_SHA_384 2
#define SL_SI91X_ECDSA_SHA_512 3
#define SL_SI91X_ECDSA_GENERATE_SIGN 2
#define SL_SI91X_ECDSA_VERIFY_SIGN 3
#define SL_SI91X_ECC_SECP256R1 7
#define SL_SI91X_ECC_SECP224R1 14
// Largest DER signature (P-256).
#define SL_SI91X_ECDSA_SIGNATURE_MAX 72
#define SL_SI91X_ECDSA_MSG_MAX 1024

typedef struct {
    uint32_t key_type;  // SL_SI91X_TRANSPARENT_KEY or SL_SI91X_WRAPPED_KEY
    uint32_t key_size;
    uint32_t key_slot;
    uint32_t wrap_iv_mode;
    uint32_t reserved;
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
} sl_si91x_ecdsa_key_config_b0_t;

typedef struct {
    sl_si91x_ecdsa_key_config_b0_t b0;
} sl_si91x_ecdsa_key_config_t;

typedef struct {
    uint8_t ecdsa_operation;  // SL_SI91X_ECDSA_GENERATE_SIGN
    uint8_t curve_id;         // SL_SI91X_ECC_SECP256R1 / SECP224R1
    uint8_t sha_mode;         // SL_SI91X_ECDSA_SHA_*
    const uint8_t* private_key;
    uint8_t private_key_length;  // plain: the curve's size; wrapped: the wrapped key's size
    const uint8_t* public_key;   // unused for signing
    uint8_t public_key_length;
    const uint8_t* signature;  // unused for signing
    // In: the caller's capacity (0: SL_SI91X_ECDSA_SIGNATURE_MAX). Out: the DER length.
    uint8_t signature_length;
    const uint8_t* msg;
    uint16_t msg_length;  // at most SL_SI91X_ECDSA_MSG_MAX
    sl_si91x_ecdsa_key_config_t key_config;
} sl_si91x_ecdsa_config_t;

// Hashes msg with sha_mode and signs the digest; output receives the ASN.1 DER signature
// (SEQUENCE of r and s) and config->signature_length its length.
sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output);

// ---- key wrapping
#define SL_SI91X_HMAC_SHA_1 1
#define SL_SI91X_HMAC_SHA_256 2
#define SL_SI91X_HMAC_SHA_384 3
#define SL_SI91X_HMAC_SHA_512 4

typedef struct {
    uint32_t key_type;  // SL_SI91X_TRANSPARENT_KEY: the key to wrap is in key_buffer
    uint32_t key_size;  // in: plain length; out: wrapped length
    uint32_t padding;   // 1 for HMAC keys: the wrapped key is padded to a multiple of 16
    uint32_t hmac_sha_mode;
    uint32_t wrap_iv_mode;  // SL_SI91X_WRAP_IV_CBC_MODE
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    uint8_t key_buffer[SL_SI91X_WRAP_KEY_MAX];
} sl_si91x_wrap_config_t;

// Wraps the key with the device's own secret and the wrap IV into output (up to
// SL_SI91X_WRAP_KEY_MAX + 16 bytes); key_size receives the wrapped length (other keys than
// HMAC: SL_SI91X_WRAPPED_KEY_SIZE). Using the wrapped key on another device, or with another
// IV, fails with SL_STATUS_SI91X_CRYPTO_UNWRAP_FAILED.
// SL_STATUS_SI91X_WRAP_NOT_AVAILABLE when this NWP offers no wrapping.
sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output);

// ---- true random generator
#define SL_SI91X_TRNG_KEY_WORDS 4

// Checks the entropy source.
sl_status_t sl_si91x_trng_entropy(void);
// Programs the generator's key (key_length words, SL_SI91X_TRNG_KEY_WORDS).
sl_status_t sl_si91x_trng_program_key(const uint32_t* trng_key, uint16_t key_length);
// Fills length bytes (1 to 1024); SL_STATUS_SI91X_TRNG_RETRY for a transient failure.
sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_number, uint16_t length);

#ifdef __cplusplus
}
#endif
