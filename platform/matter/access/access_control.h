// Access control: who may do what on which cluster. Each fabric keeps a small list of entries
// (privilege, authentication mode, subjects, targets); a request is allowed when one entry of
// the requester's fabric grants at least the privilege it needs. A PASE commissioning session
// is an implicit administrator. Entries persist per fabric ("f/<i>/acl") and go with their
// fabric.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>
#include <matter/core/matter_config.h>
#include <matter/core/persistent_storage_delegate.h>
#include <matter/fabric/fabric_table.h>
#include <matter/messaging/session_manager.h>
#include <matter/tlv/tlv.h>

namespace chip {

using EndpointId = uint16_t;
using ClusterId = uint32_t;
using DeviceTypeId = uint32_t;
using GroupId = uint16_t;
using CASEAuthTag = uint32_t;

namespace Access {

// Values as the Access Control cluster encodes them.
enum class Privilege : uint8_t { kView = 1, kProxyView = 2, kOperate = 3, kManage = 4, kAdminister = 5 };
enum class AuthMode : uint8_t { kNone = 0, kPase = 1, kCase = 2, kGroup = 3 };
enum class RequestType : uint8_t {
    kRequestTypeUnknown,
    kAttributeReadRequest,
    kAttributeWriteRequest,
    kCommandInvokeRequest,
    kEventReadRequest
};

constexpr size_t kMaxCATsPerSubject = 3;

// Who is asking: from the session the request came on.
struct SubjectDescriptor {
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    AuthMode authMode = AuthMode::kNone;
    NodeId subject = kUndefinedNodeId;  // peer node id (CASE), group id (Group)
    CASEAuthTag cats[kMaxCATsPerSubject] = {};  // 0: none
    bool isCommissioning = false;               // a PASE session
};

// What is asked for.
struct RequestPath {
    ClusterId cluster = 0;
    EndpointId endpoint = 0;
    RequestType requestType = RequestType::kRequestTypeUnknown;
};

// The subject descriptor of a session: CASE gives the peer's node id on its fabric, PASE a
// commissioning subject (on the fabric it may have added). Null or unsecured: kNone.
SubjectDescriptor GetSubjectDescriptor(const Session* session);

// Node id ranges a subject can take.
constexpr NodeId kMaxOperationalNodeId = 0xFFFFFFEFFFFFFFFFull;
constexpr NodeId kMinCASEAuthTagNodeId = 0xFFFFFFFD00000000ull;
constexpr NodeId kMaxCASEAuthTagNodeId = 0xFFFFFFFDFFFFFFFFull;
inline bool IsOperationalNodeId(NodeId id) { return id != kUndefinedNodeId && id <= kMaxOperationalNodeId; }
inline bool IsCASEAuthTagNodeId(NodeId id) {
    return id >= kMinCASEAuthTagNodeId && id <= kMaxCASEAuthTagNodeId && (id & 0xFFFF) != 0;
}

class AccessControl {
public:
    struct Target {
        enum Flags : uint8_t { kCluster = 1, kEndpoint = 2, kDeviceType = 4 };
        uint8_t flags = 0;
        ClusterId cluster = 0;
        EndpointId endpoint = 0;
        DeviceTypeId deviceType = 0;
    };

    struct Entry {
        FabricIndex fabricIndex = kUndefinedFabricIndex;
        Privilege privilege = Privilege::kView;
        AuthMode authMode = AuthMode::kCase;
        size_t subjectCount = 0;  // 0: any subject of the auth mode
        NodeId subjects[Config::kSubjectsPerAccessControlEntry] = {};
        size_t targetCount = 0;  // 0: everything
        Target targets[Config::kTargetsPerAccessControlEntry] = {};

        // Well-formed: CASE or Group (never PASE), a known privilege, no Administer for
        // groups, subjects of the auth mode's kind, each target naming a cluster and/or an
        // endpoint or a device type (not an endpoint and a device type together).
        bool IsValid() const;
    };

    enum class ChangeType : uint8_t { kChanged = 0, kAdded = 1, kRemoved = 2 };

    // Told of every change to the entries (for the cluster's change event). subject: who
    // made it (null: the node itself); entry: the entry after (added, changed) or before
    // (removed) the change.
    class EntryListener {
    public:
        virtual ~EntryListener() = default;
        virtual void OnEntryChanged(const SubjectDescriptor* subject, FabricIndex fabric, size_t index,
                                    const Entry* entry, ChangeType change) = 0;
        EntryListener* next = nullptr;
    };

