// Crypto engine, accelerator side: AES, ECDSA signing, key wrapping and random bytes on the
// NWP. Buffers that held plain key bytes are cleared before they are freed, on every path.
#include "vemo_hal_crypto.h"

#include <stdlib.h>
#include <string.h>

#include <vemo/core/check.h>
#include <vemo/core/log.h>
#include <wiseconnect/sl_si91x_crypto.h>

// Tag for this file's error log lines.
#define TAG "Crypto"

// Holds the driver's full AES request, including the key bytes and the IV, so each encrypt call
// only fills in message and IV pointers.
struct VemoHalCryptoAes {
    sl_si91x_aes_config_t config;
};

// Holds the driver's signing request. It keeps a pointer to the caller's key, not a copy.
struct VemoHalCryptoEcdsaSign {
    sl_si91x_ecdsa_config_t config;
};

namespace {

// Shared by wrapping and every use of a wrapped key: a wrapped key only works with the IV it
// was wrapped with.
const uint8_t kWrapIv[SL_SI91X_IV_SIZE] = {'V', 'a', 'r', 'o', 'B', 'a', 'r', '9',
                                           '1', '7', 'W', 'r', 'a', 'p', 'I', 'V'};
// The TRNG's programming key: any fixed value serves.
const uint32_t kTrngKey[SL_SI91X_TRNG_KEY_WORDS] = {0x16157E2Bu, 0xA6D2AE28u, 0x8815F7ABu,
                                                    0x3C4FCF09u};
// Upper bound on reads that answer with the TRNG's retry status before giving up.
constexpr int kTrngAttempts = 10;

// Indexed by VemoHalCryptoAesMode, so the order must match that enum; init checks mode against CTR
// before indexing.
const uint8_t vemo_hal_crypto_aes_mode[] = {SL_SI91X_AES_CBC, SL_SI91X_AES_ECB, SL_SI91X_AES_CTR};
// Indexed by VemoHalCryptoEcdsaMode; sign_init checks mode against Sha512 before indexing.
const uint8_t vemo_hal_crypto_ecdsa_sha_mode[] = {SL_SI91X_ECDSA_SHA_256, SL_SI91X_ECDSA_SHA_384,
                                                  SL_SI91X_ECDSA_SHA_512};
// Indexed by key type 0 to 6.
const uint32_t sl_hmac_sha_mode_lookup[] = {0, 0, 0, SL_SI91X_HMAC_SHA_1, SL_SI91X_HMAC_SHA_256,
                                            SL_SI91X_HMAC_SHA_384, SL_SI91X_HMAC_SHA_512};

// Wrapped AES and ECC keys: the NWP's checked form, or the 32 bytes of earlier NWP firmware.
bool wrapped_size_ok(uint16_t length) {
    // The wrapped key length must be one of the two sizes the NWP accepts.
    return length == SL_SI91X_WRAPPED_KEY_SIZE || length == SL_SI91X_WRAPPED_KEY_SIZE_LEGACY;
}

// Relies on the HMAC key types being consecutive in the enum, from Sha1 to Sha512.
bool is_hmac(VemoHalCryptoKeyType type) {
    return type >= VemoHalCryptoKeyTypeHmacSha1 && type <= VemoHalCryptoKeyTypeHmacSha512;
}

// A non-AES type gives 0, which aes_init treats as a refusal.
uint32_t aes_key_size(VemoHalCryptoKeyType type) {
    switch (type) {
        case VemoHalCryptoKeyTypeAes128: return 16;
        case VemoHalCryptoKeyTypeAes192: return 24;
        case VemoHalCryptoKeyTypeAes256: return 32;
        default: return 0;
    }
}

// Length of a fresh random key per type; 0 means the type cannot be generated, e.g. HmacSha384
// gives 48.
size_t random_key_length(VemoHalCryptoKeyType type) {
    switch (type) {
        case VemoHalCryptoKeyTypeAes128: return 16;
        case VemoHalCryptoKeyTypeAes192: return 24;
        case VemoHalCryptoKeyTypeAes256: return 32;
        case VemoHalCryptoKeyTypeHmacSha1: return 20;
        case VemoHalCryptoKeyTypeHmacSha256: return 32;
        case VemoHalCryptoKeyTypeHmacSha384: return 48;
        case VemoHalCryptoKeyTypeHmacSha512: return 64;
        case VemoHalCryptoKeyTypeEcdsaPriv224: return 28;
        case VemoHalCryptoKeyTypeEcdsaPriv256: return 32;
        default: return 0;
    }
}

}  // namespace

