// Lookups in the node's composition tables, the per-cluster data versions and the attribute
// store (values the tables hold: defaults, then what non-volatile attributes last stored).
#include <matter/im/data_model.h>

#include <stdio.h>
#include <string.h>

#include <matter/core/persistent_storage_delegate.h>
#include <matter/crypto/crypto.h>
#include <matter/im/interaction_model_engine.h>

namespace chip {
namespace app {
namespace DataModel {

// Only attributes that are neither external nor a struct or array have a slot in the store.
bool IsStored(const AttributeEntry& a) {
    return (a.flags & kAttrExternal) == 0 && a.type != AttributeType::kStruct && a.type != AttributeType::kArray;
}

namespace {

// The single global state. It holds the composition tables, the storage, one data version per
// cluster (indexed by the cluster's position counted across all endpoints in table order) and the
// store bytes, laid out in the same order.
struct Model {
    const NodeComposition* composition = nullptr;
    PersistentStorageDelegate* storage = nullptr;
    DataVersion versions[kMaxClusters] = {};
    uint8_t store[kMaxStoreBytes] = {};
};
// Reset to its default by Shutdown.
Model g_model;

// The global attributes every cluster has, served from the tables.
constexpr AttributeId kGeneratedCommandList = 0xFFF8;
// As with kGeneratedCommandList, the value is built by the engine from the tables.
constexpr AttributeId kAcceptedCommandList = 0xFFF9;
constexpr AttributeId kAttributeList = 0xFFFB;
constexpr uint8_t kView = 1;
// Flagged external so the global lists take no store slot. FindAttribute falls back to these
// entries for any cluster whose own table lacks them.
constexpr AttributeEntry kGlobalLists[] = {
    {kGeneratedCommandList, AttributeType::kArray, 0, kAttrExternal, 0, 0, 0, kView, 0},
    {kAcceptedCommandList, AttributeType::kArray, 0, kAttrExternal, 0, 0, 0, kView, 0},
    {kAttributeList, AttributeType::kArray, 0, kAttrExternal, 0, 0, 0, kView, 0},
};

// The single test for having a slot. Locate, LoadDefaults and Init all use it, so their offsets
// agree.
bool InStore(const AttributeEntry& a) { return IsStored(a); }

// Cluster index (for its data version) and the attribute's place in the store.
struct Location {
    const ClusterEntry* cluster = nullptr;
    const AttributeEntry* attribute = nullptr;
    // Position of the cluster among all clusters of all endpoints, used as the index into
    // versions.
    size_t clusterIndex = 0;
    // Sum of the sizes of all stored attributes before this one, across all endpoints.
    size_t offset = 0;
};

// Neither the cluster index nor the store offset is kept in the tables, so this walks the whole
// composition adding them up. It returns true when the cluster is found; out.attribute stays null
// when the cluster lacks the attribute, which is how kInvalidAttributeId finds a cluster only.
bool Locate(EndpointId endpoint, ClusterId cluster, AttributeId attribute, Location& out) {
    const NodeComposition* c = g_model.composition;
    if (c == nullptr) return false;
    size_t clusterIndex = 0;
    size_t offset = 0;
    for (uint16_t e = 0; e < c->endpointCount; ++e) {
        const EndpointEntry& ep = c->endpoints[e];
        for (uint16_t k = 0; k < ep.clusterCount; ++k, ++clusterIndex) {
            const ClusterEntry& cl = ep.clusters[k];
            const bool match = ep.id == endpoint && cl.id == cluster;
            if (match) {
                out.cluster = &cl;
                out.clusterIndex = clusterIndex;
                // Cleared so a value the caller left in out cannot pass for a match.
                out.attribute = nullptr;
            }
            for (uint16_t a = 0; a < cl.attributeCount; ++a) {
                const AttributeEntry& at = cl.attributes[a];
                if (match && at.id == attribute) {
                    out.attribute = &at;
                    // Taken before this attribute's own size is added, so it is the start of its
                    // slot.
                    out.offset = offset;
                }
                // For example, attributes of sizes 2 (stored), an array, then 4 (stored) get
                // offsets 0 and 2, and the next cluster starts at 6.
                if (InStore(at)) offset += at.size;
            }
            if (match) return true;
        }
    }
    return false;
}

// Strings are length-prefixed: 1 byte for a char string, 2 little-endian bytes for a long one.
// Prefix bytes 0x05 0x01 give 2 + 261 = 263. Other types use their fixed size.
size_t StoredLength(const AttributeEntry& a, const uint8_t* value) {
    switch (a.type) {
        case AttributeType::kCharString: return 1 + value[0];
        case AttributeType::kLongCharString: return 2 + (value[0] | value[1] << 8);
        default: return a.size;
    }
}

// A stored integer or boolean within what the attribute allows (null counts for nullables).
bool InBounds(const AttributeEntry& a, const uint8_t* value) {
    // A boolean byte must be 0 or 1.
    if (a.type == AttributeType::kBoolean) return value[0] <= 1;
    // A null of a nullable attribute, and any attribute without the min/max flag, always passes.
    if (IsNullValue(a, value) || (a.flags & kAttrMinMax) == 0) return true;
    uint64_t v = 0;
    // Assembles the value little-endian: bytes 0x34 0x12 give 0x1234.
    for (size_t i = a.size; i-- > 0;) v = v << 8 | value[i];
    // The bytes are zero-extended, so for sizes under 8 the value compared is non-negative.
    return static_cast<int64_t>(v) >= a.minValue && static_cast<int64_t>(v) <= a.maxValue;
}

// The key holds the endpoint, cluster and attribute ids in hex; endpoint 1, cluster 6, attribute 0
// gives "g/a/1/6/0". snprintf cuts it at size.
void StorageKey(const ConcreteAttributePath& p, char* key, size_t size) {
    snprintf(key, size, "g/a/%x/%lx/%lx", p.mEndpointId, static_cast<unsigned long>(p.mClusterId),
             static_cast<unsigned long>(p.mAttributeId));
}

// Fills each slot in the same order as Locate. Numbers get their default little-endian, strings
// start zeroed (an empty string), and non-volatile attributes then take their stored value if it
// checks out. It needs g_model.composition set, as Init does first.
void LoadDefaults() {
    const NodeComposition* c = g_model.composition;
    size_t offset = 0;
    for (uint16_t e = 0; e < c->endpointCount; ++e) {
        const EndpointEntry& ep = c->endpoints[e];
        for (uint16_t k = 0; k < ep.clusterCount; ++k) {
            const ClusterEntry& cl = ep.clusters[k];
            for (uint16_t a = 0; a < cl.attributeCount; ++a) {
                const AttributeEntry& at = cl.attributes[a];
                if (!InStore(at)) continue;
                uint8_t* slot = &g_model.store[offset];
                memset(slot, 0, at.size);
                if (at.type != AttributeType::kCharString && at.type != AttributeType::kLongCharString) {
                    uint64_t v = at.defaultValue;
                    // At most 8 bytes come from the 64-bit default; bytes of a larger slot stay
                    // zero.
                    for (size_t i = 0; i < at.size && i < 8; ++i, v >>= 8) slot[i] = static_cast<uint8_t>(v);
                }
                // Only non-volatile attributes are read back, and only when a storage delegate was
                // given.
                if ((at.flags & kAttrNonVolatile) != 0 && g_model.storage != nullptr) {
                    char key[PersistentStorageDelegate::kKeyLengthMax + 1];
                    StorageKey(ConcreteAttributePath(ep.id, cl.id, at.id), key, sizeof(key));
                    uint8_t buffer[kMaxStoreBytes];
                    // The capacity on the way in; the length actually read on the way out.
                    uint16_t size = sizeof(buffer);
                    // A stored value of another size, or a string longer than its slot, is
                    // not this attribute's: keep the default.
                    if (g_model.storage->SyncGetKeyValue(key, buffer, size).IsSuccess() && size <= at.size &&
                        size > 0 && (at.type == AttributeType::kCharString || at.type == AttributeType::kLongCharString
                                         ? StoredLength(at, buffer) == size
                                         : size == at.size && InBounds(at, buffer)))
                        memcpy(slot, buffer, size);
                }
                // Advanced for every stored attribute, matching the offsets Locate computes.
                offset += at.size;
            }
        }
    }
}

}  // namespace

// The first pass counts clusters and stored bytes and fails with NO_MEMORY before g_model is
// touched if either fixed array is too small. composition is dereferenced, so it must not be null.
CHIP_ERROR Init(const NodeComposition* composition, PersistentStorageDelegate* storage) {
    size_t clusters = 0, bytes = 0;
    for (uint16_t e = 0; e < composition->endpointCount; ++e) {
        const EndpointEntry& ep = composition->endpoints[e];
        clusters += ep.clusterCount;
        for (uint16_t k = 0; k < ep.clusterCount; ++k)
            for (uint16_t a = 0; a < ep.clusters[k].attributeCount; ++a)
                if (InStore(ep.clusters[k].attributes[a])) bytes += ep.clusters[k].attributes[a].size;
    }
    if (clusters > kMaxClusters || bytes > kMaxStoreBytes) return CHIP_ERROR_NO_MEMORY;
    g_model.composition = composition;
    g_model.storage = storage;
    // Data versions start from random values; if the DRBG fails they all start at zero.
    if (!Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(g_model.versions), sizeof(g_model.versions)).IsSuccess())
        memset(g_model.versions, 0, sizeof(g_model.versions));
    LoadDefaults();
    // The cluster init callbacks run after LoadDefaults, so they see the loaded values, endpoint
    // by endpoint in table order.
    for (uint16_t e = 0; e < composition->endpointCount; ++e) {
        const EndpointEntry& ep = composition->endpoints[e];
        for (uint16_t k = 0; k < ep.clusterCount; ++k)
            if (ep.clusters[k].init != nullptr) ep.clusters[k].init(ep.id);
    }
    return CHIP_NO_ERROR;
}

// Runs the cluster shutdown callbacks, then resets the state. With the composition null, every
// lookup afterwards finds nothing.
void Shutdown() {
    const NodeComposition* c = g_model.composition;
    if (c == nullptr) return;
    for (uint16_t e = 0; e < c->endpointCount; ++e) {
        const EndpointEntry& ep = c->endpoints[e];
        for (uint16_t k = 0; k < ep.clusterCount; ++k)
            if (ep.clusters[k].shutdown != nullptr) ep.clusters[k].shutdown(ep.id);
    }
    g_model = Model();
}

const NodeComposition* GetComposition() { return g_model.composition; }
PersistentStorageDelegate* GetStorage() { return g_model.storage; }

// A linear scan returning the first entry with the id, or null before Init.
const EndpointEntry* FindEndpoint(EndpointId endpoint) {
    const NodeComposition* c = g_model.composition;
    if (c == nullptr) return nullptr;
    for (uint16_t e = 0; e < c->endpointCount; ++e)
        if (c->endpoints[e].id == endpoint) return &c->endpoints[e];
    return nullptr;
}

// Searches only the clusters of the first endpoint with that id.
const ClusterEntry* FindCluster(EndpointId endpoint, ClusterId cluster) {
    const EndpointEntry* ep = FindEndpoint(endpoint);
    if (ep == nullptr) return nullptr;
    for (uint16_t k = 0; k < ep->clusterCount; ++k)
        if (ep->clusters[k].id == cluster) return &ep->clusters[k];
    return nullptr;
}

// Looks in the cluster's own table first, so an entry there with a global list id wins over
// kGlobalLists.
const AttributeEntry* FindAttribute(EndpointId endpoint, ClusterId cluster, AttributeId attribute) {
    const ClusterEntry* cl = FindCluster(endpoint, cluster);
    if (cl == nullptr) return nullptr;
    for (uint16_t a = 0; a < cl->attributeCount; ++a)
        if (cl->attributes[a].id == attribute) return &cl->attributes[a];
    for (const AttributeEntry& g : kGlobalLists)
        if (g.id == attribute) return &g;
    return nullptr;
}

// Looks only in the cluster's accepted-command table.
const CommandEntry* FindAcceptedCommand(const ClusterEntry& cluster, CommandId command) {
    for (uint16_t i = 0; i < cluster.acceptedCommandCount; ++i)
        if (cluster.acceptedCommands[i].id == command) return &cluster.acceptedCommands[i];
    return nullptr;
}

// Null when the composition has no such cluster. Otherwise it points into versions at the
// cluster's index.
DataVersion* GetDataVersion(EndpointId endpoint, ClusterId cluster) {
    Location loc;
    if (!Locate(endpoint, cluster, kInvalidAttributeId, loc)) return nullptr;
    return &g_model.versions[loc.clusterIndex];
}

// Bumps the cluster's data version and tells the engine. A path whose cluster is not in the
// composition is ignored, with no notification.
void MarkDirty(const ConcreteAttributePath& path) {
    DataVersion* version = GetDataVersion(path.mEndpointId, path.mClusterId);
    if (version == nullptr) return;
    ++*version;
    InteractionModelEngine::GetInstance()->OnAttributeChanged(path);
}

// Only nullable unsigned integers have a null here, stored as all bytes 0xFF; a nullable uint16 of
// 0xFF 0xFF is null.
bool IsNullValue(const AttributeEntry& entry, const uint8_t* value) {
    if ((entry.flags & kAttrNullable) == 0) return false;
    switch (entry.type) {
        case AttributeType::kUint8:
        case AttributeType::kUint16:
        case AttributeType::kUint32:
        case AttributeType::kUint64:
            for (size_t i = 0; i < entry.size; ++i)
                if (value[i] != 0xFF) return false;
            return true;
        default: return false;
    }
}

// Copies the whole slot, including a string's length prefix and padding, so buffer must hold the
// slot size. A missing cluster or attribute gives UnsupportedAttribute, and an unstored one gives
// UnsupportedRead.
Status ReadAttribute(const ConcreteAttributePath& path, uint8_t* buffer, size_t size) {
    Location loc;
    if (!Locate(path.mEndpointId, path.mClusterId, path.mAttributeId, loc) || loc.attribute == nullptr)
        return Status::UnsupportedAttribute;
    if (!InStore(*loc.attribute)) return Status::UnsupportedRead;
    if (size < loc.attribute->size) return Status::ResourceExhausted;
    memcpy(buffer, &g_model.store[loc.offset], loc.attribute->size);
    return Status::Success;
}

// A string must cover its prefix, fit the slot, and have a prefix that agrees with its size; "hi"
// is the 3 bytes 0x02 'h' 'i'. Other types must be exactly the slot size and in bounds.
Status WriteAttribute(const ConcreteAttributePath& path, const uint8_t* value, size_t size) {
    Location loc;
    if (!Locate(path.mEndpointId, path.mClusterId, path.mAttributeId, loc) || loc.attribute == nullptr)
        return Status::UnsupportedAttribute;
    const AttributeEntry& at = *loc.attribute;
    if (!InStore(at)) return Status::UnsupportedWrite;
    if (at.type == AttributeType::kCharString || at.type == AttributeType::kLongCharString) {
        const size_t prefix = at.type == AttributeType::kCharString ? 1 : 2;
        if (size < prefix || size > at.size || StoredLength(at, value) != size) return Status::ConstraintError;
    } else {
        if (size != at.size || !InBounds(at, value)) return Status::ConstraintError;
    }
    uint8_t* slot = &g_model.store[loc.offset];
    // Computed before the copy. A value shorter than the slot counts as changed.
    const bool changed = memcmp(slot, value, size) != 0 || size != at.size;
    memcpy(slot, value, size);
    // The unused tail of the slot is zeroed.
    if (size < at.size) memset(slot + size, 0, at.size - size);
    // Stores exactly the bytes given, which LoadDefaults later checks against StoredLength.
    if ((at.flags & kAttrNonVolatile) != 0 && g_model.storage != nullptr) {
        char key[PersistentStorageDelegate::kKeyLengthMax + 1];
        StorageKey(path, key, sizeof(key));
        // A storage failure returns Failure with no version bump and no change callbacks.
        if (!g_model.storage->SyncSetKeyValue(key, value, static_cast<uint16_t>(size)).IsSuccess())
            return Status::Failure;
    }
    // Only a change bumps the data version and calls the cluster's changed hook.
    if (changed) {
        MarkDirty(path);
        if (loc.cluster->changed != nullptr) loc.cluster->changed(path);
    }
    // Runs after every successful write, changed or not, with the slot's bytes.
    MatterPostAttributeChangeCallback(path, static_cast<uint8_t>(at.type), static_cast<uint16_t>(size), slot);
    return Status::Success;
}

}  // namespace DataModel
}  // namespace app
}  // namespace chip

// A weak definition that does nothing; a strong definition elsewhere in the application replaces
// it at link time.
__attribute__((weak)) void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& path,
                                                             uint8_t type, uint16_t size, uint8_t* value) {
    (void)path, (void)type, (void)size, (void)value;
}

// For values held outside the store: bumps the cluster's data version and notifies the engine, as
// a changed store write does.
void MatterReportingAttributeChangeCallback(chip::EndpointId endpoint, chip::ClusterId cluster,
                                            chip::AttributeId attribute) {
    chip::app::DataModel::MarkDirty(chip::app::ConcreteAttributePath(endpoint, cluster, attribute));
}
