// The Interaction Model server (first cut: the registry of cluster servers).
#include <matter/im/interaction_model_engine.h>

namespace chip {
namespace app {

InteractionModelEngine* InteractionModelEngine::GetInstance() {
    static InteractionModelEngine instance;
    return &instance;
}

CHIP_ERROR InteractionModelEngine::Init(Messaging::ExchangeManager* exchanges, Access::AccessControl* accessControl) {
    m_exchanges = exchanges;
    m_accessControl = accessControl;
    return exchanges->RegisterUnsolicitedMessageHandlerForProtocol(Protocols::kInteractionModel, this);
}

void InteractionModelEngine::Shutdown() {
    if (m_exchanges != nullptr) m_exchanges->UnregisterUnsolicitedMessageHandlerForProtocol(Protocols::kInteractionModel);
    m_exchanges = nullptr;
}

void InteractionModelEngine::RegisterClusterServer(ClusterServer* server) {
    for (ClusterServer* s = m_servers; s != nullptr; s = s->m_next)
        if (s == server) return;
    server->m_next = m_servers;
    m_servers = server;
}

void InteractionModelEngine::UnregisterClusterServer(ClusterServer* server) {
    for (ClusterServer** p = &m_servers; *p != nullptr; p = &(*p)->m_next) {
        if (*p == server) {
            *p = server->m_next;
            server->m_next = nullptr;
            return;
        }
    }
}

ClusterServer* InteractionModelEngine::FindClusterServer(EndpointId endpoint, ClusterId cluster) const {
    for (ClusterServer* s = m_servers; s != nullptr; s = s->m_next)
        if (s->m_cluster == cluster && (s->m_endpoint == endpoint || s->m_endpoint == kInvalidEndpointId)) return s;
    return nullptr;
}

void InteractionModelEngine::OnAttributeChanged(const ConcreteAttributePath& path) { (void)path; }
void InteractionModelEngine::OnSessionReleased(SessionHandle session) { (void)session; }
void InteractionModelEngine::OnFabricRemoved(FabricIndex fabric) { (void)fabric; }
void InteractionModelEngine::HandleTimers() {}
uint64_t InteractionModelEngine::NextTimerDeadline() const { return UINT64_MAX; }
size_t InteractionModelEngine::ActiveSubscriptionCount() const { return 0; }

CHIP_ERROR InteractionModelEngine::OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader,
                                                                SessionHandle session,
                                                                Messaging::ExchangeDelegate*& newDelegate) {
    (void)payloadHeader, (void)session, (void)newDelegate;
    return CHIP_ERROR_NO_UNSOLICITED_MESSAGE_HANDLER;
}

}  // namespace app
}  // namespace chip
