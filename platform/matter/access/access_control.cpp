/*
 * Keeps each fabric's access control entries in memory, stores each fabric's whole list as one TLV
 * array under a key of its own, and answers access checks against those lists. Init registers the
 * fabric delegate and loads the list of every committed fabric. CreateEntry, UpdateEntry,
 * DeleteEntry and ReplaceEntries validate first, then change the list in memory, then store it,
 * put the old list back if storing fails, and notify listeners only after a successful store.
 * Check lets a PASE commissioning session through; any other request needs an entry whose auth
 * mode, privilege, subject and target all match. A slot in m_lists is free while its fabric is
 * kUndefinedFabricIndex, and the fabric delegate callbacks clear lists.
 */
#include "matter/access/access_control.h"

#include <stdio.h>
#include <string.h>

#include <vemo/core/log.h>

namespace chip {
namespace Access {
namespace {

constexpr const char* TAG = "Matter";
// A full list of a fabric's entries, as stored.
constexpr size_t kMaxStoredListLength = 64 + Config::kAccessControlEntriesPerFabric *
                                                 (24 + 11 * Config::kSubjectsPerAccessControlEntry +
                                                  20 * Config::kTargetsPerAccessControlEntry);

using namespace TLV;

// Builds the storage key from the fabric index in hex; for example, fabric 10 gives "f/a/acl".
void AclKey(char (&out)[PersistentStorageDelegate::kKeyLengthMax + 1], FabricIndex fabric) {
    snprintf(out, sizeof out, "f/%x/acl", static_cast<unsigned>(fabric));
}

// The upper 16 bits are the vendor part and the lower 16 the suffix. Vendor 0xFFFF is rejected.
// Vendor 0 takes suffixes up to 0x7FFF or from 0xFC00 to 0xFFFE, and any other vendor takes only
// the second range. For example, 0x00000006 is valid and 0x12340006 is not.
bool IsValidClusterId(ClusterId id) {
    const uint32_t vendor = id >> 16, suffix = id & 0xFFFF;
    if (vendor == 0xFFFF) return false;
    return vendor == 0 ? suffix <= 0x7FFF || (suffix >= 0xFC00 && suffix <= 0xFFFE)
                       : suffix >= 0xFC00 && suffix <= 0xFFFE;
}

bool IsValidDeviceTypeId(DeviceTypeId id) { return (id >> 16) != 0xFFFF && (id & 0xFFFF) <= 0xBFFF; }

// A CASE Authenticated Tag entry matches when any nonzero CAT of the subject has the same upper
// identifier and a version at least the entry's. For example, an entry at version 2 is matched by
// a CAT at version 3 but not at version 1. Every other entry must equal the subject exactly.
bool SubjectMatches(NodeId entrySubject, const SubjectDescriptor& subject) {
    if (subject.authMode == AuthMode::kCase && IsCASEAuthTagNodeId(entrySubject)) {
        const uint16_t id = static_cast<uint16_t>(entrySubject >> 16);
        const uint16_t version = static_cast<uint16_t>(entrySubject);
        for (CASEAuthTag cat : subject.cats)
            if (cat != 0 && (cat >> 16) == id && (cat & 0xFFFF) >= version) return true;
        return false;
    }
    return entrySubject == subject.subject;
}

// Each flag that is set narrows the target; a target with only the cluster flag matches that
// cluster on every endpoint.
bool TargetMatches(const AccessControl::Target& target, const RequestPath& path) {
    // Device types of endpoints are not tracked here: such a target grants nothing.
    if (target.flags & AccessControl::Target::kDeviceType) return false;
    if ((target.flags & AccessControl::Target::kCluster) && target.cluster != path.cluster) return false;
    if ((target.flags & AccessControl::Target::kEndpoint) && target.endpoint != path.endpoint) return false;
    return true;
}

// Reads a nullable list member: null leaves count 0.
template <typename Each>
CHIP_ERROR ReadNullableList(TLVReader& reader, size_t limit, size_t& count, Each each) {
    // A null member and an empty array both give count 0. Because count only grows after each
    // succeeds, a failure leaves count at the number of elements already read. An element past
    // limit fails with NO_MEMORY before it is decoded.
    count = 0;
    if (reader.GetType() == kTLVType_Null) return CHIP_NO_ERROR;
    if (reader.GetType() != kTLVType_Array) return CHIP_ERROR_WRONG_TLV_TYPE;
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (count >= limit) return CHIP_ERROR_NO_MEMORY;
        ReturnErrorOnFailure(each(count));
        ++count;
    }
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    return reader.ExitContainer(outer);
}

}  // namespace

// The single instance is a function-local static, built on first call.
AccessControl& GetAccessControl() {
    static AccessControl instance;
    return instance;
}

// Administer includes every privilege, Manage includes Operate and View, and Operate and ProxyView
// include View. Any other pair matches only when equal; for example, granted Operate with
// requested Manage gives false.
bool PrivilegeIncludes(Privilege granted, Privilege requested) {
    if (granted == requested || granted == Privilege::kAdminister) return true;
    switch (requested) {
    case Privilege::kView:
        return granted == Privilege::kProxyView || granted == Privilege::kOperate || granted == Privilege::kManage;
    case Privilege::kOperate: return granted == Privilege::kManage;
    default: return false;
    }
}

// A null or insecure session gets the default descriptor. PASE is marked as commissioning and gets
// no subject. CASE copies the peer node id and every CAT slot.
SubjectDescriptor GetSubjectDescriptor(const Session* session) {
    SubjectDescriptor out;
    if (session == nullptr || !session->IsSecure()) return out;
    out.fabricIndex = session->GetFabricIndex();
    if (session->GetSecureType() == Session::SecureType::kPASE) {
        out.authMode = AuthMode::kPase;
        out.isCommissioning = true;
    } else {
        out.authMode = AuthMode::kCase;
        out.subject = session->GetPeerNodeId();
        static_assert(kMaxCATsPerSubject == Session::kMaxCATs, "one CAT list");
        for (size_t i = 0; i < kMaxCATsPerSubject; ++i) out.cats[i] = session->GetCASEAuthTags()[i];
    }
    return out;
}

// Only CASE and group entries are valid, and group entries may not administer. CASE subjects must
// be operational or CAT node ids, and group subjects must be 1 to 0xFFFF. Each target needs at
// least one known flag and no unknown bits, cannot name both an endpoint and a device type, and
// cannot use endpoint 0xFFFF.
bool AccessControl::Entry::IsValid() const {
    if (!IsValidFabricIndex(fabricIndex)) return false;
    if (privilege < Privilege::kView || privilege > Privilege::kAdminister) return false;
    if (authMode != AuthMode::kCase && authMode != AuthMode::kGroup) return false;
    if (authMode == AuthMode::kGroup && privilege == Privilege::kAdminister) return false;
    if (subjectCount > Config::kSubjectsPerAccessControlEntry || targetCount > Config::kTargetsPerAccessControlEntry)
        return false;
    for (size_t i = 0; i < subjectCount; ++i) {
        const NodeId s = subjects[i];
        const bool ok = authMode == AuthMode::kCase ? IsOperationalNodeId(s) || IsCASEAuthTagNodeId(s)
                                                    : s != 0 && s <= 0xFFFF;
        if (!ok) return false;
    }
    for (size_t i = 0; i < targetCount; ++i) {
        const Target& t = targets[i];
        if (t.flags == 0 || (t.flags & ~(Target::kCluster | Target::kEndpoint | Target::kDeviceType)) != 0)
            return false;
        if ((t.flags & Target::kEndpoint) && (t.flags & Target::kDeviceType)) return false;
        if ((t.flags & Target::kCluster) && !IsValidClusterId(t.cluster)) return false;
        if ((t.flags & Target::kEndpoint) && t.endpoint == 0xFFFF) return false;
        if ((t.flags & Target::kDeviceType) && !IsValidDeviceTypeId(t.deviceType)) return false;
    }
    return true;
}

// The context tags are 1 privilege, 2 auth mode, 3 subjects and 4 targets. An empty subject or
// target list is written as null, which ReadNullableList reads back as count 0. Store passes
// withFabricIndex false, so the stored entries carry no fabric index.
CHIP_ERROR EncodeEntry(TLVWriter& writer, Tag tag, const AccessControl::Entry& entry, bool withFabricIndex) {
    TLVType outer, list, target;
    ReturnErrorOnFailure(writer.StartContainer(tag, kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), static_cast<uint8_t>(entry.privilege)));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), static_cast<uint8_t>(entry.authMode)));
    if (entry.subjectCount == 0) {
        ReturnErrorOnFailure(writer.PutNull(ContextTag(3)));
    } else {
        ReturnErrorOnFailure(writer.StartContainer(ContextTag(3), kTLVType_Array, list));
        for (size_t i = 0; i < entry.subjectCount; ++i) ReturnErrorOnFailure(writer.Put(AnonymousTag(), entry.subjects[i]));
        ReturnErrorOnFailure(writer.EndContainer(list));
    }
    if (entry.targetCount == 0) {
        ReturnErrorOnFailure(writer.PutNull(ContextTag(4)));
    } else {
        ReturnErrorOnFailure(writer.StartContainer(ContextTag(4), kTLVType_Array, list));
        for (size_t i = 0; i < entry.targetCount; ++i) {
            const AccessControl::Target& t = entry.targets[i];
            ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, target));
            if (t.flags & AccessControl::Target::kCluster) ReturnErrorOnFailure(writer.Put(ContextTag(0), t.cluster));
            else ReturnErrorOnFailure(writer.PutNull(ContextTag(0)));
            if (t.flags & AccessControl::Target::kEndpoint) ReturnErrorOnFailure(writer.Put(ContextTag(1), t.endpoint));
            else ReturnErrorOnFailure(writer.PutNull(ContextTag(1)));
            if (t.flags & AccessControl::Target::kDeviceType)
                ReturnErrorOnFailure(writer.Put(ContextTag(2), t.deviceType));
            else ReturnErrorOnFailure(writer.PutNull(ContextTag(2)));
            ReturnErrorOnFailure(writer.EndContainer(target));
        }
        ReturnErrorOnFailure(writer.EndContainer(list));
    }
    if (withFabricIndex) ReturnErrorOnFailure(writer.Put(ContextTag(kEntryFabricIndexTag), entry.fabricIndex));
    return writer.EndContainer(outer);
}

