// The node's composition as constant tables (what a data-model generator would emit for it)
// and the start of the data model.
#include <matter_zap/endpoint_config.h>

#include <matter/clusters/access_control.h>
#include <matter/clusters/basic_information.h>
#include <matter/clusters/descriptor.h>
#include <matter/clusters/general_diagnostics.h>
#include <matter/clusters/group_data.h>
#include <matter/clusters/group_key_management.h>
#include <matter/clusters/groups.h>
#include <matter/clusters/identify.h>
#include <matter/clusters/on_off.h>

namespace chip {
namespace app {
namespace {

// Privileges (access control's values).
constexpr uint8_t V = 1;  // View
// Only the privileges these tables use are named; the values come from access control.
constexpr uint8_t O = 3;  // Operate
constexpr uint8_t M = 4;  // Manage
constexpr uint8_t A = 5;  // Administer

using T = AttributeType;
// One-letter flag aliases keep each table entry on a single line. They are ORed, for example W | N
// | S.
constexpr uint8_t W = kAttrWritable, N = kAttrNonVolatile, E = kAttrExternal, S = kAttrSingleton, MM = kAttrMinMax,
                  U = kAttrNullable, FS = kAttrFabricScoped;

// Plain attribute with min and max zero, read privilege View by default and write privilege 0
// unless given.
constexpr AttributeEntry Attr(AttributeId id, T type, uint16_t size, uint8_t flags, uint64_t def = 0,
                              uint8_t read = V, uint8_t write = 0) {
    return AttributeEntry{id, type, size, flags, def, 0, 0, read, write};
}
// Carries a range and always uses View for reads; it is meant for entries flagged MM.
constexpr AttributeEntry Bounded(AttributeId id, T type, uint16_t size, uint8_t flags, uint64_t def, int64_t min,
                                 int64_t max, uint8_t write) {
    return AttributeEntry{id, type, size, flags, def, min, max, V, write};
}
// Global attributes with fixed ids and types, so each cluster table only states flags and value.
constexpr AttributeEntry FeatureMap(uint8_t flags, uint32_t value = 0) { return Attr(0xFFFC, T::kUint32, 4, flags, value); }
constexpr AttributeEntry Revision(uint8_t flags, uint16_t value) { return Attr(0xFFFD, T::kUint16, 2, flags, value); }

// The element count, deduced at compile time, so every count in the cluster tables follows its
// array. Example: Count(kBasicEvents) is 4.
template <typename E, size_t n>
constexpr uint16_t Count(const E (&)[n]) {
    return n;
}

// ---- endpoint 0: Root Node

constexpr AttributeEntry kDescriptorAttrs[] = {
    Attr(0x0000, T::kArray, 0, E), Attr(0x0001, T::kArray, 0, E), Attr(0x0002, T::kArray, 0, E),
    Attr(0x0003, T::kArray, 0, E), FeatureMap(E), Revision(E, 2),
};

// The first entry is writable, external and fabric-scoped, with both read and write at Administer.
// FeatureMap here has no flags, unlike the Descriptor's, which is external.
constexpr AttributeEntry kAccessControlAttrs[] = {
    Attr(0x0000, T::kArray, 0, W | E | FS, 0, A, A),
    Attr(0x0002, T::kUint16, 2, E), Attr(0x0003, T::kUint16, 2, E), Attr(0x0004, T::kUint16, 2, E),
    FeatureMap(0), Revision(E, 1),
};
constexpr EventId kAccessControlEvents[] = {0x0000};

// Almost every entry is external and singleton. 0x0005 and 0x0010 are instead writable and
// nonvolatile, with write at Manage, while 0x0006 is writable but external, with write at
// Administer.
constexpr AttributeEntry kBasicAttrs[] = {
    Attr(0x0000, T::kUint16, 2, E | S), Attr(0x0001, T::kCharString, 33, E | S), Attr(0x0002, T::kUint16, 2, E | S),
    Attr(0x0003, T::kCharString, 33, E | S), Attr(0x0004, T::kUint16, 2, E | S),
    Attr(0x0005, T::kCharString, 33, W | N | S, 0, V, M), Attr(0x0006, T::kCharString, 3, W | E | S, 0, V, A),
    Attr(0x0007, T::kUint16, 2, E | S), Attr(0x0008, T::kCharString, 65, E | S), Attr(0x0009, T::kUint32, 4, E | S),
    Attr(0x000A, T::kCharString, 65, E | S), Attr(0x000B, T::kCharString, 17, E | S),
    Attr(0x000C, T::kCharString, 33, E | S), Attr(0x000D, T::kLongCharString, 258, E | S),
    Attr(0x000E, T::kCharString, 65, E | S), Attr(0x000F, T::kCharString, 33, E | S),
    Attr(0x0010, T::kBoolean, 1, W | N | S, 0, V, M), Attr(0x0012, T::kCharString, 33, E | S),
    Attr(0x0013, T::kStruct, 0, E), Attr(0x0015, T::kUint32, 4, E | S), Attr(0x0016, T::kUint16, 2, E | S),
    FeatureMap(0), Revision(S, 4),
};
constexpr EventId kBasicEvents[] = {0x0000, 0x0001, 0x0002, 0x0003};

// 0x0000 is the only writable entry, it is not external, and writing it needs Administer.
constexpr AttributeEntry kGeneralCommissioningAttrs[] = {
    Attr(0x0000, T::kUint64, 8, W, 0, V, A), Attr(0x0001, T::kStruct, 0, E), Attr(0x0002, T::kUint8, 1, E),
    Attr(0x0003, T::kUint8, 1, E), Attr(0x0004, T::kBoolean, 1, E), FeatureMap(0), Revision(0, 2),
};
// Accepted command ids, each with the privilege it needs; the generated list holds the ids this
// server sends back.
constexpr CommandEntry kGeneralCommissioningAccepted[] = {
    {0x00, A, false, false}, {0x02, A, false, false}, {0x04, A, false, true}};
constexpr CommandId kGeneralCommissioningGenerated[] = {0x01, 0x03, 0x05};

constexpr AttributeEntry kGeneralDiagnosticsAttrs[] = {
    Attr(0x0000, T::kArray, 0, E), Attr(0x0001, T::kUint16, 2, E), Attr(0x0002, T::kUint64, 8, E),
    Attr(0x0008, T::kBoolean, 1, E), FeatureMap(E), Revision(E, 2),
};
// 0x00 needs Manage and 0x01 only Operate.
constexpr CommandEntry kGeneralDiagnosticsAccepted[] = {{0x00, M, false, false}, {0x01, O, false, false}};
constexpr CommandId kGeneralDiagnosticsGenerated[] = {0x02};
constexpr EventId kGeneralDiagnosticsEvents[] = {0x0003};

constexpr AttributeEntry kAdminCommissioningAttrs[] = {
    Attr(0x0000, T::kUint8, 1, E), Attr(0x0001, T::kUint8, 1, E | U), Attr(0x0002, T::kUint16, 2, E | U),
    FeatureMap(0), Revision(0, 1),
};
constexpr CommandEntry kAdminCommissioningAccepted[] = {{0x00, A, true, false}, {0x02, A, true, false}};

constexpr AttributeEntry kOperationalCredentialsAttrs[] = {
    Attr(0x0000, T::kArray, 0, E | FS, 0, A), Attr(0x0001, T::kArray, 0, E | FS), Attr(0x0002, T::kUint8, 1, E),
    Attr(0x0003, T::kUint8, 1, E), Attr(0x0004, T::kArray, 0, E), Attr(0x0005, T::kUint8, 1, E),
    FeatureMap(0), Revision(0, 1),
};
// Every command of this cluster needs Administer.
constexpr CommandEntry kOperationalCredentialsAccepted[] = {
    {0x00, A, false, false}, {0x02, A, false, false}, {0x04, A, false, false}, {0x06, A, false, false},
    {0x07, A, false, true},  {0x09, A, false, true},  {0x0A, A, false, false}, {0x0B, A, false, false}};
constexpr CommandId kOperationalCredentialsGenerated[] = {0x01, 0x03, 0x05, 0x08};

// 0x0000 is writable with Manage and fabric-scoped; 0x0001 is read-only but also fabric-scoped.
constexpr AttributeEntry kGroupKeyManagementAttrs[] = {
    Attr(0x0000, T::kArray, 0, W | E | FS, 0, V, M), Attr(0x0001, T::kArray, 0, E | FS),
    Attr(0x0002, T::kUint16, 2, E), Attr(0x0003, T::kUint16, 2, E), FeatureMap(E), Revision(E, 1),
};
constexpr CommandEntry kGroupKeyManagementAccepted[] = {
    {0x00, A, false, true}, {0x01, A, false, true}, {0x03, A, false, true}, {0x04, A, false, true}};
constexpr CommandId kGroupKeyManagementGenerated[] = {0x02, 0x05};

// ---- endpoint 1: On/Off Light

constexpr AttributeEntry kIdentifyAttrs[] = {
    Attr(0x0000, T::kUint16, 2, W, 0, V, O), Attr(0x0001, T::kUint8, 1, 0), FeatureMap(0), Revision(0, 5),
};
// Both Identify commands need Manage, although writing attribute 0x0000 needs only Operate.
constexpr CommandEntry kIdentifyAccepted[] = {{0x00, M, false, false}, {0x40, M, false, false}};

constexpr AttributeEntry kGroupsAttrs[] = {Attr(0x0000, T::kUint8, 1, 0), FeatureMap(0), Revision(0, 4)};
constexpr CommandEntry kGroupsAccepted[] = {{0x00, M, false, true}, {0x01, O, false, true}, {0x02, O, false, true},
                                            {0x03, M, false, true}, {0x04, M, false, true}, {0x05, M, false, true}};
constexpr CommandId kGroupsGenerated[] = {0x00, 0x01, 0x02, 0x03};

// 0x4000 defaults to 1, and 0x0000 is nonvolatile. 0x4003 is a nullable byte bounded to 0..2 with
// the min/max flag, so a write of 3 falls outside its range. The feature map value is 1.
constexpr AttributeEntry kOnOffAttrs[] = {
    Attr(0x0000, T::kBoolean, 1, N), Attr(0x4000, T::kBoolean, 1, 0, 1), Attr(0x4001, T::kUint16, 2, W, 0, V, O),
    Attr(0x4002, T::kUint16, 2, W, 0, V, O), Bounded(0x4003, T::kUint8, 1, W | N | MM | U, 0, 0, 2, M),
    FeatureMap(0, 1), Revision(0, 6),
};
constexpr CommandEntry kOnOffAccepted[] = {{0x00, O, false, false}, {0x01, O, false, false}, {0x02, O, false, false},
                                           {0x40, O, false, false}, {0x41, O, false, false}, {0x42, O, false, false}};

// Builds a cluster with attributes only, leaving the command, event and callback slots empty.
// Entries that need those write the full initializer, in the order attributes, accepted,
// generated, events, then the init, change and shutdown callbacks.
constexpr ClusterEntry Cluster(ClusterId id, const AttributeEntry* attrs, uint16_t attrCount) {
    return ClusterEntry{id, attrs, attrCount, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr};
}

// Adapts the change-callback slot to the Identify server's change handler.
void IdentifyChanged(const ConcreteAttributePath& path) { MatterIdentifyClusterServerAttributeChangedCallback(path); }

const ClusterEntry kEndpoint0Clusters[] = {
    Cluster(0x001D, kDescriptorAttrs, Count(kDescriptorAttrs)),
    {0x001F, kAccessControlAttrs, Count(kAccessControlAttrs), nullptr, 0, nullptr, 0, kAccessControlEvents,
     Count(kAccessControlEvents), nullptr, nullptr, nullptr},
    {0x0028, kBasicAttrs, Count(kBasicAttrs), nullptr, 0, nullptr, 0, kBasicEvents, Count(kBasicEvents), nullptr,
     nullptr, nullptr},
    {0x0030, kGeneralCommissioningAttrs, Count(kGeneralCommissioningAttrs), kGeneralCommissioningAccepted,
     Count(kGeneralCommissioningAccepted), kGeneralCommissioningGenerated, Count(kGeneralCommissioningGenerated),
     nullptr, 0, nullptr, nullptr, nullptr},
    {0x0033, kGeneralDiagnosticsAttrs, Count(kGeneralDiagnosticsAttrs), kGeneralDiagnosticsAccepted,
     Count(kGeneralDiagnosticsAccepted), kGeneralDiagnosticsGenerated, Count(kGeneralDiagnosticsGenerated),
     kGeneralDiagnosticsEvents, Count(kGeneralDiagnosticsEvents), nullptr, nullptr, nullptr},
    {0x003C, kAdminCommissioningAttrs, Count(kAdminCommissioningAttrs), kAdminCommissioningAccepted,
     Count(kAdminCommissioningAccepted), nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr},
    {0x003E, kOperationalCredentialsAttrs, Count(kOperationalCredentialsAttrs), kOperationalCredentialsAccepted,
     Count(kOperationalCredentialsAccepted), kOperationalCredentialsGenerated, Count(kOperationalCredentialsGenerated),
     nullptr, 0, nullptr, nullptr, nullptr},
    {0x003F, kGroupKeyManagementAttrs, Count(kGroupKeyManagementAttrs), kGroupKeyManagementAccepted,
     Count(kGroupKeyManagementAccepted), kGroupKeyManagementGenerated, Count(kGroupKeyManagementGenerated), nullptr,
     0, nullptr, nullptr, nullptr},
};

// Identify has init and change callbacks, and On/Off has init and shutdown callbacks. The
// Descriptor reuses endpoint 0's attribute table, so a change to kDescriptorAttrs affects both
// endpoints.
const ClusterEntry kEndpoint1Clusters[] = {
    {0x0003, kIdentifyAttrs, Count(kIdentifyAttrs), kIdentifyAccepted, Count(kIdentifyAccepted), nullptr, 0, nullptr,
     0, emberAfIdentifyClusterServerInitCallback, IdentifyChanged, nullptr},
    {0x0004, kGroupsAttrs, Count(kGroupsAttrs), kGroupsAccepted, Count(kGroupsAccepted), kGroupsGenerated,
     Count(kGroupsGenerated), nullptr, 0, emberAfGroupsClusterServerInitCallback, nullptr, nullptr},
    {0x0006, kOnOffAttrs, Count(kOnOffAttrs), kOnOffAccepted, Count(kOnOffAccepted), nullptr, 0, nullptr, 0,
     emberAfOnOffClusterServerInitCallback, nullptr, MatterOnOffClusterServerShutdownCallback},
    Cluster(0x001D, kDescriptorAttrs, Count(kDescriptorAttrs)),
};

constexpr DeviceTypeEntry kRootNode[] = {{0x0016, 1}};
constexpr DeviceTypeEntry kOnOffLight[] = {{0x0100, 1}};

// Neither endpoint has a parent, so kInvalidEndpointId is used.
const EndpointEntry kEndpoints[] = {
    {0, kRootNode, 1, kInvalidEndpointId, kEndpoint0Clusters, Count(kEndpoint0Clusters), 70},
    {1, kOnOffLight, 1, kInvalidEndpointId, kEndpoint1Clusters, Count(kEndpoint1Clusters), 29},
};

// The endpoint count is written by hand and must match the number of entries in kEndpoints.
const NodeComposition kComposition = {kEndpoints, 2};
// Set only after DataModel::Init succeeds; until then emberAfEndpointCount reports 0.
bool g_configured = false;

}  // namespace

const NodeComposition& GetNodeComposition() { return kComposition; }

}  // namespace app
}  // namespace chip

