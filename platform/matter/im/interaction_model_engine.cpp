// The Interaction Model server: requests in, checked path by path, answered by the cluster
// servers or the attribute store; reports chunked to the message size; subscriptions kept in
// a fixed pool and driven by HandleTimers.
#include <matter/im/interaction_model_engine.h>

#include <string.h>

#include <matter/crypto/crypto.h>
#include <vemo/core/log.h>

namespace chip {
namespace app {

using namespace TLV;
using Protocols::InteractionModel::MsgType;
using Messaging::ExchangeContext;

namespace {

constexpr const char* TAG = "MatterIM";

// Room kept for closing a report after its attribute reports.
constexpr size_t kReportTrailer = 16;
// Write entries one request may carry (each needs a status in the one response).
constexpr size_t kMaxWriteEntries = 32;
constexpr size_t kMaxPathsPerInvoke = 1;
// A subscription report that found no free exchange or retransmission slot tries again after this.
constexpr uint64_t kReportRetryMs = 1000;
constexpr uint8_t kAnyTag = 0xFF;
constexpr uint8_t kRevisionTag = 0xFF;

// Attribute reads fall back to this privilege when the table entry leaves readPrivilege at zero.
constexpr uint8_t kPrivilegeView = 1;
// Writes and invokes fall back to this privilege when their table entry leaves the privilege at
// zero.
constexpr uint8_t kPrivilegeOperate = 3;

// These three lists are served from the cluster tables and not from any cluster server. Each
// cluster reports them after its own table attributes.
constexpr AttributeId kGeneratedCommandList = 0xFFF8;
constexpr AttributeId kAcceptedCommandList = 0xFFF9;
constexpr AttributeId kAttributeList = 0xFFFB;
// The order here is the order a wildcard walks them in. With five table attributes, cursor
// positions 5, 6 and 7 map to kGlobalLists[0], [1] and [2].
constexpr AttributeId kGlobalLists[] = {kGeneratedCommandList, kAcceptedCommandList, kAttributeList};
constexpr uint16_t kGlobalListCount = sizeof(kGlobalLists) / sizeof(kGlobalLists[0]);

// Both errors mean the writer has no room left. Callers treat that as "continue in the next
// message", not as a failed attribute.
bool IsOutOfRoom(CHIP_ERROR err) { return err == CHIP_ERROR_BUFFER_TOO_SMALL || err == CHIP_ERROR_NO_MEMORY; }

bool IsContext(const TLVReader& r, uint8_t number) {
    return r.GetTag().kind == Tag::kContext && r.GetTag().number == number;
}

// A tag that is not a context tag gets kAnyTag, which none of the switch cases below match, so
// such elements are skipped.
uint8_t ContextNumber(const TLVReader& r) {
    return r.GetTag().kind == Tag::kContext ? static_cast<uint8_t>(r.GetTag().number) : kAnyTag;
}

// Moves into the message's anonymous top-level structure.
CHIP_ERROR EnterMessage(TLVReader& r, const uint8_t* payload, size_t length, TLVType& outer) {
    // The payload must be a single anonymous structure. On return the reader sits inside it, and
    // the caller must use outer to exit it.
    r.Init(payload, length);
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    return r.EnterContainer(outer);
}

// An AttributePathIB (a list): unset members stay wildcards; listIndex: 0 absent, 1 null,
// 2 a number.
CHIP_ERROR ParseAttributePath(TLVReader& r, AttributePathParams& p, uint8_t& listIndex) {
    // The path members are only overwritten when present, so the caller's defaults stay in place
    // and act as wildcards.
    if (r.GetType() != kTLVType_List) return CHIP_ERROR_WRONG_TLV_TYPE;
    TLVType outer;
    ReturnErrorOnFailure(r.EnterContainer(outer));
    listIndex = 0;
    CHIP_ERROR err;
    while ((err = r.Next()).IsSuccess()) {
        switch (ContextNumber(r)) {
            case 2:
                ReturnErrorOnFailure(r.Get(p.endpoint));
                // The invalid id is how a wildcard is represented, so an explicit element carrying
                // that value is refused instead of being widened into a wildcard.
                if (p.endpoint == kInvalidEndpointId) return CHIP_ERROR_INVALID_ARGUMENT;
                break;
            case 3:
                ReturnErrorOnFailure(r.Get(p.cluster));
                if (p.cluster == kInvalidClusterId) return CHIP_ERROR_INVALID_ARGUMENT;
                break;
            case 4:
                ReturnErrorOnFailure(r.Get(p.attribute));
                if (p.attribute == kInvalidAttributeId) return CHIP_ERROR_INVALID_ARGUMENT;
                break;
            // Only the presence of the list index and whether it is null are recorded. A numbered
            // index is never read, and callers reject it.
            case 5: listIndex = r.GetType() == kTLVType_Null ? 1 : 2; break;
            default: break;  // tag compression, node id, flags: nothing to do for a server
        }
    }
    // End of the list is the only normal way out. Any other reader error is passed on before the
    // container is exited.
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    return r.ExitContainer(outer);
}

// An appended list item is marked by a null list index (tag 5), the same form ParseAttributePath
// reports as listIndex 1.
CHIP_ERROR PutAttributePath(TLVWriter& w, uint8_t tag, const ConcreteAttributePath& p, bool appendItem) {
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(ContextTag(tag), kTLVType_List, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(2), p.mEndpointId));
    ReturnErrorOnFailure(w.Put(ContextTag(3), p.mClusterId));
    ReturnErrorOnFailure(w.Put(ContextTag(4), p.mAttributeId));
    if (appendItem) ReturnErrorOnFailure(w.PutNull(ContextTag(5)));
    return w.EndContainer(outer);
}

CHIP_ERROR PutStatusIB(TLVWriter& w, uint8_t tag, Status status) {
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(ContextTag(tag), kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(0), static_cast<uint8_t>(status)));
    return w.EndContainer(outer);
}

// AttributeStatusIB for a report (inside AttributeReportIB) or a write response.
CHIP_ERROR PutAttributeStatus(TLVWriter& w, const ConcreteAttributePath& p, Status status, bool inReport,
                              bool appendItem) {
    // The writer is copied before anything is written, so a status that runs out of room leaves no
    // half-open containers in the message.
    const TLVWriter before = w;
    TLVType outerReport = kTLVType_NotSpecified, outer;
    CHIP_ERROR err = CHIP_NO_ERROR;
    // Inside a report the status is wrapped in an anonymous AttributeReportIB with the status at
    // tag 0. In a write response it stands alone as an anonymous array element.
    if (inReport) err = w.StartContainer(AnonymousTag(), kTLVType_Structure, outerReport);
    if (err.IsSuccess()) err = w.StartContainer(inReport ? ContextTag(0) : AnonymousTag(), kTLVType_Structure, outer);
    if (err.IsSuccess()) err = PutAttributePath(w, 0, p, appendItem);
    if (err.IsSuccess()) err = PutStatusIB(w, 1, status);
    if (err.IsSuccess()) err = w.EndContainer(outer);
    if (err.IsSuccess() && inReport) err = w.EndContainer(outerReport);
    if (!err.IsSuccess()) w = before;
    return err;
}

// Attribute values the tables give: the global lists, stored values and constants.
CHIP_ERROR EncodeFromTables(AttributeValueEncoder& enc, const ClusterEntry& cl, const AttributeEntry& at) {
    // The global lists are answered before the stored check, so they never touch the attribute
    // store.
    switch (at.id) {
        case kAttributeList:
            return enc.EncodeList([&cl](AttributeValueEncoder::ListEncoder& list) {
                // The table attributes are listed first and then the three global list ids,
                // matching the order CurrentPath expands them in.
                for (uint16_t i = 0; i < cl.attributeCount; ++i) ReturnErrorOnFailure(list.EncodeUnsigned(cl.attributes[i].id));
                for (AttributeId id : kGlobalLists) ReturnErrorOnFailure(list.EncodeUnsigned(id));
                return CHIP_NO_ERROR;
            });
        case kAcceptedCommandList:
            return enc.EncodeList([&cl](AttributeValueEncoder::ListEncoder& list) {
                for (uint16_t i = 0; i < cl.acceptedCommandCount; ++i)
                    ReturnErrorOnFailure(list.EncodeUnsigned(cl.acceptedCommands[i].id));
                return CHIP_NO_ERROR;
            });
        case kGeneratedCommandList:
            return enc.EncodeList([&cl](AttributeValueEncoder::ListEncoder& list) {
                for (uint16_t i = 0; i < cl.generatedCommandCount; ++i)
                    ReturnErrorOnFailure(list.EncodeUnsigned(cl.generatedCommands[i]));
                return CHIP_NO_ERROR;
            });
        default: break;
    }
    // An attribute that is not in the store but reached this point has no server value. Integers
    // and booleans are then taken from the table's defaultValue; other types get UnsupportedRead.
    if (!DataModel::IsStored(at)) {
        // A constant of the tables (a revision, a feature map) that no code serves.
        switch (at.type) {
            case AttributeType::kBoolean: return enc.EncodeBool(at.defaultValue != 0);
            case AttributeType::kUint8:
            case AttributeType::kUint16:
            case AttributeType::kUint32:
            case AttributeType::kUint64: return enc.Encode(at.defaultValue);
            default: return StatusToError(Status::UnsupportedRead);
        }
    }
    // The buffer matches the store's total capacity, so any single stored value fits in it.
    uint8_t value[DataModel::kMaxStoreBytes];
    const Status st = DataModel::ReadAttribute(enc.GetPath(), value, sizeof(value));
    if (st != Status::Success) return StatusToError(st);
    // A stored null (all ones for nullable integers) is reported as TLV null before any
    // type-specific decoding.
    if (DataModel::IsNullValue(at, value)) return enc.EncodeNull();
    switch (at.type) {
        case AttributeType::kBoolean: return enc.EncodeBool(value[0] != 0);
        case AttributeType::kCharString: return enc.EncodeString(reinterpret_cast<const char*>(value + 1), value[0]);
        case AttributeType::kLongCharString:
            // A long string's two-byte length prefix is little-endian. Bytes 0x05 0x01 give a
            // length of 0x105 (261).
            return enc.EncodeString(reinterpret_cast<const char*>(value + 2), static_cast<size_t>(value[0] | value[1] << 8));
        default: {
            uint64_t v = 0;
            // The loop rebuilds the little-endian value from its highest byte down. For size 2 and
            // bytes {0x34, 0x12}, v becomes 0x12, then 0x1234.
            for (size_t i = at.size; i-- > 0;) v = v << 8 | value[i];
            return enc.Encode(v);
        }
    }
}

// A written value for the store, from its TLV form.
Status DecodeForStore(TLVReader& r, const AttributeEntry& at, uint8_t* out, size_t room, size_t& size) {
    // The scratch buffer must hold the attribute's full storage width, because null and integer
    // values are written at that width.
    if (at.size > room) return Status::UnsupportedWrite;
    if (r.GetType() == kTLVType_Null) {
        // Null is only accepted for nullable integer types. It is stored as at.size bytes of 0xFF.
        if ((at.flags & kAttrNullable) == 0 || at.type == AttributeType::kBoolean ||
            at.type == AttributeType::kCharString || at.type == AttributeType::kLongCharString)
            return Status::ConstraintError;
        memset(out, 0xFF, at.size);
        size = at.size;
        return Status::Success;
    }
    switch (at.type) {
        case AttributeType::kBoolean: {
            bool b = false;
            if (!r.Get(b).IsSuccess()) return Status::InvalidDataType;
            out[0] = b ? 1 : 0;
            size = 1;
            return Status::Success;
        }
        case AttributeType::kCharString:
        case AttributeType::kLongCharString: {
            if (r.GetType() != kTLVType_UTF8String) return Status::InvalidDataType;
            const size_t prefix = at.type == AttributeType::kCharString ? 1 : 2;
            const uint32_t n = r.GetLength();
            // The text plus its length prefix must not exceed the attribute's size. With size 33
            // and a one-byte prefix, up to 32 bytes of text are accepted.
            if (n + prefix > at.size) return Status::ConstraintError;
            const uint8_t* data = nullptr;
            if (!r.GetDataPtr(data).IsSuccess()) return Status::InvalidDataType;
            out[0] = static_cast<uint8_t>(n);
            if (prefix == 2) out[1] = static_cast<uint8_t>(n >> 8);
            if (n > 0) memcpy(out + prefix, data, n);
            size = prefix + n;
            return Status::Success;
        }
        case AttributeType::kUint8:
        case AttributeType::kUint16:
        case AttributeType::kUint32:
        case AttributeType::kUint64: {
            uint64_t v = 0;
            if (!r.Get(v).IsSuccess()) return Status::InvalidDataType;
            // max is the largest value the width holds. For size 2 that is (1 << 16) - 1 = 0xFFFF;
            // for size 8 the shift would overflow, so UINT64_MAX is used instead.
            const uint64_t max = at.size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * at.size)) - 1;
            // A nullable integer's all-ones value is its null, not a number.
            if (v > max || ((at.flags & kAttrNullable) != 0 && v == max)) return Status::ConstraintError;
            // The value is stored little-endian at the attribute's width, one byte per step,
            // shifting v down by eight bits each time.
            for (size_t i = 0; i < at.size; ++i, v >>= 8) out[i] = static_cast<uint8_t>(v);
            size = at.size;
            return Status::Success;
        }
        default: return Status::UnsupportedWrite;
    }
}

