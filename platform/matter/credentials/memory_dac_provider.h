// A DeviceAttestationCredentialsProvider over byte arrays the caller keeps alive: the DAC
// and PAI (DER), the CD, optional firmware information and the DAC's raw private key.
// For tests and for development identities held in memory.
#pragma once

#include <matter/credentials/device_attestation_credentials_provider.h>
#include <matter/crypto/crypto.h>

namespace chip {
namespace Credentials {

class MemoryDACProvider : public DeviceAttestationCredentialsProvider {
public:
    // privateKey: 32 bytes. Fails when the key is not a valid P-256 scalar.
    CHIP_ERROR Init(ByteSpan dac, ByteSpan pai, ByteSpan cd, ByteSpan firmwareInfo, const uint8_t* privateKey);

    CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out_cd_buffer) override;
    CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out_firmware_info_buffer) override;
    CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out_dac_buffer) override;
    CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out_pai_buffer) override;
    CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message_to_sign,
                                            MutableByteSpan& out_signature_buffer) override;

private:
    ByteSpan m_dac, m_pai, m_cd, m_firmwareInfo;
    Crypto::P256Keypair m_key;
    bool m_hasKey = false;
};

}  // namespace Credentials
}  // namespace chip
