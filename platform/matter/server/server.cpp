// The node's server (see the header).
#include "server.h"

#include <string.h>

#include <initializer_list>

#include <matter/crypto/crypto.h>
#include <matter/im/interaction_model_engine.h>

namespace chip {

namespace {
// The one Server; GetInstance returns it and VendorOfFabric reads its fabric table.
Server sServer;

// Returns the vendor id stored for a fabric index, or 0 when no fabric has that index; Init hands
// it to the administrator commissioning cluster.
uint16_t VendorOfFabric(FabricIndex index) {
    const FabricInfo* info = sServer.GetFabricTable().FindFabricWithIndex(index);
    return info != nullptr ? uint16_t(info->GetVendorId()) : 0;
}
}  // namespace

Server& Server::GetInstance() { return sServer; }

// ---- commissioning window ----

CHIP_ERROR CommissioningWindowManager::OpenBasicCommissioningWindow(uint32_t timeoutSeconds,
                                                                    CommissioningWindowAdvertisement) {
    if (m_server == nullptr || !m_server->IsInitialized()) return CHIP_ERROR_INCORRECT_STATE;
    // A basic window takes any timeout from 1 to 900 seconds, while an enhanced one needs at least
    // 180.
    if (timeoutSeconds == 0 || timeoutSeconds > kMaxCommissioningTimeoutSeconds) return CHIP_ERROR_INVALID_ARGUMENT;
    // Refused while a PASE session is commissioning or a fail-safe is armed; a window that is
    // already open is not refused here but closed and reopened below.
    if (m_paseActive || m_server->GetFailSafeContext().IsFailSafeArmed()) return CHIP_ERROR_INCORRECT_STATE;
    DeviceLayer::CommissionableDataProvider* provider = m_server->GetCommissionableDataProvider();
    if (provider == nullptr) return CHIP_ERROR_INCORRECT_STATE;

    // The buffer is one byte longer than a serialized verifier, and only the exact serialized
    // length is accepted after the read.
    uint8_t verifier[Crypto::kSpake2p_VerifierSerialized_Length + 1];
    MutableByteSpan verifierSpan(verifier);
    size_t verifierLength = 0;
    ReturnErrorOnFailure(provider->GetSpake2pVerifier(verifierSpan, verifierLength));
    if (verifierLength != Crypto::kSpake2p_VerifierSerialized_Length) return CHIP_ERROR_INVALID_ARGUMENT;
    // The span covers all of m_salt; after the call its size is the salt length that is kept.
    MutableByteSpan salt(m_salt);
    ReturnErrorOnFailure(provider->GetSpake2pSalt(salt));
    uint32_t iterations = 0;
    ReturnErrorOnFailure(provider->GetSpake2pIterationCount(iterations));
    uint16_t discriminator = 0;
    ReturnErrorOnFailure(provider->GetSetupDiscriminator(discriminator));
    // The discriminator must fit in 12 bits, 0 to 4095.
    if (discriminator > 0xFFF) return CHIP_ERROR_INVALID_ARGUMENT;

    // Any open window is closed first, which drops its PASE wait and its advertising before the
    // new state is stored.
    CloseCommissioningWindow();
    // The serialized verifier is w0 followed by L, copied into the two fields in that order.
    memcpy(m_verifier.w0, verifier, sizeof(m_verifier.w0));
    memcpy(m_verifier.L, verifier + sizeof(m_verifier.w0), sizeof(m_verifier.L));
    m_saltLength = salt.size();
    m_iterations = iterations;
    m_discriminator = discriminator;
    m_enhanced = false;
    // A basic window has no opener: fabric index 0 and vendor 0.
    m_openerFabricIndex = 0;
    m_openerVendorId = 0;
    // If waiting fails, m_open stays false and nothing is advertised, even though the fields above
    // already hold the new data.
    ReturnErrorOnFailure(StartWaiting());
    m_open = true;
    // Deadline in milliseconds, multiplied in 64 bits: 900 s opened at Now() = 5000 gives 905000.
    m_deadlineMs = m_server->Now() + uint64_t(timeoutSeconds) * 1000u;
    // Runs after m_open is set so that RestartDnssd sees the open window and publishes the
    // commissionable record.
    Advertise();
    return CHIP_NO_ERROR;
}

CHIP_ERROR CommissioningWindowManager::OpenEnhancedCommissioningWindow(uint32_t timeoutSeconds, uint16_t discriminator,
                                                                       const Crypto::Spake2pVerifier& verifier,
                                                                       uint32_t iterations, const uint8_t* salt,
                                                                       size_t saltLength, FabricIndex fabric,
                                                                       uint16_t vendorId) {
    if (m_server == nullptr || !m_server->IsInitialized()) return CHIP_ERROR_INCORRECT_STATE;
    // An enhanced window needs 180 to 900 seconds, a 12-bit discriminator and a salt that fits
    // m_salt.
    if (timeoutSeconds < kMinCommissioningTimeoutSeconds || timeoutSeconds > kMaxCommissioningTimeoutSeconds ||
        discriminator > 0xFFF || saltLength > sizeof(m_salt)) {
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    // Unlike the basic window, it refuses while a window is already open.
    if (m_open || m_paseActive || m_server->GetFailSafeContext().IsFailSafeArmed()) return CHIP_ERROR_INCORRECT_STATE;
    m_verifier = verifier;
    memcpy(m_salt, salt, saltLength);
    m_saltLength = saltLength;
    m_iterations = iterations;
    m_discriminator = discriminator;
    m_enhanced = true;
    ReturnErrorOnFailure(StartWaiting());
    m_open = true;
    m_openerFabricIndex = fabric;
    m_openerVendorId = vendorId;
    m_deadlineMs = m_server->Now() + uint64_t(timeoutSeconds) * 1000u;
    Advertise();
    return CHIP_NO_ERROR;
}

CHIP_ERROR CommissioningWindowManager::StartWaiting() {
    // The PASE responder uses the stored verifier, iterations and salt, so callers set those
    // fields first; this manager receives its results.
    return m_pase.WaitForPairing(&m_server->GetExchangeManager(), m_verifier, m_iterations, m_salt, m_saltLength, this);
}

void CommissioningWindowManager::CloseCommissioningWindow() {
    // Closing a closed window does nothing, not even re-advertising; m_paseActive is left alone.
    if (!m_open) return;
    m_open = false;
    m_pase.Clear();
    m_openerFabricIndex = 0;
    m_openerVendorId = 0;
    Advertise();
}

void CommissioningWindowManager::Advertise() {
    if (m_server != nullptr) m_server->RestartDnssd();
}

void CommissioningWindowManager::HandleTimers() {
    // The timeout is not applied while a PASE session is active; OnFailSafeExpired checks the
    // deadline when that session's fail-safe ends.
    if (m_open && !m_paseActive && m_server->Now() >= m_deadlineMs) CloseCommissioningWindow();
}

void CommissioningWindowManager::OnSessionEstablishmentError(CHIP_ERROR error) {
    // The failure reaches the application as an event carrying the error's integer value.
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kPaseSessionFailed;
    event.PaseSessionFailed.Error = error.AsInteger();
    m_server->PostEvent(event);
    // The window stays open for the next attempt.
    if (m_open && !m_pase.IsWaiting()) StartWaiting();
}

void CommissioningWindowManager::OnSessionEstablished(SessionHandle session) {
    // Set before Advertise so that RestartDnssd withdraws the commissionable record.
    m_paseActive = true;
    // No further PASE while this one commissions; no longer advertised.
    m_pase.Clear();
    Advertise();
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kSecureSessionEstablished;
    // SessionType 1 marks PASE here, against 2 for CASE in Server::OnSessionEstablished; fabric
    // index 0 because a PASE session has no fabric.
    event.SecureSessionEstablished.SessionType = 1;
    event.SecureSessionEstablished.PeerNodeId = session->GetPeerNodeId();
    event.SecureSessionEstablished.FabricIndex = 0;
    m_server->PostEvent(event);
}

void CommissioningWindowManager::OnFailSafeExpired() {
    // Commissioning did not finish: PASE sessions are ended, and a still-open window waits again
    // if its deadline has not passed and waiting restarts, or closes otherwise.
    m_paseActive = false;
    m_server->GetSecureSessionManager().ExpireAllPASESessions();
    if (m_open) {
        // With a deadline of 905000, an expiry seen at Now() = 910000 closes the window.
        if (m_server->Now() >= m_deadlineMs || !StartWaiting().IsSuccess()) {
            CloseCommissioningWindow();
        } else {
            // The active flag was just cleared, so re-advertising brings back the commissionable
            // record.
            Advertise();
        }
    }
}

void CommissioningWindowManager::OnCommissioningComplete() {
    // Clears the flag and ends PASE sessions, then closing re-advertises with no commissionable
    // record and one operational record for each initialized fabric.
    m_paseActive = false;
    m_server->GetSecureSessionManager().ExpireAllPASESessions();
    CloseCommissioningWindow();
}

// ---- server ----

CHIP_ERROR Server::Init(const ServerInitParams& params) {
    // Init runs once; storage, the UDP endpoint and the clock are required, and the other
    // parameters may be null.
    if (m_initialized) return CHIP_ERROR_INCORRECT_STATE;
    if (params.persistentStorageDelegate == nullptr || params.udpEndpoint == nullptr || params.clock == nullptr) {
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    // Later reads such as Now(), the provider and the advertiser go through this copy.
    m_params = params;
    // Sessions come first because exchanges are built on them; sessions then hand incoming
    // messages to the exchanges.
    ReturnErrorOnFailure(m_sessions.Init(params.udpEndpoint, params.clock));
    ReturnErrorOnFailure(m_exchanges.Init(&m_sessions));
    m_sessions.SetMessageDelegate(&m_exchanges);
    // The fabric table is loaded before access control, which is given it.
    ReturnErrorOnFailure(m_fabrics.Init(params.persistentStorageDelegate));
    ReturnErrorOnFailure(m_accessControl.Init(params.persistentStorageDelegate, m_fabrics));
    m_failSafe.Init(params.clock);
    m_failSafe.AddDelegate(this);
    // Both this server and the CASE responder are told of fabric changes.
    ReturnErrorOnFailure(m_fabrics.AddFabricDelegate(this));
    ReturnErrorOnFailure(m_fabrics.AddFabricDelegate(m_case.GetFabricDelegate()));
    ReturnErrorOnFailure(m_case.ListenForSessionEstablishment(&m_exchanges, &m_fabrics, this));
    app::InteractionModelEngine* im = app::InteractionModelEngine::GetInstance();
    ReturnErrorOnFailure(im->Init(&m_exchanges, &m_accessControl));
    m_generalCommissioning.Init(&m_failSafe, &m_fabrics, &m_sessions, this);
    ReturnErrorOnFailure(m_operationalCredentials.Init(&m_fabrics, &m_accessControl, &m_failSafe, &m_sessions));
    im->RegisterClusterServer(&m_generalCommissioning);
    im->RegisterClusterServer(&m_operationalCredentials);
    m_administratorCommissioning.Init(&m_window, &m_failSafe, VendorOfFabric);
    im->RegisterClusterServer(&m_administratorCommissioning);
    // The window gets its server only here; its open methods refuse until m_initialized is true
    // anyway.
    m_window.m_server = this;
    m_initialized = true;
    // Runs after m_initialized is set, since RestartDnssd returns early before that; with no
    // window open, only the stored fabrics are advertised.
    RestartDnssd();
    return CHIP_NO_ERROR;
}

void Server::Shutdown() {
    if (!m_initialized) return;
    // The window is closed while m_initialized is still true, so its re-advertising still reaches
    // the advertiser.
    m_window.CloseCommissioningWindow();
    app::InteractionModelEngine* im = app::InteractionModelEngine::GetInstance();
    im->UnregisterClusterServer(&m_generalCommissioning);
    im->UnregisterClusterServer(&m_operationalCredentials);
    im->UnregisterClusterServer(&m_administratorCommissioning);
    m_operationalCredentials.Shutdown();
    m_generalCommissioning.Shutdown();
    im->Shutdown();
    m_case.Clear();
    m_fabrics.RemoveFabricDelegate(this);
    m_fabrics.RemoveFabricDelegate(m_case.GetFabricDelegate());
    m_failSafe.RemoveDelegate(this);
    m_accessControl.Finish();
    m_fabrics.Shutdown();
    m_initialized = false;
}

void Server::OnUdpReceive(const Transport::PeerAddress& peer, uint8_t* data, size_t length) {
    if (!m_initialized) return;
    // The message is handled first, so a fabric it adds changes the signature compared below.
    m_sessions.OnMessageReceived(peer, data, length);
    // A NOC added under the fail-safe is advertised at once: the commissioner finds the node
    // by its operational name to set up CASE before it completes commissioning.
    uint64_t fabrics = FabricSignature();
    if (fabrics != m_advertisedFabrics) RestartDnssd();
}

// Folds each initialized fabric's node id, compressed fabric id and index into one value in slot
// order: one fabric with node 5, id 7 and index 1 gives 13.
uint64_t Server::FabricSignature() const {
    uint64_t signature = 0;
    for (size_t slot = 0; slot < FabricTable::MaxFabrics(); slot++) {
        const FabricInfo* info = m_fabrics.FabricAt(slot);
        if (info == nullptr || !info->IsInitialized()) continue;
        signature = signature * 1099511628211ull + info->GetNodeId() + info->GetCompressedFabricId() + info->GetFabricIndex();
    }
    return signature;
}

void Server::HandleTimers() {
    if (!m_initialized) return;
    m_exchanges.HandleTimers();
    m_failSafe.HandleTimers();
    m_window.HandleTimers();
    app::InteractionModelEngine::GetInstance()->HandleTimers();
}

uint64_t Server::NextTimerDeadline() const {
    // UINT64_MAX means no timer is pending.
    if (!m_initialized) return UINT64_MAX;
    uint64_t next = m_exchanges.NextTimerDeadline();
    uint64_t failSafe = m_failSafe.NextTimerDeadline();
    uint64_t window = m_window.NextTimerDeadline();
    // Registered cluster servers' timers (Operational Credentials') run from the engine's.
    uint64_t im = app::InteractionModelEngine::GetInstance()->NextTimerDeadline();
    // The earliest of the four deadlines; a component with no timer reports UINT64_MAX.
    for (uint64_t deadline : {failSafe, window, im}) {
        if (deadline < next) next = deadline;
    }
    return next;
}

CHIP_ERROR Server::GetQRCode(char* out, size_t size, uint8_t rendezvous) {
    // The buffer is emptied first so an early failure leaves an empty string.
    if (size > 0) out[0] = '\0';
    DeviceLayer::CommissionableDataProvider* provider = m_params.commissionableDataProvider;
    if (provider == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    // The flow and version stay as a default-constructed SetupPayload has them; only ids,
    // rendezvous, discriminator and passcode are filled in.
    SetupPayload payload;
    payload.vendorID = m_params.vendorId;
    payload.productID = m_params.productId;
    payload.rendezvousInformation = rendezvous;
    ReturnErrorOnFailure(provider->GetSetupDiscriminator(payload.discriminator));
    ReturnErrorOnFailure(provider->GetSetupPasscode(payload.setUpPINCode));
    return GenerateQRCode(payload, out, size);
}

// Same steps as GetQRCode, ending in the manual code.
CHIP_ERROR Server::GetManualPairingCode(char* out, size_t size, uint8_t rendezvous) {
    if (size > 0) out[0] = '\0';
    DeviceLayer::CommissionableDataProvider* provider = m_params.commissionableDataProvider;
    if (provider == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    SetupPayload payload;
    payload.vendorID = m_params.vendorId;
    payload.productID = m_params.productId;
    payload.rendezvousInformation = rendezvous;
    ReturnErrorOnFailure(provider->GetSetupDiscriminator(payload.discriminator));
    ReturnErrorOnFailure(provider->GetSetupPasscode(payload.setUpPINCode));
    return GenerateManualPairingCode(payload, out, size);
}

void Server::ScheduleFactoryReset() {
    if (m_initialized) {
        m_window.CloseCommissioningWindow();
        m_failSafe.DisarmFailSafe();
        // Uncommitted fabric data is reverted before the committed fabrics are deleted.
        m_fabrics.RevertPendingFabricData();
        // Removing each fabric ends its sessions, subscriptions and access entries, and tells
        // the delegates (the host hears the count go to 0).
        m_fabrics.DeleteAllFabrics();
        m_sessions.ExpireAllPASESessions();
        // Cleared directly because no fail-safe expiry or commissioning complete will arrive to
        // clear it.
        m_window.m_paseActive = false;
    }
    // The host's reset callback runs even when the server was never initialized.
    if (m_params.scheduleFactoryReset != nullptr) m_params.scheduleFactoryReset();
}

void Server::OnCommissioningComplete(FabricIndex fabric, NodeId nodeId) {
    // The window is closed and PASE sessions ended before the application hears of completion.
    m_window.OnCommissioningComplete();
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kCommissioningComplete;
    event.CommissioningComplete.nodeId = nodeId;
    event.CommissioningComplete.fabricIndex = fabric;
    PostEvent(event);
}

void Server::OnCommissioningComplete(FabricIndex fabricIndex) {
    const FabricInfo* info = m_fabrics.FindFabricWithIndex(fabricIndex);
    // The node id is looked up from the table, or kUndefinedNodeId when the fabric is gone.
    OnCommissioningComplete(fabricIndex, info != nullptr ? info->GetNodeId() : kUndefinedNodeId);
}

// Rebuilds all advertising from scratch on every call.
void Server::RestartDnssd() {
    Dnssd::Advertiser* advertiser = m_params.advertiser;
    if (advertiser == nullptr || !m_initialized) return;
    // Commissionable only while the window is open and no PASE session is active.
    if (m_window.IsCommissioningWindowOpen() && !m_window.IsPASESessionActive()) {
        Dnssd::CommissionableNodeParams params;
        params.longDiscriminator = m_window.m_discriminator;
        params.vendorId = m_params.vendorId;
        params.productId = m_params.productId;
        // Commissioning mode 2 for an enhanced window, 1 for a basic one.
        params.commissioningMode = m_window.m_enhanced ? 2 : 1;
        params.port = m_params.operationalServicePort;
        advertiser->SetCommissionable(params);
    } else {
        advertiser->ClearCommissionable();
    }
    advertiser->ClearOperational();
    // Recording the signature here keeps OnUdpReceive from restarting advertising until the
    // fabrics change again.
    m_advertisedFabrics = FabricSignature();
    for (size_t slot = 0; slot < FabricTable::MaxFabrics(); slot++) {
        const FabricInfo* info = m_fabrics.FabricAt(slot);
        if (info == nullptr || !info->IsInitialized()) continue;
        Dnssd::OperationalNodeParams params;
        params.compressedFabricId = info->GetCompressedFabricId();
        params.nodeId = info->GetNodeId();
        params.port = m_params.operationalServicePort;
        advertiser->AddOperational(params);
    }
    advertiser->Announce();
}

// CASE establishment failures are ignored.
void Server::OnSessionEstablishmentError(CHIP_ERROR) {}

void Server::OnSessionEstablished(SessionHandle session) {
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kSecureSessionEstablished;
    // SessionType 2 marks CASE, with the session's own fabric index.
    event.SecureSessionEstablished.SessionType = 2;
    event.SecureSessionEstablished.PeerNodeId = session->GetPeerNodeId();
    event.SecureSessionEstablished.FabricIndex = session->GetFabricIndex();
    PostEvent(event);
}

void Server::OnFabricRemoved(const FabricTable&, FabricIndex) { RestartDnssd(); }

void Server::OnFabricCommitted(const FabricTable&, FabricIndex) { RestartDnssd(); }

// The window reacts first, then the application gets the event.
void Server::OnFailSafeExpired(const FailSafeContext::ExpiryInfo&) {
    m_window.OnFailSafeExpired();
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kFailSafeTimerExpired;
    PostEvent(event);
}

void Server::PostEvent(const DeviceLayer::ChipDeviceEvent& event) {
    // Events are dropped when no postEvent callback was given.
    if (m_params.postEvent != nullptr) m_params.postEvent(&event);
}

}  // namespace chip