// A SubscribeRequest's KeepSubscriptions (true when it cannot be read: nothing ends then).
bool KeepsSubscriptions(const uint8_t* payload, size_t length) {
    TLVReader r;
    TLVType outer;
    // Only the first tag-0 element is looked at. An unreadable message or an unreadable value
    // counts as keeping subscriptions, so no existing subscription is ended because of it.
    if (!EnterMessage(r, payload, length, outer).IsSuccess()) return true;
    while (r.Next().IsSuccess()) {
        bool keep = true;
        if (IsContext(r, 0)) return r.Get(keep).IsSuccess() ? keep : true;
    }
    return true;
}

}  // namespace

// The status response is parsed as an anonymous structure whose tag-0 element is the status byte.
// A later tag-0 element overwrites an earlier one, and a message without one fails with
// CHIP_ERROR_INVALID_TLV_ELEMENT.
CHIP_ERROR DecodeStatusResponse(const uint8_t* payload, size_t length, Status& status) {
    TLVReader r;
    TLVType outer;
    ReturnErrorOnFailure(EnterMessage(r, payload, length, outer));
    CHIP_ERROR err;
    bool found = false;
    while ((err = r.Next()).IsSuccess()) {
        if (IsContext(r, 0)) {
            uint8_t v = 0;
            ReturnErrorOnFailure(r.Get(v));
            status = static_cast<Status>(v);
            found = true;
        }
    }
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    ReturnErrorOnFailure(r.ExitContainer(outer));
    return found ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_ELEMENT;
}

// ---- engine

InteractionModelEngine* InteractionModelEngine::GetInstance() {
    // A single process-wide engine is used. It is a function-local static, so it is built on first
    // use.
    static InteractionModelEngine instance;
    return &instance;
}

// All handlers in the fixed pools are reset before the engine registers for unsolicited messages.
// Their m_engine is set only when a slot is allocated.
CHIP_ERROR InteractionModelEngine::Init(Messaging::ExchangeManager* exchanges, Access::AccessControl* accessControl) {
    if (exchanges == nullptr || accessControl == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    m_exchanges = exchanges;
    m_accessControl = accessControl;
    m_dispatcher.engine = this;
    for (ReadHandler& h : m_readHandlers) h.Reset();
    for (ActionHandler& h : m_actionHandlers) h.Reset();
    return exchanges->RegisterUnsolicitedMessageHandlerForProtocol(Protocols::kInteractionModel, this);
}

void InteractionModelEngine::Shutdown() {
    // A null m_exchanges marks the engine as not initialised. Shutdown and HandleTimers both
    // return early on it, so a second Shutdown does nothing.
    if (m_exchanges == nullptr) return;
    for (ReadHandler& h : m_readHandlers)
        if (!h.IsFree()) h.End();
    for (ActionHandler& h : m_actionHandlers)
        if (!h.IsFree()) h.Finish();
    m_exchanges->UnregisterUnsolicitedMessageHandlerForProtocol(Protocols::kInteractionModel);
    m_exchanges = nullptr;
}

// Registering is idempotent. A new server is pushed onto the front of the singly linked list
// through its m_next field.
void InteractionModelEngine::RegisterClusterServer(ClusterServer* server) {
    for (ClusterServer* s = m_servers; s != nullptr; s = s->m_next)
        if (s == server) return;
    server->m_next = m_servers;
    m_servers = server;
}

void InteractionModelEngine::UnregisterClusterServer(ClusterServer* server) {
    // The walk goes through the address of each link, so removing the head and removing a later
    // node take the same path. An unknown server is left alone.
    for (ClusterServer** p = &m_servers; *p != nullptr; p = &(*p)->m_next) {
        if (*p == server) {
            *p = server->m_next;
            server->m_next = nullptr;
            return;
        }
    }
}

// When a cluster has several servers for every endpoint, the one closest to the list head is used,
// which is the one registered most recently.
ClusterServer* InteractionModelEngine::FindClusterServer(EndpointId endpoint, ClusterId cluster) const {
    // A server for the one endpoint wins over one for every endpoint.
    ClusterServer* any = nullptr;
    for (ClusterServer* s = m_servers; s != nullptr; s = s->m_next) {
        if (s->m_cluster != cluster) continue;
        if (s->m_endpoint == endpoint) return s;
        if (s->m_endpoint == kInvalidEndpointId && any == nullptr) any = s;
    }
    return any;
}

bool InteractionModelEngine::CheckAccess(const Access::SubjectDescriptor& subject, EndpointId endpoint,
                                         ClusterId cluster, Access::RequestType type, uint8_t privilege) const {
    // Without an access control object every request is denied.
    if (m_accessControl == nullptr) return false;
    Access::RequestPath path;
    path.cluster = cluster;
    path.endpoint = endpoint;
    path.requestType = type;
    return m_accessControl->Check(subject, path, static_cast<Access::Privilege>(privilege)).IsSuccess();
}

// The response is built in the engine's shared m_buffer, so it must be sent before any other
// message is built there.
CHIP_ERROR InteractionModelEngine::SendStatusResponse(ExchangeContext* ec, Status status, uint8_t flags) {
    TLVWriter w;
    w.Init(m_buffer, sizeof(m_buffer));
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(0), static_cast<uint8_t>(status)));
    ReturnErrorOnFailure(w.Put(ContextTag(kRevisionTag), Protocols::InteractionModel::kInteractionModelRevision));
    ReturnErrorOnFailure(w.EndContainer(outer));
    // A response timeout is armed only when the sender expects an answer on this exchange.
    if ((flags & Messaging::kExpectResponse) != 0) ec->SetResponseTimeout(Config::kImResponseTimeoutMs);
    return ec->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(MsgType::StatusResponse), m_buffer,
                           w.GetLengthWritten(), flags);
}