namespace {

// out is reset first, so flags from an earlier target cannot carry over. Null and non-context
// members are skipped, so only the fields actually present set their flags.
CHIP_ERROR DecodeTarget(TLVReader& reader, AccessControl::Target& out) {
    if (reader.GetType() != kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
    out = AccessControl::Target();
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (!IsContextTag(reader.GetTag()) || reader.GetType() == kTLVType_Null) continue;
        switch (TagNumFromTag(reader.GetTag())) {
        case 0:
            ReturnErrorOnFailure(reader.Get(out.cluster));
            out.flags |= AccessControl::Target::kCluster;
            break;
        case 1:
            ReturnErrorOnFailure(reader.Get(out.endpoint));
            out.flags |= AccessControl::Target::kEndpoint;
            break;
        case 2:
            ReturnErrorOnFailure(reader.Get(out.deviceType));
            out.flags |= AccessControl::Target::kDeviceType;
            break;
        default: break;
        }
    }
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    return reader.ExitContainer(outer);
}

}  // namespace

// Decoding goes into a local copy, and entry is assigned only on full success, so any error leaves
// the caller's entry unchanged. The fabric index starts from the caller's value and a fabric index
// member can override it. Privilege and auth mode are required; missing subjects or targets mean
// counts of 0. Nothing is validated here; callers run IsValid.
CHIP_ERROR DecodeEntry(TLVReader& reader, AccessControl::Entry& entry) {
    if (reader.GetType() != kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
    AccessControl::Entry out;
    out.fabricIndex = entry.fabricIndex;
    bool hasPrivilege = false, hasAuthMode = false;
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (!IsContextTag(reader.GetTag())) continue;
        switch (TagNumFromTag(reader.GetTag())) {
        case 1: {
            uint8_t v = 0;
            ReturnErrorOnFailure(reader.Get(v));
            out.privilege = static_cast<Privilege>(v);
            hasPrivilege = true;
            break;
        }
        case 2: {
            uint8_t v = 0;
            ReturnErrorOnFailure(reader.Get(v));
            out.authMode = static_cast<AuthMode>(v);
            hasAuthMode = true;
            break;
        }
        case 3:
            ReturnErrorOnFailure(ReadNullableList(reader, Config::kSubjectsPerAccessControlEntry, out.subjectCount,
                                                  [&](size_t i) { return reader.Get(out.subjects[i]); }));
            break;
        case 4:
            ReturnErrorOnFailure(ReadNullableList(reader, Config::kTargetsPerAccessControlEntry, out.targetCount,
                                                  [&](size_t i) { return DecodeTarget(reader, out.targets[i]); }));
            break;
        case kEntryFabricIndexTag: ReturnErrorOnFailure(reader.Get(out.fabricIndex)); break;
        default: break;
        }
    }
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    if (!hasPrivilege || !hasAuthMode) return CHIP_ERROR_INVALID_ARGUMENT;
    entry = out;
    return CHIP_NO_ERROR;
}