extern "C" {

// Checks the type, mode and key length, then builds one request with the key copied into it, so
// the caller's key may be freed after init. Example: an Aes192 key must be 24 bytes plain, or one
// of the two wrapped sizes. On refusal *aes is left untouched.
VemoHalCryptoStatus vemo_hal_crypto_aes_init(VemoHalCryptoAes** aes, VemoHalCryptoAesMode mode,
                                             const VemoHalCryptoKey* key) {
    vemo_check(aes != nullptr);
    vemo_check(key != nullptr);
    const uint32_t key_size = aes_key_size(key->type);
    if (key_size == 0 || static_cast<uint32_t>(mode) > VemoHalCryptoAesModeCTR) {
        return VemoHalCryptoStatusInvalidParameter;
    }
    const bool wrapped = vemo_hal_crypto_key_is_wrapped(key);
    // A stored key whose length does not fit its type (a damaged or foreign store) would not
    // fit the request's key buffer either.
    if (wrapped ? !wrapped_size_ok(key->length) : key->length != key_size) {
        return VemoHalCryptoStatusInvalidParameter;
    }
    auto* handle = static_cast<VemoHalCryptoAes*>(malloc(sizeof(VemoHalCryptoAes)));
    sl_si91x_aes_config_t& config = handle->config;
    config.aes_mode = vemo_hal_crypto_aes_mode[mode];
    // Encrypt is the only direction set; encrypt sets it again on each call.
    config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
    sl_si91x_aes_key_config_b0_t& b0 = config.key_config.b0;
    b0.key_type = wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    b0.key_size = key_size;
    b0.key_slot = 0;
    b0.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(b0.wrap_iv, kWrapIv, sizeof(b0.wrap_iv));
    // key->length was checked above, so the copy is either the key size or a wrapped size.
    memcpy(b0.key_buffer, key->data, key->length);
    // A plain key passes 0 here, and the driver uses key_size instead.
    b0.wrapped_key_size = wrapped ? key->length : 0;
    *aes = handle;
    return VemoHalCryptoStatusOk;
}

// The input must be a multiple of 16 bytes and at most the maximum, e.g. 40 bytes are refused.
// Only ECB may pass a null IV. Output receives input_length bytes.
VemoHalCryptoStatus vemo_hal_crypto_aes_encrypt(VemoHalCryptoAes* handle, const uint8_t* iv,
                                                const uint8_t* input, uint16_t input_length,
                                                uint8_t* output) {
    vemo_check(handle != nullptr);
    vemo_check(input != nullptr || input_length == 0);
    vemo_check(output != nullptr || input_length == 0);
    sl_si91x_aes_config_t& config = handle->config;
    if (input_length % 16 != 0 || input_length > VEMO_HAL_CRYPTO_AES_INPUT_MAX ||
        (iv == nullptr && config.aes_mode != SL_SI91X_AES_ECB)) {
        return VemoHalCryptoStatusInvalidParameter;
    }
    config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
    // The request keeps these caller pointers until the next call; only the call in progress uses
    // them.
    config.msg = input;
    config.msg_length = input_length;
    config.iv = iv;
    const sl_status_t status = sl_si91x_aes(&config, output);
    if (status != SL_STATUS_OK) {
        vemo_log_print_format(VemoLogLevelError, TAG, "AES encryption failed, Error Code : 0x%08lX",
                              static_cast<unsigned long>(status));
        return VemoHalCryptoStatusDriverError;
    }
    return VemoHalCryptoStatusOk;
}

// Clears the request before freeing it because it holds the key bytes; a null handle is ignored.
void vemo_hal_crypto_aes_deinit(VemoHalCryptoAes* handle) {
    if (handle == nullptr) return;
    vemo_hal_crypto_secure_zero(handle, sizeof(*handle));
    free(handle);
}

// Picks the curve from the key type, 28 bytes for P-224 or 32 for P-256, and checks mode and
// length. The handle points into key->data, so the key must stay alive and unchanged until the
// handle is deinitialised.
VemoHalCryptoStatus vemo_hal_crypto_ecdsa_sign_init(VemoHalCryptoEcdsaSign** handle_out,
                                                    VemoHalCryptoEcdsaMode mode,
                                                    const VemoHalCryptoKey* key) {
    vemo_check(handle_out != nullptr);
    vemo_check(key != nullptr);
    uint8_t curve = 0;
    uint8_t curve_size = 0;
    if (key->type == VemoHalCryptoKeyTypeEcdsaPriv224) {
        curve = SL_SI91X_ECC_SECP224R1;
        curve_size = 28;
    } else if (key->type == VemoHalCryptoKeyTypeEcdsaPriv256) {
        curve = SL_SI91X_ECC_SECP256R1;
        curve_size = 32;
    }
    if (curve == 0 || static_cast<uint32_t>(mode) > VemoHalCryptoEcdsaModeSha512) {
        return VemoHalCryptoStatusInvalidParameter;
    }
    const bool wrapped = vemo_hal_crypto_key_is_wrapped(key);
    // The length goes to the NWP as one byte: a stored key of another length is refused
    // rather than cut.
    if (wrapped ? !wrapped_size_ok(key->length) : key->length != curve_size) {
        return VemoHalCryptoStatusInvalidParameter;
    }
    auto* handle = static_cast<VemoHalCryptoEcdsaSign*>(malloc(sizeof(VemoHalCryptoEcdsaSign)));
    sl_si91x_ecdsa_config_t& config = handle->config;
    config.ecdsa_operation = SL_SI91X_ECDSA_GENERATE_SIGN;
    config.curve_id = curve;
    config.sha_mode = vemo_hal_crypto_ecdsa_sha_mode[mode];
    config.private_key = key->data;
    config.private_key_length = static_cast<uint8_t>(key->length);
    sl_si91x_ecdsa_key_config_b0_t& b0 = config.key_config.b0;
    if (wrapped) {
        b0.key_type = SL_SI91X_WRAPPED_KEY;
        b0.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
        memcpy(b0.wrap_iv, kWrapIv, sizeof(b0.wrap_iv));
    } else {
        b0.key_type = SL_SI91X_TRANSPARENT_KEY;
    }
    *handle_out = handle;
    return VemoHalCryptoStatusOk;
}

// *output_length is the capacity on entry and the signature length on success. Capacity is clamped
// to 255 because the field is one byte, e.g. 512 becomes 255. On failure *output_length is left as
// it was.
VemoHalCryptoStatus vemo_hal_crypto_ecdsa_sign(VemoHalCryptoEcdsaSign* handle,
                                               const uint8_t* input, uint16_t input_length,
                                               uint8_t* output, size_t* output_length) {
    vemo_check(handle != nullptr);
    vemo_check(output != nullptr);
    vemo_check(output_length != nullptr);
    vemo_check(input != nullptr || input_length == 0);
    sl_si91x_ecdsa_config_t& config = handle->config;
    // Init sets both fields from a checked key, so this holds for any handle from init.
    vemo_check(config.private_key != nullptr && config.private_key_length != 0);
    config.msg = input;
    config.msg_length = input_length;
    // One byte on the NWP's side; a larger capacity is no limit there.
    config.signature_length = static_cast<uint8_t>(*output_length > 255 ? 255 : *output_length);
    const sl_status_t status = sl_si91x_ecdsa(&config, output);
    if (status != SL_STATUS_OK) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to sign data, Error Code : 0x%08lX",
                              static_cast<unsigned long>(status));
        return VemoHalCryptoStatusDriverError;
    }
    *output_length = config.signature_length;
    return VemoHalCryptoStatusOk;
}