ReadHandler* InteractionModelEngine::AllocateReadHandler(bool subscription) {
    // Subscriptions have their own cap, separate from the pool size. A plain read can take any
    // free slot even when that cap is reached.
    if (subscription && ActiveSubscriptionCount() >= Config::kMaxSubscriptions) return nullptr;
    for (ReadHandler& h : m_readHandlers)
        if (h.IsFree()) {
            h.Reset();
            h.m_engine = this;
            h.m_subscription = subscription;
            h.m_state = ReadHandler::State::kReporting;
            return &h;
        }
    return nullptr;
}

CHIP_ERROR InteractionModelEngine::NewSubscriptionId(uint32_t& id) {
    // A few draws at most: the pool holds a handful of ids among 2^32.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Each candidate is drawn from the DRBG and compared with the ids of the live
        // subscriptions. A DRBG failure is returned as is.
        uint32_t candidate = 0;
        ReturnErrorOnFailure(Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&candidate), sizeof(candidate)));
        bool used = false;
        for (const ReadHandler& h : m_readHandlers)
            if (!h.IsFree() && h.m_subscription && &h.m_subscriptionId != &id && h.m_subscriptionId == candidate)
                used = true;
        if (!used) {
            id = candidate;
            return CHIP_NO_ERROR;
        }
    }
    // After eight clashing draws the caller gets CHIP_ERROR_INTERNAL, and the dispatcher answers
    // Failure.
    return CHIP_ERROR_INTERNAL;
}

size_t InteractionModelEngine::ActiveSubscriptionCount() const {
    size_t n = 0;
    for (const ReadHandler& h : m_readHandlers)
        if (!h.IsFree() && h.m_subscription) ++n;
    return n;
}

// A change is passed only to subscriptions. Each one decides whether its paths cover it.
void InteractionModelEngine::OnAttributeChanged(const ConcreteAttributePath& path) {
    for (ReadHandler& h : m_readHandlers)
        if (!h.IsFree() && h.m_subscription) h.OnChanged(path);
}

// When a session is released, every read or subscription on it ends, and every write or invoke
// whose exchange runs on it ends too.
void InteractionModelEngine::OnSessionReleased(SessionHandle session) {
    for (ReadHandler& h : m_readHandlers)
        if (!h.IsFree() && h.m_session == session) h.End();
    for (ActionHandler& h : m_actionHandlers)
        if (!h.IsFree() && h.m_exchange->GetSessionHandle() == session) h.Finish();
}

// Every read or subscription whose subject belongs to the removed fabric ends.
void InteractionModelEngine::OnFabricRemoved(FabricIndex fabric) {
    for (ReadHandler& h : m_readHandlers)
        if (!h.IsFree() && h.m_subject.fabricIndex == fabric) h.End();
}

void InteractionModelEngine::HandleTimers() {
    if (m_exchanges == nullptr) return;
    const uint64_t now = Now();
    for (ReadHandler& h : m_readHandlers) {
        // WantsReport holds only for primed, idle subscriptions whose min or max interval has
        // passed. See NextDeadline.
        if (h.IsFree() || !h.WantsReport(now)) continue;
        // A change report: the changed paths, or everything again when too many changed.
        h.m_reportAll = h.m_allDirty;
        // Data version filters only ever apply to a subscription's first report.
        h.m_applyFilters = false;
        h.m_reportingCount = h.m_allDirty ? 0 : h.m_dirtyCount;
        for (uint16_t i = 0; i < h.m_reportingCount; ++i) h.m_reporting[i] = h.m_dirty[i];
        h.m_dirtyCount = 0;
        h.m_allDirty = false;
        h.m_reportedCount = 0;
        // A fresh cursor makes a full report (m_reportAll) start again from the first requested
        // path.
        h.m_cursor = ReadHandler::Cursor();
        h.m_lastReportMs = now;
        h.m_state = ReadHandler::State::kReporting;
        h.SendReport();
    }
    // Each cluster server's timer runs once its own deadline has passed. A server with no deadline
    // is expected to return UINT64_MAX.
    for (ClusterServer* s = m_servers; s != nullptr; s = s->m_next)
        if (s->NextTimerDeadline() <= now) s->HandleTimers(now);
}

uint64_t InteractionModelEngine::NextTimerDeadline() const {
    // The result is the earliest deadline over handlers and servers. UINT64_MAX means nothing is
    // due.
    uint64_t next = UINT64_MAX;
    for (const ReadHandler& h : m_readHandlers) {
        if (h.IsFree()) continue;
        const uint64_t d = h.NextDeadline();
        if (d < next) next = d;
    }
    for (const ClusterServer* s = m_servers; s != nullptr; s = s->m_next)
        if (s->NextTimerDeadline() < next) next = s->NextTimerDeadline();
    return next;
}

CHIP_ERROR InteractionModelEngine::OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader,
                                                                SessionHandle session,
                                                                Messaging::ExchangeDelegate*& newDelegate) {
    (void)payloadHeader;
    // The protocol runs on secure sessions only.
    if (session == nullptr || !session->IsSecure()) return CHIP_ERROR_INCORRECT_STATE;
    // Every message on a new exchange goes to the one dispatcher, which picks a handler by message
    // type.
    newDelegate = &m_dispatcher;
    return CHIP_NO_ERROR;
}

CHIP_ERROR InteractionModelEngine::Dispatcher::OnMessageReceived(ExchangeContext* ec,
                                                                 const PayloadHeader& payloadHeader,
                                                                 const uint8_t* payload, size_t length) {
    InteractionModelEngine* e = engine;
    const SessionHandle session = ec->GetSessionHandle();
    // The refuse lambda answers with a status and closes the exchange, but returns success, so the
    // exchange layer treats the message as handled.
    const auto refuse = [&](Status status) {
        (void)e->SendStatusResponse(ec, status, Messaging::kNone);
        ec->Close();
        return CHIP_NO_ERROR;
    };
    switch (static_cast<MsgType>(payloadHeader.messageType)) {
        case MsgType::ReadRequest:
        case MsgType::SubscribeRequest: {
            const bool subscribe = payloadHeader.messageType == static_cast<uint8_t>(MsgType::SubscribeRequest);
            // When KeepSubscriptions is false, the same fabric and subject lose their earlier
            // subscriptions before a slot is allocated. This frees room under the subscription
            // cap.
            if (subscribe && !KeepsSubscriptions(payload, length)) {
                // The subscriber's earlier subscriptions end first (their slots serve this one).
                const Access::SubjectDescriptor subject = Access::GetSubjectDescriptor(session);
                for (ReadHandler& other : e->m_readHandlers)
                    if (!other.IsFree() && other.m_subscription && other.m_subject.fabricIndex == subject.fabricIndex &&
                        other.m_subject.subject == subject.subject)
                        other.End();
            }
            // The handler takes over the exchange as its delegate before parsing, so later
            // messages on the exchange reach the handler.
            ReadHandler* h = e->AllocateReadHandler(subscribe);
            if (h == nullptr) return refuse(Status::ResourceExhausted);
            h->m_session = session;
            h->m_subject = Access::GetSubjectDescriptor(session);
            h->m_exchange = ec;
            ec->SetDelegate(h);
            Status status = Status::InvalidAction;
            if (!h->ParseRequest(payload, length, subscribe, status).IsSuccess()) {
                VEMO_LOG_I(TAG, "Refused a %s request (status 0x%02x)", subscribe ? "subscribe" : "read",
                           static_cast<unsigned>(status));
                // The exchange pointer is cleared before Reset so the handler does not hold an
                // exchange that refuse is about to close.
                h->m_exchange = nullptr;
                h->Reset();
                return refuse(status);
            }
            // The id is drawn only after the request parses, so a refused request never uses a
            // DRBG draw.
            if (subscribe && !e->NewSubscriptionId(h->m_subscriptionId).IsSuccess()) {
                h->m_exchange = nullptr;
                h->Reset();
                return refuse(Status::Failure);
            }
            // The first report applies the data version filters and walks every requested path.
            h->m_applyFilters = true;
            h->m_reportAll = true;
            h->SendReport();
            return CHIP_NO_ERROR;
        }
        case MsgType::TimedRequest:
        case MsgType::WriteRequest:
        case MsgType::InvokeCommandRequest: {
            ActionHandler* h = nullptr;
            // Timed, write and invoke messages all share the action handler pool. The first free
            // slot is taken, and a full pool answers Busy.
            for (ActionHandler& candidate : e->m_actionHandlers)
                if (candidate.IsFree()) {
                    h = &candidate;
                    break;
                }
            if (h == nullptr) return refuse(Status::Busy);
            h->Reset();
            h->m_engine = e;
            h->m_exchange = ec;
            h->m_subject = Access::GetSubjectDescriptor(session);
            ec->SetDelegate(h);
            // The handler takes the first message itself. Later messages on the exchange reach it
            // directly as the exchange's delegate.
            return h->OnMessageReceived(ec, payloadHeader, payload, length);
        }
        case MsgType::StatusResponse:
            // An answer on an exchange that is gone (a subscription that ended, say).
            return refuse(Status::InvalidSubscription);
        default: return refuse(Status::InvalidAction);
    }
}

