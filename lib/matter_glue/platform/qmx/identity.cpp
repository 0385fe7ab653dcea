// Identity providers over the key store's Matter records (see the header).
#include "identity.h"

#include <stdlib.h>
#include <string.h>

#include <matter/crypto/crypto.h>
#include <vemo/hal/vemo_hal_crypto.h>
#include <vemo/hal/vemo_hal_crypto_storage.h>

#include "platform_manager.h"

namespace chip {

namespace CryptoStorage {

// Reads Matter setup data, device information and attestation material from the hardware key
// store's main partition and serves them to the stack. LoadCryptoStorageKey is the single read
// path: it fetches a record, copies it into the caller's buffer and frees it, and
// TranslateVemoHalCryptoStatus turns the store's status into a CHIP_ERROR. Numeric records go
// through LoadNumber and text records through GetText. Signing keeps the attestation key inside
// the crypto layer and hands back only a raw signature. The hardware version and certification
// declaration are held in the provider objects and must be set before they are read.
CHIP_ERROR TranslateVemoHalCryptoStatus(VemoHalCryptoStatus status) {
    switch (status) {
    case VemoHalCryptoStatusOk: return CHIP_NO_ERROR;
    case VemoHalCryptoStatusFail:
    case VemoHalCryptoStatusUnavailable: return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    case VemoHalCryptoStatusFailWrite: return CHIP_ERROR_WRITE_FAILED;
    case VemoHalCryptoStatusStorageFull: return CHIP_ERROR_NO_MEMORY;
    case VemoHalCryptoStatusDuplicate: return CHIP_ERROR_DUPLICATE_KEY_ID;
    case VemoHalCryptoStatusNotFound: return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    case VemoHalCryptoStatusErrorCrc: return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
    case VemoHalCryptoStatusInvalidParameter: return CHIP_ERROR_INVALID_ARGUMENT;
    default: return CHIP_ERROR_INTERNAL;
    }
}

CHIP_ERROR LoadCryptoStorageKey(VemoHalCryptoKeyType type, uint32_t id, uint8_t* out, size_t& length) {
    VemoHalCryptoKey* key = nullptr;
    // length is the buffer capacity on entry and the bytes copied on success; when the record is
    // larger, out and length are left untouched.
    VemoHalCryptoStatus status = vemo_hal_crypto_storage_read(&key, VemoHalCryptoPartitionMain, type, id);
    if (status != VemoHalCryptoStatusOk) return TranslateVemoHalCryptoStatus(status);
    CHIP_ERROR err = CHIP_NO_ERROR;
    if (key->length > length) {
        err = CHIP_ERROR_BUFFER_TOO_SMALL;
    } else {
        memcpy(out, key->data, key->length);
        length = key->length;
    }
    // The record is freed on both outcomes once the read has succeeded.
    vemo_hal_crypto_key_free(key);
    return err;
}

CHIP_ERROR SignWithECDSA256Key(VemoHalCryptoKeyType type, uint32_t id, const uint8_t* message, size_t length,
                               uint8_t out_signature[64]) {
    // The sign call takes a 16-bit length, so a longer message is refused rather than cut short.
    if (length > UINT16_MAX) return CHIP_ERROR_INVALID_ARGUMENT;
    VemoHalCryptoKey* key = nullptr;
    VemoHalCryptoStatus status = vemo_hal_crypto_storage_read(&key, VemoHalCryptoPartitionMain, type, id);
    if (status != VemoHalCryptoStatusOk) return TranslateVemoHalCryptoStatus(status);
    CHIP_ERROR err = CHIP_NO_ERROR;
    // A plain key is the 32-byte scalar; a wrapped one is the NWP's wrapped form of it.
    bool wrapped = vemo_hal_crypto_key_is_wrapped(key);
    // A plain key must be exactly 32 bytes; a wrapped key only needs to be at least that long.
    if ((!wrapped && key->length != 32) || (wrapped && key->length < 32)) {
        Logging::Platform::Log("Crypto", Logging::kLogCategory_Error, "Wrong ECDSA-256 private key length");
        err = CHIP_ERROR_INVALID_PRIVATE_KEY;
    } else {
        // The record is retyped as a P-256 private key before the signer is set up with it.
        key->type = VemoHalCryptoKeyTypeEcdsaPriv256;
        if (!wrapped) {
            Logging::Platform::Log("Crypto", Logging::kLogCategory_Progress, "WARNING: Using unwrapped private key");
        }
        VemoHalCryptoEcdsaSign* handle = nullptr;
        status = vemo_hal_crypto_ecdsa_sign_init(&handle, VemoHalCryptoEcdsaModeSha256, key);
        if (status != VemoHalCryptoStatusOk) {
            err = TranslateVemoHalCryptoStatus(status);
        } else {
            uint8_t der[VEMO_HAL_CRYPTO_ECDSA_SIGNATURE_MAX] = {};
            size_t der_length = 0;
            status = vemo_hal_crypto_ecdsa_sign(handle, message, uint16_t(length), der, &der_length);
            // The handle is released before the status is checked, so both paths free it.
            vemo_hal_crypto_ecdsa_sign_deinit(handle);
            if (status != VemoHalCryptoStatusOk) {
                Logging::Platform::Log("Crypto", Logging::kLogCategory_Error, "Failed to sign message with device private key");
                err = TranslateVemoHalCryptoStatus(status);
            } else {
                // The DER signature becomes the 64-byte raw form, r then s.
                err = Crypto::EcdsaAsn1SignatureToRaw(der, der_length, out_signature);
            }
        }
    }
    vemo_hal_crypto_key_free(key);
    return err;
}

}  // namespace CryptoStorage

namespace DeviceLayer {
namespace QMX {

namespace {

// A little-endian number of at most sizeof(T) bytes; a shorter record fills the rest with zeros.
template <typename T>
CHIP_ERROR LoadNumber(VemoHalCryptoKeyType type, uint32_t id, T& value) {
    // A record longer than sizeof(T) fails with CHIP_ERROR_BUFFER_TOO_SMALL from
    // LoadCryptoStorageKey.
    uint8_t bytes[sizeof(T)] = {};
    size_t length = sizeof(bytes);
    ReturnErrorOnFailure(CryptoStorage::LoadCryptoStorageKey(type, id, bytes, length));
    T result = 0;
    // Byte i is shifted 8*i bits: bytes 0x34, 0x12 give 0x1234, and a 1-byte record 0x05 read into
    // a uint32_t gives 5.
    for (size_t i = 0; i < length; i++) result |= T(T(bytes[i]) << (8 * i));
    value = result;
    return CHIP_NO_ERROR;
}

}  // namespace

CHIP_ERROR CommissionableDataProviderImpl::GetSetupDiscriminator(uint16_t& discriminator) {
    return LoadNumber(VemoHalCryptoKeyTypeMatterSetup, kSetupDiscriminator, discriminator);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pIterationCount(uint32_t& iterationCount) {
    return LoadNumber(VemoHalCryptoKeyTypeMatterSetup, kSetupIterations, iterationCount);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pSalt(MutableByteSpan& salt) {
    size_t length = salt.size();
    ReturnErrorOnFailure(CryptoStorage::LoadCryptoStorageKey(VemoHalCryptoKeyTypeMatterSetup, kSetupSalt, salt.data(), length));
    // The span shrinks to the record's real length.
    salt.reduce_size(length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pVerifier(MutableByteSpan& verifier, size_t& verifierLength) {
    size_t length = verifier.size();
    ReturnErrorOnFailure(CryptoStorage::LoadCryptoStorageKey(VemoHalCryptoKeyTypeMatterSetup, kSetupVerifier,
                                                             verifier.data(), length));
    verifier.reduce_size(length);
    verifierLength = length;
    return CHIP_NO_ERROR;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSetupPasscode(uint32_t& passcode) {
    return LoadNumber(VemoHalCryptoKeyTypeMatterSetup, kSetupPasscode, passcode);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorId(uint16_t& vendorId) {
    return LoadNumber(VemoHalCryptoKeyTypeMatterDeviceInfo, kVendorId, vendorId);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductId(uint16_t& productId) {
    return LoadNumber(VemoHalCryptoKeyTypeMatterDeviceInfo, kProductId, productId);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetText(DeviceInfoRecord record, char* buf, size_t bufSize) {
    if (buf == nullptr || bufSize == 0) return CHIP_ERROR_BUFFER_TOO_SMALL;
    size_t length = bufSize;
    CHIP_ERROR err = CryptoStorage::LoadCryptoStorageKey(VemoHalCryptoKeyTypeMatterDeviceInfo, record,
                                                         reinterpret_cast<uint8_t*>(buf), length);
    if (!err.IsSuccess()) {
        // On failure the caller still gets an empty string.
        buf[0] = '\0';
        return err;
    }
    // Records carry their terminator; one without it is terminated here when there is room.
    if (length == 0 || buf[length - 1] != '\0') {
        // No room is left for a terminator: with bufSize 8, an unterminated 8-byte record fails,
        // while an unterminated 3-byte one gets buf[3] set to '\0'.
        if (length == bufSize) {
            buf[0] = '\0';
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        }
        buf[length] = '\0';
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorName(char* buf, size_t bufSize) { return GetText(kVendorName, buf, bufSize); }
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductName(char* buf, size_t bufSize) { return GetText(kProductName, buf, bufSize); }
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetPartNumber(char* buf, size_t bufSize) { return GetText(kPartNumber, buf, bufSize); }
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductURL(char* buf, size_t bufSize) { return GetText(kProductURL, buf, bufSize); }
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductLabel(char* buf, size_t bufSize) { return GetText(kProductLabel, buf, bufSize); }
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetSerialNumber(char* buf, size_t bufSize) { return GetText(kSerialNumber, buf, bufSize); }

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) {
    uint8_t bytes[4] = {};
    size_t length = sizeof(bytes);
    ReturnErrorOnFailure(CryptoStorage::LoadCryptoStorageKey(VemoHalCryptoKeyTypeMatterDeviceInfo, kManufacturingDate,
                                                             bytes, length));
    // Exactly 4 bytes: year as two little-endian bytes, then month, then day; bytes 0x01, 0x02, 3,
    // 4 give year 513, month 3, day 4.
    if (length != 4) return CHIP_ERROR_INVALID_ARGUMENT;
    year = uint16_t(bytes[0] | (bytes[1] << 8));
    month = bytes[2];
    day = bytes[3];
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersion(uint16_t& hardwareVersion) {
    // An empty version string means SetHardwareVersion has not supplied text, and the number is
    // reported as not ready.
    if (m_hw_version_str[0] == '\0') return CHIP_ERROR_INCORRECT_STATE;
    hardwareVersion = m_hw_version;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersionString(char* buf, size_t bufSize) {
    if (m_hw_version_str[0] == '\0') return CHIP_ERROR_INCORRECT_STATE;
    if (buf == nullptr || bufSize == 0) return CHIP_ERROR_BUFFER_TOO_SMALL;
    // Longer strings are cut to bufSize - 1 characters and always terminated.
    strncpy(buf, m_hw_version_str, bufSize - 1);
    buf[bufSize - 1] = '\0';
    return CHIP_NO_ERROR;
}

void DeviceInstanceInfoProviderImpl::SetHardwareVersion(uint16_t number, const char* text) {
    m_hw_version = number;
    // The text is capped at kHardwareVersionStringMax characters; null text stores an empty
    // string, which makes both getters return CHIP_ERROR_INCORRECT_STATE.
    size_t length = text == nullptr ? 0 : strnlen(text, kHardwareVersionStringMax);
    memcpy(m_hw_version_str, text, length);
    m_hw_version_str[length] = '\0';
}

CommissionableDataProviderImpl& GetCommissionableDataProvider() {
    static CommissionableDataProviderImpl instance;
    return instance;
}

DeviceInstanceInfoProviderImpl& GetDeviceInstanceInfoProvider() {
    static DeviceInstanceInfoProviderImpl instance;
    return instance;
}

const char* DeviceInfoProviderImpl::GetSupportedLocale(size_t index) const {
    static const char* const kLocales[kLocaleCount] = {"en-US", "zh-CN", "ru-RU"};
    // An index past the list returns nullptr, which ends the enumeration.
    return index < kLocaleCount ? kLocales[index] : nullptr;
}

DeviceInfoProviderImpl& GetDeviceInfoProvider() {
    static DeviceInfoProviderImpl instance;
    return instance;
}

}  // namespace QMX
}  // namespace DeviceLayer

namespace Credentials {
namespace QMX {

namespace {
constexpr size_t kCertificationDeclarationMax = 512;
}

CHIP_ERROR QMXDACProvider::GetCertificationDeclaration(MutableByteSpan& out) {
    // Without a declaration set through SetCertificationDeclaration there is nothing to copy.
    if (m_cd_buffer == nullptr) return CHIP_ERROR_CERT_NOT_FOUND;
    return CopySpanToMutableSpan(ByteSpan(m_cd_buffer, m_cd_size), out);
}

bool QMXDACProvider::SetCertificationDeclaration(const uint8_t* buffer, size_t size) {
    // Null or zero size clears the stored declaration and counts as success.
    if (size == 0 || buffer == nullptr) {
        free(m_cd_buffer);
        m_cd_buffer = nullptr;
        m_cd_size = 0;
        return true;
    }
    // Over 512 bytes is refused, and the current declaration stays.
    if (size > kCertificationDeclarationMax) return false;
    // The copy is made before the old buffer is freed, so a failed allocation keeps the previous
    // declaration.
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    if (copy == nullptr) return false;
    memcpy(copy, buffer, size);
    free(m_cd_buffer);
    m_cd_buffer = copy;
    m_cd_size = size;
    return true;
}

CHIP_ERROR QMXDACProvider::GetDeviceAttestationCert(MutableByteSpan& out) {
    size_t length = out.size();
    // Attestation records are read by number: 1 is the device certificate here, 2 the
    // intermediate, and 0 is the signing key used in SignWithDeviceAttestationKey.
    ReturnErrorOnFailure(CryptoStorage::LoadCryptoStorageKey(VemoHalCryptoKeyTypeMatterAttestation, 1, out.data(), length));
    out.reduce_size(length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR QMXDACProvider::GetProductAttestationIntermediateCert(MutableByteSpan& out) {
    size_t length = out.size();
    ReturnErrorOnFailure(CryptoStorage::LoadCryptoStorageKey(VemoHalCryptoKeyTypeMatterAttestation, 2, out.data(), length));
    out.reduce_size(length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR QMXDACProvider::SignWithDeviceAttestationKey(const ByteSpan& message, MutableByteSpan& out) {
    // Room for the 64-byte raw signature is checked before the key is read or used.
    if (out.size() < Crypto::kP256_ECDSA_Signature_Length_Raw) return CHIP_ERROR_BUFFER_TOO_SMALL;
    ReturnErrorOnFailure(CryptoStorage::SignWithECDSA256Key(VemoHalCryptoKeyTypeMatterAttestation, 0, message.data(),
                                                            message.size(), out.data()));
    out.reduce_size(Crypto::kP256_ECDSA_Signature_Length_Raw);
    return CHIP_NO_ERROR;
}

QMXDACProvider& GetDeviceAttestationCredentialsProvider() {
    static QMXDACProvider instance;
    return instance;
}

}  // namespace QMX
}  // namespace Credentials

}  // namespace chip
