// Groups and key set records per fabric, with their storage format: a version byte, the
// three counts, then the fixed-size records.
#include <matter/clusters/group_data.h>

#include <stdio.h>
#include <string.h>

#include <matter/im/data_model.h>
#include <vemo/core/log.h>

namespace chip {

using app::Status;

namespace {

constexpr const char* TAG = "MatterGroups";
// Written as the first byte of every record. Load drops any record whose first byte differs.
constexpr uint8_t kFormatVersion = 1;
// What subscribers see of this data: Group Key Management's GroupKeyMap and GroupTable.
constexpr ClusterId kGroupKeyManagement = 0x003F;
constexpr AttributeId kGroupKeyMap = 0x0000, kGroupTable = 0x0001;

// Reports a change on endpoint 0 of Group Key Management, so subscribers to GroupKeyMap or
// GroupTable are told to re-read.
void Changed(AttributeId attribute) { MatterReportingAttributeChangeCallback(0, kGroupKeyManagement, attribute); }

// Builds the storage key for each fabric with the index in hex; for example, fabric 10 gives
// "f/a/gd". snprintf truncates the key to size.
void Key(FabricIndex fabric, char* out, size_t size) { snprintf(out, size, "f/%x/gd", fabric); }

// Serialised form: little-endian fields, no padding.
struct Buffer {
    // Cursor over a byte array the caller owns. ok turns false at the first access that would pass
    // size and stays false, so a whole record is checked once at the end instead of after each
    // field.
    uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool ok = true;
    // Writes v least significant byte first: Put(0x1234, 2) stores 0x34 then 0x12. On overflow
    // nothing is written and pos does not move.
    void Put(uint64_t v, size_t width) {
        if (pos + width > size) {
            ok = false;
            return;
        }
        for (size_t i = 0; i < width; ++i, v >>= 8) data[pos++] = static_cast<uint8_t>(v);
    }
    uint64_t Get(size_t width) {
        if (pos + width > size) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        // Reads from the last byte to the first so the first byte ends up lowest, which undoes
        // Put: bytes 0x34 0x12 give 0x1234. A short read returns 0 and leaves pos unchanged.
        for (size_t i = width; i-- > 0;) v = v << 8 | data[pos + i];
        pos += width;
        return v;
    }
};

// Largest possible record. It holds 4 header bytes, then for each group 2 (id) + 1 (count) + 2 per
// endpoint slot + the name without its terminator. Each key set takes 2 + 1 + 1 + three 8-byte
// start times, and each map entry 4. With 2 endpoint slots and 16 name bytes, a group takes 23
// bytes and a key set 28.
constexpr size_t kRecordBytes = 4 + Config::kMaxGroupsPerFabric * (2 + 1 + 2 * GroupDataProvider::kMaxEndpointsPerGroup +
                                                                   GroupDataProvider::kMaxGroupNameLength) +
                                GroupDataProvider::kMaxKeySets * (2 + 1 + 1 + 3 * 8) +
                                GroupDataProvider::kMaxKeyMapEntries * 4;

}  // namespace

GroupDataProvider& GroupDataProvider::Instance() {
    static GroupDataProvider instance;
    return instance;
}

// Every slot is cleared before loading, so calling Init again discards what memory held. The
// delegate's owner is set even when storage or the table is null, so fabric removals still reach
// RemoveFabric.
void GroupDataProvider::Init(PersistentStorageDelegate* storage, const FabricTable* fabrics) {
    m_storage = storage;
    m_fabricDelegate.owner = this;
    for (FabricData& f : m_fabrics) f = FabricData();
    if (storage == nullptr || fabrics == nullptr) return;
    for (size_t slot = 0; slot < Config::kMaxFabrics; ++slot) {
        const FabricInfo* info = fabrics->FabricAt(slot);
        if (info != nullptr && info->IsInitialized()) Load(info->GetFabricIndex());
    }
}

// Decodes the fabric's record into a local FabricData and installs it only when the whole record
// passes. A missing record, a wrong version, counts over the limits or a damaged entry leaves
// memory as it was.
void GroupDataProvider::Load(FabricIndex fabric) {
    uint8_t raw[kRecordBytes];
    // size is the buffer capacity going in and the stored length coming out. Buffer is bounded by
    // the stored length, so a short record makes a Get fail instead of reading stale bytes.
    uint16_t size = sizeof(raw);
    char key[PersistentStorageDelegate::kKeyLengthMax + 1];
    Key(fabric, key, sizeof(key));
    if (!m_storage->SyncGetKeyValue(key, raw, size).IsSuccess()) return;
    Buffer b{raw, size};
    FabricData d;
    d.fabric = fabric;
    const uint8_t version = static_cast<uint8_t>(b.Get(1));
    d.groupCount = static_cast<uint8_t>(b.Get(1));
    d.keySetCount = static_cast<uint8_t>(b.Get(1));
    d.mapCount = static_cast<uint8_t>(b.Get(1));
    // The counts are checked before any entry is read, so the loops below never index past groups,
    // keySets or map.
    if (version != kFormatVersion || d.groupCount > Config::kMaxGroupsPerFabric || d.keySetCount > kMaxKeySets ||
        d.mapCount > kMaxKeyMapEntries) {
        VEMO_LOG_W(TAG, "Dropped the group data of fabric %u: not a record this build reads", fabric);
        return;
    }
    for (uint8_t i = 0; i < d.groupCount; ++i) {
        GroupInfo& g = d.groups[i];
        g.groupId = static_cast<GroupId>(b.Get(2));
        g.endpointCount = static_cast<uint8_t>(b.Get(1));
        // Every endpoint slot and every name byte is read whatever the counts say, matching the
        // fixed-size entries Store writes.
        for (size_t e = 0; e < kMaxEndpointsPerGroup; ++e) g.endpoints[e] = static_cast<EndpointId>(b.Get(2));
        for (size_t c = 0; c < kMaxGroupNameLength; ++c) g.name[c] = static_cast<char>(b.Get(1));
        // Forces termination, since the stored name bytes carry no terminator of their own.
        g.name[kMaxGroupNameLength] = 0;
        // A group with more endpoints than the slots hold, or with id 0, marks the record damaged.
        // Reading still continues to the end.
        if (g.endpointCount > kMaxEndpointsPerGroup || g.groupId == 0) b.ok = false;
    }
    for (uint8_t i = 0; i < d.keySetCount; ++i) {
        KeySet& k = d.keySets[i];
        k.keysetId = static_cast<KeysetId>(b.Get(2));
        k.policy = static_cast<uint8_t>(b.Get(1));
        k.numKeys = static_cast<uint8_t>(b.Get(1));
        for (uint64_t& t : k.startTimes) t = b.Get(8);
        // A key set with fewer than 1 or more than 3 epoch keys marks the record damaged.
        if (k.numKeys < 1 || k.numKeys > 3) b.ok = false;
    }
    for (uint8_t i = 0; i < d.mapCount; ++i) {
        d.map[i].groupId = static_cast<GroupId>(b.Get(2));
        d.map[i].keysetId = static_cast<KeysetId>(b.Get(2));
    }
    if (!b.ok) {
        VEMO_LOG_W(TAG, "Dropped the group data of fabric %u: the record is damaged", fabric);
        return;
    }
    // If other fabrics hold every slot, the decoded data is discarded.
    FabricData* slot = FindOrCreate(fabric);
    if (slot != nullptr) *slot = d;
}

Status GroupDataProvider::Store(const FabricData& d) {
    // Without storage the change counts as saved and lives only in memory.
    if (m_storage == nullptr) return Status::Success;
    uint8_t raw[kRecordBytes];
    Buffer b{raw, sizeof(raw)};
    b.Put(kFormatVersion, 1);
    b.Put(d.groupCount, 1);
    b.Put(d.keySetCount, 1);
    b.Put(d.mapCount, 1);
    for (uint8_t i = 0; i < d.groupCount; ++i) {
        const GroupInfo& g = d.groups[i];
        b.Put(g.groupId, 2);
        b.Put(g.endpointCount, 1);
        // Writes every endpoint slot and the full name field whatever endpointCount is, so each
        // group entry has the same length.
        for (EndpointId e : g.endpoints) b.Put(e, 2);
        for (size_t c = 0; c < kMaxGroupNameLength; ++c) b.Put(static_cast<uint8_t>(g.name[c]), 1);
    }
    for (uint8_t i = 0; i < d.keySetCount; ++i) {
        const KeySet& k = d.keySets[i];
        b.Put(k.keysetId, 2);
        b.Put(k.policy, 1);
        b.Put(k.numKeys, 1);
        for (uint64_t t : k.startTimes) b.Put(t, 8);
    }
    for (uint8_t i = 0; i < d.mapCount; ++i) {
        b.Put(d.map[i].groupId, 2);
        b.Put(d.map[i].keysetId, 2);
    }
    char key[PersistentStorageDelegate::kKeyLengthMax + 1];
    Key(d.fabric, key, sizeof(key));
    // Only b.pos bytes are stored; for example, one group with no key sets or map entries gives 4
    // + 23 = 27 bytes. A buffer overflow or a storage failure returns Failure, and callers then
    // restore their earlier copy.
    if (!b.ok || !m_storage->SyncSetKeyValue(key, raw, static_cast<uint16_t>(b.pos)).IsSuccess()) return Status::Failure;
    return Status::Success;
}

GroupDataProvider::FabricData* GroupDataProvider::Find(FabricIndex fabric) {
    // Free slots carry kUndefinedFabricIndex, so searching for it would return an empty slot.
    if (fabric == kUndefinedFabricIndex) return nullptr;
    for (FabricData& f : m_fabrics)
        if (f.fabric == fabric) return &f;
    // Not loaded yet (no fabric table at Init): storage may have it.
    if (m_storage != nullptr && !m_loading) {
        // While this flag is set, the Load started here cannot begin another Load through
        // FindOrCreate and Find. Its FindOrCreate falls through to claiming a free slot instead.
        m_loading = true;
        Load(fabric);
        m_loading = false;
        for (FabricData& f : m_fabrics)
            if (f.fabric == fabric) return &f;
    }
    return nullptr;
}

GroupDataProvider::FabricData* GroupDataProvider::FindOrCreate(FabricIndex fabric) {
    FabricData* f = Find(fabric);
    if (f != nullptr || fabric == kUndefinedFabricIndex) return f;
    // Takes the first free slot and resets it. Returns null when all kMaxFabrics slots are in use.
    for (FabricData& slot : m_fabrics)
        if (slot.fabric == kUndefinedFabricIndex) {
            slot = FabricData();
            slot.fabric = fabric;
            return &slot;
        }
    return nullptr;
}

const GroupDataProvider::FabricData* GroupDataProvider::GetFabricData(FabricIndex fabric) const {
    // Find is non-const because a miss may load the record from storage into a slot, and a const
    // caller can trigger that.
    return const_cast<GroupDataProvider*>(this)->Find(fabric);
}

// Indexed by slot, not by fabric index. Callers walk 0 to kMaxFabrics - 1 and skip the nulls.
const GroupDataProvider::FabricData* GroupDataProvider::FabricDataAt(size_t slot) const {
    if (slot >= Config::kMaxFabrics || m_fabrics[slot].fabric == kUndefinedFabricIndex) return nullptr;
    return &m_fabrics[slot];
}

const GroupDataProvider::GroupInfo* GroupDataProvider::FindGroup(FabricIndex fabric, GroupId group) const {
    const FabricData* f = GetFabricData(fabric);
    if (f == nullptr) return nullptr;
    for (uint8_t i = 0; i < f->groupCount; ++i)
        if (f->groups[i].groupId == group) return &f->groups[i];
    return nullptr;
}

bool GroupDataProvider::GroupHasEndpoint(FabricIndex fabric, GroupId group, EndpointId endpoint) const {
    const GroupInfo* g = FindGroup(fabric, group);
    if (g == nullptr) return false;
    for (uint8_t i = 0; i < g->endpointCount; ++i)
        if (g->endpoints[i] == endpoint) return true;
    return false;
}

size_t GroupDataProvider::GroupCapacity(FabricIndex fabric) const {
    const FabricData* f = GetFabricData(fabric);
    // Number of free group entries left; for example, a limit of 4 with 3 groups gives 1. A fabric
    // with no data reports the full limit.
    return Config::kMaxGroupsPerFabric - (f != nullptr ? f->groupCount : 0);
}

Status GroupDataProvider::AddGroupEndpoint(FabricIndex fabric, GroupId group, EndpointId endpoint, const char* name,
                                           size_t nameLength) {
    if (group == 0 || nameLength > kMaxGroupNameLength) return Status::ConstraintError;
    FabricData* f = FindOrCreate(fabric);
    if (f == nullptr) return Status::ResourceExhausted;
    // Copy of the fabric's data. Each failure after a change restores it, so memory matches what
    // storage holds.
    const FabricData before = *f;
    GroupInfo* g = nullptr;
    for (uint8_t i = 0; i < f->groupCount; ++i)
        if (f->groups[i].groupId == group) g = &f->groups[i];
    if (g == nullptr) {
        // Fails before anything has changed, so there is nothing to restore.
        if (f->groupCount >= Config::kMaxGroupsPerFabric) return Status::ResourceExhausted;
        g = &f->groups[f->groupCount++];
        *g = GroupInfo();
        g->groupId = group;
    }
    bool present = false;
    // An endpoint already present is not added again. The name below is still replaced and the
    // record stored.
    for (uint8_t i = 0; i < g->endpointCount; ++i) present = present || g->endpoints[i] == endpoint;
    if (!present) {
        if (g->endpointCount >= kMaxEndpointsPerGroup) {
            *f = before;
            return Status::ResourceExhausted;
        }
        g->endpoints[g->endpointCount++] = endpoint;
    }
    // Clearing first drops the tail of a longer earlier name. nameLength is at most
    // kMaxGroupNameLength, so the last byte stays 0.
    memset(g->name, 0, sizeof(g->name));
    if (nameLength > 0) memcpy(g->name, name, nameLength);
    const Status st = Store(*f);
    if (st != Status::Success) *f = before;
    else Changed(kGroupTable);
    return st;
}

Status GroupDataProvider::RemoveGroupEndpoint(FabricIndex fabric, GroupId group, EndpointId endpoint) {
    if (group == 0) return Status::ConstraintError;
    FabricData* f = Find(fabric);
    if (f == nullptr) return Status::NotFound;
    for (uint8_t i = 0; i < f->groupCount; ++i) {
        GroupInfo& g = f->groups[i];
        if (g.groupId != group) continue;
        for (uint8_t e = 0; e < g.endpointCount; ++e) {
            if (g.endpoints[e] != endpoint) continue;
            const FabricData before = *f;
            // Removal moves the last endpoint into the freed slot, so order is not kept: [5, 7]
            // minus 5 becomes [7]. A group left with no endpoints is removed from the group list
            // the same way.
            g.endpoints[e] = g.endpoints[--g.endpointCount];
            if (g.endpointCount == 0) f->groups[i] = f->groups[--f->groupCount];
            const Status st = Store(*f);
            if (st != Status::Success) *f = before;
            else Changed(kGroupTable);
            return st;
        }
    }
    return Status::NotFound;
}

void GroupDataProvider::RemoveEndpointFromAllGroups(FabricIndex fabric, EndpointId endpoint) {
    FabricData* f = Find(fabric);
    if (f == nullptr) return;
    // Walks backwards so that an entry moved in from the end has already been visited. For
    // example, removing 3 from [3, 5, 3] proceeds as [3, 5], then [5].
    for (uint8_t i = f->groupCount; i-- > 0;) {
        GroupInfo& g = f->groups[i];
        for (uint8_t e = g.endpointCount; e-- > 0;)
            if (g.endpoints[e] == endpoint) g.endpoints[e] = g.endpoints[--g.endpointCount];
        if (g.endpointCount == 0) f->groups[i] = f->groups[--f->groupCount];
    }
    (void)Store(*f);
    Changed(kGroupTable);
}

Status GroupDataProvider::SetKeySet(FabricIndex fabric, const KeySet& keySet) {
    // Key set 0 is kept for the IPK and cannot be set here.
    if (keySet.keysetId == 0) return Status::InvalidCommand;
    FabricData* f = FindOrCreate(fabric);
    if (f == nullptr) return Status::ResourceExhausted;
    const FabricData before = *f;
    KeySet* slot = nullptr;
    for (uint8_t i = 0; i < f->keySetCount; ++i)
        if (f->keySets[i].keysetId == keySet.keysetId) slot = &f->keySets[i];
    if (slot == nullptr) {
        if (f->keySetCount >= kMaxKeySets) return Status::ResourceExhausted;
        slot = &f->keySets[f->keySetCount++];
    }
    *slot = keySet;
    const Status st = Store(*f);
    if (st != Status::Success) *f = before;
    return st;
}

const GroupDataProvider::KeySet* GroupDataProvider::GetKeySet(FabricIndex fabric, KeysetId id) const {
    const FabricData* f = GetFabricData(fabric);
    if (f == nullptr) return nullptr;
    for (uint8_t i = 0; i < f->keySetCount; ++i)
        if (f->keySets[i].keysetId == id) return &f->keySets[i];
    return nullptr;
}

Status GroupDataProvider::RemoveKeySet(FabricIndex fabric, KeysetId id) {
    FabricData* f = Find(fabric);
    if (f == nullptr) return Status::NotFound;
    for (uint8_t i = 0; i < f->keySetCount; ++i) {
        if (f->keySets[i].keysetId != id) continue;
        const FabricData before = *f;
        // Uses the same swap-with-last removal as for endpoints, so the order of key sets is not
        // kept.
        f->keySets[i] = f->keySets[--f->keySetCount];
        const Status st = Store(*f);
        if (st != Status::Success) *f = before;
        return st;
    }
    return Status::NotFound;
}

Status GroupDataProvider::ReplaceKeyMap(FabricIndex fabric, const KeyMapEntry* entries, size_t count) {
    // Checked before any slot is claimed. A count of 0 clears the map.
    if (count > kMaxKeyMapEntries) return Status::ResourceExhausted;
    FabricData* f = FindOrCreate(fabric);
    if (f == nullptr) return Status::ResourceExhausted;
    const FabricData before = *f;
    for (size_t i = 0; i < count; ++i) f->map[i] = entries[i];
    // The count is set after the copy. If storing fails, the whole earlier map is restored.
    f->mapCount = static_cast<uint8_t>(count);
    const Status st = Store(*f);
    if (st != Status::Success) *f = before;
    else Changed(kGroupKeyMap);
    return st;
}

bool GroupDataProvider::HasKeyMapForGroup(FabricIndex fabric, GroupId group) const {
    const FabricData* f = GetFabricData(fabric);
    if (f == nullptr) return false;
    for (uint8_t i = 0; i < f->mapCount; ++i)
        if (f->map[i].groupId == group) return true;
    return false;
}

void GroupDataProvider::RemoveFabric(FabricIndex fabric) {
    FabricData* f = Find(fabric);
    if (f != nullptr) {
        *f = FabricData();
        Changed(kGroupKeyMap);
        Changed(kGroupTable);
    }
    // The stored record is deleted even when nothing was loaded for the fabric. The result of the
    // delete is not checked.
    if (m_storage == nullptr || fabric == kUndefinedFabricIndex) return;
    char key[PersistentStorageDelegate::kKeyLengthMax + 1];
    Key(fabric, key, sizeof(key));
    (void)m_storage->SyncDeleteKeyValue(key);
}

void GroupDataProvider::Delegate::OnFabricRemoved(const FabricTable& table, FabricIndex index) {
    (void)table;
    // owner is set by Init, and until then removals are ignored.
    if (owner != nullptr) owner->RemoveFabric(index);
}

}  // namespace chip