// ---- reads and subscriptions

void ReadHandler::Reset() {
    // Only m_engine survives a reset. Every other field returns to its default, which also marks
    // the slot free.
    InteractionModelEngine* engine = m_engine;
    *this = ReadHandler();
    m_engine = engine;
}

void ReadHandler::End() {
    // The handler is detached from the exchange before closing it, so callbacks raised while
    // closing do not come back into a handler that is being reset.
    if (m_exchange != nullptr) {
        ExchangeContext* ec = m_exchange;
        m_exchange = nullptr;
        ec->SetDelegate(nullptr);
        ec->Close();
    }
    // The end of a subscription is logged only for a slot that was in use.
    if (m_subscription && m_state != State::kFree)
        VEMO_LOG_I(TAG, "Subscription 0x%08lx ended", static_cast<unsigned long>(m_subscriptionId));
    Reset();
}

CHIP_ERROR ReadHandler::ParseRequest(const uint8_t* payload, size_t length, bool subscribe, Status& status) {
    status = Status::InvalidAction;
    TLVReader r;
    TLVType outer;
    ReturnErrorOnFailure(EnterMessage(r, payload, length, outer));
    // Reads and subscribe requests number the same fields differently. A read uses tags 0, 1, 3
    // and 4; a subscribe request uses 3, 4, 7 and 8 and keeps 0, 1 and 2 for KeepSubscriptions and
    // the two intervals.
    const uint8_t attrTag = subscribe ? 3 : 0, eventTag = subscribe ? 4 : 1, filteredTag = subscribe ? 7 : 3,
                  versionTag = subscribe ? 8 : 4;
    bool haveMin = false, haveMax = false, haveEvents = false;
    CHIP_ERROR err;
    while ((err = r.Next()).IsSuccess()) {
        const uint8_t tag = ContextNumber(r);
        if (tag == attrTag) {
            TLVType arr;
            if (r.GetType() != kTLVType_Array) return CHIP_ERROR_WRONG_TLV_TYPE;
            ReturnErrorOnFailure(r.EnterContainer(arr));
            while ((err = r.Next()).IsSuccess()) {
                // A request with more paths than the pool holds is refused as a whole with
                // PathsExhausted.
                if (m_pathCount >= Config::kMaxAttributePathsPerRequest) {
                    status = Status::PathsExhausted;
                    return CHIP_ERROR_NO_MEMORY;
                }
                AttributePathParams p;
                uint8_t listIndex = 0;
                ReturnErrorOnFailure(ParseAttributePath(r, p, listIndex));
                // Reads and subscriptions may not name a list index, whether null or numbered.
                if (listIndex != 0) return CHIP_ERROR_INVALID_ARGUMENT;  // no list items in reads
                m_paths[m_pathCount++] = p;
            }
            if (err != CHIP_ERROR_END_OF_TLV) return err;
            ReturnErrorOnFailure(r.ExitContainer(arr));
        } else if (tag == eventTag) {
            // Events are not kept; their paths get no reports.
            haveEvents = r.GetType() == kTLVType_Array;
        } else if (tag == filteredTag) {
            ReturnErrorOnFailure(r.Get(m_fabricFiltered));
        } else if (tag == versionTag) {
            TLVType arr;
            if (r.GetType() != kTLVType_Array) return CHIP_ERROR_WRONG_TLV_TYPE;
            ReturnErrorOnFailure(r.EnterContainer(arr));
            while ((err = r.Next()).IsSuccess()) {
                DataVersionFilter f;
                bool havePath = false, haveVersion = false;
                TLVType s, pathOuter;
                if (r.GetType() != kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
                ReturnErrorOnFailure(r.EnterContainer(s));
                while ((err = r.Next()).IsSuccess()) {
                    if (IsContext(r, 0) && r.GetType() == kTLVType_List) {
                        ReturnErrorOnFailure(r.EnterContainer(pathOuter));
                        bool ep = false, cl = false;
                        while ((err = r.Next()).IsSuccess()) {
                            if (IsContext(r, 1)) {
                                // A filter's path takes its endpoint from tag 1 and its cluster
                                // from tag 2 of the inner list.
                                ReturnErrorOnFailure(r.Get(f.endpoint));
                                ep = true;
                            } else if (IsContext(r, 2)) {
                                ReturnErrorOnFailure(r.Get(f.cluster));
                                cl = true;
                            }
                        }
                        if (err != CHIP_ERROR_END_OF_TLV) return err;
                        ReturnErrorOnFailure(r.ExitContainer(pathOuter));
                        havePath = ep && cl;
                    } else if (IsContext(r, 1)) {
                        ReturnErrorOnFailure(r.Get(f.version));
                        haveVersion = true;
                    }
                }
                if (err != CHIP_ERROR_END_OF_TLV) return err;
                ReturnErrorOnFailure(r.ExitContainer(s));
                // A filter missing its endpoint, cluster or version makes the whole request
                // malformed.
                if (!havePath || !haveVersion) return CHIP_ERROR_INVALID_TLV_ELEMENT;
                // Filters beyond the pool's capacity are dropped without an error. The request
                // still parses, and those clusters are simply reported in full.
                if (m_filterCount < Config::kMaxDataVersionFiltersPerRequest) m_filters[m_filterCount++] = f;
            }
            if (err != CHIP_ERROR_END_OF_TLV) return err;
            ReturnErrorOnFailure(r.ExitContainer(arr));
        } else if (subscribe && tag == 0) {
            ReturnErrorOnFailure(r.Get(m_keepSubscriptions));
        } else if (subscribe && tag == 1) {
            ReturnErrorOnFailure(r.Get(m_minInterval));
            haveMin = true;
        } else if (subscribe && tag == 2) {
            ReturnErrorOnFailure(r.Get(m_maxInterval));
            haveMax = true;
        }
    }
    if (err != CHIP_ERROR_END_OF_TLV) return err;
    ReturnErrorOnFailure(r.ExitContainer(outer));
    // A request needs at least one attribute path or an event path array, even though events
    // themselves produce no reports.
    if (m_pathCount == 0 && !haveEvents) return CHIP_ERROR_INVALID_ARGUMENT;
    if (subscribe) {
        // Both intervals are required, and the max may not be below the min. A max of 0 is raised
        // to 1 so NextDeadline never schedules back-to-back reports.
        if (!haveMin || !haveMax || m_maxInterval < m_minInterval) return CHIP_ERROR_INVALID_ARGUMENT;
        if (m_maxInterval == 0) m_maxInterval = 1;
    }
    return CHIP_NO_ERROR;
}

bool ReadHandler::FilteredByVersion(EndpointId endpoint, ClusterId cluster) const {
    // Filters apply only while m_applyFilters is set, and only when the cluster exists. A filter
    // matches when its endpoint, cluster and current data version all equal the cluster's.
    if (!m_applyFilters) return false;
    const DataVersion* version = DataModel::GetDataVersion(endpoint, cluster);
    if (version == nullptr) return false;
    for (uint16_t i = 0; i < m_filterCount; ++i)
        if (m_filters[i].endpoint == endpoint && m_filters[i].cluster == cluster && m_filters[i].version == *version)
            return true;
    return false;
}

bool ReadHandler::CurrentPath(ConcreteReadAttributePath& out) {
    const NodeComposition* comp = DataModel::GetComposition();
    // The cursor keeps its place across calls, so a report that ran out of room resumes at the
    // same path, endpoint, cluster and attribute.
    while (m_cursor.path < m_pathCount) {
        const AttributePathParams& p = m_paths[m_cursor.path];
        if (p.IsConcrete()) {
            // A concrete path is yielded once, unexpanded, so errors on it are answered with a
            // status. StepCursor then sets concreteDone.
            if (!m_cursor.concreteDone) {
                out = ConcreteReadAttributePath(p.endpoint, p.cluster, p.attribute);
                out.mExpanded = false;
                return true;
            }
        } else if (comp != nullptr) {
            // The inner indices restart at zero whenever an outer index advances. This is done in
            // each for-loop's increment clause.
            for (; m_cursor.endpoint < comp->endpointCount; ++m_cursor.endpoint, m_cursor.cluster = 0) {
                const EndpointEntry& ep = comp->endpoints[m_cursor.endpoint];
                if (p.endpoint != kInvalidEndpointId && p.endpoint != ep.id) continue;
                for (; m_cursor.cluster < ep.clusterCount; ++m_cursor.cluster, m_cursor.attribute = 0) {
                    const ClusterEntry& cl = ep.clusters[m_cursor.cluster];
                    if (p.cluster != kInvalidClusterId && p.cluster != cl.id) continue;
                    if (FilteredByVersion(ep.id, cl.id)) continue;
                    // A cluster's expansion covers its table attributes followed by the three
                    // global lists. With five table attributes, the total is 8.
                    const uint16_t total = static_cast<uint16_t>(cl.attributeCount + kGlobalListCount);
                    for (; m_cursor.attribute < total; ++m_cursor.attribute) {
                        const AttributeId id = m_cursor.attribute < cl.attributeCount
                                                   ? cl.attributes[m_cursor.attribute].id
                                                   : kGlobalLists[m_cursor.attribute - cl.attributeCount];
                        if (p.attribute != kInvalidAttributeId && p.attribute != id) continue;
                        out = ConcreteReadAttributePath(ep.id, cl.id, id);
                        out.mExpanded = true;
                        return true;
                    }
                }
            }
        }
        // Once a path is used up, the next path starts with a fully cleared cursor.
        ++m_cursor.path;
        m_cursor.endpoint = m_cursor.cluster = m_cursor.attribute = 0;
        m_cursor.concreteDone = false;
        m_cursor.listResume = 0;
    }
    return false;
}

// A finished attribute clears any list resume point. A concrete path is marked done; a wildcard
// moves to its next attribute index.
void ReadHandler::StepCursor() {
    m_cursor.listResume = 0;
    if (m_cursor.path < m_pathCount && m_paths[m_cursor.path].IsConcrete()) m_cursor.concreteDone = true;
    else ++m_cursor.attribute;
}

ReadHandler::Outcome ReadHandler::ReportAttribute(TLVWriter& w, const ConcreteReadAttributePath& path, bool& wroteAny) {
    const auto status = [&](Status st) {
        // Expanded paths are skipped silently on error. Concrete paths get an AttributeStatusIB,
        // and if that status itself runs out of room, the whole attribute is retried in the next
        // message.
        if (path.mExpanded) return Outcome::kDone;  // a wildcard leaves out what it cannot read
        const CHIP_ERROR err = PutAttributeStatus(w, path, st, true, false);
        if (IsOutOfRoom(err)) return Outcome::kOutOfRoom;
        wroteAny = wroteAny || err.IsSuccess();
        return Outcome::kDone;
    };
    if (DataModel::FindEndpoint(path.mEndpointId) == nullptr) return status(Status::UnsupportedEndpoint);
    const ClusterEntry* cl = DataModel::FindCluster(path.mEndpointId, path.mClusterId);
    if (cl == nullptr) return status(Status::UnsupportedCluster);
    const AttributeEntry* at = DataModel::FindAttribute(path.mEndpointId, path.mClusterId, path.mAttributeId);
    // This particular global id is answered as unsupported even when the tables list it.
    if (at == nullptr || at->id == 0xFFFA) return status(Status::UnsupportedAttribute);
    const uint8_t privilege = at->readPrivilege != 0 ? at->readPrivilege : kPrivilegeView;
    if (!m_engine->CheckAccess(m_subject, path.mEndpointId, path.mClusterId, Access::RequestType::kAttributeReadRequest,
                               privilege))
        return status(Status::UnsupportedAccess);
    // Wildcards have already dropped filtered clusters in CurrentPath. A concrete path whose
    // cluster matches a filter is left out here without a status.
    if (!path.mExpanded && FilteredByVersion(path.mEndpointId, path.mClusterId)) return Outcome::kDone;
    const DataVersion* version = DataModel::GetDataVersion(path.mEndpointId, path.mClusterId);
    AttributeValueEncoder enc(w, path, version != nullptr ? *version : 0, m_subject, m_subject.fabricIndex,
                              m_fabricFiltered, m_cursor.listResume);
    // A long list may only be split across messages when this attribute is the first one in the
    // message.
    enc.SetSplitAllowed(!wroteAny);
    CHIP_ERROR err = CHIP_NO_ERROR;
    // The global list ids from 0xFFF8 to 0xFFFB skip the cluster server and are always answered
    // from the tables.
    ClusterServer* server = at->id >= 0xFFF8 && at->id <= 0xFFFB ? nullptr
                                                                  : m_engine->FindClusterServer(path.mEndpointId, path.mClusterId);
    if (server != nullptr) err = server->Read(path, enc);
    // A server that returns success without encoding anything hands the attribute to the tables
    // and the store.
    if (err.IsSuccess() && !enc.Encoded()) err = EncodeFromTables(enc, *cl, *at);
    if (err.IsSuccess()) {
        m_cursor.listResume = 0;
        wroteAny = wroteAny || enc.Encoded();
        return Outcome::kDone;
    }
    if (IsOutOfRoom(err)) {
        // The encoder stopped partway through a list at a new item. That item is recorded, and the
        // next message continues the list from it.
        if (enc.ResumeItem() != m_cursor.listResume) {
            m_cursor.listResume = enc.ResumeItem();
            return Outcome::kOutOfRoom;
        }
        // Nothing new fit, but other attributes are already in this message. The attribute is
        // retried whole at the start of the next message.
        if (wroteAny) return Outcome::kOutOfRoom;
        // Too large even for a message of its own.
        VEMO_LOG_W(TAG, "Attribute 0x%lx of cluster 0x%lx does not fit a report",
                   static_cast<unsigned long>(path.mAttributeId), static_cast<unsigned long>(path.mClusterId));
        m_cursor.listResume = 0;
        ConcreteReadAttributePath concrete = path;
        concrete.mExpanded = false;
        // The status is written as if the path were concrete, so even a wildcard read learns that
        // the attribute was dropped for its size.
        const CHIP_ERROR st = PutAttributeStatus(w, concrete, Status::ResourceExhausted, true, false);
        wroteAny = wroteAny || st.IsSuccess();
        return Outcome::kDone;
    }
    return status(ErrorToStatus(err));
}

CHIP_ERROR ReadHandler::FillReports(TLVWriter& w, bool& more) {
    bool wroteAny = false;
    more = false;
    if (!m_reportAll) {
        // A change report walks the copied changed paths, marked as expanded so that paths which
        // now fail are left out. m_reportedCount is kept across chunks.
        for (; m_reportedCount < m_reportingCount; ++m_reportedCount) {
            ConcreteReadAttributePath p(m_reporting[m_reportedCount].mEndpointId, m_reporting[m_reportedCount].mClusterId,
                                        m_reporting[m_reportedCount].mAttributeId);
            p.mExpanded = true;
            if (ReportAttribute(w, p, wroteAny) == Outcome::kOutOfRoom) {
                more = true;
                return CHIP_NO_ERROR;
            }
            m_cursor.listResume = 0;
        }
        return CHIP_NO_ERROR;
    }
    ConcreteReadAttributePath p;
    while (CurrentPath(p)) {
        if (ReportAttribute(w, p, wroteAny) == Outcome::kOutOfRoom) {
            more = true;
            return CHIP_NO_ERROR;
        }
        StepCursor();
    }
    return CHIP_NO_ERROR;
}

void ReadHandler::SendReport() {
    uint8_t* buffer = m_engine->m_buffer;
    TLVWriter w;
    // The report is built in the engine's shared buffer, up to kMaxPayload bytes.
    w.Init(buffer, InteractionModelEngine::kMaxPayload);
    TLVType outer, reports;
    bool more = false;
    CHIP_ERROR err = w.StartContainer(AnonymousTag(), kTLVType_Structure, outer);
    if (err.IsSuccess() && m_subscription) err = w.Put(ContextTag(0), m_subscriptionId);
    if (err.IsSuccess()) err = w.StartContainer(ContextTag(1), kTLVType_Array, reports);
    // kReportTrailer bytes are held back while attributes are filled, so the array close, the
    // MoreChunkedMessages and SuppressResponse flags, and the revision still fit afterwards.
    if (err.IsSuccess()) err = w.ReserveBuffer(kReportTrailer);
    if (err.IsSuccess()) err = FillReports(w, more);
    if (err.IsSuccess()) err = w.UnreserveBuffer(kReportTrailer);
    if (err.IsSuccess()) err = w.EndContainer(reports);
    // Tag 3 announces more chunks. The requester answers with a status response, and
    // OnMessageReceived then sends the next chunk.
    if (err.IsSuccess() && more) err = w.PutBoolean(ContextTag(3), true);
    // A read's last chunk needs no answer; every subscription report does (its liveness).
    const bool expectResponse = more || m_subscription;
    // Tag 4 is set only on a read's last chunk, the one case where no status response is expected.
    if (err.IsSuccess() && !expectResponse) err = w.PutBoolean(ContextTag(4), true);
    if (err.IsSuccess()) err = w.Put(ContextTag(kRevisionTag), Protocols::InteractionModel::kInteractionModelRevision);
    if (err.IsSuccess()) err = w.EndContainer(outer);
    if (err.IsSuccess() && m_exchange == nullptr) {
        // Subscription reports after the first open a new exchange on the subscription's session,
        // with this handler as delegate.
        m_exchange = m_engine->m_exchanges->NewContext(m_session, this);
        if (m_exchange == nullptr) err = CHIP_ERROR_NO_MEMORY;
    }
    if (err.IsSuccess()) {
        m_exchange->SetResponseTimeout(Config::kImResponseTimeoutMs);
        err = m_exchange->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(MsgType::ReportData), buffer,
                                      w.GetLengthWritten(), expectResponse ? Messaging::kExpectResponse : Messaging::kNone);
    }
    if (!err.IsSuccess()) {
        VEMO_LOG_W(TAG, "Report not sent (0x%lx)", static_cast<unsigned long>(err.AsInteger()));
        // The quiet retry applies only to established subscriptions that ran out of exchanges or
        // buffers. Any other failure, or a failure during priming, ends the handler.
        if (m_subscription && m_primed && err == CHIP_ERROR_NO_MEMORY) {
            // No exchange or retransmission slot free just now: the subscription stays, and
            // reports everything again a second later.
            if (m_exchange != nullptr) {
                ExchangeContext* ec = m_exchange;
                m_exchange = nullptr;
                ec->SetDelegate(nullptr);
                ec->Close();
            }
            m_state = State::kIdle;
            // Marking everything dirty makes the retry a full report. NextDeadline waits until
            // m_retryAtMs.
            m_allDirty = true;
            m_retryAtMs = m_engine->Now() + kReportRetryMs;
            return;
        }
        End();
        return;
    }
    // A successful send leaves the handler waiting for the status response. A read whose last
    // chunk needs no answer ends at once.
    m_moreChunks = more;
    if (!expectResponse) End();  // a read's last chunk: done
}

