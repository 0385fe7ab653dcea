// Names shared by the Interaction Model and the cluster servers: identifiers, concrete paths,
// the status codes a request is answered with, and the message types of the protocol.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>
#include <matter/messaging/message_header.h>

namespace chip {

using EndpointId = uint16_t;
using ClusterId = uint32_t;
using AttributeId = uint32_t;
using CommandId = uint32_t;
using EventId = uint32_t;
using DeviceTypeId = uint32_t;
using DataVersion = uint32_t;
using FabricIndex = uint8_t;

constexpr EndpointId kInvalidEndpointId = 0xFFFF;
constexpr ClusterId kInvalidClusterId = 0xFFFFFFFF;
constexpr AttributeId kInvalidAttributeId = 0xFFFFFFFF;
constexpr CommandId kInvalidCommandId = 0xFFFFFFFF;
constexpr EventId kInvalidEventId = 0xFFFFFFFF;

namespace Access {
// Defined with access control; values 1 View, 2 ProxyView, 3 Operate, 4 Manage, 5 Administer.
enum class Privilege : uint8_t;
struct SubjectDescriptor;
}  // namespace Access

namespace Protocols {
namespace InteractionModel {

enum class MsgType : uint8_t {
    StatusResponse = 0x01,
    ReadRequest = 0x02,
    SubscribeRequest = 0x03,
    SubscribeResponse = 0x04,
    ReportData = 0x05,
    WriteRequest = 0x06,
    WriteResponse = 0x07,
    InvokeCommandRequest = 0x08,
    InvokeCommandResponse = 0x09,
    TimedRequest = 0x0A,
};

// Revision this node speaks (tag 0xFF of every message).
constexpr uint8_t kInteractionModelRevision = 11;

enum class Status : uint8_t {
    Success = 0x00,
    Failure = 0x01,
    InvalidSubscription = 0x7D,
    UnsupportedAccess = 0x7E,
    UnsupportedEndpoint = 0x7F,
    InvalidAction = 0x80,
    UnsupportedCommand = 0x81,
    InvalidCommand = 0x85,
    UnsupportedAttribute = 0x86,
    ConstraintError = 0x87,
    UnsupportedWrite = 0x88,
    ResourceExhausted = 0x89,
    NotFound = 0x8B,
    UnreportableAttribute = 0x8C,
    InvalidDataType = 0x8D,
    UnsupportedRead = 0x8F,
    DataVersionMismatch = 0x92,
    Timeout = 0x94,
    Busy = 0x9C,
    AccessRestricted = 0x9D,
    UnsupportedCluster = 0xC3,
    NoUpstreamSubscription = 0xC5,
    NeedsTimedInteraction = 0xC6,
    UnsupportedEvent = 0xC7,
    PathsExhausted = 0xC8,
    TimedRequestMismatch = 0xC9,
    FailsafeRequired = 0xCA,
    InvalidInState = 0xCB,
    NoCommandResponse = 0xCC,
};

}  // namespace InteractionModel
}  // namespace Protocols

namespace app {

using Status = Protocols::InteractionModel::Status;

// A status carried as a CHIP_ERROR (0x500 + the status), so that a cluster's Read, Write or
// command can return the exact status the requester is to get.
constexpr uint32_t kIMStatusErrorBase = 0x500;
constexpr CHIP_ERROR StatusToError(Status status) {
    return status == Status::Success ? CHIP_NO_ERROR : CHIP_ERROR(kIMStatusErrorBase + static_cast<uint8_t>(status));
}
// The status a requester gets for an error: IM statuses as they are, access denied as
// UnsupportedAccess, malformed values as ConstraintError or InvalidDataType, others Failure.
Status ErrorToStatus(CHIP_ERROR error);

struct ConcreteClusterPath {
    EndpointId mEndpointId = kInvalidEndpointId;
    ClusterId mClusterId = kInvalidClusterId;
};

struct ConcreteAttributePath {
    constexpr ConcreteAttributePath() = default;
    constexpr ConcreteAttributePath(EndpointId endpoint, ClusterId cluster, AttributeId attribute)
        : mEndpointId(endpoint), mClusterId(cluster), mAttributeId(attribute) {}
    constexpr bool operator==(const ConcreteAttributePath& o) const {
        return mEndpointId == o.mEndpointId && mClusterId == o.mClusterId && mAttributeId == o.mAttributeId;
    }
    EndpointId mEndpointId = kInvalidEndpointId;
    ClusterId mClusterId = kInvalidClusterId;
    AttributeId mAttributeId = kInvalidAttributeId;
};

// A read's path: mExpanded when it came from a wildcard (an unsupported attribute is then
// left out silently instead of answered with a status).
struct ConcreteReadAttributePath : ConcreteAttributePath {
    using ConcreteAttributePath::ConcreteAttributePath;
    bool mExpanded = false;
};

// A write's path: a list attribute is written whole (ReplaceAll) or, in the later chunks of a
// long list, one appended item at a time (AppendItem).
struct ConcreteDataAttributePath : ConcreteAttributePath {
    enum class ListOperation : uint8_t { NotList, ReplaceAll, AppendItem };
    using ConcreteAttributePath::ConcreteAttributePath;
    bool IsListOperation() const { return mListOp != ListOperation::NotList; }
    bool IsListItemOperation() const { return mListOp == ListOperation::AppendItem; }
    ListOperation mListOp = ListOperation::NotList;
};

struct ConcreteCommandPath {
    constexpr ConcreteCommandPath() = default;
    constexpr ConcreteCommandPath(EndpointId endpoint, ClusterId cluster, CommandId command)
        : mEndpointId(endpoint), mClusterId(cluster), mCommandId(command) {}
    EndpointId mEndpointId = kInvalidEndpointId;
    ClusterId mClusterId = kInvalidClusterId;
    CommandId mCommandId = kInvalidCommandId;
};

}  // namespace app
}  // namespace chip
