// The signed answers of commissioning: the attestation elements (CD, the commissioner's
// nonce, a timestamp, firmware information) and the NOCSR elements (a CSR for the pending
// operational key, the commissioner's CSR nonce), each signed with the DAC key over
// elements || attestation challenge (the challenge comes from the session's key schedule).
// The CSR is PKCS#10 DER, subject O=CSR, signed with the key it carries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>
#include <matter/core/span.h>
#include <matter/credentials/device_attestation_credentials_provider.h>
#include <matter/crypto/crypto.h>

namespace chip {
namespace Credentials {

constexpr size_t kExpectedAttestationNonceSize = 32;
constexpr size_t kExpectedCSRNonceSize = 32;
constexpr size_t kAttestationChallengeSize = 16;
// Largest attestation or NOCSR elements the node sends.
constexpr size_t kMaxResponseLength = 900;
// Largest CSR this node makes or accepts (P-256 with a short subject is about 230 bytes).
constexpr size_t kMaxCSRLength = 255;
constexpr size_t kMaxFirmwareInformationLength = 128;

// Anonymous structure {1: CD, 2: nonce, 3: timestamp, 4: firmware information (left out when
// empty)}. out shrinks to the length written.
CHIP_ERROR ConstructAttestationElements(const ByteSpan& certificationDeclaration, const ByteSpan& attestationNonce,
                                        uint32_t timestamp, const ByteSpan& firmwareInfo, MutableByteSpan& out);
// Reads them back (network input: every field checked); the spans point into elements.
CHIP_ERROR DeconstructAttestationElements(const ByteSpan& elements, ByteSpan& certificationDeclaration,
                                          ByteSpan& attestationNonce, uint32_t& timestamp, ByteSpan& firmwareInfo);

// Anonymous structure {1: CSR, 2: CSR nonce}.
CHIP_ERROR ConstructNOCSRElements(const ByteSpan& csr, const ByteSpan& csrNonce, MutableByteSpan& out);
CHIP_ERROR DeconstructNOCSRElements(const ByteSpan& elements, ByteSpan& csr, ByteSpan& csrNonce);

// DAC signature (r || s, 64 bytes) over elements || challenge.
CHIP_ERROR SignAttestationElements(DeviceAttestationCredentialsProvider& provider, const ByteSpan& elements,
                                   const ByteSpan& attestationChallenge, MutableByteSpan& outSignature);

// PKCS#10 for the key pair's public key, signed by it. out shrinks to the DER length.
CHIP_ERROR GenerateCertificateSigningRequest(const Crypto::P256Keypair& keypair, MutableByteSpan& out);
// Checks a CSR's structure and self-signature and gives its public key (65 bytes).
CHIP_ERROR VerifyCertificateSigningRequest(const ByteSpan& csr, uint8_t outPublicKey[Crypto::kP256_PublicKey_Length]);

}  // namespace Credentials
}  // namespace chip