CHIP_ERROR ReadHandler::OnMessageReceived(ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                          const uint8_t* payload, size_t length) {
    // Messages on another exchange, or arriving while the handler is idle, are ignored.
    if (ec != m_exchange || m_state != State::kReporting) return CHIP_NO_ERROR;
    Status status = Status::Failure;
    if (payloadHeader.messageType != static_cast<uint8_t>(MsgType::StatusResponse) ||
        !DecodeStatusResponse(payload, length, status).IsSuccess()) {
        (void)m_engine->SendStatusResponse(ec, Status::InvalidAction, Messaging::kNone);
        End();
        return CHIP_NO_ERROR;
    }
    // A requester that answers a report with a non-success status ends the read or subscription.
    if (status != Status::Success) {
        End();
        return CHIP_NO_ERROR;
    }
    if (m_moreChunks) {
        SendReport();
        return CHIP_NO_ERROR;
    }
    if (!m_subscription) {
        End();
        return CHIP_NO_ERROR;
    }
    // The first status response after a subscription's initial report completes the handshake. A
    // SubscribeResponse with the id and the max interval is sent, and the subscription is marked
    // primed.
    if (!m_primed) {
        TLVWriter w;
        uint8_t* buffer = m_engine->m_buffer;
        w.Init(buffer, InteractionModelEngine::kMaxPayload);
        TLVType outer;
        CHIP_ERROR err = w.StartContainer(AnonymousTag(), kTLVType_Structure, outer);
        if (err.IsSuccess()) err = w.Put(ContextTag(0), m_subscriptionId);
        if (err.IsSuccess()) err = w.Put(ContextTag(2), m_maxInterval);
        if (err.IsSuccess()) err = w.Put(ContextTag(kRevisionTag), Protocols::InteractionModel::kInteractionModelRevision);
        if (err.IsSuccess()) err = w.EndContainer(outer);
        if (err.IsSuccess())
            err = ec->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(MsgType::SubscribeResponse), buffer,
                                  w.GetLengthWritten(), Messaging::kNone);
        if (!err.IsSuccess()) {
            End();
            return CHIP_NO_ERROR;
        }
        m_primed = true;
        // Measuring intervals from this point delays the first change report by at least the min
        // interval after the subscription is established.
        m_lastReportMs = m_engine->Now();
        VEMO_LOG_I(TAG, "Subscription 0x%08lx established (%u to %u s)", static_cast<unsigned long>(m_subscriptionId),
                   m_minInterval, m_maxInterval);
    }
    // Between reports a subscription holds no exchange. The next report opens a new one in
    // SendReport.
    m_state = State::kIdle;
    m_exchange = nullptr;
    ec->Close();
    return CHIP_NO_ERROR;
}

