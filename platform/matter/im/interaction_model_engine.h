// The Interaction Model server: takes the protocol's requests on the exchange manager (reads,
// subscriptions, writes, invokes, timed requests) on secure sessions, checks every path
// against the data model and the requester's privilege, and lets the cluster servers answer.
// Reports too long for one message go out in chunks; subscriptions report changes no sooner
// than their minimum interval and at least every maximum interval, and end with their session.
// All pools are fixed (core/matter_config.h). Runs on the Matter thread; the owner calls
// HandleTimers at NextTimerDeadline.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/access/access_control.h>
#include <matter/core/matter_config.h>
#include <matter/im/cluster_server.h>
#include <matter/im/data_model.h>
#include <matter/messaging/exchange_manager.h>

namespace chip {
namespace app {

class InteractionModelEngine;

// A requested attribute path; kInvalid... members are wildcards.
struct AttributePathParams {
    EndpointId endpoint = kInvalidEndpointId;
    ClusterId cluster = kInvalidClusterId;
    AttributeId attribute = kInvalidAttributeId;
    bool IsConcrete() const {
        return endpoint != kInvalidEndpointId && cluster != kInvalidClusterId && attribute != kInvalidAttributeId;
    }
    bool Covers(const ConcreteAttributePath& p) const {
        return (endpoint == kInvalidEndpointId || endpoint == p.mEndpointId) &&
               (cluster == kInvalidClusterId || cluster == p.mClusterId) &&
               (attribute == kInvalidAttributeId || attribute == p.mAttributeId);
    }
};

struct DataVersionFilter {
    EndpointId endpoint = kInvalidEndpointId;
    ClusterId cluster = kInvalidClusterId;
    DataVersion version = 0;
};

// One read or subscription: its paths, where its report stands, and for a subscription its
// intervals and the attributes changed since its last report.
class ReadHandler : public Messaging::ExchangeDelegate {
public:
    enum class State : uint8_t {
        kFree,
        kReporting,       // a report chunk is out, its StatusResponse awaited
        kIdle,            // a subscription between reports
    };

    bool IsFree() const { return m_state == State::kFree; }
    bool IsSubscription() const { return m_subscription; }
    uint32_t GetSubscriptionId() const { return m_subscriptionId; }
    SessionHandle GetSession() const { return m_session; }
    uint16_t GetMaxIntervalSeconds() const { return m_maxInterval; }

    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                 const uint8_t* payload, size_t length) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override;

private:
    friend class InteractionModelEngine;

    // Where the report stands: the request path, and within a wildcard the endpoint, cluster
    // and attribute positions; listResume for a list carried over chunks.
    struct Cursor {
        uint16_t path = 0;
        uint16_t endpoint = 0;
        uint16_t cluster = 0;
        uint16_t attribute = 0;
        uint16_t listResume = 0;
        bool concreteDone = false;
    };

    void Reset();
    void End();
    CHIP_ERROR ParseRequest(const uint8_t* payload, size_t length, bool subscribe, Status& status);
    // Sends the next report chunk; the handler ends on a failure.
    void SendReport();
    // Attribute reports from the cursor into the writer; more when it ran out of room.
    CHIP_ERROR FillReports(TLV::TLVWriter& writer, bool& more);
    // One concrete path: data or status into the writer, or nothing (filtered, not readable
    // within a wildcard). progress tells whether anything went into the writer.
    enum class Outcome : uint8_t { kDone, kOutOfRoom };
    Outcome ReportAttribute(TLV::TLVWriter& writer, const ConcreteReadAttributePath& path, bool& wroteAny);
    // The cursor's current concrete path (false at the end of the paths).
    bool CurrentPath(ConcreteReadAttributePath& out);
    void StepCursor();
    bool FilteredByVersion(EndpointId endpoint, ClusterId cluster) const;
    void OnChanged(const ConcreteAttributePath& path);
    bool WantsReport(uint64_t now) const;
    uint64_t NextDeadline() const;

