// Key objects and the types shared by the key store and the crypto engine. A key object is
// always allocated at its full size on the firmware heap, owned by whoever receives it and
// released with vemo_hal_crypto_key_free, which clears the key bytes first.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEMO_HAL_CRYPTO_KEY_DATA_MAX 996u

typedef enum {
    VemoHalCryptoKeyTypeAes128 = 0,
    VemoHalCryptoKeyTypeAes192 = 1,
    VemoHalCryptoKeyTypeAes256 = 2,
    VemoHalCryptoKeyTypeHmacSha1 = 3,
    VemoHalCryptoKeyTypeHmacSha256 = 4,
    VemoHalCryptoKeyTypeHmacSha384 = 5,
    VemoHalCryptoKeyTypeHmacSha512 = 6,
    VemoHalCryptoKeyTypeEcdsaPriv224 = 7,
    VemoHalCryptoKeyTypeEcdsaPriv256 = 8,
    VemoHalCryptoKeyTypeEcdsaPub224 = 9,
    VemoHalCryptoKeyTypeEcdsaPub256 = 10,
    VemoHalCryptoKeyTypeCsrDerEcdsa256 = 11,
    VemoHalCryptoKeyTypeCrtDerEcdsa256 = 12,
    VemoHalCryptoKeyTypeMatterAttestation = 13,
    VemoHalCryptoKeyTypeMatterSetup = 14,
    VemoHalCryptoKeyTypeMatterDeviceInfo = 15,
    _VemoHalCryptoKeyTypeMaxWidth = 0xFFFFFFFF,
} VemoHalCryptoKeyType;

typedef enum {
    VemoHalCryptoKeyFlagNone = 0,
    // Wrapped by the NWP: usable only inside the crypto engine.
    VemoHalCryptoKeyFlagWrap = 1,
    _VemoHalCryptoKeyFlagMaxWidth = 0xFFFFFFFF,
} VemoHalCryptoKeyFlag;

typedef enum {
    VemoHalCryptoStatusOk = 0,
    VemoHalCryptoStatusFail = 1,
    VemoHalCryptoStatusFailWrite = 2,
    VemoHalCryptoStatusStorageFull = 3,
    VemoHalCryptoStatusDuplicate = 4,
    VemoHalCryptoStatusNotFound = 5,
    VemoHalCryptoStatusErrorCrc = 6,
    VemoHalCryptoStatusUnavailable = 7,
    VemoHalCryptoStatusInvalidParameter = 8,
    VemoHalCryptoStatusDriverError = 9,
    VemoHalCryptoStatusErrorAccess = 10,
} VemoHalCryptoStatus;

typedef enum {
    VemoHalCryptoPartitionMain = 0,
    VemoHalCryptoPartitionUser = 1,
    VemoHalCryptoPartitionMax = 2,
} VemoHalCryptoPartition;

typedef struct {
    VemoHalCryptoKeyType type;
    VemoHalCryptoKeyFlag flags;
    uint16_t length;  // bytes of data in use
    uint8_t data[VEMO_HAL_CRYPTO_KEY_DATA_MAX];
} VemoHalCryptoKey;

// Status name for logs and shell output ("Ok", "NotFound", ...).
const char* vemo_hal_crypto_status_name(VemoHalCryptoStatus status);
// Key type name ("EcdsaPriv256", ...), "Unknown" for values outside the table.
const char* vemo_hal_crypto_key_type_name(VemoHalCryptoKeyType type);
// Exact data size demanded for the type, 0 when any size up to 996 is allowed.
size_t vemo_hal_crypto_key_type_size(VemoHalCryptoKeyType type);

// A new key object: type, flags None, zeroed data, length 0. Never fails.
VemoHalCryptoKey* vemo_hal_crypto_key_alloc(VemoHalCryptoKeyType type);
// An unwrapped key from raw bytes; InvalidParameter when size differs from the type's
// size or exceeds 996 bytes.
VemoHalCryptoStatus vemo_hal_crypto_key_init_raw(VemoHalCryptoKey** key_out,
                                                 VemoHalCryptoKeyType type, const uint8_t* data,
                                                 size_t size);
// Clears the key bytes (a clear the compiler may not remove), then frees. Null is ignored.
void vemo_hal_crypto_key_free(VemoHalCryptoKey* key);
bool vemo_hal_crypto_key_is_wrapped(const VemoHalCryptoKey* key);

// Clears size bytes at buffer with a store the compiler may not remove.
void vemo_hal_crypto_secure_zero(void* buffer, size_t size);

#ifdef __cplusplus
}
#endif