// The group data provider is initialised first, and its result is not checked. If DataModel::Init
// fails, the error is returned before any plugin server starts, and the configured flag stays
// false.
CHIP_ERROR emberAfEndpointConfigure(chip::PersistentStorageDelegate* storage) {
    const chip::app::NodeComposition& c = chip::app::GetNodeComposition();
    chip::GroupDataProvider::Instance().Init(storage, nullptr);
    const CHIP_ERROR err = chip::app::DataModel::Init(&c, storage);
    if (!err.IsSuccess()) return err;
    // The servers of the clusters without a function table.
    MatterDescriptorPluginServerInitCallback();
    MatterBasicInformationPluginServerInitCallback();
    MatterGeneralDiagnosticsPluginServerInitCallback();
    MatterGroupKeyManagementPluginServerInitCallback();
    MatterAccessControlPluginServerInitCallback();
    // Set before the per-cluster loop, so init callbacks that ask emberAfEndpointCount already see
    // 2.
    chip::app::g_configured = true;
    // One call per cluster on each endpoint, 8 on endpoint 0 and 4 on endpoint 1 for 12 in all.
    // The Descriptor id reaches the switch once per endpoint.
    for (uint16_t e = 0; e < c.endpointCount; ++e)
        for (uint16_t k = 0; k < c.endpoints[e].clusterCount; ++k)
            emberAfClusterInitCallback(c.endpoints[e].id, c.endpoints[e].clusters[k].id);
    return CHIP_NO_ERROR;
}

