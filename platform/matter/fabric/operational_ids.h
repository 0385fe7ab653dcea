// The identifiers a fabric derives from its root key: the compressed fabric id (in the node's
// DNS-SD name), the identity protection key (IPK) from an epoch key, and the destination id a
// CASE initiator uses to name the node it wants without naming it in the clear.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>
#include <matter/crypto/crypto.h>

namespace chip {

constexpr size_t kCompressedFabricIdentifierSize = 8;
constexpr size_t kIPKSize = 16;
constexpr size_t kSigmaParamRandomNumberSize = 32;

// HKDF of the root public key (without its 0x04 prefix), the fabric id big-endian as salt,
// "CompressedFabric": 8 bytes, big-endian.
CHIP_ERROR GenerateCompressedFabricId(const uint8_t rootPublicKey[Crypto::kP256_PublicKey_Length], uint64_t fabricId,
                                      uint8_t out[kCompressedFabricIdentifierSize]);
uint64_t CompressedFabricIdFromBytes(const uint8_t bytes[kCompressedFabricIdentifierSize]);

// The operational group key of an epoch key: HKDF with the compressed fabric id as salt and
// "GroupKey v1.0". For group key set 0 this is the IPK.
CHIP_ERROR DeriveGroupOperationalKey(const uint8_t epochKey[kIPKSize],
                                     const uint8_t compressedFabricId[kCompressedFabricIdentifierSize],
                                     uint8_t out[kIPKSize]);

// HMAC with the IPK of initiator random || root public key || fabric id || node id (ids
// little-endian).
CHIP_ERROR GenerateCaseDestinationId(const uint8_t ipk[kIPKSize], const uint8_t initiatorRandom[kSigmaParamRandomNumberSize],
                                     const uint8_t rootPublicKey[Crypto::kP256_PublicKey_Length], uint64_t fabricId,
                                     uint64_t nodeId, uint8_t out[Crypto::kSHA256_Hash_Length]);

}  // namespace chip
