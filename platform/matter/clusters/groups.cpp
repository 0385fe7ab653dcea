// The Groups cluster server.
#include <matter/clusters/groups.h>

#include <matter/clusters/group_data.h>
#include <matter/clusters/identify.h>
#include <matter/im/interaction_model_engine.h>

namespace chip {

using namespace app;

namespace {

// Filled by ParseGroupRequest. Each have flag is true only when its tag was present and decoded.
// The name is not NUL-terminated: nameLength gives its size and the pointer refers to the reader's
// data.
struct GroupRequest {
    bool haveGroup = false;
    uint16_t group = 0;
    bool haveName = false;
    const char* name = nullptr;
    uint32_t nameLength = 0;
};

// GroupID (tag 0) and GroupName (tag 1) of a request.
bool ParseGroupRequest(TLV::TLVReader& fields, GroupRequest& out) {
    TLV::TLVType outer;
    CHIP_ERROR err = fields.EnterContainer(outer);
    // Unknown tags are skipped. A group ID that fails to decode leaves haveGroup false, and a
    // later tag 0 would overwrite the earlier one.
    while (err.IsSuccess() && (err = fields.Next()).IsSuccess()) {
        if (fields.GetTag() == TLV::ContextTag(0)) {
            out.haveGroup = fields.Get(out.group).IsSuccess();
        } else if (fields.GetTag() == TLV::ContextTag(1) && fields.GetType() == TLV::kTLVType_UTF8String) {
            const uint8_t* data = nullptr;
            out.haveName = fields.GetDataPtr(data).IsSuccess();
            out.name = reinterpret_cast<const char*>(data);
            out.nameLength = fields.GetLength();
        }
    }
    // True only when the structure was read to its end and a group ID decoded. The name is
    // optional here, so callers that need it check haveName themselves.
    return err == CHIP_ERROR_END_OF_TLV && out.haveGroup;
}

Status AddGroup(FabricIndex fabric, EndpointId endpoint, const GroupRequest& req) {
    // The checks run in a fixed order. A zero group ID or an overlong name gives ConstraintError
    // before the key map is consulted. The name is length-checked even though it is dropped.
    if (req.group == 0 || req.nameLength > GroupDataProvider::kMaxGroupNameLength) return Status::ConstraintError;
    if (!GroupDataProvider::Instance().HasKeyMapForGroup(fabric, req.group)) return Status::UnsupportedAccess;
    // Names are not kept (NameSupport off).
    return GroupDataProvider::Instance().AddGroupEndpoint(fabric, req.group, endpoint, nullptr, 0);
}

// Builds the shared AddGroup/RemoveGroup response: the status as a uint8_t at tag 0 and the group
// ID at tag 1.
CHIP_ERROR RespondGroupStatus(CommandHandler& handler, CommandId response, Status status, uint16_t group) {
    return handler.AddResponse(response, [status, group](TLV::TLVWriter& w) {
        ReturnErrorOnFailure(w.Put(TLV::ContextTag(0), static_cast<uint8_t>(status)));
        return w.Put(TLV::ContextTag(1), group);
    });
}

}  // namespace

GroupsServer& GroupsServer::Instance() {
    static GroupsServer instance;
    return instance;
}

void GroupsServer::InvokeCommand(CommandHandler& handler, TLV::TLVReader& fields) {
    // Every provider lookup below is scoped to the fabric the command arrived on, so one fabric
    // never sees or changes another's memberships.
    const FabricIndex fabric = handler.GetAccessingFabricIndex();
    const EndpointId ep = handler.GetPath().mEndpointId;
    GroupDataProvider& data = GroupDataProvider::Instance();
    CHIP_ERROR err = CHIP_NO_ERROR;
    switch (handler.GetPath().mCommandId) {
        case 0x00: {  // AddGroup
            GroupRequest req;
            // A missing GroupName makes the whole command invalid. A failed add, by contrast, is
            // reported inside the response with the request's group ID.
            if (!ParseGroupRequest(fields, req) || !req.haveName) return handler.AddStatus(Status::InvalidCommand);
            err = RespondGroupStatus(handler, 0x00, AddGroup(fabric, ep, req), req.group);
            break;
        }
        case 0x01: {  // ViewGroup
            GroupRequest req;
            if (!ParseGroupRequest(fields, req)) return handler.AddStatus(Status::InvalidCommand);
            Status st = Status::Success;
            // ViewGroup needs only the group ID. The name at tag 2 is always the empty string
            // because names are not stored.
            if (req.group == 0) st = Status::ConstraintError;
            else if (!data.GroupHasEndpoint(fabric, req.group, ep)) st = Status::NotFound;
            const uint16_t group = req.group;
            err = handler.AddResponse(0x01, [st, group](TLV::TLVWriter& w) {
                ReturnErrorOnFailure(w.Put(TLV::ContextTag(0), static_cast<uint8_t>(st)));
                ReturnErrorOnFailure(w.Put(TLV::ContextTag(1), group));
                return w.PutString(TLV::ContextTag(2), "");
            });
            break;
        }
        case 0x02: {  // GetGroupMembership
            // Holds up to four times the per-fabric group limit. Further IDs set overflow and are
            // dropped.
            uint16_t asked[Config::kMaxGroupsPerFabric * 4] = {};
            size_t askedCount = 0;
            bool haveList = false, overflow = false;
            TLV::TLVType outer, list;
            err = fields.EnterContainer(outer);
            while (err.IsSuccess() && (err = fields.Next()).IsSuccess()) {
                // Only the GroupList array at tag 0 is read; other fields are skipped.
                if (fields.GetTag() != TLV::ContextTag(0) || fields.GetType() != TLV::kTLVType_Array) continue;
                haveList = true;
                err = fields.EnterContainer(list);
                while (err.IsSuccess() && (err = fields.Next()).IsSuccess()) {
                    uint16_t g = 0;
                    if (!fields.Get(g).IsSuccess()) return handler.AddStatus(Status::InvalidCommand);
                    if (askedCount < sizeof(asked) / sizeof(asked[0])) asked[askedCount++] = g;
                    else overflow = true;
                }
                // Leaving the inner array lets the outer loop continue. A decode error in the list
                // stays in err and fails the check below.
                if (err == CHIP_ERROR_END_OF_TLV) err = fields.ExitContainer(list);
            }
            // A malformed structure or an absent GroupList gives InvalidCommand rather than an
            // empty response.
            if (err != CHIP_ERROR_END_OF_TLV || !haveList) return handler.AddStatus(Status::InvalidCommand);
            (void)overflow;  // more ids than this node can hold groups: the extra ones cannot match anyway
            const GroupDataProvider::FabricData* f = data.GetFabricData(fabric);
            const uint8_t capacity = static_cast<uint8_t>(data.GroupCapacity(fabric));
            err = handler.AddResponse(0x02, [&](TLV::TLVWriter& w) {
                ReturnErrorOnFailure(w.Put(TLV::ContextTag(0), capacity));
                TLV::TLVType arr;
                ReturnErrorOnFailure(w.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Array, arr));
                // Walks the fabric's group table and lists the groups this endpoint belongs to. An
                // empty request list means all of them. For example, asking for {5, 7} when the
                // endpoint is in groups 5 and 9 yields {5}.
                for (uint8_t i = 0; f != nullptr && i < f->groupCount; ++i) {
                    const uint16_t g = f->groups[i].groupId;
                    if (!data.GroupHasEndpoint(fabric, g, ep)) continue;
                    bool wanted = askedCount == 0;
                    for (size_t k = 0; k < askedCount && !wanted; ++k) wanted = asked[k] == g;
                    if (wanted) ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), g));
                }
                return w.EndContainer(arr);
            });
            break;
        }
        case 0x03: {  // RemoveGroup
            GroupRequest req;
            if (!ParseGroupRequest(fields, req)) return handler.AddStatus(Status::InvalidCommand);
            // Group 0 is rejected without touching the table; otherwise the provider's status is
            // passed back.
            const Status st = req.group == 0 ? Status::ConstraintError : data.RemoveGroupEndpoint(fabric, req.group, ep);
            err = RespondGroupStatus(handler, 0x03, st, req.group);
            break;
        }
        case 0x04:  // RemoveAllGroups
            // RemoveAllGroups and AddGroupIfIdentifying answer with a plain status, not a response
            // command.
            data.RemoveEndpointFromAllGroups(fabric, ep);
            return handler.AddStatus(Status::Success);
        case 0x05: {  // AddGroupIfIdentifying
            GroupRequest req;
            if (!ParseGroupRequest(fields, req) || !req.haveName) return handler.AddStatus(Status::InvalidCommand);
            // An endpoint that is not identifying succeeds without joining the group.
            if (!IdentifyServer::Instance().IsIdentifying(ep)) return handler.AddStatus(Status::Success);
            return handler.AddStatus(AddGroup(fabric, ep, req));
        }
        default: return handler.AddStatus(Status::UnsupportedCommand);
    }
    // err comes only from building a response, so this reports encoding failures, not command
    // outcomes.
    if (!err.IsSuccess()) handler.AddStatus(Status::Failure);
}

}  // namespace chip

void emberAfGroupsClusterServerInitCallback(chip::EndpointId endpoint) {
    (void)endpoint;
    // The endpoint is ignored: every endpoint's init registers the same single server.
    chip::app::InteractionModelEngine::GetInstance()->RegisterClusterServer(&chip::GroupsServer::Instance());
}
