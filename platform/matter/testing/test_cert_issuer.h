// Tests and fuzz targets only: issues Matter operational certificates (TLV form) signed with
// our own ECDSA, for fabrics made up on the spot: a root, an optional intermediate, and node
// certificates for any public key (the one a fabric table generated, say). A certificate that
// cannot be made comes back empty.
#pragma once

#include <string.h>

#include <utility>
#include <vector>

#include <matter/crypto/crypto.h>
#include <matter/secure_channel/chip_cert.h>
#include <matter/tlv/tlv.h>

namespace chip {
namespace testing {

using CertBytes = std::vector<uint8_t>;

// Name attributes: 17 node id, 19 intermediate id, 20 root id, 21 fabric id, 22 CAT (32 bits).
using DistinguishedName = std::vector<std::pair<uint8_t, uint64_t>>;

struct CertTimes {
    uint32_t notBefore = 700000000;   // 2022
    uint32_t notAfter = 1000000000;   // 2031
};

// The key identifier is the first 20 bytes of the SHA-256 of the kP256_PublicKey_Length-byte
// public key.
inline void KeyIdOf(const uint8_t* publicKey, uint8_t out[20]) {
    uint8_t digest[32];
    Crypto::Hash_SHA256(publicKey, Crypto::kP256_PublicKey_Length, digest);
    memcpy(out, digest, 20);
}

// The name becomes a list under the given context tag, with attributes in the order given.
// Attribute 22 is narrowed to 32 bits; every other attribute keeps its 64-bit value.
inline CHIP_ERROR PutName(TLV::TLVWriter& w, uint8_t tag, const DistinguishedName& name) {
    TLV::TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(TLV::ContextTag(tag), TLV::kTLVType_List, outer));
    for (const auto& [attribute, value] : name) {
        if (attribute == 22) ReturnErrorOnFailure(w.Put(TLV::ContextTag(attribute), static_cast<uint32_t>(value)));
        else ReturnErrorOnFailure(w.Put(TLV::ContextTag(attribute), value));
    }
    return w.EndContainer(outer);
}

// One certificate: subject and its key, signed by issuerKey under issuerName.
inline CertBytes IssueCert(const DistinguishedName& subject, const uint8_t* subjectPublicKey,
                           const DistinguishedName& issuer, const Crypto::P256Keypair& issuerKey, bool isCA,
                           CertTimes times = {}, uint64_t serial = 1) {
    // Builds the full TLV certificate around the signature passed in. The buffer starts at the
    // maximum certificate length and is cut to the bytes written, or to empty if any write fails.
    const auto encode = [&](const uint8_t signature[64], CertBytes& out) {
        out.assign(Credentials::kMaxCHIPCertLength, 0);
        TLV::TLVWriter w;
        w.Init(out.data(), out.size());
        TLV::TLVType outer, ext, inner;
        uint8_t serialBytes[8];
        // Big-endian serial. Clearing the top bit and setting bit 0 keeps the first byte in
        // 0x01..0x7F, so the value stays positive and always uses all eight bytes.
        for (int i = 0; i < 8; ++i) serialBytes[i] = static_cast<uint8_t>(serial >> (56 - 8 * i));
        serialBytes[0] &= 0x7F;
        serialBytes[0] |= 0x01;
        uint8_t skid[20], akid[20];
        KeyIdOf(subjectPublicKey, skid);
        KeyIdOf(issuerKey.Pubkey(), akid);
        // A chain of && stops at the first failing write, leaving ok false. The isCA flag goes in
        // its own structure inside the extension list.
        bool ok = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer) == CHIP_NO_ERROR &&
                  w.PutBytes(TLV::ContextTag(1), serialBytes, sizeof serialBytes) == CHIP_NO_ERROR &&
                  w.Put(TLV::ContextTag(2), static_cast<uint8_t>(1)) == CHIP_NO_ERROR &&
                  PutName(w, 3, issuer) == CHIP_NO_ERROR && w.Put(TLV::ContextTag(4), times.notBefore) == CHIP_NO_ERROR &&
                  w.Put(TLV::ContextTag(5), times.notAfter) == CHIP_NO_ERROR && PutName(w, 6, subject) == CHIP_NO_ERROR &&
                  w.Put(TLV::ContextTag(7), static_cast<uint8_t>(1)) == CHIP_NO_ERROR &&
                  w.Put(TLV::ContextTag(8), static_cast<uint8_t>(1)) == CHIP_NO_ERROR &&
                  w.PutBytes(TLV::ContextTag(9), subjectPublicKey, Crypto::kP256_PublicKey_Length) == CHIP_NO_ERROR &&
                  w.StartContainer(TLV::ContextTag(10), TLV::kTLVType_List, ext) == CHIP_NO_ERROR &&
                  w.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Structure, inner) == CHIP_NO_ERROR &&
                  w.PutBoolean(TLV::ContextTag(1), isCA) == CHIP_NO_ERROR && w.EndContainer(inner) == CHIP_NO_ERROR &&
                  w.Put(TLV::ContextTag(2), static_cast<uint16_t>(isCA ? 0x60 : 0x01)) == CHIP_NO_ERROR;
        // Only certificates that are not CA certificates get the tag-3 array.
        if (ok && !isCA) {
            ok = w.StartContainer(TLV::ContextTag(3), TLV::kTLVType_Array, inner) == CHIP_NO_ERROR &&
                 w.Put(TLV::AnonymousTag(), static_cast<uint8_t>(2)) == CHIP_NO_ERROR &&
                 w.Put(TLV::AnonymousTag(), static_cast<uint8_t>(1)) == CHIP_NO_ERROR && w.EndContainer(inner) == CHIP_NO_ERROR;
        }
        // The subject key id comes from subjectPublicKey and the authority key id from the
        // issuer's key, so a chain links child to parent by these ids.
        ok = ok && w.PutBytes(TLV::ContextTag(4), skid, sizeof skid) == CHIP_NO_ERROR &&
             w.PutBytes(TLV::ContextTag(5), akid, sizeof akid) == CHIP_NO_ERROR && w.EndContainer(ext) == CHIP_NO_ERROR &&
             w.PutBytes(TLV::ContextTag(11), signature, 64) == CHIP_NO_ERROR && w.EndContainer(outer) == CHIP_NO_ERROR &&
             w.Finalize() == CHIP_NO_ERROR;
        out.resize(ok ? w.GetLengthWritten() : 0);
    };
    // Signed over the DER form's TBSCertificate: encode unsigned, find it, sign, encode again.
    const uint8_t none[64] = {};
    CertBytes unsignedCert;
    // This first encoding carries 64 zero bytes as its signature. Only its TBS part is used below,
    // and the signature is not part of that.
    encode(none, unsignedCert);
    uint8_t der[Credentials::kMaxDERCertLength];
    size_t derLength = sizeof der;
    if (unsignedCert.empty() ||
        Credentials::ConvertChipCertToX509Cert(unsignedCert.data(), unsignedCert.size(), der, derLength) != CHIP_NO_ERROR)
        return {};
    // Outer SEQUENCE header, then the TBS SEQUENCE with its own header.
    const auto headerLength = [&](size_t at, size_t& contentLength) {
        // Reads a DER length after the tag byte at `at`. The short form is a single byte below
        // 0x80. In the long form, the low 7 bits count big-endian length bytes. For example, 30 82
        // 01 2C gives content 300 and header 4.
        const uint8_t first = der[at + 1];
        if (first < 0x80) {
            contentLength = first;
            return size_t{2};
        }
        const size_t n = first & 0x7F;
        contentLength = 0;
        for (size_t i = 0; i < n; ++i) contentLength = contentLength << 8 | der[at + 2 + i];
        return 2 + n;
    };
    size_t outerContent = 0, tbsContent = 0;
    // The TBS SEQUENCE starts right after the outer header, so the outer header length is the
    // offset of the TBS.
    const size_t tbsStart = headerLength(0, outerContent);
    const size_t tbsHeader = headerLength(tbsStart, tbsContent);
    uint8_t signature[64];
    // Signs the TBS header plus its content, the exact bytes of the TBSCertificate. A failed
    // signature returns an empty certificate.
    if (issuerKey.ECDSA_sign_msg(der + tbsStart, tbsHeader + tbsContent, signature) != CHIP_NO_ERROR) return {};
    CertBytes cert;
    // Same fields with the real signature. If this encoding fails, cert comes back empty.
    encode(signature, cert);
    return cert;
}