// The request holds only a pointer to the key, which is cleared with the rest; the key itself
// belongs to the caller.
void vemo_hal_crypto_ecdsa_sign_deinit(VemoHalCryptoEcdsaSign* handle) {
    if (handle == nullptr) return;
    vemo_hal_crypto_secure_zero(handle, sizeof(*handle));
    free(handle);
}

// Sends a plain key to the NWP and returns a new key object of the same type, flagged as wrapped.
// An already wrapped key or one too long is refused. *wrapped_key_out is set only on success.
VemoHalCryptoStatus vemo_hal_crypto_wrap_key(const VemoHalCryptoKey* key,
                                             VemoHalCryptoKey** wrapped_key_out) {
    vemo_check(key != nullptr);
    vemo_check(wrapped_key_out != nullptr);
    if (key->length > SL_SI91X_WRAP_KEY_MAX || key->length > VEMO_HAL_CRYPTO_KEY_DATA_MAX ||
        vemo_hal_crypto_key_is_wrapped(key)) {
        return VemoHalCryptoStatusInvalidParameter;
    }
    // Too large for a service's stack; holds the plain key, so it is cleared on every path.
    auto* config = static_cast<sl_si91x_wrap_config_t*>(malloc(sizeof(sl_si91x_wrap_config_t)));
    config->key_type = SL_SI91X_TRANSPARENT_KEY;
    config->key_size = key->length;
    const bool hmac = is_hmac(key->type);
    // HMAC keys are wrapped with padding and their hash mode; AES and ECC keys are wrapped with
    // neither.
    config->padding = hmac ? 1 : 0;
    // is_hmac limits type to 3..6, the indices in the table that hold real modes.
    config->hmac_sha_mode = hmac ? sl_hmac_sha_mode_lookup[key->type] : 0;
    config->wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(config->wrap_iv, kWrapIv, sizeof(config->wrap_iv));
    memcpy(config->key_buffer, key->data, key->length);

    // The NWP may write up to its maximum plus padding; the key object holds 996 bytes.
    const size_t output_size = SL_SI91X_WRAP_KEY_MAX + 16;
    auto* output = static_cast<uint8_t*>(malloc(output_size));
    VemoHalCryptoStatus result = VemoHalCryptoStatusOk;
    const sl_status_t status = sl_si91x_wrap(config, output);
    // The NWP gives the wrapped length (its integrity check makes it longer than the key).
    const uint32_t wrapped_length = config->key_size;
    // Unavailable is reported apart from a driver error, so a caller can tell that the NWP
    // firmware offers no wrapping.
    if (status == SL_STATUS_SI91X_WRAP_NOT_AVAILABLE) {
        result = VemoHalCryptoStatusUnavailable;
    } else if (status != SL_STATUS_OK) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to wrap key: 0x%08lX",
                              static_cast<unsigned long>(status));
        result = VemoHalCryptoStatusDriverError;
    } else if (wrapped_length == 0 || wrapped_length > VEMO_HAL_CRYPTO_KEY_DATA_MAX) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Wrapped key of %lu bytes does not fit",
                              static_cast<unsigned long>(wrapped_length));
        result = VemoHalCryptoStatusDriverError;
    } else {
        VemoHalCryptoKey* wrapped = vemo_hal_crypto_key_alloc(key->type);
        wrapped->flags = static_cast<VemoHalCryptoKeyFlag>(key->flags | VemoHalCryptoKeyFlagWrap);
        wrapped->length = static_cast<uint16_t>(wrapped_length);
        memcpy(wrapped->data, output, wrapped_length);
        *wrapped_key_out = wrapped;
    }
    // Both buffers are cleared on every outcome, since either may hold key material.
    vemo_hal_crypto_secure_zero(output, output_size);
    free(output);
    vemo_hal_crypto_secure_zero(config, sizeof(*config));
    free(config);
    return result;
}