    InteractionModelEngine* m_engine = nullptr;
    Messaging::ExchangeContext* m_exchange = nullptr;
    SessionHandle m_session = nullptr;
    Access::SubjectDescriptor m_subject;
    State m_state = State::kFree;
    bool m_subscription = false;
    bool m_keepSubscriptions = false;
    bool m_primed = false;           // the subscription's first report went out whole
    bool m_fabricFiltered = true;
    bool m_applyFilters = false;     // data version filters hold (the first report only)
    bool m_reportAll = false;        // the report walks the request paths, not the changes
    bool m_moreChunks = false;
    bool m_allDirty = false;         // more changes than the list holds: report everything
    uint16_t m_pathCount = 0;
    uint16_t m_filterCount = 0;
    uint16_t m_dirtyCount = 0;
    uint16_t m_reportingCount = 0;   // changes carried by the report in progress
    uint16_t m_reportedCount = 0;    // of those, already in earlier chunks
    uint32_t m_subscriptionId = 0;
    uint16_t m_minInterval = 0;
    uint16_t m_maxInterval = 0;
    uint64_t m_lastReportMs = 0;
    uint64_t m_retryAtMs = 0;        // no report before (a send found no room)
    Cursor m_cursor;
    AttributePathParams m_paths[Config::kMaxAttributePathsPerRequest];
    DataVersionFilter m_filters[Config::kMaxDataVersionFiltersPerRequest];
    ConcreteAttributePath m_dirty[Config::kMaxDirtyPathsPerSubscription];
    ConcreteAttributePath m_reporting[Config::kMaxDirtyPathsPerSubscription];
};

// Writes, invokes and the timed requests before them, on one exchange.
class ActionHandler : public Messaging::ExchangeDelegate {
public:
    bool IsFree() const { return m_exchange == nullptr; }
    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                 const uint8_t* payload, size_t length) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override;

private:
    friend class InteractionModelEngine;
    void Reset();
    void Finish();
    void HandleTimed(const uint8_t* payload, size_t length);
    void HandleWrite(const uint8_t* payload, size_t length);
    void HandleInvoke(const uint8_t* payload, size_t length);
    // Checks the timed flag of a write or invoke against the timed request before it; a
    // mismatch or an expired window is answered here (false).
    bool CheckTimed(bool timedFlag);
    Status WriteOne(TLV::TLVReader& ib, ConcreteDataAttributePath& path, bool& haveConcretePath);
    void EndListWrite();
    Status InvokeOne(TLV::TLVReader& ib, TLV::TLVWriter& responses);

    InteractionModelEngine* m_engine = nullptr;
    Messaging::ExchangeContext* m_exchange = nullptr;
    Access::SubjectDescriptor m_subject;
    uint64_t m_timedDeadline = 0;  // 0: no timed request before
    bool m_timed = false;
    bool m_chunkedWrite = false;   // more write chunks to come on this exchange
    // A list write spanning write entries (and chunks).
    bool m_listOpen = false;
    bool m_listOk = true;
    ConcreteAttributePath m_listPath;
};

class InteractionModelEngine : public Messaging::UnsolicitedMessageHandler {
public:
    static InteractionModelEngine* GetInstance();

    // Takes the protocol's unsolicited messages; accessControl checks every request.
    CHIP_ERROR Init(Messaging::ExchangeManager* exchanges, Access::AccessControl* accessControl);
    // Ends every interaction and stops taking requests.
    void Shutdown();

    void RegisterClusterServer(ClusterServer* server);
    void UnregisterClusterServer(ClusterServer* server);
    ClusterServer* FindClusterServer(EndpointId endpoint, ClusterId cluster) const;

    // An attribute changed (its data version was bumped): subscriptions covering it report
    // it once their minimum interval has passed.
    void OnAttributeChanged(const ConcreteAttributePath& path);
    // Ends the subscriptions and interactions of a session, or of every session of a fabric.
    void OnSessionReleased(SessionHandle session) override;
    void OnFabricRemoved(FabricIndex fabric);

    // Subscriptions' reports and the registered cluster servers' timed work.
    void HandleTimers();
    uint64_t NextTimerDeadline() const;
    size_t ActiveSubscriptionCount() const;
    // The stack's clock in milliseconds (0 before Init).
    uint64_t Now() const { return m_exchanges != nullptr ? m_exchanges->GetSessionManager()->Now() : 0; }

    // UnsolicitedMessageHandler
    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader, SessionHandle session,
                                            Messaging::ExchangeDelegate*& newDelegate) override;

    // Largest payload of one message.
    static constexpr size_t kMaxPayload = Config::kMaxMessageSize - 64;

private:
    friend class ReadHandler;
    friend class ActionHandler;

    // Takes the first message of a new exchange and hands it to a handler from the pools.
    class Dispatcher : public Messaging::ExchangeDelegate {
    public:
        InteractionModelEngine* engine = nullptr;
        CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                     const uint8_t* payload, size_t length) override;
        void OnResponseTimeout(Messaging::ExchangeContext* ec) override { (void)ec; }
    };

    bool CheckAccess(const Access::SubjectDescriptor& subject, EndpointId endpoint, ClusterId cluster,
                     Access::RequestType type, uint8_t privilege) const;
    // A StatusResponse on the exchange (the exchange stays as it is).
    CHIP_ERROR SendStatusResponse(Messaging::ExchangeContext* ec, Status status, uint8_t flags);
    ReadHandler* AllocateReadHandler(bool subscription);
    CHIP_ERROR NewSubscriptionId(uint32_t& id);

    Messaging::ExchangeManager* m_exchanges = nullptr;
    Access::AccessControl* m_accessControl = nullptr;
    ClusterServer* m_servers = nullptr;
    Dispatcher m_dispatcher;
    ReadHandler m_readHandlers[Config::kMaxReadHandlers];
    ActionHandler m_actionHandlers[Config::kMaxActionHandlers];
    uint8_t m_buffer[kMaxPayload];
};

// Parses a StatusResponse's status.
CHIP_ERROR DecodeStatusResponse(const uint8_t* payload, size_t length, Status& status);

}  // namespace app
}  // namespace chip
