/*
 * Derives three operational identifiers. An 8-byte compressed fabric id comes from the root public
 * key and the fabric id. An IPK comes from an epoch key salted with that compressed id. A CASE
 * destination id is an HMAC keyed by the IPK. Each result feeds the next in that order. Every
 * function here that returns CHIP_ERROR returns CHIP_ERROR_INVALID_ARGUMENT on a null pointer
 * before touching any buffer.
 */
#include "matter/fabric/operational_ids.h"

#include <string.h>

namespace chip {
namespace {

// HKDF info strings; sizeof - 1 leaves out their terminating NUL.
constexpr char kCompressedFabricInfo[] = "CompressedFabric";
constexpr char kGroupKeyInfo[] = "GroupKey v1.0";

}  // namespace

CHIP_ERROR GenerateCompressedFabricId(const uint8_t rootPublicKey[Crypto::kP256_PublicKey_Length], uint64_t fabricId,
                                      uint8_t out[kCompressedFabricIdentifierSize]) {
    // Only an uncompressed point, with first byte 0x04, is accepted; that byte is skipped below,
    // leaving the 64 bytes of X and Y as key material.
    if (rootPublicKey == nullptr || out == nullptr || rootPublicKey[0] != 0x04) return CHIP_ERROR_INVALID_ARGUMENT;
    uint8_t salt[8];
    // The salt is the fabric id in big-endian order: 0x2906C908D115D362 gives 29 06 C9 08 D1 15 D3
    // 62.
    for (int i = 0; i < 8; ++i) salt[i] = static_cast<uint8_t>(fabricId >> (56 - 8 * i));
    return Crypto::HKDF_SHA256(rootPublicKey + 1, Crypto::kP256_PublicKey_Length - 1, salt, sizeof salt,
                               reinterpret_cast<const uint8_t*>(kCompressedFabricInfo), sizeof kCompressedFabricInfo - 1,
                               out, kCompressedFabricIdentifierSize);
}

uint64_t CompressedFabricIdFromBytes(const uint8_t bytes[kCompressedFabricIdentifierSize]) {
    uint64_t v = 0;
    // Reads most significant byte first, so 87 e1 b0 04 e2 35 a1 30 gives 0x87E1B004E235A130.
    for (size_t i = 0; i < kCompressedFabricIdentifierSize; ++i) v = v << 8 | bytes[i];
    return v;
}

CHIP_ERROR DeriveGroupOperationalKey(const uint8_t epochKey[kIPKSize],
                                     const uint8_t compressedFabricId[kCompressedFabricIdentifierSize],
                                     uint8_t out[kIPKSize]) {
    if (epochKey == nullptr || compressedFabricId == nullptr || out == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    return Crypto::HKDF_SHA256(epochKey, kIPKSize, compressedFabricId, kCompressedFabricIdentifierSize,
                               reinterpret_cast<const uint8_t*>(kGroupKeyInfo), sizeof kGroupKeyInfo - 1, out, kIPKSize);
}

CHIP_ERROR GenerateCaseDestinationId(const uint8_t ipk[kIPKSize], const uint8_t initiatorRandom[kSigmaParamRandomNumberSize],
                                     const uint8_t rootPublicKey[Crypto::kP256_PublicKey_Length], uint64_t fabricId,
                                     uint64_t nodeId, uint8_t out[Crypto::kSHA256_Hash_Length]) {
    if (ipk == nullptr || initiatorRandom == nullptr || rootPublicKey == nullptr || out == nullptr)
        return CHIP_ERROR_INVALID_ARGUMENT;
    // Random, the full 65-byte root key and two 8-byte ids: 32 + 65 + 16 = 113 bytes with a
    // 32-byte random.
    uint8_t message[kSigmaParamRandomNumberSize + Crypto::kP256_PublicKey_Length + 16];
    memcpy(message, initiatorRandom, kSigmaParamRandomNumberSize);
    memcpy(message + kSigmaParamRandomNumberSize, rootPublicKey, Crypto::kP256_PublicKey_Length);
    uint8_t* ids = message + kSigmaParamRandomNumberSize + Crypto::kP256_PublicKey_Length;
    // Unlike the salt above, both ids are written little-endian, so fabric id 0x2906C908D115D362
    // puts 62 first.
    for (int i = 0; i < 8; ++i) {
        ids[i] = static_cast<uint8_t>(fabricId >> (8 * i));
        ids[8 + i] = static_cast<uint8_t>(nodeId >> (8 * i));
    }
    return Crypto::HMAC_SHA256(ipk, kIPKSize, message, sizeof message, out);
}

}  // namespace chip