void ReadHandler::OnResponseTimeout(ExchangeContext* ec) {
    // Only the exchange of the report in flight counts. The pointer is cleared first so End does
    // not close the exchange a second time.
    if (ec != m_exchange) return;
    m_exchange = nullptr;
    End();
}

void ReadHandler::OnExchangeClosing(ExchangeContext* ec) {
    if (ec != m_exchange) return;
    m_exchange = nullptr;
    // A closing exchange ends the handler only while a report is in flight.
    if (m_state == State::kReporting) End();
}

void ReadHandler::OnChanged(const ConcreteAttributePath& path) {
    bool covered = false;
    // A change matters only when one of the requested paths covers it.
    for (uint16_t i = 0; i < m_pathCount && !covered; ++i) covered = m_paths[i].Covers(path);
    // Once everything is dirty, single paths are no longer recorded. The next report walks all
    // paths again.
    if (!covered || m_allDirty) return;
    for (uint16_t i = 0; i < m_dirtyCount; ++i)
        if (m_dirty[i] == path) return;
    // A change that is already recorded is skipped. When the dirty set overflows, the subscription
    // falls back to reporting everything.
    if (m_dirtyCount < Config::kMaxDirtyPathsPerSubscription) m_dirty[m_dirtyCount++] = path;
    else m_allDirty = true;
}

bool ReadHandler::WantsReport(uint64_t now) const {
    return m_subscription && m_primed && m_state == State::kIdle && now >= NextDeadline();
}

uint64_t ReadHandler::NextDeadline() const {
    if (!m_subscription || !m_primed || m_state != State::kIdle) return UINT64_MAX;
    const bool dirty = m_allDirty || m_dirtyCount > 0;
    // The deadline is the last report plus the min interval if anything is dirty, or the max
    // interval if nothing is. With the last report at 5000 ms, min 2 s and max 60 s, that gives
    // 7000 or 65000, pushed later if m_retryAtMs is later.
    const uint64_t due = m_lastReportMs + 1000ull * (dirty ? m_minInterval : m_maxInterval);
    return due > m_retryAtMs ? due : m_retryAtMs;
}

// ---- writes, invokes and timed requests

void ActionHandler::Reset() {
    InteractionModelEngine* engine = m_engine;
    *this = ActionHandler();
    m_engine = engine;
}

void ActionHandler::Finish() {
    // A chunked list write that is still open when the handler finishes never got its final chunk,
    // so it is reported to the server as failed.
    if (m_listOpen && m_chunkedWrite) m_listOk = false;  // the rest of the list never came
    EndListWrite();
    if (m_exchange != nullptr) {
        ExchangeContext* ec = m_exchange;
        m_exchange = nullptr;
        ec->SetDelegate(nullptr);
        ec->Close();
    }
    Reset();
}

void ActionHandler::OnResponseTimeout(ExchangeContext* ec) {
    if (ec != m_exchange) return;
    // The list is marked failed and the exchange pointer is cleared before Finish, so Finish
    // neither reports success nor closes the exchange again.
    m_exchange = nullptr;
    m_listOk = false;
    Finish();
}

void ActionHandler::OnExchangeClosing(ExchangeContext* ec) {
    if (ec != m_exchange) return;
    m_exchange = nullptr;
    m_listOk = false;
    Finish();
}

CHIP_ERROR ActionHandler::OnMessageReceived(ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                            const uint8_t* payload, size_t length) {
    if (ec != m_exchange) return CHIP_NO_ERROR;
    switch (static_cast<MsgType>(payloadHeader.messageType)) {
        case MsgType::TimedRequest:
            // A timed request is taken only when none is pending and no chunked write is under
            // way. Any other message type, or a request out of order, gets InvalidAction and ends
            // the handler.
            if (m_timedDeadline == 0 && !m_chunkedWrite) {
                HandleTimed(payload, length);
                return CHIP_NO_ERROR;
            }
            break;
        // Writes are always accepted, because later chunks of a chunked write arrive here on the
        // same exchange.
        case MsgType::WriteRequest: HandleWrite(payload, length); return CHIP_NO_ERROR;
        case MsgType::InvokeCommandRequest:
            if (!m_chunkedWrite) {
                HandleInvoke(payload, length);
                return CHIP_NO_ERROR;
            }
            break;
        default: break;
    }
    (void)m_engine->SendStatusResponse(ec, Status::InvalidAction, Messaging::kNone);
    Finish();
    return CHIP_NO_ERROR;
}

void ActionHandler::HandleTimed(const uint8_t* payload, size_t length) {
    TLVReader r;
    TLVType outer;
    uint16_t timeout = 0;
    bool found = false;
    CHIP_ERROR err = EnterMessage(r, payload, length, outer);
    while (err.IsSuccess() && (err = r.Next()).IsSuccess())
        if (IsContext(r, 0)) {
            err = r.Get(timeout);
            found = true;
        }
    // A missing timeout, a malformed message or a failure to exit the structure is answered with
    // InvalidAction.
    if (err != CHIP_ERROR_END_OF_TLV || !found || !r.ExitContainer(outer).IsSuccess()) {
        (void)m_engine->SendStatusResponse(m_exchange, Status::InvalidAction, Messaging::kNone);
        Finish();
        return;
    }
    // The timeout is in milliseconds from now. Zero means "no timed request", so a deadline that
    // lands on 0 is moved to 1.
    m_timedDeadline = m_engine->Now() + timeout;
    if (m_timedDeadline == 0) m_timedDeadline = 1;
    // Success is answered expecting a response, so the same exchange stays open for the write or
    // invoke that follows.
    if (!m_engine->SendStatusResponse(m_exchange, Status::Success, Messaging::kExpectResponse).IsSuccess()) Finish();
}

bool ActionHandler::CheckTimed(bool timedFlag) {
    // The timed flag in the action must agree with whether a timed request came first. A mismatch
    // ends with TimedRequestMismatch, and a timed action arriving after its deadline ends with
    // Timeout.
    const bool hadTimed = m_timedDeadline != 0;
    Status status = Status::Success;
    if (hadTimed != timedFlag) status = Status::TimedRequestMismatch;
    else if (hadTimed && m_engine->Now() > m_timedDeadline) status = Status::Timeout;
    m_timed = hadTimed && status == Status::Success;
    // The pending deadline is used up either way. m_timed stays set for the rest of the action
    // only when the check passed.
    m_timedDeadline = 0;
    if (status == Status::Success) return true;
    (void)m_engine->SendStatusResponse(m_exchange, status, Messaging::kNone);
    Finish();
    return false;
}