// ---- AccessControl ----

CHIP_ERROR AccessControl::Init(PersistentStorageDelegate* storage, FabricTable& fabrics) {
    if (storage == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    // Finish runs first, so a second Init drops the earlier delegate registration and lists.
    Finish();
    m_storage = storage;
    m_fabrics = &fabrics;
    m_fabricDelegate.owner = this;
    ReturnErrorOnFailure(fabrics.AddFabricDelegate(&m_fabricDelegate));
    for (size_t i = 0; i < Config::kMaxFabrics; ++i) {
        const FabricInfo* info = fabrics.FabricAt(i);
        // Pending fabrics are not loaded; OnFabricCommitted deals with their index once committed.
        if (info == nullptr || info->IsPending()) continue;
        const CHIP_ERROR err = Load(info->GetFabricIndex());
        // A missing key just means no list. Any other load error is logged, that fabric keeps no
        // entries, and Init still succeeds.
        if (err != CHIP_NO_ERROR && err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND)
            VEMO_LOG_E(TAG, "ACL of fabric %u not loaded (0x%lx)", info->GetFabricIndex(),
                       static_cast<unsigned long>(err.AsInteger()));
    }
    return CHIP_NO_ERROR;
}

void AccessControl::Finish() {
    if (m_fabrics != nullptr) m_fabrics->RemoveFabricDelegate(&m_fabricDelegate);
    for (FabricEntries& list : m_lists) list = FabricEntries();
    m_storage = nullptr;
    m_fabrics = nullptr;
}

// Listeners form an intrusive list through next and are pushed at the head. Null or an already
// present listener is ignored. A listener must stay alive while it is registered.
void AccessControl::AddEntryListener(EntryListener* listener) {
    if (listener == nullptr) return;
    for (EntryListener* l = m_listeners; l != nullptr; l = l->next)
        if (l == listener) return;
    listener->next = m_listeners;
    m_listeners = listener;
}

void AccessControl::RemoveEntryListener(EntryListener* listener) {
    // Walks the links by address so the head and inner nodes unlink the same way; an unknown
    // listener changes nothing.
    for (EntryListener** l = &m_listeners; *l != nullptr; l = &(*l)->next) {
        if (*l == listener) {
            *l = listener->next;
            listener->next = nullptr;
            return;
        }
    }
}

CHIP_ERROR AccessControl::Check(const SubjectDescriptor& subject, const RequestPath& path, Privilege privilege) const {
    // Whoever holds the passcode over a PASE session is commissioning the node: administrator.
    if (subject.authMode == AuthMode::kPase && subject.isCommissioning) return CHIP_NO_ERROR;
    if (subject.authMode != AuthMode::kCase && subject.authMode != AuthMode::kGroup) return CHIP_ERROR_ACCESS_DENIED;
    // A fabric with no list grants nothing to CASE or group subjects.
    const FabricEntries* list = Find(subject.fabricIndex);
    if (list == nullptr) return CHIP_ERROR_ACCESS_DENIED;
    for (size_t i = 0; i < list->count; ++i) {
        const Entry& entry = list->entries[i];
        if (entry.authMode != subject.authMode || !PrivilegeIncludes(entry.privilege, privilege)) continue;
        // An empty subject list matches any subject of that auth mode, and an empty target list
        // matches any path. The first entry that matches on all counts grants access.
        bool subjectOk = entry.subjectCount == 0;
        for (size_t s = 0; !subjectOk && s < entry.subjectCount; ++s) subjectOk = SubjectMatches(entry.subjects[s], subject);
        if (!subjectOk) continue;
        bool targetOk = entry.targetCount == 0;
        for (size_t t = 0; !targetOk && t < entry.targetCount; ++t) targetOk = TargetMatches(entry.targets[t], path);
        if (targetOk) return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_ACCESS_DENIED;
}

AccessControl::FabricEntries* AccessControl::Find(FabricIndex fabric) {
    // An invalid index returns null without scanning the slots.
    if (!IsValidFabricIndex(fabric)) return nullptr;
    for (FabricEntries& list : m_lists)
        if (list.fabric == fabric) return &list;
    return nullptr;
}

const AccessControl::FabricEntries* AccessControl::Find(FabricIndex fabric) const {
    return const_cast<AccessControl*>(this)->Find(fabric);
}

// A new slot is claimed only for a fabric the fabric table knows, and only the first free one. The
// result is null when every slot is taken.
AccessControl::FabricEntries* AccessControl::FindOrCreate(FabricIndex fabric) {
    FabricEntries* list = Find(fabric);
    if (list != nullptr) return list;
    if (m_fabrics == nullptr || m_fabrics->FindFabricWithIndex(fabric) == nullptr) return nullptr;
    for (FabricEntries& candidate : m_lists) {
        if (candidate.fabric == kUndefinedFabricIndex) {
            candidate = FabricEntries();
            candidate.fabric = fabric;
            return &candidate;
        }
    }
    return nullptr;
}

CHIP_ERROR AccessControl::Store(const FabricEntries& list) {
    if (m_storage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    char key[PersistentStorageDelegate::kKeyLengthMax + 1];
    AclKey(key, list.fabric);
    // An empty list deletes the key, and an already absent key counts as success.
    if (list.count == 0) {
        const CHIP_ERROR err = m_storage->SyncDeleteKeyValue(key);
        return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
    }
    // The whole list is encoded into one static buffer sized for a full list, then written with a
    // single set.
    static uint8_t buffer[kMaxStoredListLength];  // the Matter thread's alone
    TLVWriter writer;
    writer.Init(buffer, sizeof buffer);
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Array, outer));
    for (size_t i = 0; i < list.count; ++i) ReturnErrorOnFailure(EncodeEntry(writer, AnonymousTag(), list.entries[i], false));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    return m_storage->SyncSetKeyValue(key, buffer, static_cast<uint16_t>(writer.GetLengthWritten()));
}

// Requires m_storage, which Init sets before calling this. size goes in as the buffer's capacity
// and comes back as the stored length. A value too long for the buffer is reported as
// INVALID_MESSAGE_LENGTH.
CHIP_ERROR AccessControl::Load(FabricIndex fabric) {
    static uint8_t buffer[kMaxStoredListLength];
    char key[PersistentStorageDelegate::kKeyLengthMax + 1];
    AclKey(key, fabric);
    uint16_t size = sizeof buffer;
    CHIP_ERROR err = m_storage->SyncGetKeyValue(key, buffer, size);
    if (err == CHIP_ERROR_BUFFER_TOO_SMALL || (err == CHIP_NO_ERROR && size > sizeof buffer))
        return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    ReturnErrorOnFailure(err);

    // Decoding goes into a local list, so a bad stored value leaves memory untouched.
    FabricEntries loaded;
    loaded.fabric = fabric;
    TLVReader reader;
    reader.Init(buffer, size);
    TLVType outer;
    ReturnErrorOnFailure(reader.Next(kTLVType_Array, AnonymousTag()));
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (loaded.count >= Config::kAccessControlEntriesPerFabric) return CHIP_ERROR_NO_MEMORY;
        Entry& entry = loaded.entries[loaded.count];
        entry.fabricIndex = fabric;
        ReturnErrorOnFailure(DecodeEntry(reader, entry));
        // The index is set again after decoding, so a fabric index stored inside the value cannot
        // move an entry to another fabric.
        entry.fabricIndex = fabric;
        if (!entry.IsValid()) return CHIP_ERROR_INVALID_ARGUMENT;
        ++loaded.count;
    }
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    ReturnErrorOnFailure(reader.ExitContainer(outer));
    // The slot is claimed only after the whole list has decoded and validated.
    FabricEntries* list = FindOrCreate(fabric);
    if (list == nullptr) return CHIP_ERROR_NO_MEMORY;
    *list = loaded;
    return CHIP_NO_ERROR;
}

