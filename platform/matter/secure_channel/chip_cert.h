// Operational and attestation certificates in their two forms: Matter TLV (compact, what
// travels and is stored) and X.509 DER (what is signed). The conversion is exact both ways
// for the profile Matter certificates follow: P-256 keys, ECDSA with SHA-256, names of the
// standard and Matter attributes, and the extensions basic constraints, key usage, extended
// key usage, subject and authority key identifiers (others carried as they are). Anything
// else is refused; neither direction reads or writes outside the buffers it is given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>

namespace chip {
namespace Credentials {

constexpr size_t kMaxCHIPCertLength = 400;
constexpr size_t kMaxDERCertLength = 600;
// Seconds from 1970-01-01 to 2000-01-01, where Matter counts certificate times from.
constexpr uint32_t kChipEpochSecondsSinceUnixEpoch = 946684800;

// out_length: in, the room in out; out, the bytes written.
CHIP_ERROR ConvertChipCertToX509Cert(const uint8_t* chip_cert, size_t chip_length, uint8_t* out, size_t& out_length);
CHIP_ERROR ConvertX509CertToChipCert(const uint8_t* x509_cert, size_t x509_length, uint8_t* out, size_t& out_length);

// What validation needs of one certificate, read from its TLV form. The name spans point
// into the TLV given to DecodeChipCert (valid while it is).
struct ChipCertificateData {
    const uint8_t* issuer = nullptr;  // the issuer's name list, as TLV bytes
    size_t issuerLength = 0;
    const uint8_t* subject = nullptr;
    size_t subjectLength = 0;
    uint64_t nodeId = 0, fabricId = 0, icacId = 0, rcacId = 0;
    bool hasNodeId = false, hasFabricId = false, hasIcacId = false, hasRcacId = false;
    uint32_t notBefore = 0, notAfter = 0;  // seconds since 2000; notAfter 0: no expiry
    bool isCA = false;
    uint16_t keyUsage = 0;      // bit 0 digital signature, bit 5 certificate signing
    uint8_t keyPurposes = 0;    // bit n: purpose n (1 server, 2 client authentication)
    uint8_t publicKey[65] = {};
    uint8_t subjectKeyId[20] = {};
    uint8_t authorityKeyId[20] = {};
    bool hasSubjectKeyId = false, hasAuthorityKeyId = false;
    uint8_t signature[64] = {};
    uint8_t tbsHash[32] = {};   // SHA-256 of the signed part of the DER form
};

CHIP_ERROR DecodeChipCert(const uint8_t* chip_cert, size_t chip_length, ChipCertificateData& out);

// An operational chain: the root (self-signed), an optional intermediate, and the node's
// certificate, each signed by the one above, names and key identifiers linking them, one
// fabric throughout, and none expired at lastKnownGoodTime (seconds since 2000: the latest
// time the node knows to have passed). Gives the node and fabric ids of the NOC.
CHIP_ERROR ValidateNOCChain(const uint8_t* rcac, size_t rcac_length, const uint8_t* icac, size_t icac_length,
                            const uint8_t* noc, size_t noc_length, uint32_t lastKnownGoodTime, uint64_t& nodeId,
                            uint64_t& fabricId);

}  // namespace Credentials
}  // namespace chip