// Checks entropy, programs the TRNG key, then reads size bytes, which must be from 1 to
// VEMO_HAL_CRYPTO_RANDOM_MAX. Any step that fails ends the call with a driver error, and buf may
// then be partly written.
VemoHalCryptoStatus vemo_hal_crypto_gen_random_buf(uint8_t* buf, size_t size) {
    vemo_check(buf != nullptr);
    vemo_check(size >= 1 && size <= VEMO_HAL_CRYPTO_RANDOM_MAX);
    sl_status_t status = sl_si91x_trng_entropy();
    if (status != SL_STATUS_OK) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to check TRNG entropy: 0x%08lx\r\n",
                              static_cast<unsigned long>(status));
        return VemoHalCryptoStatusDriverError;
    }
    status = sl_si91x_trng_program_key(kTrngKey, SL_SI91X_TRNG_KEY_WORDS);
    if (status != SL_STATUS_OK) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to program TRNG key: 0x%08lx\r\n",
                              static_cast<unsigned long>(status));
        return VemoHalCryptoStatusDriverError;
    }
    // Reads again only while the TRNG answers with its retry status. A retry status on the tenth
    // attempt still counts as failure below.
    for (int attempt = 0; attempt < kTrngAttempts; ++attempt) {
        status = sl_si91x_trng_get_random_num(buf, static_cast<uint16_t>(size));
        if (status != SL_STATUS_SI91X_TRNG_RETRY) break;
    }
    if (status != SL_STATUS_OK) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to get random numbers: 0x%08lx\r\n",
                              static_cast<unsigned long>(status));
        return VemoHalCryptoStatusDriverError;
    }
    return VemoHalCryptoStatusOk;
}

// Allocates a key of the type's length and fills it with TRNG bytes. On failure the key is freed
// and *key_out is left untouched.
VemoHalCryptoStatus vemo_hal_crypto_gen_random_key(VemoHalCryptoKey** key_out,
                                                   VemoHalCryptoKeyType type) {
    vemo_check(key_out != nullptr);
    const size_t length = random_key_length(type);
    if (length == 0) return VemoHalCryptoStatusInvalidParameter;
    VemoHalCryptoKey* key = vemo_hal_crypto_key_alloc(type);
    key->length = static_cast<uint16_t>(length);
    const VemoHalCryptoStatus status = vemo_hal_crypto_gen_random_buf(key->data, length);
    if (status != VemoHalCryptoStatusOk) {
        vemo_hal_crypto_key_free(key);
        return status;
    }
    *key_out = key;
    return VemoHalCryptoStatusOk;
}

}  // extern "C"