void ActionHandler::EndListWrite() {
    if (!m_listOpen) return;
    m_listOpen = false;
    // The server is told that the list ended and whether every part of it was written. A cluster
    // with no server gets no call.
    ClusterServer* server = m_engine->FindClusterServer(m_listPath.mEndpointId, m_listPath.mClusterId);
    if (server != nullptr) server->OnListWriteEnd(m_listPath, m_listOk);
}

Status ActionHandler::WriteOne(TLVReader& r, ConcreteDataAttributePath& path, bool& concrete) {
    concrete = false;
    if (r.GetType() != kTLVType_Structure) return Status::InvalidAction;
    TLVType outer;
    if (!r.EnterContainer(outer).IsSuccess()) return Status::InvalidAction;
    AttributePathParams params;
    uint8_t listIndex = 0;
    bool havePath = false, haveVersion = false, haveData = false;
    DataVersion version = 0;
    TLVReader data;
    CHIP_ERROR err;
    while ((err = r.Next()).IsSuccess()) {
        switch (ContextNumber(r)) {
            case 0:
                // A version in the entry makes the write conditional on the cluster's current data
                // version.
                if (!r.Get(version).IsSuccess()) return Status::InvalidAction;
                haveVersion = true;
                break;
            case 1:
                if (!ParseAttributePath(r, params, listIndex).IsSuccess()) return Status::InvalidAction;
                havePath = true;
                break;
            case 2:
                // A copy of the reader is kept at the data element, so the value can be decoded
                // after the rest of the entry has been read.
                data = r;
                haveData = true;
                break;
            default: break;
        }
    }
    if (err != CHIP_ERROR_END_OF_TLV || !r.ExitContainer(outer).IsSuccess()) return Status::InvalidAction;
    // A write needs a concrete path. Anything else marks the entry non-concrete, and HandleWrite
    // then refuses the whole message.
    if (!havePath || !params.IsConcrete()) return Status::InvalidAction;
    concrete = true;
    path = ConcreteDataAttributePath(params.endpoint, params.cluster, params.attribute);
    const AttributeEntry* at = DataModel::FindAttribute(path.mEndpointId, path.mClusterId, path.mAttributeId);
    // A null list index means an item appended to a list. A whole list attribute written without
    // an index replaces the list.
    if (listIndex == 1) path.mListOp = ConcreteDataAttributePath::ListOperation::AppendItem;
    else if (at != nullptr && at->type == AttributeType::kArray) path.mListOp = ConcreteDataAttributePath::ListOperation::ReplaceAll;

    // An entry for another attribute, or a new whole list, closes the list written so far.
    if (m_listOpen && (!(path == m_listPath) || path.mListOp != ConcreteDataAttributePath::ListOperation::AppendItem))
        EndListWrite();

    // The checks run in order: endpoint, cluster, attribute, access, writability, list form,
    // timed, data version, then data. The first failure becomes the entry's status.
    if (DataModel::FindEndpoint(path.mEndpointId) == nullptr) return Status::UnsupportedEndpoint;
    if (DataModel::FindCluster(path.mEndpointId, path.mClusterId) == nullptr) return Status::UnsupportedCluster;
    if (at == nullptr || at->id == 0xFFFA) return Status::UnsupportedAttribute;
    const uint8_t privilege = at->writePrivilege != 0 ? at->writePrivilege : kPrivilegeOperate;
    if (!m_engine->CheckAccess(m_subject, path.mEndpointId, path.mClusterId,
                               Access::RequestType::kAttributeWriteRequest, privilege))
        return Status::UnsupportedAccess;
    if ((at->flags & kAttrWritable) == 0) return Status::UnsupportedWrite;
    // A numbered list index is never accepted, and an item append is accepted only on a list
    // attribute.
    if (listIndex == 2 || (path.IsListItemOperation() && at->type != AttributeType::kArray)) return Status::InvalidAction;
    if ((at->flags & kAttrTimedWrite) != 0 && !m_timed) return Status::NeedsTimedInteraction;
    const DataVersion* current = DataModel::GetDataVersion(path.mEndpointId, path.mClusterId);
    // A version mismatch is detected only when the entry carried a version and the cluster exists.
    if (haveVersion && current != nullptr && *current != version) return Status::DataVersionMismatch;
    if (!haveData) return Status::InvalidAction;

    ClusterServer* server = m_engine->FindClusterServer(path.mEndpointId, path.mClusterId);
    if (path.IsListOperation()) {
        // Lists are written only through a cluster server. An append with no list open is refused.
        if (server == nullptr) return Status::UnsupportedWrite;
        if (path.IsListItemOperation() && !m_listOpen) return Status::InvalidAction;  // an append with no list begun
        // A list begins once, at its ReplaceAll entry. Appended items reuse the open list until
        // EndListWrite.
        if (!m_listOpen) {
            m_listOpen = true;
            m_listOk = true;
            m_listPath = path;
            server->OnListWriteBegin(path);
        }
    }
    AttributeValueDecoder decoder(data, m_subject, m_subject.fabricIndex);
    if (server != nullptr) {
        err = server->Write(path, decoder);
        // CHIP_ERROR_NOT_IMPLEMENTED from the server passes the write to the attribute store,
        // except for list writes. Any other result becomes the entry's status, and a failed list
        // entry marks the list failed.
        if (err != CHIP_ERROR_NOT_IMPLEMENTED) {
            const Status st = ErrorToStatus(err);
            if (path.IsListOperation() && st != Status::Success) m_listOk = false;
            return st;
        }
        if (path.IsListOperation()) return Status::UnsupportedWrite;
    }
    uint8_t value[DataModel::kMaxStoreBytes];
    size_t size = 0;
    // Values that are not in the store and were not taken by a server cannot be written.
    if (!DataModel::IsStored(*at)) return Status::UnsupportedWrite;
    const Status st = DecodeForStore(data, *at, value, sizeof(value), size);
    if (st != Status::Success) return st;
    // The store checks the value again and, on success, updates the version and runs the change
    // callbacks.
    return DataModel::WriteAttribute(path, value, size);
}

void ActionHandler::HandleWrite(const uint8_t* payload, size_t length) {
    TLVReader r;
    TLVType outer;
    bool suppress = false, timed = false, more = false, haveRequests = false;
    TLVReader requests;
    CHIP_ERROR err = EnterMessage(r, payload, length, outer);
    while (err.IsSuccess() && (err = r.Next()).IsSuccess()) {
        switch (ContextNumber(r)) {
            // The fields read are SuppressResponse at tag 0, TimedRequest at tag 1, the write
            // requests at tag 2 and MoreChunkedMessages at tag 3. Unknown tags are skipped.
            case 0: err = r.Get(suppress); break;
            case 1: err = r.Get(timed); break;
            case 2:
                requests = r;
                haveRequests = r.GetType() == kTLVType_Array;
                break;
            case 3: err = r.Get(more); break;
            default: break;
        }
    }
    size_t entries = 0;
    if (err == CHIP_ERROR_END_OF_TLV && haveRequests) {
        // Count first: a request is taken whole or not at all.
        TLVReader count = requests;
        TLVType arr;
        // The entries are counted on a copy of the reader, so the real reader still points at the
        // array for the write loop.
        err = count.EnterContainer(arr);
        while (err.IsSuccess() && (err = count.Next()).IsSuccess()) ++entries;
    }
    if (err != CHIP_ERROR_END_OF_TLV || !haveRequests) {
        (void)m_engine->SendStatusResponse(m_exchange, Status::InvalidAction, Messaging::kNone);
        Finish();
        return;
    }
    // More than kMaxWriteEntries entries are refused before any is written, because each entry
    // needs a status in the one response.
    if (entries > kMaxWriteEntries) {
        (void)m_engine->SendStatusResponse(m_exchange, Status::ResourceExhausted, Messaging::kNone);
        Finish();
        return;
    }
    // The timed check runs only on a write's first message. Later chunks inherit the result of
    // CheckTimed through m_timed.
    if (!m_chunkedWrite && !CheckTimed(timed)) return;

    uint8_t* buffer = m_engine->m_buffer;
    TLVWriter w;
    w.Init(buffer, InteractionModelEngine::kMaxPayload);
    TLVType wOuter, wArr, arr;
    err = w.StartContainer(AnonymousTag(), kTLVType_Structure, wOuter);
    if (err.IsSuccess()) err = w.StartContainer(ContextTag(0), kTLVType_Array, wArr);
    if (err.IsSuccess()) err = requests.EnterContainer(arr);
    while (err.IsSuccess() && (err = requests.Next()).IsSuccess()) {
        ConcreteDataAttributePath path;
        bool concrete = false;
        // Each entry is read with a copy of the reader, so the outer reader can move to the next
        // array element whatever WriteOne left behind.
        TLVReader ib = requests;
        const Status st = WriteOne(ib, path, concrete);
        if (!concrete) {
            (void)m_engine->SendStatusResponse(m_exchange, Status::InvalidAction, Messaging::kNone);
            m_listOk = false;
            Finish();
            return;
        }
        if (m_exchange == nullptr) return;  // the write ended the session
        // The status path marks item appends with a null list index, the same way the request did.
        err = PutAttributeStatus(w, path, st, false, path.IsListItemOperation());
    }
    // Running out of response room, or a malformed array, ends the write with Failure and marks
    // any open list failed.
    if (err != CHIP_ERROR_END_OF_TLV) {
        (void)m_engine->SendStatusResponse(m_exchange, Status::Failure, Messaging::kNone);
        m_listOk = false;
        Finish();
        return;
    }
    err = w.EndContainer(wArr);
    if (err.IsSuccess()) err = w.Put(ContextTag(kRevisionTag), Protocols::InteractionModel::kInteractionModelRevision);
    if (err.IsSuccess()) err = w.EndContainer(wOuter);
    m_chunkedWrite = more;
    // On the last chunk any open list is closed and reported. With more chunks to come, the list
    // stays open across messages.
    if (!more) EndListWrite();
    // A chunk that has more to follow always gets a response, and that response waits for the next
    // chunk. SuppressResponse only affects the last message.
    if (err.IsSuccess() && (more || !suppress)) {
        if (more) m_exchange->SetResponseTimeout(Config::kImResponseTimeoutMs);
        err = m_exchange->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(MsgType::WriteResponse), buffer,
                                      w.GetLengthWritten(), more ? Messaging::kExpectResponse : Messaging::kNone);
    }
    // The handler stays alive only while more chunks are expected and the send succeeded.
    if (!more || !err.IsSuccess()) Finish();
}

