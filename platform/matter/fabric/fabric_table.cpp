/*
 * Keeps this node's Matter fabrics in the fixed array m_fabrics and mirrors them to key-value
 * storage: each fabric's RCAC, optional ICAC, NOC, operational private key, IPK epoch key and
 * metadata sit under "f/<index>/<kind>" keys, and an index list names the committed fabrics and
 * the next index to hand out. Init reads the list and loads each fabric through LoadFabric and
 * FillFromChain. Changes made under fail-safe follow a fixed order: AllocatePendingOperationalKey;
 * then AddNewPendingTrustedRootCert with AddNewPendingFabricWithOperationalKeystore for a new
 * fabric, or UpdatePendingFabricWithOperationalKeystore for an existing one; then
 * CommitPendingFabricData or RevertPendingFabricData. Only one such change can be pending, tracked
 * by m_pending and m_pendingIndex, and lookups see a pending update through m_pendingUpdate.
 * Registered delegates, kept in a singly linked list, hear of commits, updates, removals and count
 * changes.
 */
#include "matter/fabric/fabric_table.h"

#include <stdio.h>
#include <string.h>

#include <matter/tlv/tlv.h>
#include <vemo/core/log.h>

namespace chip {
namespace {

constexpr const char* TAG = "Matter";
// The "g/" prefix keeps these table-wide keys apart from every per-fabric key, all of which
// FabricKey starts with "f/".
constexpr char kIndexListKey[] = "g/fidx";
constexpr char kLastKnownGoodTimeKey[] = "g/lkgt";
// Index list: { 0: next index, 1: [indices] }; metadata: { 0: vendor id, 1: label }.
constexpr size_t kIndexListMaxLength = 16 + 2 * Config::kMaxFabrics;
// Room for the metadata: 16 bytes of framing and vendor id, plus the longest label allowed.
constexpr size_t kMetadataMaxLength = 16 + kFabricLabelMaxLength;

using namespace TLV;

// "f/<index in hex>/<kind>": the separator after the index keeps keys of different fabrics
// and kinds apart.
void FabricKey(char (&out)[PersistentStorageDelegate::kKeyLengthMax + 1], FabricIndex index, const char* kind) {
    // The index is written in hex, so index 31 with kind "o" gives "f/1f/o". snprintf cuts
    // anything past kKeyLengthMax.
    snprintf(out, sizeof out, "f/%x/%s", static_cast<unsigned>(index), kind);
}

// A stored value of exactly `length` bytes.
CHIP_ERROR ReadExact(PersistentStorageDelegate* storage, const char* key, uint8_t* out, uint16_t length) {
    // The buffer is one byte longer than the largest value it accepts, and length + 1 bytes are
    // asked for. A value of exactly `length` bytes comes back with size == length, a longer one is
    // refused, and a shorter one fails the size check, so only the exact size gets through. The
    // buffer is cleared because it may hold a private key.
    uint8_t buffer[Crypto::kP256_PrivateKey_Length + 1];
    // The largest length allowed is 32, one byte less than the buffer, so that length + 1 still
    // fits in it.
    if (length >= sizeof buffer) return CHIP_ERROR_INVALID_ARGUMENT;
    uint16_t size = static_cast<uint16_t>(length + 1);
    CHIP_ERROR err = storage->SyncGetKeyValue(key, buffer, size);
    if (err == CHIP_ERROR_BUFFER_TOO_SMALL) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    ReturnErrorOnFailure(err);
    if (size != length) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    memcpy(out, buffer, length);
    Crypto::ClearSecretData(buffer, sizeof buffer);
    return CHIP_NO_ERROR;
}

// A stored value of at most `room` bytes; a longer one is refused, not cut.
CHIP_ERROR ReadBounded(PersistentStorageDelegate* storage, const char* key, uint8_t* out, size_t room,
                       size_t& length) {
    // The storage API takes a 16-bit size, so a larger room is clamped to UINT16_MAX.
    if (room > UINT16_MAX) room = UINT16_MAX;
    uint16_t size = static_cast<uint16_t>(room);
    CHIP_ERROR err = storage->SyncGetKeyValue(key, out, size);
    if (err == CHIP_ERROR_BUFFER_TOO_SMALL) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    ReturnErrorOnFailure(err);
    if (size > room) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    length = size;
    return CHIP_NO_ERROR;
}

// Returns the latest notBefore among the certs given. A length of 0, which is how a missing ICAC
// is passed, skips that cert, and so does a cert that fails to decode. With none decoded, the
// result is 0. CommitPendingFabricData uses it to move the last known good time forward.
uint32_t LatestNotBefore(const uint8_t* rcac, size_t rcacLength, const uint8_t* icac, size_t icacLength,
                         const uint8_t* noc, size_t nocLength) {
    static Credentials::ChipCertificateData cert;  // large: kept off the stack
    uint32_t latest = 0;
    const uint8_t* certs[3] = {rcac, icac, noc};
    const size_t lengths[3] = {rcacLength, icacLength, nocLength};
    for (size_t i = 0; i < 3; ++i) {
        if (lengths[i] == 0) continue;
        if (Credentials::DecodeChipCert(certs[i], lengths[i], cert) == CHIP_NO_ERROR && cert.notBefore > latest)
            latest = cert.notBefore;
    }
    return latest;
}

}  // namespace

// Every outcome past the null check returns CHIP_NO_ERROR. A missing index list gives an empty
// table. An unreadable or malformed list is logged and also leaves the table empty. A fabric that
// fails to load leaves only its own slot empty.
CHIP_ERROR FabricTable::Init(PersistentStorageDelegate* storage) {
    if (storage == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    // Clears any earlier state first, so calling Init again starts clean.
    Shutdown();
    m_storage = storage;

    uint8_t lkgt[4];
    // The stored value is 4 bytes, little-endian: {0x00, 0x10, 0x00, 0x00} reads as 4096. A
    // missing or wrongly sized value leaves the 0 that Shutdown set.
    if (ReadExact(storage, kLastKnownGoodTimeKey, lkgt, sizeof lkgt) == CHIP_NO_ERROR)
        m_lastKnownGoodTime = static_cast<uint32_t>(lkgt[0] | lkgt[1] << 8 | lkgt[2] << 16) |
                              static_cast<uint32_t>(lkgt[3]) << 24;

    uint8_t list[kIndexListMaxLength];
    size_t listLength = 0;
    CHIP_ERROR err = ReadBounded(storage, kIndexListKey, list, sizeof list, listLength);
    // No index list means nothing has been committed yet.
    if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return CHIP_NO_ERROR;
    if (err != CHIP_NO_ERROR) {
        VEMO_LOG_E(TAG, "Fabric index list unreadable (0x%lx): no fabrics", static_cast<unsigned long>(err.AsInteger()));
        return CHIP_NO_ERROR;
    }

    TLVReader reader;
    reader.Init(list, listLength);
    TLVType outer, array;
    FabricIndex indices[Config::kMaxFabrics] = {};
    size_t count = 0;
    uint8_t next = kMinValidFabricIndex;
    // The expected layout is an anonymous structure holding tag 0 (the next index, a uint8) and
    // then tag 1 (the array of indices).
    bool ok = reader.Next(kTLVType_Structure, AnonymousTag()) == CHIP_NO_ERROR &&
              reader.EnterContainer(outer) == CHIP_NO_ERROR && reader.Next() == CHIP_NO_ERROR &&
              reader.GetTag() == ContextTag(0) && reader.Get(next) == CHIP_NO_ERROR &&
              reader.Next(kTLVType_Array, ContextTag(1)) == CHIP_NO_ERROR &&
              reader.EnterContainer(array) == CHIP_NO_ERROR;
    while (ok && (err = reader.Next()) == CHIP_NO_ERROR) {
        uint8_t index = 0;
        // Any index that is invalid, repeated, or past kMaxFabrics rejects the whole list. The
        // count check comes before the store, so indices[] cannot overflow.
        ok = reader.Get(index) == CHIP_NO_ERROR && IsValidFabricIndex(index) && count < Config::kMaxFabrics;
        for (size_t i = 0; ok && i < count; ++i) ok = indices[i] != index;
        if (ok) indices[count++] = index;
    }
    // The array must end cleanly with END_OF_TLV; any other stop of the loop counts as malformed.
    // The stored next index must also be a valid fabric index.
    if (!ok || err != CHIP_ERROR_END_OF_TLV || !IsValidFabricIndex(next)) {
        VEMO_LOG_E(TAG, "Fabric index list malformed: no fabrics");
        return CHIP_NO_ERROR;
    }
    m_nextIndex = next;
    for (size_t i = 0; i < count; ++i) {
        // Fabrics fill slots 0 to count-1 in the order the list gives them.
        err = LoadFabric(indices[i], m_fabrics[i]);
        if (err != CHIP_NO_ERROR) {
            // LoadFabric may have filled `out` partly before it failed, so the slot is reset to
            // empty.
            m_fabrics[i] = FabricInfo();
            VEMO_LOG_E(TAG, "Fabric %u not loaded (0x%lx)", indices[i], static_cast<unsigned long>(err.AsInteger()));
        }
    }
    return CHIP_NO_ERROR;
}

// Only memory is reset. Storage and the delegate list are left untouched.
void FabricTable::Shutdown() {
    ClearPending();
    for (FabricInfo& info : m_fabrics) info = FabricInfo();
    m_storage = nullptr;
    m_nextIndex = kMinValidFabricIndex;
    m_lastKnownGoodTime = 0;
}

// Reads the records r, i, n, o, k and m. Only the ICAC may be missing, and any other failure is
// returned. The private key must be exactly 32 bytes, and the metadata must hold a vendor id and a
// label. FillFromChain then checks the chain and fills in the derived fields. The label is copied
// into `out` last, only after everything has succeeded.
CHIP_ERROR FabricTable::LoadFabric(FabricIndex index, FabricInfo& out) {
    // Scratch for the chain: static, the table is used from the Matter thread only.
    static uint8_t rcac[kMaxCertLength], icac[kMaxCertLength], noc[kMaxCertLength];
    size_t rcacLength = 0, icacLength = 0, nocLength = 0;
    char key[PersistentStorageDelegate::kKeyLengthMax + 1];

    FabricKey(key, index, "r");
    ReturnErrorOnFailure(ReadBounded(m_storage, key, rcac, sizeof rcac, rcacLength));
    FabricKey(key, index, "i");
    CHIP_ERROR err = ReadBounded(m_storage, key, icac, sizeof icac, icacLength);
    // A missing ICAC means a two-certificate chain and is passed on as length 0.
    if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) icacLength = 0;
    else ReturnErrorOnFailure(err);
    FabricKey(key, index, "n");
    ReturnErrorOnFailure(ReadBounded(m_storage, key, noc, sizeof noc, nocLength));

    uint8_t secret[Crypto::kP256_PrivateKey_Length];
    FabricKey(key, index, "o");
    ReturnErrorOnFailure(ReadExact(m_storage, key, secret, sizeof secret));
    Crypto::P256Keypair opKey;
    err = opKey.Deserialize(secret);
    // The raw key bytes are wiped whether or not Deserialize succeeded.
    Crypto::ClearSecretData(secret, sizeof secret);
    ReturnErrorOnFailure(err);

    FabricKey(key, index, "k");
    // The IPK epoch key must be in `out` before FillFromChain runs, because FillFromChain derives
    // m_ipk from it.
    ReturnErrorOnFailure(ReadExact(m_storage, key, out.m_ipkEpochKey, kIPKSize));

    uint8_t meta[kMetadataMaxLength];
    size_t metaLength = 0;
    FabricKey(key, index, "m");
    ReturnErrorOnFailure(ReadBounded(m_storage, key, meta, sizeof meta, metaLength));
    TLVReader reader;
    reader.Init(meta, metaLength);
    TLVType outer;
    ReturnErrorOnFailure(reader.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    ReturnErrorOnFailure(reader.Next());
    if (reader.GetTag() != ContextTag(0)) return CHIP_ERROR_INVALID_TLV_TAG;
    ReturnErrorOnFailure(reader.Get(out.m_vendorId));
    ReturnErrorOnFailure(reader.Next(kTLVType_UTF8String, ContextTag(1)));
    // A label longer than the limit is refused rather than cut. The label buffer has one extra
    // zeroed byte, so the string always ends in a NUL.
    if (reader.GetLength() > kFabricLabelMaxLength) return CHIP_ERROR_INVALID_STRING_LENGTH;
    char label[kFabricLabelMaxLength + 1] = {};
    ReturnErrorOnFailure(reader.GetBytes(reinterpret_cast<uint8_t*>(label), kFabricLabelMaxLength));

    // Time 0: a stored fabric is never dropped for having expired since.
    out.m_fabricIndex = index;
    ReturnErrorOnFailure(FillFromChain(out, rcac, rcacLength, icac, icacLength, noc, nocLength, opKey, 0));
    memcpy(out.m_label, label, sizeof label);
    return CHIP_NO_ERROR;
}

// Checks the chain at `time` and gets the node and fabric ids from it. The NOC's public key must
// equal `key`'s public key, so the private key kept with the fabric matches its certificate. The
// root public key is taken from the RCAC. The compressed fabric id comes from the root key and
// fabric id, and the IPK from info.m_ipkEpochKey, which callers must set beforehand. The shared
// static cert is decoded from the NOC first and then overwritten by the RCAC, so the order of
// these steps matters.
CHIP_ERROR FabricTable::FillFromChain(FabricInfo& info, const uint8_t* rcac, size_t rcacLength, const uint8_t* icac,
                                      size_t icacLength, const uint8_t* noc, size_t nocLength,
                                      const Crypto::P256Keypair& key, uint32_t time) const {
    static Credentials::ChipCertificateData cert;  // large: kept off the stack
    NodeId nodeId = 0;
    FabricId fabricId = 0;
    ReturnErrorOnFailure(Credentials::ValidateNOCChain(rcac, rcacLength, icacLength ? icac : nullptr, icacLength, noc,
                                                       nocLength, time, nodeId, fabricId));
    ReturnErrorOnFailure(Credentials::DecodeChipCert(noc, nocLength, cert));
    if (memcmp(cert.publicKey, key.Pubkey(), Crypto::kP256_PublicKey_Length) != 0)
        return CHIP_ERROR_INVALID_PUBLIC_KEY;
    ReturnErrorOnFailure(Credentials::DecodeChipCert(rcac, rcacLength, cert));
    memcpy(info.m_rootPublicKey, cert.publicKey, sizeof info.m_rootPublicKey);
    info.m_nodeId = nodeId;
    info.m_fabricId = fabricId;
    ReturnErrorOnFailure(GenerateCompressedFabricId(info.m_rootPublicKey, fabricId, info.m_compressedFabricId));
    ReturnErrorOnFailure(DeriveGroupOperationalKey(info.m_ipkEpochKey, info.m_compressedFabricId, info.m_ipk));
    return info.m_operationalKey.Deserialize(key.PrivateKey());
}

// The metadata is encoded before anything is written, so an encoding failure writes nothing. The
// records are then written one by one and can be left half-written on failure. They become visible
// only through the index list, which is written after them.
CHIP_ERROR FabricTable::StoreFabric(const FabricInfo& info, const uint8_t* rcac, size_t rcacLength, const uint8_t* icac,
                                    size_t icacLength, const uint8_t* noc, size_t nocLength) {
    char key[PersistentStorageDelegate::kKeyLengthMax + 1];
    const FabricIndex index = info.m_fabricIndex;

    uint8_t meta[kMetadataMaxLength];
    TLVWriter writer;
    writer.Init(meta, sizeof meta);
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(0), info.m_vendorId));
    ReturnErrorOnFailure(writer.PutString(ContextTag(1), info.m_label));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());

    FabricKey(key, index, "r");
    ReturnErrorOnFailure(m_storage->SyncSetKeyValue(key, rcac, static_cast<uint16_t>(rcacLength)));
    FabricKey(key, index, "i");
    // With no ICAC, a stale "i" record from an earlier chain is deleted, so the next load does not
    // pick up an old ICAC. Deleting a record that is already missing is not an error.
    if (icacLength != 0) {
        ReturnErrorOnFailure(m_storage->SyncSetKeyValue(key, icac, static_cast<uint16_t>(icacLength)));
    } else {
        const CHIP_ERROR err = m_storage->SyncDeleteKeyValue(key);
        if (err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) ReturnErrorOnFailure(err);
    }
    FabricKey(key, index, "n");
    ReturnErrorOnFailure(m_storage->SyncSetKeyValue(key, noc, static_cast<uint16_t>(nocLength)));
    FabricKey(key, index, "o");
    ReturnErrorOnFailure(
        m_storage->SyncSetKeyValue(key, info.m_operationalKey.PrivateKey(), Crypto::kP256_PrivateKey_Length));
    FabricKey(key, index, "k");
    ReturnErrorOnFailure(m_storage->SyncSetKeyValue(key, info.m_ipkEpochKey, kIPKSize));
    FabricKey(key, index, "m");
    return m_storage->SyncSetKeyValue(key, meta, static_cast<uint16_t>(writer.GetLengthWritten()));
}