// A fabric's certificate authority: its root, optionally an intermediate that signs the NOCs.
struct TestFabricCA {
    Crypto::P256Keypair rootKey, icaKey;
    DistinguishedName rootName, icaName;
    CertBytes rcac, icac;
    uint64_t fabricId = 0;
    bool withIcac = false;

    // Fresh keys; or the root key given (32 bytes), for a fabric the same every time.
    bool Init(uint64_t fabric, bool intermediate, uint64_t rcacId = 0xCACACACA00000001ull,
              const uint8_t* rootPrivateKey = nullptr) {
        fabricId = fabric;
        withIcac = intermediate;
        // A 32-byte key given here makes the root identical on every run. Otherwise a fresh key
        // pair is made.
        const CHIP_ERROR err = rootPrivateKey ? rootKey.Deserialize(rootPrivateKey) : rootKey.Initialize();
        if (err != CHIP_NO_ERROR) return false;
        rootName = {{20, rcacId}, {21, fabric}};
        // Self-signed: the subject and issuer are both rootName, signed with rootKey.
        rcac = IssueCert(rootName, rootKey.Pubkey(), rootName, rootKey, true);
        // Cleared so that a second Init without an intermediate drops any earlier one.
        icac.clear();
        if (intermediate) {
            if (icaKey.Initialize() != CHIP_NO_ERROR) return false;
            icaName = {{19, 0xCACACACA00000002ull}, {21, fabric}};
            icac = IssueCert(icaName, icaKey.Pubkey(), rootName, rootKey, true);
            if (icac.empty()) return false;
        }
        // The root certificate is checked only here, so a failed root still lets the intermediate
        // be issued first.
        return !rcac.empty();
    }
    CertBytes Noc(uint64_t nodeId, const uint8_t* publicKey, std::vector<uint32_t> cats = {}, CertTimes times = {},
                  uint64_t fabricOverride = 0) const {
        // A fabricOverride of 0 means the CA's own fabric. Each CAT becomes one more attribute 22.
        DistinguishedName name = {{17, nodeId}, {21, fabricOverride ? fabricOverride : fabricId}};
        for (uint32_t cat : cats) name.push_back({22, cat});
        // The node id doubles as the serial. The NOC is signed by the intermediate when there is
        // one, otherwise by the root.
        return withIcac ? IssueCert(name, publicKey, icaName, icaKey, false, times, nodeId)
                        : IssueCert(name, publicKey, rootName, rootKey, false, times, nodeId);
    }
};

}  // namespace testing
}  // namespace chip
