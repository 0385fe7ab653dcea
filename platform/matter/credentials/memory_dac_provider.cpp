/*
 * Serves device attestation material from byte spans the caller owns. Init turns the raw private
 * key into a P256Keypair and then keeps the four spans as views, not copies. Each getter copies
 * one span into the caller's buffer, and signing goes through the keypair. Signing needs a
 * successful Init first.
 */
#include <matter/credentials/memory_dac_provider.h>

namespace chip {
namespace Credentials {

CHIP_ERROR MemoryDACProvider::Init(ByteSpan dac, ByteSpan pai, ByteSpan cd, ByteSpan firmwareInfo,
                                   const uint8_t* privateKey) {
    // Cleared before anything can fail, so a failed Init, even on a provider already set up, turns
    // signing off while the earlier spans stay in place.
    m_hasKey = false;
    if (privateKey == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    ReturnErrorOnFailure(m_key.Deserialize(privateKey));
    m_hasKey = true;
    m_dac = dac;
    m_pai = pai;
    m_cd = cd;
    m_firmwareInfo = firmwareInfo;
    return CHIP_NO_ERROR;
}

CHIP_ERROR MemoryDACProvider::GetCertificationDeclaration(MutableByteSpan& out) {
    if (m_cd.empty()) return CHIP_ERROR_CERT_NOT_FOUND;
    return CopySpanToMutableSpan(m_cd, out);
}

CHIP_ERROR MemoryDACProvider::GetFirmwareInformation(MutableByteSpan& out) {
    // Unlike the certificate getters, an empty span is not an error here; it goes to
    // CopySpanToMutableSpan as is.
    return CopySpanToMutableSpan(m_firmwareInfo, out);
}

CHIP_ERROR MemoryDACProvider::GetDeviceAttestationCert(MutableByteSpan& out) {
    if (m_dac.empty()) return CHIP_ERROR_CERT_NOT_FOUND;
    return CopySpanToMutableSpan(m_dac, out);
}

CHIP_ERROR MemoryDACProvider::GetProductAttestationIntermediateCert(MutableByteSpan& out) {
    if (m_pai.empty()) return CHIP_ERROR_CERT_NOT_FOUND;
    return CopySpanToMutableSpan(m_pai, out);
}

CHIP_ERROR MemoryDACProvider::SignWithDeviceAttestationKey(const ByteSpan& message, MutableByteSpan& out) {
    if (!m_hasKey) return CHIP_ERROR_INCORRECT_STATE;
    // The raw signature is r and s, 32 bytes each, so the buffer needs 64 bytes before the keypair
    // writes into it.
    if (out.size() < Crypto::kP256_ECDSA_Signature_Length_Raw) return CHIP_ERROR_BUFFER_TOO_SMALL;
    ReturnErrorOnFailure(m_key.ECDSA_sign_msg(message.data(), message.size(), out.data()));
    // Shrinks the span so the caller sees exactly the signature's length, not the buffer's
    // capacity.
    out.reduce_size(Crypto::kP256_ECDSA_Signature_Length_Raw);
    return CHIP_NO_ERROR;
}

}  // namespace Credentials
}  // namespace chip
