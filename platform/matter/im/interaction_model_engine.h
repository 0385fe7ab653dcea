// The Interaction Model server: takes the protocol's requests on the exchange manager (reads,
// subscriptions, writes, invokes, timed requests) on secure sessions, checks every path
// against the data model and the requester's privilege, and lets the cluster servers answer.
// Reports too long for one message go out in chunks; subscriptions are a fixed pool, report
// changes no sooner than their minimum interval and at least every maximum interval, and end
// with their session. Runs on the Matter thread; the owner calls HandleTimers at
// NextTimerDeadline.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/matter_config.h>
#include <matter/im/cluster_server.h>
#include <matter/im/data_model.h>
#include <matter/messaging/exchange_manager.h>

namespace chip {
namespace Access {
class AccessControl;
}  // namespace Access

namespace app {

class InteractionModelEngine : public Messaging::UnsolicitedMessageHandler {
public:
    static InteractionModelEngine* GetInstance();

    // Takes the protocol's unsolicited messages on exchanges; accessControl checks every
    // request (required).
    CHIP_ERROR Init(Messaging::ExchangeManager* exchanges, Access::AccessControl* accessControl);
    void Shutdown();

    void RegisterClusterServer(ClusterServer* server);
    void UnregisterClusterServer(ClusterServer* server);
    ClusterServer* FindClusterServer(EndpointId endpoint, ClusterId cluster) const;

    // An attribute changed (its cluster's data version was bumped): subscriptions covering it
    // report it once their minimum interval has passed.
    void OnAttributeChanged(const ConcreteAttributePath& path);
    // Ends the subscriptions and pending interactions of a session (call when it is released)
    // or of a fabric (when it is removed).
    void OnSessionReleased(SessionHandle session);
    void OnFabricRemoved(FabricIndex fabric);

    void HandleTimers();
    uint64_t NextTimerDeadline() const;
    size_t ActiveSubscriptionCount() const;

    // UnsolicitedMessageHandler
    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader, SessionHandle session,
                                            Messaging::ExchangeDelegate*& newDelegate) override;

private:
    friend class ReadHandler;
    friend class WriteHandler;
    friend class CommandHandlerImpl;
    struct State;
    State* m_state = nullptr;
    Messaging::ExchangeManager* m_exchanges = nullptr;
    Access::AccessControl* m_accessControl = nullptr;
    ClusterServer* m_servers = nullptr;
};

}  // namespace app
}  // namespace chip