    // Loads the entries of every fabric in the table (entries of a fabric that is not there
    // are ignored; a stored list that does not parse or is invalid is dropped, logged), and
    // follows the table from then on: a fabric removed or reverted loses its entries, and a
    // fabric committed without entries starts with none (nothing left by an earlier one).
    CHIP_ERROR Init(PersistentStorageDelegate* storage, FabricTable& fabrics);
    void Finish();

    void AddEntryListener(EntryListener* listener);
    void RemoveEntryListener(EntryListener* listener);

    // CHIP_NO_ERROR when allowed, CHIP_ERROR_ACCESS_DENIED otherwise.
    CHIP_ERROR Check(const SubjectDescriptor& subject, const RequestPath& path, Privilege privilege) const;

    // Entries of one fabric, by position (0-based).
    CHIP_ERROR GetEntryCount(FabricIndex fabric, size_t& count) const;
    CHIP_ERROR ReadEntry(FabricIndex fabric, size_t index, Entry& out) const;
    // Appends a valid entry (its fabricIndex is set to fabric); CHIP_ERROR_NO_MEMORY when the
    // fabric has kAccessControlEntriesPerFabric already. outIndex may be null.
    CHIP_ERROR CreateEntry(const SubjectDescriptor* subject, FabricIndex fabric, const Entry& entry,
                           size_t* outIndex);
    CHIP_ERROR UpdateEntry(const SubjectDescriptor* subject, FabricIndex fabric, size_t index, const Entry& entry);
    CHIP_ERROR DeleteEntry(const SubjectDescriptor* subject, FabricIndex fabric, size_t index);
    // All entries of a fabric at once (the list write): every entry valid and the count
    // within the limit, else nothing changes. Listeners hear a removal per old entry and an
    // addition per new one.
    CHIP_ERROR ReplaceEntries(const SubjectDescriptor* subject, FabricIndex fabric, const Entry* entries,
                              size_t count);
    // Drops a fabric's entries from RAM and storage (the fabric is going).
    void DeleteAllEntriesForFabric(FabricIndex fabric);

    // The table observer Init registers (registering it again changes nothing).
    FabricTable::Delegate* GetFabricDelegate() { return &m_fabricDelegate; }

private:
    struct FabricDelegate : FabricTable::Delegate {
        AccessControl* owner = nullptr;
        void OnFabricRemoved(const FabricTable& table, FabricIndex index) override;
        void OnFabricCommitted(const FabricTable& table, FabricIndex index) override;
    };
    struct FabricEntries {
        FabricIndex fabric = kUndefinedFabricIndex;
        size_t count = 0;
        Entry entries[Config::kAccessControlEntriesPerFabric];
    };

    FabricEntries* Find(FabricIndex fabric);
    const FabricEntries* Find(FabricIndex fabric) const;
    FabricEntries* FindOrCreate(FabricIndex fabric);
    CHIP_ERROR Store(const FabricEntries& list);
    CHIP_ERROR Load(FabricIndex fabric);
    void Notify(const SubjectDescriptor* subject, FabricIndex fabric, size_t index, const Entry* entry,
                ChangeType change);

    PersistentStorageDelegate* m_storage = nullptr;
    FabricTable* m_fabrics = nullptr;
    EntryListener* m_listeners = nullptr;
    FabricDelegate m_fabricDelegate;
    FabricEntries m_lists[Config::kMaxFabrics];
};

// The node's access control (the one the Interaction Model checks with and the Access Control
// cluster serves).
AccessControl& GetAccessControl();

// An entry as the Access Control cluster's AccessControlEntryStruct: { 1 privilege, 2 auth
// mode, 3 subjects (nullable list), 4 targets (nullable list of { 0 cluster, 1 endpoint,
// 2 device type }, each nullable), 0xFE fabric index }. The fabric index is written only when
// asked. Decoding checks lengths and types, not IsValid(); an entry read without its fabric
// index keeps the one it had.
CHIP_ERROR EncodeEntry(TLV::TLVWriter& writer, TLV::Tag tag, const AccessControl::Entry& entry, bool withFabricIndex);
CHIP_ERROR DecodeEntry(TLV::TLVReader& reader, AccessControl::Entry& entry);
constexpr uint8_t kEntryFabricIndexTag = 0xFE;

// Whether `granted` includes `requested` (Administer includes all; Manage includes Operate
// and View; Operate includes View; ProxyView includes View).
bool PrivilegeIncludes(Privilege granted, Privilege requested);

}  // namespace Access
}  // namespace chip