void AccessControl::Notify(const SubjectDescriptor* subject, FabricIndex fabric, size_t index, const Entry* entry,
                           ChangeType change) {
    // Listeners are called most recently added first.
    for (EntryListener* l = m_listeners; l != nullptr; l = l->next) l->OnEntryChanged(subject, fabric, index, entry, change);
}

CHIP_ERROR AccessControl::GetEntryCount(FabricIndex fabric, size_t& count) const {
    if (!IsValidFabricIndex(fabric)) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    const FabricEntries* list = Find(fabric);
    // A valid fabric with no list reports 0 entries, not an error.
    count = list == nullptr ? 0 : list->count;
    return CHIP_NO_ERROR;
}

CHIP_ERROR AccessControl::ReadEntry(FabricIndex fabric, size_t index, Entry& out) const {
    const FabricEntries* list = Find(fabric);
    if (list == nullptr || index >= list->count) return CHIP_ERROR_NOT_FOUND;
    out = list->entries[index];
    return CHIP_NO_ERROR;
}

// The copy is appended at the end; for example, with 2 entries it lands at index 2. If the store
// fails the count is reverted, and a slot this call just claimed is freed again.
CHIP_ERROR AccessControl::CreateEntry(const SubjectDescriptor* subject, FabricIndex fabric, const Entry& entry,
                                      size_t* outIndex) {
    Entry copy = entry;
    copy.fabricIndex = fabric;
    if (!copy.IsValid()) return CHIP_ERROR_INVALID_ARGUMENT;
    FabricEntries* list = FindOrCreate(fabric);
    if (list == nullptr) return CHIP_ERROR_INVALID_FABRIC_INDEX;
    if (list->count >= Config::kAccessControlEntriesPerFabric) return CHIP_ERROR_NO_MEMORY;
    list->entries[list->count++] = copy;
    const CHIP_ERROR err = Store(*list);
    if (err != CHIP_NO_ERROR) {
        --list->count;
        if (list->count == 0) list->fabric = kUndefinedFabricIndex;
        return err;
    }
    if (outIndex != nullptr) *outIndex = list->count - 1;
    Notify(subject, fabric, list->count - 1, &copy, ChangeType::kAdded);
    return CHIP_NO_ERROR;
}