Status ActionHandler::InvokeOne(TLVReader& r, TLVWriter& responses) {
    if (r.GetType() != kTLVType_Structure) return Status::InvalidAction;
    TLVType outer;
    if (!r.EnterContainer(outer).IsSuccess()) return Status::InvalidAction;
    ConcreteCommandPath path;
    bool haveEndpoint = false, haveCluster = false, haveCommand = false, haveFields = false, haveRef = false;
    uint16_t ref = 0;
    TLVReader fields;
    CHIP_ERROR err;
    while ((err = r.Next()).IsSuccess()) {
        switch (ContextNumber(r)) {
            case 0: {
                TLVType pathOuter;
                if (r.GetType() != kTLVType_List || !r.EnterContainer(pathOuter).IsSuccess()) return Status::InvalidAction;
                while ((err = r.Next()).IsSuccess()) {
                    switch (ContextNumber(r)) {
                        // A path element that fails to read is treated as missing, which leads to
                        // InvalidAction below.
                        case 0: haveEndpoint = r.Get(path.mEndpointId).IsSuccess(); break;
                        case 1: haveCluster = r.Get(path.mClusterId).IsSuccess(); break;
                        case 2: haveCommand = r.Get(path.mCommandId).IsSuccess(); break;
                        default: break;
                    }
                }
                if (err != CHIP_ERROR_END_OF_TLV || !r.ExitContainer(pathOuter).IsSuccess()) return Status::InvalidAction;
                break;
            }
            case 1:
                fields = r;
                haveFields = true;
                break;
            case 2:
                if (!r.Get(ref).IsSuccess()) return Status::InvalidAction;
                haveRef = true;
                break;
            default: break;
        }
    }
    if (err != CHIP_ERROR_END_OF_TLV || !r.ExitContainer(outer).IsSuccess()) return Status::InvalidAction;
    // Only a malformed command IB returns a non-success status here. That ends the whole message
    // with a status response instead of an InvokeResponse.
    if (!haveEndpoint || !haveCluster || !haveCommand) return Status::InvalidAction;

    CommandHandler handler(responses, path, m_subject, m_subject.fabricIndex, m_exchange->GetSessionHandle(), m_timed,
                           haveRef, ref);
    // Path, access and timed problems are answered inside the InvokeResponse for this command, so
    // the message itself still succeeds.
    const auto answer = [&](Status st) {
        handler.AddStatus(st);
        return Status::Success;
    };
    if (DataModel::FindEndpoint(path.mEndpointId) == nullptr) return answer(Status::UnsupportedEndpoint);
    const ClusterEntry* cl = DataModel::FindCluster(path.mEndpointId, path.mClusterId);
    if (cl == nullptr) return answer(Status::UnsupportedCluster);
    const CommandEntry* cmd = DataModel::FindAcceptedCommand(*cl, path.mCommandId);
    if (cmd == nullptr) return answer(Status::UnsupportedCommand);
    const uint8_t privilege = cmd->invokePrivilege != 0 ? cmd->invokePrivilege : kPrivilegeOperate;
    if (!m_engine->CheckAccess(m_subject, path.mEndpointId, path.mClusterId, Access::RequestType::kCommandInvokeRequest,
                               privilege))
        return answer(Status::UnsupportedAccess);
    if (cmd->timed && !m_timed) return answer(Status::NeedsTimedInteraction);
    // A fabric-scoped command is refused when the session has no fabric index.
    if (cmd->fabricScoped && m_subject.fabricIndex == kUndefinedFabricIndex) return answer(Status::UnsupportedAccess);
    ClusterServer* server = m_engine->FindClusterServer(path.mEndpointId, path.mClusterId);
    if (server == nullptr) return answer(Status::UnsupportedCommand);
    static const uint8_t kEmptyStructure[] = {0x15, 0x18};
    if (!haveFields) {
        // When the fields are absent, the server gets a reader positioned at kEmptyStructure, so
        // every server always receives a reader on a structure.
        fields.Init(kEmptyStructure, sizeof(kEmptyStructure));
        (void)fields.Next();
    } else if (fields.GetType() != kTLVType_Structure) {
        return answer(Status::InvalidCommand);
    }
    server->InvokeCommand(handler, fields);
    // A server that adds neither a response nor a status gets an implicit Success.
    if (!handler.Answered()) handler.AddStatus(Status::Success);
    return Status::Success;
}

void ActionHandler::HandleInvoke(const uint8_t* payload, size_t length) {
    TLVReader r;
    TLVType outer;
    bool suppress = false, timed = false, haveRequests = false;
    TLVReader requests;
    CHIP_ERROR err = EnterMessage(r, payload, length, outer);
    while (err.IsSuccess() && (err = r.Next()).IsSuccess()) {
        switch (ContextNumber(r)) {
            case 0: err = r.Get(suppress); break;
            case 1: err = r.Get(timed); break;
            case 2:
                requests = r;
                haveRequests = r.GetType() == kTLVType_Array;
                break;
            default: break;
        }
    }
    size_t entries = 0;
    if (err == CHIP_ERROR_END_OF_TLV && haveRequests) {
        TLVReader count = requests;
        TLVType arr;
        err = count.EnterContainer(arr);
        while (err.IsSuccess() && (err = count.Next()).IsSuccess()) ++entries;
    }
    // Exactly one command per invoke is accepted (kMaxPathsPerInvoke). An empty or longer list, or
    // a malformed message, is refused with InvalidAction.
    if (err != CHIP_ERROR_END_OF_TLV || !haveRequests || entries == 0 || entries > kMaxPathsPerInvoke) {
        (void)m_engine->SendStatusResponse(m_exchange, Status::InvalidAction, Messaging::kNone);
        Finish();
        return;
    }
    // CheckTimed sends its own status and finishes the handler when the timed state does not
    // match.
    if (!CheckTimed(timed)) return;

    uint8_t* buffer = m_engine->m_buffer;
    TLVWriter w;
    w.Init(buffer, InteractionModelEngine::kMaxPayload);
    TLVType wOuter, wArr, arr;
    err = w.StartContainer(AnonymousTag(), kTLVType_Structure, wOuter);
    // Tag 0 of the response is written as false before the responses array.
    if (err.IsSuccess()) err = w.PutBoolean(ContextTag(0), false);
    if (err.IsSuccess()) err = w.StartContainer(ContextTag(1), kTLVType_Array, wArr);
    // kReportTrailer bytes are held back while commands add their responses, so the closing
    // elements still fit.
    if (err.IsSuccess()) err = w.ReserveBuffer(kReportTrailer);
    if (err.IsSuccess()) err = requests.EnterContainer(arr);
    Status messageStatus = Status::Success;
    while (err.IsSuccess() && (err = requests.Next()).IsSuccess()) {
        TLVReader ib = requests;
        messageStatus = InvokeOne(ib, w);
        // The loop stops at the first malformed command or when the command's own work has closed
        // the exchange.
        if (messageStatus != Status::Success || m_exchange == nullptr) break;
    }
    if (m_exchange == nullptr) {  // the command ended the session it came on
        Finish();
        return;
    }
    // A malformed command IB or array yields a status response instead of an InvokeResponse. The
    // status is the IB's status, or InvalidAction for a TLV error.
    if (messageStatus != Status::Success || (err.IsSuccess() == false && err != CHIP_ERROR_END_OF_TLV)) {
        (void)m_engine->SendStatusResponse(m_exchange, messageStatus != Status::Success ? messageStatus : Status::InvalidAction,
                                           Messaging::kNone);
        Finish();
        return;
    }
    err = w.UnreserveBuffer(kReportTrailer);
    if (err.IsSuccess()) err = w.EndContainer(wArr);
    if (err.IsSuccess()) err = w.Put(ContextTag(kRevisionTag), Protocols::InteractionModel::kInteractionModelRevision);
    if (err.IsSuccess()) err = w.EndContainer(wOuter);
    // The response is sent without expecting an answer, and the handler finishes whether or not it
    // was sent.
    if (err.IsSuccess() && !suppress)
        (void)m_exchange->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(MsgType::InvokeCommandResponse),
                                      buffer, w.GetLengthWritten(), Messaging::kNone);
    Finish();
}

}  // namespace app
}  // namespace chip
