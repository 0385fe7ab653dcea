// The node's composition as the Interaction Model serves it: fixed endpoints with their
// device types and server clusters, each cluster's attributes (type, size, flags, default,
// bounds, privileges), accepted and generated commands and events, and the functions the
// cluster's code registers. The tables themselves are constant data given by the firmware
// (lib/matter_zap); this module looks things up in them and keeps the per-cluster data
// versions and the attribute store (values the tables hold rather than the cluster's code).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/im/im_types.h>

namespace chip {

class PersistentStorageDelegate;
namespace app {

// Matter data types the attribute store holds (storage sizes in brackets).
enum class AttributeType : uint8_t {
    kBoolean,     // [1]
    kUint8,       // [1] also enum8, bitmap8, fabric index
    kUint16,      // [2] also enum16, bitmap16, vendor id
    kUint32,      // [4] also bitmap32
    kUint64,      // [8]
    kCharString,  // [1 + size] length-prefixed
    kLongCharString,  // [2 + size]
    kStruct,      // served by code
    kArray,       // served by code
};

enum AttributeFlags : uint8_t {
    kAttrWritable = 0x01,   // W
    kAttrNonVolatile = 0x02,  // N: kept in persistent storage
    kAttrExternal = 0x04,   // E: served by the cluster's code
    kAttrSingleton = 0x08,  // S: one value for every endpoint
    kAttrMinMax = 0x10,     // M: bounded by min/max
    kAttrNullable = 0x20,   // U
    kAttrTimedWrite = 0x40,  // writes need a timed request
    kAttrFabricScoped = 0x80,  // a list of fabric-scoped entries
};

struct AttributeEntry {
    AttributeId id;
    AttributeType type;
    uint16_t size;        // bytes in the store (strings: the longest text)
    uint8_t flags;        // AttributeFlags
    uint64_t defaultValue;  // integers and booleans
    int64_t minValue;
    int64_t maxValue;
    uint8_t readPrivilege;   // Access::Privilege values
    uint8_t writePrivilege;
};

struct CommandEntry {
    CommandId id;
    uint8_t invokePrivilege;  // Access::Privilege value
    bool timed;               // needs a timed invoke
    bool fabricScoped;        // needs a fabric (not a PASE session without one)
};

using ClusterInitFunction = void (*)(EndpointId endpoint);
using ClusterAttributeChangedFunction = void (*)(const ConcreteAttributePath& path);
using ClusterShutdownFunction = void (*)(EndpointId endpoint);

struct ClusterEntry {
    ClusterId id;
    const AttributeEntry* attributes;
    uint16_t attributeCount;
    const CommandEntry* acceptedCommands;
    uint16_t acceptedCommandCount;
    const CommandId* generatedCommands;
    uint16_t generatedCommandCount;
    const EventId* events;
    uint16_t eventCount;
    ClusterInitFunction init;                 // may be null
    ClusterAttributeChangedFunction changed;  // may be null
    ClusterShutdownFunction shutdown;         // may be null
};

struct DeviceTypeEntry {
    DeviceTypeId id;
    uint16_t revision;
};

struct EndpointEntry {
    EndpointId id;
    const DeviceTypeEntry* deviceTypes;
    uint16_t deviceTypeCount;
    EndpointId parent;  // kInvalidEndpointId: none
    const ClusterEntry* clusters;
    uint16_t clusterCount;
    uint16_t storageSize;  // bytes of the attribute store for this endpoint's attributes
};

struct NodeComposition {
    const EndpointEntry* endpoints;
    uint16_t endpointCount;
};

namespace DataModel {

// Takes the tables (kept, not copied), seeds every cluster's data version from random
// (zero when the generator fails), loads the store with defaults and then the stored values
// of non-volatile attributes (storage may be null), and runs each cluster's init function.
// Versions and the store live in fixed arrays: at most kMaxClusters clusters and
// kMaxStoreBytes of values in all.
constexpr size_t kMaxClusters = 16;
constexpr size_t kMaxStoreBytes = 160;
CHIP_ERROR Init(const NodeComposition* composition, PersistentStorageDelegate* storage);
// Runs the shutdown functions and forgets the tables.
void Shutdown();
const NodeComposition* GetComposition();
// The storage given to Init (null when none): clusters keep their own values there too.
PersistentStorageDelegate* GetStorage();

const EndpointEntry* FindEndpoint(EndpointId endpoint);
const ClusterEntry* FindCluster(EndpointId endpoint, ClusterId cluster);
// The attribute's entry, global attributes included (AttributeList, AcceptedCommandList and
// GeneratedCommandList answered from the tables; FeatureMap and ClusterRevision as the
// tables list them).
const AttributeEntry* FindAttribute(EndpointId endpoint, ClusterId cluster, AttributeId attribute);
// Whether the attribute store holds the attribute (not external, not a list or structure).
bool IsStored(const AttributeEntry& entry);
const CommandEntry* FindAcceptedCommand(const ClusterEntry& cluster, CommandId command);

// The cluster's data version (null for a path the node does not have).
DataVersion* GetDataVersion(EndpointId endpoint, ClusterId cluster);
// Bumps the cluster's version and tells the engine (reports to subscribers).
void MarkDirty(const ConcreteAttributePath& path);

// The attribute store. Values are little-endian at their type's width; strings are a
// length prefix and the text. Reads of an external attribute fail (UnsupportedRead); writes
// check type, size, null and bounds (ConstraintError), store non-volatile values, bump the
// version, call the cluster's changed function and then MatterPostAttributeChangeCallback.
Status ReadAttribute(const ConcreteAttributePath& path, uint8_t* buffer, size_t size);
Status WriteAttribute(const ConcreteAttributePath& path, const uint8_t* value, size_t size);
// The value is null (nullable integers store their null as all ones, as the standard does).
bool IsNullValue(const AttributeEntry& entry, const uint8_t* value);

}  // namespace DataModel

// Nullable unsigned values stored as all ones.
constexpr uint8_t kNullUint8 = 0xFF;
constexpr uint16_t kNullUint16 = 0xFFFF;

}  // namespace app
}  // namespace chip

// Called on the Matter thread after every change to an attribute's value made through the
// store (writes from a controller and from the node's own code). type is the AttributeType,
// value the stored bytes. The firmware's application defines it; without one it does nothing.
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& path, uint8_t type, uint16_t size,
                                       uint8_t* value);
// Tells the data model that an attribute served by code changed (new data version, reports).
void MatterReportingAttributeChangeCallback(chip::EndpointId endpoint, chip::ClusterId cluster,
                                            chip::AttributeId attribute);