CHIP_ERROR AccessControl::UpdateEntry(const SubjectDescriptor* subject, FabricIndex fabric, size_t index,
                                      const Entry& entry) {
    FabricEntries* list = Find(fabric);
    if (list == nullptr || index >= list->count) return CHIP_ERROR_NOT_FOUND;
    Entry copy = entry;
    copy.fabricIndex = fabric;
    if (!copy.IsValid()) return CHIP_ERROR_INVALID_ARGUMENT;
    // The previous entry is kept so a failed store can put it back.
    const Entry previous = list->entries[index];
    list->entries[index] = copy;
    const CHIP_ERROR err = Store(*list);
    if (err != CHIP_NO_ERROR) {
        list->entries[index] = previous;
        return err;
    }
    Notify(subject, fabric, index, &copy, ChangeType::kChanged);
    return CHIP_NO_ERROR;
}

CHIP_ERROR AccessControl::DeleteEntry(const SubjectDescriptor* subject, FabricIndex fabric, size_t index) {
    FabricEntries* list = Find(fabric);
    if (list == nullptr || index >= list->count) return CHIP_ERROR_NOT_FOUND;
    const FabricEntries previous = *list;
    // Later entries shift down by one; for example, deleting index 0 of 3 moves entries 1 and 2 to
    // 0 and 1. The snapshot both restores the list on a failed store and supplies the removed
    // entry for the notification.
    for (size_t i = index; i + 1 < list->count; ++i) list->entries[i] = list->entries[i + 1];
    list->entries[--list->count] = Entry();
    const CHIP_ERROR err = Store(*list);
    if (err != CHIP_NO_ERROR) {
        *list = previous;
        return err;
    }
    // The slot is freed only after the store succeeds, so a failed delete keeps the fabric's slot.
    if (list->count == 0) list->fabric = kUndefinedFabricIndex;
    Notify(subject, fabric, index, &previous.entries[index], ChangeType::kRemoved);
    return CHIP_NO_ERROR;
}

