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

}  // namespace Credentials
}  // namespace chip