// Writes every occupied slot except `without`. Fabrics still pending as new are skipped, except
// `with`. Example: slots holding committed 3 and pending-new 5, with `with` set to 5's slot, gives
// [3, 5]. Commit passes the new slot as `with`, and Delete passes the doomed slot as `without`.
CHIP_ERROR FabricTable::StoreIndexList(const FabricInfo* without, const FabricInfo* with, FabricIndex nextIndex) {
    uint8_t list[kIndexListMaxLength];
    TLVWriter writer;
    writer.Init(list, sizeof list);
    TLVType outer, array;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(0), nextIndex));
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(1), kTLVType_Array, array));
    for (const FabricInfo& info : m_fabrics) {
        if (!info.IsInitialized() || &info == without || (info.m_pendingNew && &info != with)) continue;
        ReturnErrorOnFailure(writer.Put(AnonymousTag(), info.m_fabricIndex));
    }
    ReturnErrorOnFailure(writer.EndContainer(array));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    return m_storage->SyncSetKeyValue(kIndexListKey, list, static_cast<uint16_t>(writer.GetLengthWritten()));
}

// Deletion keeps going after a failure: each failure is only logged, and records that are already
// missing are ignored.
void FabricTable::DeleteStoredFabric(FabricIndex index) {
    static const char* const kinds[] = {"r", "i", "n", "o", "k", "m"};
    char key[PersistentStorageDelegate::kKeyLengthMax + 1];
    for (const char* kind : kinds) {
        FabricKey(key, index, kind);
        const CHIP_ERROR err = m_storage->SyncDeleteKeyValue(key);
        if (err != CHIP_NO_ERROR && err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND)
            VEMO_LOG_W(TAG, "Fabric %u: %s not deleted (0x%lx)", index, key, static_cast<unsigned long>(err.AsInteger()));
    }
}