CHIP_ERROR AccessControl::ReplaceEntries(const SubjectDescriptor* subject, FabricIndex fabric, const Entry* entries,
                                         size_t count) {
    // Every entry is copied and validated before the live list is touched, so a bad entry changes
    // nothing.
    if (count > Config::kAccessControlEntriesPerFabric) return CHIP_ERROR_NO_MEMORY;
    if (count != 0 && entries == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    FabricEntries replacement;
    replacement.fabric = fabric;
    replacement.count = count;
    for (size_t i = 0; i < count; ++i) {
        replacement.entries[i] = entries[i];
        replacement.entries[i].fabricIndex = fabric;
        if (!replacement.entries[i].IsValid()) return CHIP_ERROR_INVALID_ARGUMENT;
    }
    // Replacing with nothing uses Find, so no slot is claimed just to be emptied. Without a list,
    // success is reported only for a fabric the table knows.
    FabricEntries* list = count == 0 ? Find(fabric) : FindOrCreate(fabric);
    if (list == nullptr) {
        if (count != 0) return CHIP_ERROR_INVALID_FABRIC_INDEX;
        if (!IsValidFabricIndex(fabric) || m_fabrics == nullptr || m_fabrics->FindFabricWithIndex(fabric) == nullptr)
            return CHIP_ERROR_INVALID_FABRIC_INDEX;
        return CHIP_NO_ERROR;  // nothing there, nothing to remove
    }
    const FabricEntries previous = *list;
    *list = replacement;
    const CHIP_ERROR err = Store(*list);
    if (err != CHIP_NO_ERROR) {
        *list = previous;
        // Restoring a list that was empty, such as a slot this call just claimed, frees the slot.
        if (list->count == 0) list->fabric = kUndefinedFabricIndex;
        return err;
    }
    if (list->count == 0) list->fabric = kUndefinedFabricIndex;
    // Listeners hear a removal for each old entry, then an addition for each new one, all with
    // this call's subject.
    for (size_t i = 0; i < previous.count; ++i) Notify(subject, fabric, i, &previous.entries[i], ChangeType::kRemoved);
    for (size_t i = 0; i < count; ++i) Notify(subject, fabric, i, &replacement.entries[i], ChangeType::kAdded);
    return CHIP_NO_ERROR;
}

// Clears the list in memory and deletes the stored key even when no list was in memory. A failed
// delete is only logged.
void AccessControl::DeleteAllEntriesForFabric(FabricIndex fabric) {
    if (!IsValidFabricIndex(fabric)) return;
    FabricEntries* list = Find(fabric);
    if (list != nullptr) *list = FabricEntries();
    if (m_storage == nullptr) return;
    char key[PersistentStorageDelegate::kKeyLengthMax + 1];
    AclKey(key, fabric);
    const CHIP_ERROR err = m_storage->SyncDeleteKeyValue(key);
    if (err != CHIP_NO_ERROR && err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND)
        VEMO_LOG_W(TAG, "ACL of fabric %u not deleted (0x%lx)", fabric, static_cast<unsigned long>(err.AsInteger()));
}

void AccessControl::FabricDelegate::OnFabricRemoved(const FabricTable& table, FabricIndex index) {
    (void)table;
    // Forwards the fabric's removal to the owning instance, if one has been set by Init.
    if (owner != nullptr) owner->DeleteAllEntriesForFabric(index);
}

void AccessControl::FabricDelegate::OnFabricCommitted(const FabricTable& table, FabricIndex index) {
    (void)table;
    // A list stored under this index by a fabric that never got committed (a power cut under
    // the fail-safe) must not come back for this one.
    if (owner != nullptr && owner->Find(index) == nullptr) owner->DeleteAllEntriesForFabric(index);
}

}  // namespace Access
}  // namespace chip
