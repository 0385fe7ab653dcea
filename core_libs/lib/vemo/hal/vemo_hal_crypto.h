// Crypto engine: operations on key objects. AES and ECDSA signing run on the NWP's
// accelerator with plain or NWP-wrapped keys; wrapping and key generation use the NWP too;
// the public key of an ECC private key and certificate signing requests are made in software
// (Mbed TLS) and refuse wrapped keys. No thread and no shared state: any thread may call;
// each NWP request blocks until the NWP answers. Log tag "Crypto".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vemo_hal_crypto_key.h"
#include "vemo_hal_crypto_storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemoHalCryptoAesModeCBC = 0,
    VemoHalCryptoAesModeECB = 1,
    VemoHalCryptoAesModeCTR = 2,
} VemoHalCryptoAesMode;

typedef enum {
    VemoHalCryptoEcdsaModeSha256 = 0,
    VemoHalCryptoEcdsaModeSha384 = 1,
    VemoHalCryptoEcdsaModeSha512 = 2,
} VemoHalCryptoEcdsaMode;

typedef enum {
    VemoHalCryptoHmacShaModeSha1 = 0,
    VemoHalCryptoHmacShaModeSha256 = 1,
    VemoHalCryptoHmacShaModeSha384 = 2,
    VemoHalCryptoHmacShaModeSha512 = 3,
} VemoHalCryptoHmacShaMode;

// Largest AES input of one call (a multiple of 16).
#define VEMO_HAL_CRYPTO_AES_INPUT_MAX 1400u
// Largest buffer vemo_hal_crypto_gen_random_buf fills.
#define VEMO_HAL_CRYPTO_RANDOM_MAX 1024u
// Largest DER ECDSA signature of a P-256 key.
#define VEMO_HAL_CRYPTO_ECDSA_SIGNATURE_MAX 72u

typedef struct VemoHalCryptoAes VemoHalCryptoAes;
typedef struct VemoHalCryptoEcdsaSign VemoHalCryptoEcdsaSign;

// AES encryption with a plain or wrapped Aes128/192/256 key. The handle keeps a copy of the
// key bytes (cleared when it is released).
VemoHalCryptoStatus vemo_hal_crypto_aes_init(VemoHalCryptoAes** aes, VemoHalCryptoAesMode mode,
                                             const VemoHalCryptoKey* key);
// input_length a multiple of 16, at most 1400; iv (16 bytes) required except for ECB.
VemoHalCryptoStatus vemo_hal_crypto_aes_encrypt(VemoHalCryptoAes* handle, const uint8_t* iv,
                                                const uint8_t* input, uint16_t input_length,
                                                uint8_t* output);
void vemo_hal_crypto_aes_deinit(VemoHalCryptoAes* handle);

// ECDSA signing with a plain or wrapped EcdsaPriv224/256 key. The handle points into the key
// object, which must outlive it.
VemoHalCryptoStatus vemo_hal_crypto_ecdsa_sign_init(VemoHalCryptoEcdsaSign** handle_out,
                                                    VemoHalCryptoEcdsaMode mode,
                                                    const VemoHalCryptoKey* key);
// Hashes input with the handle's SHA mode and signs it. *output_length: in, the capacity of
// output (0 for the NWP's maximum, 72 bytes); out, the DER signature's length.
VemoHalCryptoStatus vemo_hal_crypto_ecdsa_sign(VemoHalCryptoEcdsaSign* handle,
                                               const uint8_t* input, uint16_t input_length,
                                               uint8_t* output, size_t* output_length);
void vemo_hal_crypto_ecdsa_sign_deinit(VemoHalCryptoEcdsaSign* handle);

// Wraps a plain key with the NWP's device secret. Unavailable when the NWP offers no wrapping.
VemoHalCryptoStatus vemo_hal_crypto_wrap_key(const VemoHalCryptoKey* key,
                                             VemoHalCryptoKey** wrapped_key_out);

// Random bytes from the NWP's true random generator; size 1 to 1024.
VemoHalCryptoStatus vemo_hal_crypto_gen_random_buf(uint8_t* buf, size_t size);
// A random key of an AES, HMAC or ECC private type (InvalidParameter for other types).
VemoHalCryptoStatus vemo_hal_crypto_gen_random_key(VemoHalCryptoKey** key_out,
                                                   VemoHalCryptoKeyType type);

// The uncompressed public point (0x04, X, Y) of a plain EcdsaPriv224/256 key.
VemoHalCryptoStatus vemo_hal_crypto_gen_asymmetric_pub_key(const VemoHalCryptoKey* priv_key,
                                                           VemoHalCryptoKey** pub_key_out);
// Checks a DER ECDSA signature over the SHA-256 digest of input with an EcdsaPub224/256 key,
// in software: Ok when it verifies, Fail when it does not, InvalidParameter for another key.
VemoHalCryptoStatus vemo_hal_crypto_ecdsa_verify(const VemoHalCryptoKey* pub_key,
                                                 const uint8_t* input, size_t input_length,
                                                 const uint8_t* signature, size_t signature_length);
// True when subject_name is an X.509 name a request can carry: one or more comma-separated
// attribute=value pairs, each attribute known and each value non-empty.
bool vemo_hal_crypto_csr_subject_is_valid(const char* subject_name);
// A DER PKCS#10 request for a plain EcdsaPriv256 key, signed with it (ECDSA with SHA-256).
// subject_name: an X.509 name as comma-separated attribute=value pairs.
VemoHalCryptoStatus vemo_hal_crypto_gen_csr_der_ecdsa256(const VemoHalCryptoKey* priv_key,
                                                         VemoHalCryptoKey** csr_der_key_out,
                                                         const char* subject_name);

#ifdef __cplusplus
}
#endif