// Returns 0 before a successful configure, so callers walking endpoints do nothing until then.
uint16_t emberAfEndpointCount() { return chip::app::g_configured ? chip::app::GetNodeComposition().endpointCount : 0; }

// Maps each cluster id in the tables to its init hook; an id without a case is ignored.
void emberAfClusterInitCallback(chip::EndpointId endpoint, chip::ClusterId clusterId) {
    switch (clusterId) {
        case 0x0003: emberAfIdentifyClusterInitCallback(endpoint); break;
        case 0x0004: emberAfGroupsClusterInitCallback(endpoint); break;
        case 0x0006: emberAfOnOffClusterInitCallback(endpoint); break;
        case 0x001D: emberAfDescriptorClusterInitCallback(endpoint); break;
        case 0x001F: emberAfAccessControlClusterInitCallback(endpoint); break;
        case 0x0028: emberAfBasicInformationClusterInitCallback(endpoint); break;
        case 0x0030: emberAfGeneralCommissioningClusterInitCallback(endpoint); break;
        case 0x0033: emberAfGeneralDiagnosticsClusterInitCallback(endpoint); break;
        case 0x003C: emberAfAdministratorCommissioningClusterInitCallback(endpoint); break;
        case 0x003E: emberAfOperationalCredentialsClusterInitCallback(endpoint); break;
        case 0x003F: emberAfGroupKeyManagementClusterInitCallback(endpoint); break;
        default: break;
    }
}

// Every per-cluster init hook here is empty.
void emberAfIdentifyClusterInitCallback(chip::EndpointId) {}
void emberAfGroupsClusterInitCallback(chip::EndpointId) {}
void emberAfOnOffClusterInitCallback(chip::EndpointId) {}
void emberAfDescriptorClusterInitCallback(chip::EndpointId) {}
void emberAfAccessControlClusterInitCallback(chip::EndpointId) {}
void emberAfBasicInformationClusterInitCallback(chip::EndpointId) {}
void emberAfGeneralCommissioningClusterInitCallback(chip::EndpointId) {}
void emberAfGeneralDiagnosticsClusterInitCallback(chip::EndpointId) {}
void emberAfAdministratorCommissioningClusterInitCallback(chip::EndpointId) {}
void emberAfOperationalCredentialsClusterInitCallback(chip::EndpointId) {}
void emberAfGroupKeyManagementClusterInitCallback(chip::EndpointId) {}