// Delegates are pushed at the head of the list, so they are notified in reverse order of
// registration. Adding the same delegate twice does nothing, which keeps a delegate from being
// linked to itself.
CHIP_ERROR FabricTable::AddFabricDelegate(Delegate* delegate) {
    if (delegate == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    for (Delegate* d = m_delegates; d != nullptr; d = d->next)
        if (d == delegate) return CHIP_NO_ERROR;
    delegate->next = m_delegates;
    m_delegates = delegate;
    return CHIP_NO_ERROR;
}

void FabricTable::RemoveFabricDelegate(Delegate* delegate) {
    // Walks the list through the link pointers themselves, so removing the head and removing a
    // later node work the same way. A delegate not in the list is ignored.
    for (Delegate** d = &m_delegates; *d != nullptr; d = &(*d)->next) {
        if (*d == delegate) {
            *d = delegate->next;
            delegate->next = nullptr;
            return;
        }
    }
}

// Fabrics still pending as new are not counted.
uint8_t FabricTable::FabricCount() const {
    uint8_t count = 0;
    for (const FabricInfo& info : m_fabrics)
        if (info.IsInitialized() && !info.m_pendingNew) ++count;
    return count;
}

// Returns the raw slot, including one pending as new, and never the pending-update copy. An
// invalid index such as kUndefinedFabricIndex is refused up front, so it can never match a slot.
FabricInfo* FabricTable::Slot(FabricIndex index) {
    if (!IsValidFabricIndex(index)) return nullptr;
    for (FabricInfo& info : m_fabrics)
        if (info.m_fabricIndex == index) return &info;
    return nullptr;
}

const FabricInfo* FabricTable::Slot(FabricIndex index) const {
    return const_cast<FabricTable*>(this)->Slot(index);
}

// Returns the first unoccupied slot, or null when the table is full.
FabricInfo* FabricTable::FreeSlot() {
    for (FabricInfo& info : m_fabrics)
        if (!info.IsInitialized()) return &info;
    return nullptr;
}

// Looks up by slot position, not by fabric index. While an update is pending for this fabric, it
// returns m_pendingUpdate, so readers see the new chain and key before commit. Fabrics pending as
// new are included.
const FabricInfo* FabricTable::FabricAt(size_t slot) const {
    if (slot >= Config::kMaxFabrics || !m_fabrics[slot].IsInitialized()) return nullptr;
    if (m_pending == Pending::kUpdate && m_fabrics[slot].m_fabricIndex == m_pendingIndex) return &m_pendingUpdate;
    return &m_fabrics[slot];
}

const FabricInfo* FabricTable::FindFabricWithIndex(FabricIndex index) const {
    const FabricInfo* info = Slot(index);
    if (info != nullptr && m_pending == Pending::kUpdate && index == m_pendingIndex) return &m_pendingUpdate;
    return info;
}

// Matches on root public key and fabric id. Through FabricAt this also sees pending-new fabrics
// and pending updates, which lets AddNewPendingFabricWithOperationalKeystore refuse a duplicate.
const FabricInfo* FabricTable::FindFabric(const uint8_t rootPublicKey[Crypto::kP256_PublicKey_Length],
                                          FabricId fabricId) const {
    for (size_t i = 0; i < Config::kMaxFabrics; ++i) {
        const FabricInfo* info = FabricAt(i);
        if (info != nullptr && info->m_fabricId == fabricId &&
            memcmp(info->m_rootPublicKey, rootPublicKey, Crypto::kP256_PublicKey_Length) == 0)
            return info;
    }
    return nullptr;
}

// For each fabric, the destination id is recomputed from that fabric's IPK, root key, fabric id
// and node id together with the initiator's random. A fabric whose computation fails is skipped.
// The comparison is constant-time.
const FabricInfo* FabricTable::FindFabricByDestinationId(const uint8_t destinationId[Crypto::kSHA256_Hash_Length],
                                                         const uint8_t initiatorRandom[kSigmaParamRandomNumberSize]) const {
    for (size_t i = 0; i < Config::kMaxFabrics; ++i) {
        const FabricInfo* info = FabricAt(i);
        if (info == nullptr) continue;
        uint8_t candidate[Crypto::kSHA256_Hash_Length];
        if (GenerateCaseDestinationId(info->m_ipk, initiatorRandom, info->m_rootPublicKey, info->m_fabricId,
                                      info->m_nodeId, candidate) != CHIP_NO_ERROR)
            continue;
        if (Crypto::IsBufferContentEqualConstantTime(candidate, destinationId, sizeof candidate)) return info;
    }
    return nullptr;
}

// On entry `length` is the room in `out`; on return it is the size used. A null `out` is allowed
// only with room 0. A value that does not fit gives BUFFER_TOO_SMALL.
CHIP_ERROR FabricTable::FetchCert(FabricIndex index, char kind, uint8_t* out, size_t& length) const {
    if (out == nullptr && length != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    const FabricInfo* info = Slot(index);
    if (info == nullptr) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    // For the fabric with a pending change, the certs come from the pending buffers instead of
    // storage. During an update the root there is the copy
    // UpdatePendingFabricWithOperationalKeystore fetched. Any kind other than 'r' or 'i' returns
    // the NOC.
    if (m_pending != Pending::kNone && index == m_pendingIndex) {
        const uint8_t* data = kind == 'r' ? m_pendingRoot : kind == 'i' ? m_pendingIcac : m_pendingNoc;
        const size_t size = kind == 'r' ? m_pendingRootLength : kind == 'i' ? m_pendingIcacLength : m_pendingNocLength;
        if (size > length) return CHIP_ERROR_BUFFER_TOO_SMALL;
        if (size != 0) memcpy(out, data, size);
        length = size;
        return CHIP_NO_ERROR;
    }
    if (m_storage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    char key[PersistentStorageDelegate::kKeyLengthMax + 1];
    const char kindText[2] = {kind, 0};
    FabricKey(key, index, kindText);
    size_t size = 0;
    const CHIP_ERROR err = ReadBounded(m_storage, key, out, length, size);
    // A missing ICAC is reported as success with length 0.
    if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND && kind == 'i') {
        length = 0;
        return CHIP_NO_ERROR;
    }
    if (err == CHIP_ERROR_INVALID_MESSAGE_LENGTH) return CHIP_ERROR_BUFFER_TOO_SMALL;
    ReturnErrorOnFailure(err);
    length = size;
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::FetchRootCert(FabricIndex index, uint8_t* out, size_t& length) const {
    return FetchCert(index, 'r', out, length);
}
CHIP_ERROR FabricTable::FetchICACert(FabricIndex index, uint8_t* out, size_t& length) const {
    return FetchCert(index, 'i', out, length);
}
CHIP_ERROR FabricTable::FetchNOCCert(FabricIndex index, uint8_t* out, size_t& length) const {
    return FetchCert(index, 'n', out, length);
}

CHIP_ERROR FabricTable::SignWithOpKeypair(FabricIndex index, const uint8_t* message, size_t length,
                                          uint8_t out[Crypto::kP256_ECDSA_Signature_Length_Raw]) const {
    // Goes through FindFabricWithIndex, so while an update is pending it signs with the new
    // pending key.
    const FabricInfo* info = FindFabricWithIndex(index);
    if (info == nullptr) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    return info->m_operationalKey.ECDSA_sign_msg(message, length, out);
}

// ---- Fail-safe changes ----

CHIP_ERROR FabricTable::AllocatePendingOperationalKey(FabricIndex existingIndex,
                                                      uint8_t outPublicKey[Crypto::kP256_PublicKey_Length]) {
    // Only one pending change can exist at a time. An existing index must name a fabric, and a new
    // fabric needs a free slot now. A second call before any cert is added replaces the key.
    // m_pendingKeyFor ties the key to the fabric, or to kUndefinedFabricIndex for a new one.
    if (m_storage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    if (m_pending != Pending::kNone) return CHIP_ERROR_INCORRECT_STATE;
    if (existingIndex != kUndefinedFabricIndex) {
        const FabricInfo* info = Slot(existingIndex);
        if (info == nullptr) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    } else if (FreeSlot() == nullptr) {
        return CHIP_ERROR_NO_MEMORY;
    }
    ReturnErrorOnFailure(m_pendingKey.Initialize());
    m_hasPendingKey = true;
    m_pendingKeyFor = existingIndex;
    if (outPublicKey != nullptr) memcpy(outPublicKey, m_pendingKey.Pubkey(), Crypto::kP256_PublicKey_Length);
    return CHIP_NO_ERROR;
}

const Crypto::P256Keypair* FabricTable::GetPendingOperationalKey() const {
    return m_hasPendingKey ? &m_pendingKey : nullptr;
}

CHIP_ERROR FabricTable::AddNewPendingTrustedRootCert(const uint8_t* rcac, size_t length) {
    // Accepted only when nothing is pending and no root has been added yet, so a table holds at
    // most one pending root. The operational key can come before or after it.
    if (m_storage == nullptr || m_pending != Pending::kNone || m_pendingRootLength != 0)
        return CHIP_ERROR_INCORRECT_STATE;
    if (rcac == nullptr || length == 0 || length > kMaxCertLength) return CHIP_ERROR_INVALID_ARGUMENT;
    static Credentials::ChipCertificateData cert;
    ReturnErrorOnFailure(Credentials::DecodeChipCert(rcac, length, cert));
    // A root: a CA that signs itself (its signature is checked with the chain).
    // (Names compared past their list headers, whose tags differ.)
    if (!cert.isCA || cert.issuerLength != cert.subjectLength || cert.subjectLength < 2 ||
        memcmp(cert.issuer + 2, cert.subject + 2, cert.subjectLength - 2) != 0 || !cert.hasRcacId)
        return CHIP_ERROR_WRONG_CERT_TYPE;
    memcpy(m_pendingRoot, rcac, length);
    m_pendingRootLength = length;
    return CHIP_NO_ERROR;
}

// Round robin from m_nextIndex, skipping indices in use and wrapping from kMaxValidFabricIndex
// back to kMinValidFabricIndex. With 3 and 4 in use and m_nextIndex at 3, it returns 5. After
// kMaxValidFabricIndex tries it gives up with kUndefinedFabricIndex.
FabricIndex FabricTable::AllocateIndex() const {
    FabricIndex candidate = IsValidFabricIndex(m_nextIndex) ? m_nextIndex : kMinValidFabricIndex;
    for (int tries = 0; tries < kMaxValidFabricIndex; ++tries) {
        if (Slot(candidate) == nullptr) return candidate;
        candidate = candidate == kMaxValidFabricIndex ? kMinValidFabricIndex : static_cast<FabricIndex>(candidate + 1);
    }
    return kUndefinedFabricIndex;
}

CHIP_ERROR FabricTable::AddNewPendingFabricWithOperationalKeystore(const uint8_t* noc, size_t nocLength,
                                                                   const uint8_t* icac, size_t icacLength,
                                                                   VendorId vendorId,
                                                                   const uint8_t ipkEpochKey[kIPKSize],
                                                                   FabricIndex* outIndex) {
    // Needs nothing pending, a pending root, and a pending key made for a new fabric. The chain is
    // checked at the last known good time.
    if (m_storage == nullptr || m_pending != Pending::kNone) return CHIP_ERROR_INCORRECT_STATE;
    if (noc == nullptr || nocLength == 0 || nocLength > kMaxCertLength || icacLength > kMaxCertLength ||
        (icac == nullptr && icacLength != 0) || ipkEpochKey == nullptr)
        return CHIP_ERROR_INVALID_ARGUMENT;
    if (m_pendingRootLength == 0) return CHIP_ERROR_CERT_NOT_FOUND;
    if (!m_hasPendingKey || m_pendingKeyFor != kUndefinedFabricIndex) return CHIP_ERROR_INCORRECT_STATE;
    FabricInfo* slot = FreeSlot();
    if (slot == nullptr) return CHIP_ERROR_NO_MEMORY;

    FabricInfo info;
    memcpy(info.m_ipkEpochKey, ipkEpochKey, kIPKSize);
    ReturnErrorOnFailure(FillFromChain(info, m_pendingRoot, m_pendingRootLength, icac, icacLength, noc, nocLength,
                                       m_pendingKey, m_lastKnownGoodTime));
    // The same root and fabric id may not appear twice, pending fabrics included.
    if (FindFabric(info.m_rootPublicKey, info.m_fabricId) != nullptr) return CHIP_ERROR_FABRIC_EXISTS;
    const FabricIndex index = AllocateIndex();
    if (index == kUndefinedFabricIndex) return CHIP_ERROR_NO_MEMORY;

    info.m_fabricIndex = index;
    info.m_vendorId = vendorId;
    // The slot is filled at once but marked m_pendingNew, so Slot and FetchCert find it while
    // FabricCount and StoreIndexList skip it until commit. The root stays in m_pendingRoot.
    info.m_pendingNew = true;
    *slot = info;
    memcpy(m_pendingNoc, noc, nocLength);
    m_pendingNocLength = nocLength;
    if (icacLength != 0) memcpy(m_pendingIcac, icac, icacLength);
    m_pendingIcacLength = icacLength;
    m_pending = Pending::kNewFabric;
    m_pendingIndex = index;
    if (outIndex != nullptr) *outIndex = index;
    return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::UpdatePendingFabricWithOperationalKeystore(FabricIndex index, const uint8_t* noc,
                                                                   size_t nocLength, const uint8_t* icac,
                                                                   size_t icacLength) {
    // Refused if a new root is pending, so an update cannot be combined with
    // AddNewPendingTrustedRootCert. The fabric must be committed, and the pending key must have
    // been allocated for this index.
    if (m_storage == nullptr || m_pending != Pending::kNone || m_pendingRootLength != 0)
        return CHIP_ERROR_INCORRECT_STATE;
    if (noc == nullptr || nocLength == 0 || nocLength > kMaxCertLength || icacLength > kMaxCertLength ||
        (icac == nullptr && icacLength != 0))
        return CHIP_ERROR_INVALID_ARGUMENT;
    const FabricInfo* existing = Slot(index);
    if (existing == nullptr || existing->m_pendingNew) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    if (!m_hasPendingKey || m_pendingKeyFor != index) return CHIP_ERROR_INCORRECT_STATE;

    size_t rootLength = sizeof m_pendingRoot;
    // m_pending is still kNone here, so the root is read from storage into m_pendingRoot.
    // m_pendingRootLength stays 0 until the update succeeds, so a failure leaves no pending root.
    ReturnErrorOnFailure(FetchRootCert(index, m_pendingRoot, rootLength));
    FabricInfo info = *existing;
    CHIP_ERROR err =
        FillFromChain(info, m_pendingRoot, rootLength, icac, icacLength, noc, nocLength, m_pendingKey, m_lastKnownGoodTime);
    // The node id may change, but the fabric id must stay the same.
    if (err == CHIP_NO_ERROR && info.m_fabricId != existing->m_fabricId) err = CHIP_ERROR_WRONG_CERT_TYPE;
    if (err != CHIP_NO_ERROR) {
        m_pendingRootLength = 0;
        return err;
    }
    m_pendingRootLength = rootLength;
    // The slot itself is left unchanged. The new data lives in m_pendingUpdate until commit.
    m_pendingUpdate = info;
    memcpy(m_pendingNoc, noc, nocLength);
    m_pendingNocLength = nocLength;
    if (icacLength != 0) memcpy(m_pendingIcac, icac, icacLength);
    m_pendingIcacLength = icacLength;
    m_pending = Pending::kUpdate;
    m_pendingIndex = index;
    return CHIP_NO_ERROR;
}

bool FabricTable::HasPendingFabricUpdate() const { return m_pending != Pending::kNone; }
bool FabricTable::HasPendingOperationalKey() const { return m_hasPendingKey; }
// During an update, m_pendingRoot holds the fabric's existing root, not a new one, so it does not
// count.
bool FabricTable::HasPendingRootCert() const { return m_pendingRootLength != 0 && m_pending != Pending::kUpdate; }

// With nothing pending this only drops a lone key or root and reports success. If either store
// fails, the change stays pending in memory, so the caller can still revert.
CHIP_ERROR FabricTable::CommitPendingFabricData() {
    if (m_storage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    const Pending pending = m_pending;
    const FabricIndex index = m_pendingIndex;
    if (pending == Pending::kNone) {
        ClearPending();
        return CHIP_NO_ERROR;
    }
    FabricInfo* slot = Slot(index);
    if (slot == nullptr) return CHIP_ERROR_INTERNAL;
    // For an update this refers to m_pendingUpdate, which ClearPending resets. The copy into the
    // slot at 995 must therefore come before the ClearPending at 997.
    const FabricInfo& info = pending == Pending::kUpdate ? m_pendingUpdate : *slot;
    // The fabric's records first, the index list last: a power cut in between leaves the table
    // as it was (the records of a new fabric are unreferenced and get overwritten).
    ReturnErrorOnFailure(StoreFabric(info, m_pendingRoot, m_pendingRootLength, m_pendingIcac, m_pendingIcacLength,
                                     m_pendingNoc, m_pendingNocLength));
    FabricIndex next = m_nextIndex;
    // Only a new fabric moves the next index: index 5 gives 6, and kMaxValidFabricIndex wraps to
    // kMinValidFabricIndex.
    if (pending == Pending::kNewFabric)
        next = index == kMaxValidFabricIndex ? kMinValidFabricIndex : static_cast<FabricIndex>(index + 1);
    ReturnErrorOnFailure(StoreIndexList(nullptr, slot, next));
    m_nextIndex = next;

    // Computed before ClearPending, which empties the pending buffers it reads. A failure to store
    // the new time is ignored.
    const uint32_t notBefore = LatestNotBefore(m_pendingRoot, m_pendingRootLength, m_pendingIcac, m_pendingIcacLength,
                                               m_pendingNoc, m_pendingNocLength);
    if (pending == Pending::kUpdate) *slot = m_pendingUpdate;
    slot->m_pendingNew = false;
    ClearPending();
    if (notBefore > m_lastKnownGoodTime) (void)SetLastKnownGoodChipEpochTime(notBefore);

    for (Delegate* d = m_delegates; d != nullptr; d = d->next) {
        if (pending == Pending::kNewFabric) d->OnFabricCommitted(*this, index);
        else d->OnFabricUpdated(*this, index);
    }
    // Only a new fabric changes the count. An update leaves it as it was.
    if (pending == Pending::kNewFabric) NotifyCount();
    return CHIP_NO_ERROR;
}

// Nothing is written to storage. A pending new fabric is announced as removed around the clearing
// of its slot. A pending update only drops m_pendingUpdate, and the committed slot stays as it
// was. The count is not announced because a pending fabric was never counted.
void FabricTable::RevertPendingFabricData() {
    const Pending pending = m_pending;
    const FabricIndex index = m_pendingIndex;
    if (pending == Pending::kNewFabric) {
        for (Delegate* d = m_delegates; d != nullptr; d = d->next) d->FabricWillBeRemoved(*this, index);
        FabricInfo* slot = Slot(index);
        if (slot != nullptr) *slot = FabricInfo();
    }
    ClearPending();
    if (pending == Pending::kNewFabric)
        for (Delegate* d = m_delegates; d != nullptr; d = d->next) d->OnFabricRemoved(*this, index);
}

// Only the pending lengths are reset. The bytes in the pending cert buffers stay until they are
// overwritten.
void FabricTable::ClearPending() {
    m_pending = Pending::kNone;
    m_pendingIndex = kUndefinedFabricIndex;
    m_pendingKeyFor = kUndefinedFabricIndex;
    m_hasPendingKey = false;
    m_pendingKey = Crypto::P256Keypair();
    m_pendingUpdate = FabricInfo();
    m_pendingRootLength = m_pendingIcacLength = m_pendingNocLength = 0;
}

void FabricTable::NotifyCount() {
    const uint8_t count = FabricCount();
    for (Delegate* d = m_delegates; d != nullptr; d = d->next) d->OnFabricCountChanged(*this, count);
}

// ---- Committed fabrics ----

CHIP_ERROR FabricTable::SetFabricLabel(FabricIndex index, const char* label) {
    if (label == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    const size_t length = strnlen(label, kFabricLabelMaxLength + 1);
    if (length > kFabricLabelMaxLength) return CHIP_ERROR_INVALID_STRING_LENGTH;
    FabricInfo* info = Slot(index);
    if (info == nullptr) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    // During a pending update, the label goes into m_pendingUpdate so that the commit's copy keeps
    // it.
    FabricInfo* target = m_pending == Pending::kUpdate && index == m_pendingIndex ? &m_pendingUpdate : info;
    char previous[kFabricLabelMaxLength + 1];
    memcpy(previous, target->m_label, sizeof previous);
    // The whole label field is zeroed before the copy, so a shorter new label leaves no tail of
    // the old one.
    memset(target->m_label, 0, sizeof target->m_label);
    memcpy(target->m_label, label, length);
    // Fabrics with a pending change get their label written by StoreFabric at commit.
    if (info->m_pendingNew || target == &m_pendingUpdate) return CHIP_NO_ERROR;  // stored at commit

    uint8_t meta[kMetadataMaxLength];
    TLVWriter writer;
    writer.Init(meta, sizeof meta);
    TLVType outer;
    CHIP_ERROR err = writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer);
    if (err == CHIP_NO_ERROR) err = writer.Put(ContextTag(0), info->m_vendorId);
    if (err == CHIP_NO_ERROR) err = writer.PutString(ContextTag(1), info->m_label);
    if (err == CHIP_NO_ERROR) err = writer.EndContainer(outer);
    if (err == CHIP_NO_ERROR) err = writer.Finalize();
    char key[PersistentStorageDelegate::kKeyLengthMax + 1];
    FabricKey(key, index, "m");
    if (err == CHIP_NO_ERROR)
        err = m_storage->SyncSetKeyValue(key, meta, static_cast<uint16_t>(writer.GetLengthWritten()));
    // If the metadata cannot be stored, the old label is restored so memory matches storage.
    if (err != CHIP_NO_ERROR) memcpy(target->m_label, previous, sizeof previous);
    return err;
}

CHIP_ERROR FabricTable::Delete(FabricIndex index) {
    if (m_storage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    FabricInfo* info = Slot(index);
    if (info == nullptr) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    // A fabric pending as new has nothing stored, so reverting it is enough.
    if (info->m_pendingNew) {
        RevertPendingFabricData();
        return CHIP_NO_ERROR;
    }
    // Out of the index list first: a power cut after it leaves no half-deleted fabric behind.
    ReturnErrorOnFailure(StoreIndexList(info, nullptr, m_nextIndex));
    // A pending change for this fabric is dropped along with it.
    if (m_pendingIndex == index) ClearPending();
    for (Delegate* d = m_delegates; d != nullptr; d = d->next) d->FabricWillBeRemoved(*this, index);
    DeleteStoredFabric(index);
    *info = FabricInfo();
    for (Delegate* d = m_delegates; d != nullptr; d = d->next) d->OnFabricRemoved(*this, index);
    NotifyCount();
    return CHIP_NO_ERROR;
}

// The pending change is reverted first, so a pending-new slot is emptied rather than deleted.
// Errors from Delete are ignored, and without storage every Delete fails and nothing is removed.
void FabricTable::DeleteAllFabrics() {
    RevertPendingFabricData();
    for (FabricInfo& info : m_fabrics)
        if (info.IsInitialized()) (void)Delete(info.m_fabricIndex);
}

// The time only moves forward: with 1000 stored, 900 does nothing. The value is stored as 4
// little-endian bytes, the form Init decodes. Memory is updated only after the write succeeds.
// Without storage, only memory changes.
CHIP_ERROR FabricTable::SetLastKnownGoodChipEpochTime(uint32_t seconds) {
    if (seconds <= m_lastKnownGoodTime) return CHIP_NO_ERROR;
    if (m_storage != nullptr) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(seconds), static_cast<uint8_t>(seconds >> 8),
                                  static_cast<uint8_t>(seconds >> 16), static_cast<uint8_t>(seconds >> 24)};
        ReturnErrorOnFailure(m_storage->SyncSetKeyValue(kLastKnownGoodTimeKey, bytes, sizeof bytes));
    }
    m_lastKnownGoodTime = seconds;
    return CHIP_NO_ERROR;
}

}  // namespace chip
