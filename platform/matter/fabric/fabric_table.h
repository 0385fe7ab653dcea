// The fabrics the node belongs to: for each, its root certificate, its own operational
// certificate (NOC) and optional intermediate (ICAC), its operational key pair, its identity
// protection key (IPK) and the ids those give. Changes made under a fail-safe stay pending
// (visible to lookups, so CASE on a new fabric works before commissioning completes) until
// committed or reverted. Committed fabrics are persisted and read back at Init.
//
// Storage keys (hex fabric index i): "g/fidx" the index list, "f/<i>/r" root, "f/<i>/i"
// ICAC, "f/<i>/n" NOC, "f/<i>/m" vendor id and label, "f/<i>/o" operational key, "f/<i>/k"
// IPK epoch key, "g/lkgt" the last known good time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>
#include <matter/core/matter_config.h>
#include <matter/core/persistent_storage_delegate.h>
#include <matter/crypto/crypto.h>
#include <matter/fabric/operational_ids.h>
#include <matter/messaging/message_header.h>
#include <matter/secure_channel/chip_cert.h>

namespace chip {

using FabricIndex = uint8_t;
using FabricId = uint64_t;
using VendorId = uint16_t;
constexpr FabricIndex kUndefinedFabricIndex = 0;
constexpr FabricIndex kMinValidFabricIndex = 1;
constexpr FabricIndex kMaxValidFabricIndex = 254;
constexpr size_t kFabricLabelMaxLength = 32;

inline bool IsValidFabricIndex(FabricIndex index) {
    return index >= kMinValidFabricIndex && index <= kMaxValidFabricIndex;
}

class FabricTable;

// One fabric as the table holds it in RAM (certificates stay in storage, or in the pending
// buffers while a fail-safe is armed).
class FabricInfo {
public:
    bool IsInitialized() const { return m_fabricIndex != kUndefinedFabricIndex; }
    FabricIndex GetFabricIndex() const { return m_fabricIndex; }
    NodeId GetNodeId() const { return m_nodeId; }
    FabricId GetFabricId() const { return m_fabricId; }
    VendorId GetVendorId() const { return m_vendorId; }
    uint64_t GetCompressedFabricId() const { return CompressedFabricIdFromBytes(m_compressedFabricId); }
    const uint8_t* GetCompressedFabricIdBytes() const { return m_compressedFabricId; }
    const uint8_t* GetRootPubkey() const { return m_rootPublicKey; }  // 65 bytes
    const char* GetFabricLabel() const { return m_label; }            // zero-terminated
    const uint8_t* GetIPK() const { return m_ipk; }                   // the operational IPK
    // True while the fabric exists only under a fail-safe (added, not yet committed).
    bool IsPending() const { return m_pendingNew; }

private:
    friend class FabricTable;

    FabricIndex m_fabricIndex = kUndefinedFabricIndex;
    NodeId m_nodeId = kUndefinedNodeId;
    FabricId m_fabricId = 0;
    VendorId m_vendorId = 0;
    bool m_pendingNew = false;
    uint8_t m_compressedFabricId[kCompressedFabricIdentifierSize] = {};
    uint8_t m_rootPublicKey[Crypto::kP256_PublicKey_Length] = {};
    uint8_t m_ipkEpochKey[kIPKSize] = {};
    uint8_t m_ipk[kIPKSize] = {};
    char m_label[kFabricLabelMaxLength + 1] = {};
    Crypto::P256Keypair m_operationalKey;
};

class FabricTable {
public:
    // Observers of the table, chained through `next` (no allocation). Every notification has
    // an empty default.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // Before a fabric goes (Delete, or the revert of a fabric added under a fail-safe).
        virtual void FabricWillBeRemoved(const FabricTable& table, FabricIndex index) {
            (void)table, (void)index;
        }
        virtual void OnFabricRemoved(const FabricTable& table, FabricIndex index) { (void)table, (void)index; }
        // A pending fabric was committed: new (added) or updated (NOC replaced).
        virtual void OnFabricCommitted(const FabricTable& table, FabricIndex index) { (void)table, (void)index; }
        virtual void OnFabricUpdated(const FabricTable& table, FabricIndex index) { (void)table, (void)index; }
        // The number of committed fabrics changed.
        virtual void OnFabricCountChanged(const FabricTable& table, uint8_t count) { (void)table, (void)count; }

