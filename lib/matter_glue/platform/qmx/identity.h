// The node's identity for the Matter stack: commissioning data, attestation credentials and
// device instance information, read from the Matter records of the key store's main partition
// (signing happens inside the key store's crypto engine). Matter thread, under the stack lock.
// Buffers are (pointer, length): length in is the room, out the bytes used.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>
#include <matter/core/commissionable_data_provider.h>
#include <matter/core/span.h>
#include <matter/credentials/device_attestation_credentials_provider.h>
#include <vemo/hal/vemo_hal_crypto_key.h>

namespace chip {

namespace CryptoStorage {
CHIP_ERROR TranslateVemoHalCryptoStatus(VemoHalCryptoStatus status);
// Copies the record into out (0x19 when out is shorter; length becomes the record's).
CHIP_ERROR LoadCryptoStorageKey(VemoHalCryptoKeyType type, uint32_t id, uint8_t* out, size_t& length);
// Signs SHA-256(message) with a stored P-256 key; out_signature gets r || s (64 bytes).
CHIP_ERROR SignWithECDSA256Key(VemoHalCryptoKeyType type, uint32_t id, const uint8_t* message, size_t length,
                               uint8_t out_signature[64]);
}  // namespace CryptoStorage

namespace DeviceLayer {
namespace QMX {

enum SetupRecord : uint32_t { kSetupSalt = 0, kSetupVerifier = 1, kSetupIterations = 2, kSetupDiscriminator = 3, kSetupPasscode = 4 };
enum DeviceInfoRecord : uint32_t {
    kVendorId = 0, kProductId = 1, kVendorName = 2, kProductName = 3, kPartNumber = 4,
    kProductURL = 5, kProductLabel = 6, kSerialNumber = 7, kManufacturingDate = 8,
};

class CommissionableDataProviderImpl : public CommissionableDataProvider {
public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& discriminator) override;
    CHIP_ERROR SetSetupDiscriminator(uint16_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) override;
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan& salt) override;
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifier, size_t& verifierLength) override;
    CHIP_ERROR GetSetupPasscode(uint32_t& passcode) override;
    CHIP_ERROR SetSetupPasscode(uint32_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
};

class DeviceInstanceInfoProviderImpl {
public:
    static constexpr size_t kHardwareVersionStringMax = 19;
    CHIP_ERROR GetVendorId(uint16_t& vendorId);
    CHIP_ERROR GetProductId(uint16_t& productId);
    // Text getters: buf receives the record (terminated), bufSize is the whole buffer.
    CHIP_ERROR GetVendorName(char* buf, size_t bufSize);
    CHIP_ERROR GetProductName(char* buf, size_t bufSize);
    CHIP_ERROR GetPartNumber(char* buf, size_t bufSize);
    CHIP_ERROR GetProductURL(char* buf, size_t bufSize);
    CHIP_ERROR GetProductLabel(char* buf, size_t bufSize);
    CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize);
    CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day);
    CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion);
    CHIP_ERROR GetHardwareVersionString(char* buf, size_t bufSize);
    CHIP_ERROR GetRotatingDeviceIdUniqueId(uint8_t*, size_t& length) {
        length = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetProductFinish(uint8_t*) { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetProductPrimaryColor(uint8_t*) { return CHIP_ERROR_NOT_IMPLEMENTED; }
    // text is cut to 19 characters.
    void SetHardwareVersion(uint16_t number, const char* text);

private:
    CHIP_ERROR GetText(DeviceInfoRecord record, char* buf, size_t bufSize);
    uint16_t m_hw_version = 0;
    char m_hw_version_str[kHardwareVersionStringMax + 1] = {};
};

CommissionableDataProviderImpl& GetCommissionableDataProvider();
DeviceInstanceInfoProviderImpl& GetDeviceInstanceInfoProvider();

// Device information for the localization clusters.
class DeviceInfoProviderImpl {
public:
    static constexpr size_t kLocaleCount = 3;
    // Locale i (0 to 2), null beyond.
    const char* GetSupportedLocale(size_t index) const;
    // One calendar type: Gregorian (4).
    static constexpr uint8_t kCalendarGregorian = 4;
};
DeviceInfoProviderImpl& GetDeviceInfoProvider();

}  // namespace QMX
}  // namespace DeviceLayer

namespace Credentials {
namespace QMX {

class QMXDACProvider : public DeviceAttestationCredentialsProvider {
public:
    CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out) override;
    CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out) override {
        out.reduce_size(0);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out) override;
    CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out) override;
    CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message, MutableByteSpan& out) override;
    // Keeps a copy; a later call replaces it (the host may send its initialisation again);
    // size 0 clears it. Returns false (and keeps the old one) when out of memory or too long.
    bool SetCertificationDeclaration(const uint8_t* buffer, size_t size);

private:
    uint8_t* m_cd_buffer = nullptr;
    size_t m_cd_size = 0;
};

QMXDACProvider& GetDeviceAttestationCredentialsProvider();

}  // namespace QMX
}  // namespace Credentials

}  // namespace chip
