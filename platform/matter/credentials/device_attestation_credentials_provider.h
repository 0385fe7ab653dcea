// Where the node's attestation identity comes from: its device attestation certificate (DAC)
// and the intermediate above it (PAI), the certification declaration (CD), firmware
// information, and signing with the DAC's private key (which never leaves the provider).
// The firmware's provider reads them from the key store; tests use MemoryDACProvider.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>
#include <matter/core/span.h>

namespace chip {
namespace Credentials {

// Largest DAC/PAI (DER) and CD the node serves.
constexpr size_t kMaxDERCertificateLength = 600;
constexpr size_t kMaxCertificationDeclarationLength = 600;

class DeviceAttestationCredentialsProvider {
public:
    virtual ~DeviceAttestationCredentialsProvider() = default;

    // Each getter copies into the caller's buffer and shrinks it to the length written;
    // BUFFER_TOO_SMALL when it does not fit.
    virtual CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out_cd_buffer) = 0;
    // Empty (success) when the node has none.
    virtual CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out_firmware_info_buffer) = 0;
    virtual CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out_dac_buffer) = 0;
    virtual CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out_pai_buffer) = 0;
    // ECDSA P-256 over SHA-256 of the message with the DAC key: r || s (64 bytes) in the
    // caller's buffer, shrunk to 64.
    virtual CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message_to_sign,
                                                    MutableByteSpan& out_signature_buffer) = 0;
};

// The provider the commissioning clusters use (none until set).
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider);
DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider();

}  // namespace Credentials
}  // namespace chip
