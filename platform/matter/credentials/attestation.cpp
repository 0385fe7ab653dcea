/*
 * Builds and parses the TLV structures a node signs during commissioning, signs them through the
 * device attestation credentials provider, and makes and checks the P-256 PKCS#10 CSR in DER.
 * WriteElements and ReadElements share one layout: byte strings at context tags 1 to n, where tag
 * 3 may instead carry a 32-bit timestamp. The public Construct and Deconstruct functions fix how
 * many fields there are, which ones are required and how long the nonces are. The CSR is written
 * from a fixed DER head plus the key and signature. Verification walks the DER with ReadDer,
 * requiring each nested level to end exactly where its parent ends, and then checks the
 * self-signature. Parsed spans point into the caller's input, so that input must outlive them.
 */
#include <matter/credentials/attestation.h>

#include <string.h>

#include <matter/tlv/tlv.h>

namespace chip {
namespace Credentials {

namespace {

using TLV::ContextTag;

// Writes fields[i] at context tag i+1 into out's whole room. When timestamp is given, tag 3 is
// that integer and fields[2] is ignored. out shrinks only on success, so on failure its size is
// unchanged although its bytes may already be overwritten.
CHIP_ERROR WriteElements(MutableByteSpan& out, const ByteSpan* fields, size_t count, const uint32_t* timestamp) {
    TLV::TLVWriter writer;
    writer.Init(out.data(), out.size());
    TLV::TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
    for (size_t i = 0; i < count; ++i) {
        const uint8_t tag = static_cast<uint8_t>(i + 1);
        if (timestamp != nullptr && tag == 3) {
            ReturnErrorOnFailure(writer.Put(ContextTag(3), *timestamp));
            continue;
        }
        // Only tag 4 may be left out. An empty field at any other tag is written as an empty byte
        // string.
        if (tag == 4 && fields[i].empty()) continue;  // optional firmware information
        // PutBytes takes a 32-bit length, and size_t can be wider.
        if (fields[i].size() > UINT32_MAX) return CHIP_ERROR_INVALID_ARGUMENT;
        ReturnErrorOnFailure(writer.PutBytes(ContextTag(tag), fields[i].data(), static_cast<uint32_t>(fields[i].size())));
    }
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    // Even when out has more room, a result above kMaxResponseLength is refused, because
    // SignAttestationElements rejects longer elements and could not sign it.
    if (writer.GetLengthWritten() > kMaxResponseLength) return CHIP_ERROR_BUFFER_TOO_SMALL;
    out.reduce_size(writer.GetLengthWritten());
    return CHIP_NO_ERROR;
}

// Reads an anonymous structure of context-tagged members. Byte strings of tags 1 to
// byteCount go to fields (required unless optionalFrom <= tag), tag 3 to *timestamp when
// given. Other context tags and profile (vendor reserved) members are skipped; a member twice
// is refused. Nothing may follow the structure.
CHIP_ERROR ReadElements(const ByteSpan& elements, ByteSpan* fields, uint8_t byteCount, uint8_t optionalFrom,
                        uint32_t* timestamp) {
    TLV::TLVReader reader;
    reader.Init(elements.data(), elements.size());
    // The first element must be an anonymous structure; an array or a tagged structure fails here.
    ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    TLV::TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    // Bit n is set once tag n has been taken. Bit 0 is unused, and the shifts stay in range
    // because callers pass a byteCount of 4 or 2.
    uint32_t seen = 0;
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        const TLV::Tag tag = reader.GetTag();
        if (!TLV::IsContextTag(tag)) continue;
        const uint32_t number = TLV::TagNumFromTag(tag);
        // Tags above byteCount are skipped. That is how the NOCSR reader (byteCount 2) passes over
        // a tag 3 timestamp, whatever its type.
        if (number == 0 || number > byteCount) continue;
        // Only counted tags are checked for duplicates, so a skipped tag may repeat.
        if (seen & (1u << number)) return CHIP_ERROR_INVALID_TLV_TAG;
        seen |= 1u << number;
        if (timestamp != nullptr && number == 3) {
            // Get must produce a uint32, so a byte string at tag 3 fails the attestation reader.
            ReturnErrorOnFailure(reader.Get(*timestamp));
            continue;
        }
        if (reader.GetType() != TLV::kTLVType_ByteString) return CHIP_ERROR_WRONG_TLV_TYPE;
        const uint8_t* data = nullptr;
        // The span points into elements and nothing is copied.
        ReturnErrorOnFailure(reader.GetDataPtr(data));
        fields[number - 1] = ByteSpan(data, reader.GetLength());
    }
    // END_OF_TLV is the normal end of the container. Any other error, such as a member cut short,
    // is returned as is.
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    if (reader.Next() != CHIP_ERROR_END_OF_TLV) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    // Tags 1 to optionalFrom-1, capped at byteCount, must have been seen. Attestation passes (4,
    // 4), so tags 1 to 3 are required and 4 is optional; NOCSR passes (2, 3), so tags 1 and 2 are
    // required.
    for (uint8_t n = 1; n < optionalFrom && n <= byteCount; ++n)
        if (!(seen & (1u << n))) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    return CHIP_NO_ERROR;
}

// ---- DER ----

// The fixed start of the request info: version 0, subject O=CSR, the P-256 key's algorithm,
// then the 65-byte key and empty attributes.
constexpr uint8_t kInfoHead[] = {
    0x30, 0x70,                                                  // CertificationRequestInfo
    0x02, 0x01, 0x00,                                            // version 0
    0x30, 0x0e, 0x31, 0x0c, 0x30, 0x0a, 0x06, 0x03, 0x55, 0x04,  // subject: O=
    0x0a, 0x0c, 0x03, 'C',  'S',  'R',                           // "CSR"
    0x30, 0x59, 0x30, 0x13,                                      // SubjectPublicKeyInfo
    0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,        // ecPublicKey
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07,  // prime256v1
    0x03, 0x42, 0x00,                                            // the key follows
};
// PKCS#10 requires the context [0] attributes set even when it is empty.
constexpr uint8_t kAttributes[] = {0xa0, 0x00};
// The info is the head, then the 65-byte key, then the empty attributes.
constexpr size_t kInfoLength = sizeof kInfoHead + Crypto::kP256_PublicKey_Length + sizeof kAttributes;
// OID contents without their DER header, in the form IsOid compares them.
constexpr uint8_t kOidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr uint8_t kOidEcdsaWithSha256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
// A complete AlgorithmIdentifier sequence, copied verbatim into generated CSRs.
constexpr uint8_t kSignatureAlgorithm[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};

// The DER length bytes in kInfoHead were written for a 0x72-byte info. If the table, the key
// length or the attributes change without those headers, the build fails here.
static_assert(kInfoLength == 0x72, "request info length");

// One DER element read from [pos, end): its tag, where its value starts and its length.
struct Der {
    uint8_t tag = 0;
    // value points into the parsed input, and length counts only the value bytes, so a whole
    // element spans start to end.
    const uint8_t* value = nullptr;
    size_t length = 0;
    const uint8_t* start = nullptr;  // the header
    const uint8_t* end = nullptr;    // past the value
};

// Reads one element at pos whose value must end by end, and advances pos past it only on success.
// The long length form is allowed with 1 or 2 bytes, so values are at most 65535 bytes. The
// indefinite form 0x80 fails because n is 0.
bool ReadDer(const uint8_t*& pos, const uint8_t* end, Der& out) {
    if (end - pos < 2) return false;
    out.start = pos;
    out.tag = pos[0];
    size_t length = pos[1];
    const uint8_t* p = pos + 2;
    if (length & 0x80) {
        const size_t n = length & 0x7f;
        if (n == 0 || n > 2 || static_cast<size_t>(end - p) < n) return false;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = length << 8 | p[i];
        p += n;
        // The DER minimal-length rule: 81 05 is refused (05 fits the short form), and so is 82 00
        // ff (it fits 81 ff).
        if (length < 0x80 || (n == 2 && length < 0x100)) return false;  // not the shortest form
    }
    // A value running past end is refused, and pos then stays where it was.
    if (static_cast<size_t>(end - p) < length) return false;
    out.value = p;
    out.length = length;
    out.end = p + length;
    pos = out.end;
    return true;
}

bool ReadDer(const uint8_t*& pos, const uint8_t* end, uint8_t tag, Der& out) {
    // A wrong tag still advances pos. Every caller stops parsing on false, so the moved position
    // is never used.
    return ReadDer(pos, end, out) && out.tag == tag;
}

bool IsOid(const Der& der, const uint8_t* oid, size_t length) {
    // Tag 0x06 is OBJECT IDENTIFIER; the whole encoded value must match byte for byte.
    return der.tag == 0x06 && der.length == length && memcmp(der.value, oid, length) == 0;
}

}  // namespace

CHIP_ERROR ConstructAttestationElements(const ByteSpan& certificationDeclaration, const ByteSpan& attestationNonce,
                                        uint32_t timestamp, const ByteSpan& firmwareInfo, MutableByteSpan& out) {
    // The nonce must be exactly 32 bytes and the declaration non-empty. Firmware information is
    // not checked here; when it is empty, tag 4 is left out.
    if (certificationDeclaration.empty() || attestationNonce.size() != kExpectedAttestationNonceSize)
        return CHIP_ERROR_INVALID_ARGUMENT;
    // Index 2 holds an empty span because tag 3 is written from timestamp.
    const ByteSpan fields[4] = {certificationDeclaration, attestationNonce, ByteSpan(), firmwareInfo};
    return WriteElements(out, fields, 4, &timestamp);
}

CHIP_ERROR DeconstructAttestationElements(const ByteSpan& elements, ByteSpan& certificationDeclaration,
                                          ByteSpan& attestationNonce, uint32_t& timestamp, ByteSpan& firmwareInfo) {
    ByteSpan fields[4];
    // The timestamp goes to a local so that the caller's outputs are written only after every
    // check has passed.
    uint32_t time = 0;
    ReturnErrorOnFailure(ReadElements(elements, fields, 4, 4, &time));
    // ReadElements checks only that the nonce is present, so its length is checked here.
    if (fields[1].size() != kExpectedAttestationNonceSize) return CHIP_ERROR_INVALID_ARGUMENT;
    certificationDeclaration = fields[0];
    attestationNonce = fields[1];
    timestamp = time;
    // Empty when tag 4 was absent. Like the other spans, it points into elements.
    firmwareInfo = fields[3];
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConstructNOCSRElements(const ByteSpan& csr, const ByteSpan& csrNonce, MutableByteSpan& out) {
    if (csr.empty() || csrNonce.size() != kExpectedCSRNonceSize) return CHIP_ERROR_INVALID_ARGUMENT;
    const ByteSpan fields[2] = {csr, csrNonce};
    return WriteElements(out, fields, 2, nullptr);
}

CHIP_ERROR DeconstructNOCSRElements(const ByteSpan& elements, ByteSpan& csr, ByteSpan& csrNonce) {
    ByteSpan fields[2];
    // Requires tags 1 and 2. Tag 3 and above are skipped, so a timestamp or firmware information
    // member does not disturb NOCSR parsing.
    ReturnErrorOnFailure(ReadElements(elements, fields, 2, 3, nullptr));
    if (fields[1].size() != kExpectedCSRNonceSize) return CHIP_ERROR_INVALID_ARGUMENT;
    csr = fields[0];
    csrNonce = fields[1];
    return CHIP_NO_ERROR;
}

CHIP_ERROR SignAttestationElements(DeviceAttestationCredentialsProvider& provider, const ByteSpan& elements,
                                   const ByteSpan& attestationChallenge, MutableByteSpan& outSignature) {
    // Both limits are checked before copying, so the 916-byte stack buffer cannot overflow. For
    // example, 200 bytes of elements give a 216-byte message to sign.
    if (attestationChallenge.size() != kAttestationChallengeSize || elements.size() > kMaxResponseLength)
        return CHIP_ERROR_INVALID_ARGUMENT;
    uint8_t tbs[kMaxResponseLength + kAttestationChallengeSize];
    // Empty elements may carry a null pointer, and memcpy must not be given one.
    if (!elements.empty()) memcpy(tbs, elements.data(), elements.size());
    memcpy(tbs + elements.size(), attestationChallenge.data(), attestationChallenge.size());
    const CHIP_ERROR err =
        provider.SignWithDeviceAttestationKey(ByteSpan(tbs, elements.size() + attestationChallenge.size()), outSignature);
    // The provider must return raw r || s. Any other length becomes INTERNAL, so callers always
    // get 64 bytes on success.
    if (err == CHIP_NO_ERROR && outSignature.size() != Crypto::kP256_ECDSA_Signature_Length_Raw)
        return CHIP_ERROR_INTERNAL;
    return err;
}

// Builds the CertificationRequestInfo, signs those exact bytes with the key pair, then wraps info,
// algorithm and signature in the outer sequence.
CHIP_ERROR GenerateCertificateSigningRequest(const Crypto::P256Keypair& keypair, MutableByteSpan& out) {
    uint8_t info[kInfoLength];
    memcpy(info, kInfoHead, sizeof kInfoHead);
    memcpy(info + sizeof kInfoHead, keypair.Pubkey(), Crypto::kP256_PublicKey_Length);
    memcpy(info + sizeof kInfoHead + Crypto::kP256_PublicKey_Length, kAttributes, sizeof kAttributes);

    uint8_t raw[Crypto::kP256_ECDSA_Signature_Length_Raw];
    ReturnErrorOnFailure(keypair.ECDSA_sign_msg(info, sizeof info, raw));
    uint8_t der[Crypto::kMax_ECDSA_Signature_Length_Der];
    size_t derLength = sizeof der;
    // The CSR's signature bit string holds the DER ECDSA-Sig-Value, not raw r || s.
    ReturnErrorOnFailure(Crypto::EcdsaRawSignatureToAsn1(raw, der, derLength));

    // The bit string value is one unused-bits byte followed by the DER signature. For a 70-byte
    // signature, bitString is 71, body is 114 + 12 + 2 + 71 = 199, and with the 3-byte 30 81 C7
    // header the total is 202.
    const size_t bitString = 1 + derLength;  // unused-bits byte, then the signature
    const size_t body = sizeof info + sizeof kSignatureAlgorithm + 2 + bitString;
    const size_t total = body + (body < 0x80 ? 2 : 3);
    if (out.size() < total) return CHIP_ERROR_BUFFER_TOO_SMALL;
    uint8_t* p = out.data();
    *p++ = 0x30;
    // 0x81 marks a long-form length held in one byte, which is enough while body stays below 256.
    if (body >= 0x80) *p++ = 0x81;
    *p++ = static_cast<uint8_t>(body);
    memcpy(p, info, sizeof info);
    p += sizeof info;
    memcpy(p, kSignatureAlgorithm, sizeof kSignatureAlgorithm);
    p += sizeof kSignatureAlgorithm;
    *p++ = 0x03;
    *p++ = static_cast<uint8_t>(bitString);
    *p++ = 0x00;
    memcpy(p, der, derLength);
    out.reduce_size(total);
    return CHIP_NO_ERROR;
}

CHIP_ERROR VerifyCertificateSigningRequest(const ByteSpan& csr, uint8_t outPublicKey[Crypto::kP256_PublicKey_Length]) {
    // A null pointer or a CSR longer than kMaxCSRLength is refused before any byte is read.
    if (csr.data() == nullptr || csr.size() > kMaxCSRLength) return CHIP_ERROR_INVALID_ARGUMENT;
    const uint8_t* pos = csr.data();
    const uint8_t* const end = pos + csr.size();
    Der request, info, version, subject, spki, algorithm, algOid, curveOid, key, attributes, sigAlg, sigOid, signature;
    // The outer sequence must cover the input exactly, so trailing bytes are refused.
    const bool ok = ReadDer(pos, end, 0x30, request) && pos == end;
    if (!ok) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;

    pos = request.value;
    const uint8_t* const requestEnd = request.end;
    // The request holds exactly info, signature algorithm and signature, in that order.
    if (!ReadDer(pos, requestEnd, 0x30, info) || !ReadDer(pos, requestEnd, 0x30, sigAlg) ||
        !ReadDer(pos, requestEnd, 0x03, signature) || pos != requestEnd)
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;

    pos = info.value;
    // The version must be a single zero byte. Subject and attribute contents are not inspected, so
    // a CSR with another subject (such as OpenSSL's CN) is accepted.
    if (!ReadDer(pos, info.end, 0x02, version) || version.length != 1 || version.value[0] != 0 ||
        !ReadDer(pos, info.end, 0x30, subject) || !ReadDer(pos, info.end, 0x30, spki) ||
        !ReadDer(pos, info.end, 0xa0, attributes) || pos != info.end)
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;

    pos = spki.value;
    if (!ReadDer(pos, spki.end, 0x30, algorithm) || !ReadDer(pos, spki.end, 0x03, key) || pos != spki.end)
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    pos = algorithm.value;
    if (!ReadDer(pos, algorithm.end, algOid) || !IsOid(algOid, kOidEcPublicKey, sizeof kOidEcPublicKey) ||
        !ReadDer(pos, algorithm.end, curveOid) || !IsOid(curveOid, kOidPrime256v1, sizeof kOidPrime256v1) ||
        pos != algorithm.end)
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    // 66 bytes: the bit string's unused-bits byte 0, then a 65-byte uncompressed point starting
    // with 0x04.
    if (key.length != 1 + Crypto::kP256_PublicKey_Length || key.value[0] != 0x00 || key.value[1] != 0x04)
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;

    pos = sigAlg.value;
    if (!ReadDer(pos, sigAlg.end, sigOid) || !IsOid(sigOid, kOidEcdsaWithSha256, sizeof kOidEcdsaWithSha256) ||
        pos != sigAlg.end)
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    // The signature bit string needs unused-bits 0 and at least one byte of DER after it.
    if (signature.length < 2 || signature.value[0] != 0x00) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;

    uint8_t raw[Crypto::kP256_ECDSA_Signature_Length_Raw];
    // Failing to convert the DER signature to r || s is reported as INVALID_SIGNATURE, not as a
    // format error.
    if (Crypto::EcdsaAsn1SignatureToRaw(signature.value + 1, signature.length - 1, raw) != CHIP_NO_ERROR)
        return CHIP_ERROR_INVALID_SIGNATURE;
    const uint8_t* publicKey = key.value + 1;
    // Verifies over info.start to info.end, header included, which are the exact bytes the signer
    // signed.
    ReturnErrorOnFailure(Crypto::ECDSA_validate_msg_signature(publicKey, info.start,
                                                              static_cast<size_t>(info.end - info.start), raw));
    // The key is copied only after the signature has verified, so outPublicKey is untouched on
    // every failure.
    memcpy(outPublicKey, publicKey, Crypto::kP256_PublicKey_Length);
    return CHIP_NO_ERROR;
}

}  // namespace Credentials
}  // namespace chip
