// Key objects: allocation, raw construction and clearing release.
#include "vemo_hal_crypto_key.h"

#include <stdlib.h>
#include <string.h>

#include <vemo/core/check.h>

namespace {

// One entry per key type, looked up by casting the VemoHalCryptoKeyType value to an index, so the
// entries in kKeyTypes must stay in the enum's order.
struct KeyTypeInfo {
    const char* name;
    size_t size;  // 0: any up to VEMO_HAL_CRYPTO_KEY_DATA_MAX
};

// Sixteen entries, indexed by enum value: EcdsaPriv256 (8) demands 32 bytes, EcdsaPub224 (9)
// demands 57 and EcdsaPub256 (10) demands 65, which is one format byte plus X and Y of 28 or 32
// bytes each.
constexpr KeyTypeInfo kKeyTypes[] = {
    {"Aes128", 16},        {"Aes192", 24},          {"Aes256", 32},
    {"HmacSha1", 0},       {"HmacSha256", 0},       {"HmacSha384", 0},
    {"HmacSha512", 0},     {"EcdsaPriv224", 28},    {"EcdsaPriv256", 32},
    {"EcdsaPub224", 57},   {"EcdsaPub256", 65},     {"CsrDerEcdsa256", 0},
    {"CrtDerEcdsa256", 0}, {"MatterAttestation", 0}, {"MatterSetup", 0},
    {"MatterDeviceInfo", 0},
};
constexpr size_t kKeyTypeCount = sizeof(kKeyTypes) / sizeof(kKeyTypes[0]);

// Indexed by VemoHalCryptoStatus value, so the order must match the enum's 0 to 10.
constexpr const char* kStatusNames[] = {
    "Ok",       "Fail",     "FailWrite",   "StorageFull",      "Duplicate",   "NotFound",
    "ErrorCrc", "Unavailable", "InvalidParameter", "DriverError", "ErrorAccess",
};

}  // namespace

extern "C" {

// A null buffer is ignored; size is not checked against the buffer.
void vemo_hal_crypto_secure_zero(void* buffer, size_t size) {
    if (buffer == nullptr) return;
    memset(buffer, 0, size);
    // The barrier reads the buffer, as far as the compiler knows: the stores above are not dead
    // even right before a free.
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

const char* vemo_hal_crypto_status_name(VemoHalCryptoStatus status) {
    size_t index = static_cast<size_t>(status);
    return index < sizeof(kStatusNames) / sizeof(kStatusNames[0]) ? kStatusNames[index] : "Unknown";
}

const char* vemo_hal_crypto_key_type_name(VemoHalCryptoKeyType type) {
    size_t index = static_cast<size_t>(type);
    return index < kKeyTypeCount ? kKeyTypes[index].name : "Unknown";
}

// An out-of-range type also gives 0, the same as "any size", so callers that must reject unknown
// types check the index themselves, as vemo_hal_crypto_key_init_raw does.
size_t vemo_hal_crypto_key_type_size(VemoHalCryptoKeyType type) {
    size_t index = static_cast<size_t>(type);
    return index < kKeyTypeCount ? kKeyTypes[index].size : 0;
}

VemoHalCryptoKey* vemo_hal_crypto_key_alloc(VemoHalCryptoKeyType type) {
    // The firmware heap returns zeroed memory and never fails.
    VemoHalCryptoKey* key = static_cast<VemoHalCryptoKey*>(malloc(sizeof(VemoHalCryptoKey)));
    key->type = type;
    key->flags = VemoHalCryptoKeyFlagNone;
    key->length = 0;
    return key;
}

VemoHalCryptoStatus vemo_hal_crypto_key_init_raw(VemoHalCryptoKey** key_out,
                                                 VemoHalCryptoKeyType type, const uint8_t* data,
                                                 size_t size) {
    vemo_check(key_out != nullptr);
    vemo_check(data != nullptr || size == 0);
    size_t demanded = vemo_hal_crypto_key_type_size(type);
    // Aes128 with 15 bytes: demanded is 16, so InvalidParameter; HmacSha256 with 40 bytes:
    // demanded is 0 and 40 is at most 996, so Ok.
    if (static_cast<size_t>(type) >= kKeyTypeCount || size > VEMO_HAL_CRYPTO_KEY_DATA_MAX ||
        (demanded != 0 && size != demanded)) {
        return VemoHalCryptoStatusInvalidParameter;
    }
    VemoHalCryptoKey* key = vemo_hal_crypto_key_alloc(type);
    // Skipped for size 0, where data may be null.
    if (size > 0) memcpy(key->data, data, size);
    key->length = static_cast<uint16_t>(size);
    *key_out = key;
    return VemoHalCryptoStatusOk;
}

void vemo_hal_crypto_key_free(VemoHalCryptoKey* key) {
    if (key == nullptr) return;
    // Clears the whole object, type and length included, not only the bytes in use.
    vemo_hal_crypto_secure_zero(key, sizeof(*key));
    free(key);
}

bool vemo_hal_crypto_key_is_wrapped(const VemoHalCryptoKey* key) {
    vemo_check(key != nullptr);
    return (key->flags & VemoHalCryptoKeyFlagWrap) != 0;
}

}  // extern "C"