        Delegate* next = nullptr;
    };

    // Reads the committed fabrics back. A fabric whose stored records are missing, too long or
    // do not verify is left out (logged), never half loaded.
    CHIP_ERROR Init(PersistentStorageDelegate* storage);
    void Shutdown();

    CHIP_ERROR AddFabricDelegate(Delegate* delegate);
    void RemoveFabricDelegate(Delegate* delegate);

    // Committed fabrics (a pending new one is not counted).
    uint8_t FabricCount() const;
    static constexpr uint8_t MaxFabrics() { return static_cast<uint8_t>(Config::kMaxFabrics); }
    // Lookups see the pending state (a pending new fabric, a pending NOC update).
    const FabricInfo* FindFabricWithIndex(FabricIndex index) const;
    const FabricInfo* FindFabric(const uint8_t rootPublicKey[Crypto::kP256_PublicKey_Length], FabricId fabricId) const;
    // The fabric whose IPK gives this CASE destination id for the initiator's random.
    const FabricInfo* FindFabricByDestinationId(const uint8_t destinationId[Crypto::kSHA256_Hash_Length],
                                                const uint8_t initiatorRandom[kSigmaParamRandomNumberSize]) const;
    // Iteration over the fabrics in slot order (pending new one included): index 0 to
    // MaxFabrics() - 1, null for a free slot.
    const FabricInfo* FabricAt(size_t slot) const;

    // Certificates (TLV form) of a fabric, pending ones first. length: in, room; out, used.
    // A fabric without an ICAC gives length 0.
    CHIP_ERROR FetchRootCert(FabricIndex index, uint8_t* out, size_t& length) const;
    CHIP_ERROR FetchICACert(FabricIndex index, uint8_t* out, size_t& length) const;
    CHIP_ERROR FetchNOCCert(FabricIndex index, uint8_t* out, size_t& length) const;
    // ECDSA with the fabric's operational key (the pending one during a NOC update).
    CHIP_ERROR SignWithOpKeypair(FabricIndex index, const uint8_t* message, size_t length,
                                 uint8_t out[Crypto::kP256_ECDSA_Signature_Length_Raw]) const;

    // ---- Fail-safe changes (one pending fabric at a time) ----
    // A fresh operational key for a CSR: for a new fabric (kUndefinedFabricIndex) or for a
    // NOC update of an existing one. Replaces an earlier pending key.
    CHIP_ERROR AllocatePendingOperationalKey(FabricIndex existingIndex,
                                             uint8_t outPublicKey[Crypto::kP256_PublicKey_Length]);
    // The pending key, for signing the CSR; null without one.
    const Crypto::P256Keypair* GetPendingOperationalKey() const;
    // The root a following AddNewPendingFabric is validated against.
    CHIP_ERROR AddNewPendingTrustedRootCert(const uint8_t* rcac, size_t length);
    // A new fabric from the pending root and key: the chain must validate, the NOC must carry
    // the pending key, the fabric (root key + fabric id) must be new and a slot free.
    // ipkEpochKey: 16 bytes. outIndex receives the fabric's index.
    CHIP_ERROR AddNewPendingFabricWithOperationalKeystore(const uint8_t* noc, size_t nocLength, const uint8_t* icac,
                                                          size_t icacLength, VendorId vendorId,
                                                          const uint8_t ipkEpochKey[kIPKSize], FabricIndex* outIndex);
    // A new NOC (and ICAC) for an existing fabric under the fabric's current root: same
    // fabric id, and the key allocated for this fabric by AllocatePendingOperationalKey.
    //
    // Errors: a bad chain gives the certificate error; a NOC without the pending key
    // CHIP_ERROR_INVALID_PUBLIC_KEY; no pending key (no CSR) or a step out of order
    // CHIP_ERROR_INCORRECT_STATE; no free slot CHIP_ERROR_NO_MEMORY; a fabric already there
    // CHIP_ERROR_FABRIC_EXISTS; an update changing the fabric id CHIP_ERROR_WRONG_CERT_TYPE;
    // an unknown index CHIP_ERROR_INVALID_FABRIC_INDEX.
    CHIP_ERROR UpdatePendingFabricWithOperationalKeystore(FabricIndex index, const uint8_t* noc, size_t nocLength,
                                                          const uint8_t* icac, size_t icacLength);
    bool HasPendingFabricUpdate() const;
    bool HasPendingOperationalKey() const;
    bool HasPendingRootCert() const;
    // Persists the pending fabric (or update) and tells the delegates.
    CHIP_ERROR CommitPendingFabricData();
    // Drops everything pending; a fabric added under the fail-safe goes (delegates told).
    void RevertPendingFabricData();

