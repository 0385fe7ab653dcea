// Groups and group key sets per fabric, shared by the Groups and Group Key Management
// clusters, kept in storage ("f/<fabric>/gd") and dropped with their fabric. Key sets keep
// their id, policy and epoch start times only: this node takes no group messages, so the
// epoch keys are never needed (and KeySetRead never returns them). Matter thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/matter_config.h>
#include <matter/core/persistent_storage_delegate.h>
#include <matter/fabric/fabric_table.h>
#include <matter/im/im_types.h>

namespace chip {

using GroupId = uint16_t;
using KeysetId = uint16_t;

class GroupDataProvider {
public:
    static constexpr size_t kMaxGroupNameLength = 16;
    static constexpr size_t kMaxEndpointsPerGroup = 2;
    static constexpr size_t kMaxKeySets = Config::kMaxGroupKeysPerFabric - 1;  // key set 0 is the IPK
    static constexpr size_t kMaxKeyMapEntries = Config::kMaxGroupsPerFabric;

    struct GroupInfo {
        GroupId groupId = 0;
        uint8_t endpointCount = 0;
        EndpointId endpoints[kMaxEndpointsPerGroup] = {};
        char name[kMaxGroupNameLength + 1] = {};
    };
    struct KeySet {
        KeysetId keysetId = 0;
        uint8_t policy = 0;    // 0 trust first, 1 cache and sync
        uint8_t numKeys = 0;   // 1 to 3 epoch keys
        uint64_t startTimes[3] = {};
    };
    struct KeyMapEntry {
        GroupId groupId = 0;
        KeysetId keysetId = 0;
    };
    struct FabricData {
        FabricIndex fabric = kUndefinedFabricIndex;  // 0: slot free
        uint8_t groupCount = 0;
        uint8_t keySetCount = 0;
        uint8_t mapCount = 0;
        GroupInfo groups[Config::kMaxGroupsPerFabric];
        KeySet keySets[kMaxKeySets];
        KeyMapEntry map[kMaxKeyMapEntries];
    };

    static GroupDataProvider& Instance();
    // Loads what storage holds for the fabrics of the table (storage may be null; without a
    // table a fabric's record is loaded when first asked for).
    void Init(PersistentStorageDelegate* storage, const FabricTable* fabrics);

    // Groups: adding an endpoint to a group (the name is replaced); ResourceExhausted when
    // the fabric's table is full.
    app::Status AddGroupEndpoint(FabricIndex fabric, GroupId group, EndpointId endpoint, const char* name,
                                 size_t nameLength);
    app::Status RemoveGroupEndpoint(FabricIndex fabric, GroupId group, EndpointId endpoint);
    void RemoveEndpointFromAllGroups(FabricIndex fabric, EndpointId endpoint);
    const GroupInfo* FindGroup(FabricIndex fabric, GroupId group) const;
    bool GroupHasEndpoint(FabricIndex fabric, GroupId group, EndpointId endpoint) const;
    size_t GroupCapacity(FabricIndex fabric) const;

    app::Status SetKeySet(FabricIndex fabric, const KeySet& keySet);
    const KeySet* GetKeySet(FabricIndex fabric, KeysetId id) const;
    app::Status RemoveKeySet(FabricIndex fabric, KeysetId id);

    // The fabric's whole group key map at once (a list write).
    app::Status ReplaceKeyMap(FabricIndex fabric, const KeyMapEntry* entries, size_t count);
    bool HasKeyMapForGroup(FabricIndex fabric, GroupId group) const;

    // The data of a fabric (null when it has none), and of the i-th fabric slot in use.
    const FabricData* GetFabricData(FabricIndex fabric) const;
    const FabricData* FabricDataAt(size_t slot) const;

    void RemoveFabric(FabricIndex fabric);
    // Keeps the data in step with the fabric table: register with AddFabricDelegate.
    FabricTable::Delegate* GetFabricDelegate() { return &m_fabricDelegate; }

private:
    struct Delegate : FabricTable::Delegate {
        GroupDataProvider* owner = nullptr;
        void OnFabricRemoved(const FabricTable& table, FabricIndex index) override;
    };
    FabricData* Find(FabricIndex fabric);
    FabricData* FindOrCreate(FabricIndex fabric);
    app::Status Store(const FabricData& data);
    void Load(FabricIndex fabric);

    PersistentStorageDelegate* m_storage = nullptr;
    bool m_loading = false;
    Delegate m_fabricDelegate;
    FabricData m_fabrics[Config::kMaxFabrics];
};

}  // namespace chip