    // ---- Committed fabrics ----
    CHIP_ERROR SetFabricLabel(FabricIndex index, const char* label);  // at most 32 bytes
    CHIP_ERROR Delete(FabricIndex index);
    void DeleteAllFabrics();

    // The latest time the node knows has passed (seconds since 2000), for certificate expiry;
    // only moves forward, persisted.
    uint32_t GetLastKnownGoodChipEpochTime() const { return m_lastKnownGoodTime; }
    CHIP_ERROR SetLastKnownGoodChipEpochTime(uint32_t seconds);

private:
    static constexpr size_t kMaxCertLength = Credentials::kMaxCHIPCertLength;

    FabricInfo* Slot(FabricIndex index);
    const FabricInfo* Slot(FabricIndex index) const;
    FabricInfo* FreeSlot();
    FabricIndex AllocateIndex() const;
    CHIP_ERROR LoadFabric(FabricIndex index, FabricInfo& out);
    CHIP_ERROR StoreFabric(const FabricInfo& info, const uint8_t* rcac, size_t rcacLength, const uint8_t* icac,
                           size_t icacLength, const uint8_t* noc, size_t nocLength);
    CHIP_ERROR StoreIndexList(const FabricInfo* without, const FabricInfo* with, FabricIndex nextIndex);
    void DeleteStoredFabric(FabricIndex index);
    CHIP_ERROR FillFromChain(FabricInfo& info, const uint8_t* rcac, size_t rcacLength, const uint8_t* icac,
                             size_t icacLength, const uint8_t* noc, size_t nocLength,
                             const Crypto::P256Keypair& key, uint32_t time) const;
    CHIP_ERROR FetchCert(FabricIndex index, char kind, uint8_t* out, size_t& length) const;
    void ClearPending();
    void NotifyCount();

    PersistentStorageDelegate* m_storage = nullptr;
    Delegate* m_delegates = nullptr;
    FabricInfo m_fabrics[Config::kMaxFabrics];
    FabricIndex m_nextIndex = kMinValidFabricIndex;
    uint32_t m_lastKnownGoodTime = 0;

    // Pending state of the fail-safe.
    enum class Pending : uint8_t { kNone, kNewFabric, kUpdate };
    Pending m_pending = Pending::kNone;
    FabricIndex m_pendingIndex = kUndefinedFabricIndex;  // the fabric added or updated
    FabricIndex m_pendingKeyFor = kUndefinedFabricIndex;  // key for an update of this fabric
    bool m_hasPendingKey = false;
    Crypto::P256Keypair m_pendingKey;
    FabricInfo m_pendingUpdate;  // the updated fabric while an update is pending
    uint8_t m_pendingRoot[kMaxCertLength] = {};
    size_t m_pendingRootLength = 0;
    uint8_t m_pendingIcac[kMaxCertLength] = {};
    size_t m_pendingIcacLength = 0;
    uint8_t m_pendingNoc[kMaxCertLength] = {};
    size_t m_pendingNocLength = 0;
};

}  // namespace chip
