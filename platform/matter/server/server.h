// The Matter node's server: the transport's messages into sessions and exchanges, the PASE
// responder behind the commissioning window, the CASE responder for the fabrics, the fabric
// table, access control, the fail-safe and the Interaction Model. One instance, on the
// Matter thread (under the stack lock); the owner feeds it datagrams and runs HandleTimers
// at NextTimerDeadline.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/access/access_control.h>
#include <matter/clusters/administrator_commissioning.h>
#include <matter/clusters/fail_safe_context.h>
#include <matter/clusters/general_commissioning.h>
#include <matter/clusters/operational_credentials.h>
#include <matter/core/chip_error.h>
#include <matter/core/commissionable_data_provider.h>
#include <matter/core/device_event.h>
#include <matter/core/persistent_storage_delegate.h>
#include <matter/fabric/fabric_table.h>
#include <matter/messaging/exchange_manager.h>
#include <matter/messaging/session_manager.h>
#include <matter/secure_channel/case_session.h>
#include <matter/secure_channel/pase_session.h>
#include <matter/server/dnssd.h>
#include <matter/server/setup_payload.h>

namespace chip {

constexpr uint16_t kOperationalServicePort = 5540;
constexpr uint16_t kUserDirectedCommissioningPort = 5550;

struct ServerInitParams {
    PersistentStorageDelegate* persistentStorageDelegate = nullptr;
    Transport::UDPEndpoint* udpEndpoint = nullptr;  // bound to operationalServicePort
    DeviceLayer::CommissionableDataProvider* commissionableDataProvider = nullptr;
    ClockFunction clock = nullptr;
    // Hands the application the stack's events (sessions, commissioning); may be null.
    void (*postEvent)(const DeviceLayer::ChipDeviceEvent* event) = nullptr;
    // Erases the stores (run later on the event loop); may be null.
    void (*scheduleFactoryReset)() = nullptr;
    Dnssd::Advertiser* advertiser = nullptr;  // may be null: nothing is advertised
    uint16_t vendorId = 0xFFF1;
    uint16_t productId = 0x8000;
    uint16_t operationalServicePort = kOperationalServicePort;
    uint16_t userDirectedCommissioningPort = kUserDirectedCommissioningPort;
};

enum class CommissioningWindowAdvertisement : uint8_t { kAllSupported = 0, kDnssdOnly = 1 };

class Server;

// The window in which a commissioner may establish PASE: open for a time, closed by the
// first PASE session (until the fail-safe expires without commissioning), by commissioning
// complete or by the timeout.
class CommissioningWindowManager : public SessionEstablishmentDelegate {
public:
    static constexpr uint32_t kMaxCommissioningTimeoutSeconds = 900;
    static constexpr uint32_t kMinCommissioningTimeoutSeconds = 180;

    // Reads the verifier, salt and iterations and waits for a commissioner; fails (and the
    // window stays closed) when the data are missing or bad, or the timeout is out of range.
    CHIP_ERROR OpenBasicCommissioningWindow(uint32_t timeoutSeconds = kMaxCommissioningTimeoutSeconds,
                                            CommissioningWindowAdvertisement advertisement =
                                                CommissioningWindowAdvertisement::kAllSupported);
    void CloseCommissioningWindow();
    bool IsCommissioningWindowOpen() const { return m_open; }
    // A PASE session exists (the window is then no longer advertised).
    bool IsPASESessionActive() const { return m_paseActive; }
    // The window was opened by a fabric's administrator (OpenCommissioningWindow); 0 otherwise.
    FabricIndex GetOpenerFabricIndex() const { return m_openerFabricIndex; }
    uint16_t GetOpenerVendorId() const { return m_openerVendorId; }
    void SetOpener(FabricIndex fabric, uint16_t vendorId) {
        m_openerFabricIndex = fabric;
        m_openerVendorId = vendorId;
    }
    // An enhanced window: a verifier given by an administrator instead of the stored one.
    CHIP_ERROR OpenEnhancedCommissioningWindow(uint32_t timeoutSeconds, uint16_t discriminator,
                                               const Crypto::Spake2pVerifier& verifier, uint32_t iterations,
                                               const uint8_t* salt, size_t saltLength, FabricIndex fabric,
                                               uint16_t vendorId);
    uint64_t NextTimerDeadline() const { return m_open ? m_deadlineMs : UINT64_MAX; }
    void HandleTimers();

    // SessionEstablishmentDelegate (PASE)
    void OnSessionEstablishmentError(CHIP_ERROR error) override;
    void OnSessionEstablished(SessionHandle session) override;

    // The fail-safe of the PASE session ended without commissioning: back to waiting.
    void OnFailSafeExpired();
    void OnCommissioningComplete();

private:
    friend class Server;
    CHIP_ERROR StartWaiting();
    void Advertise();

    Server* m_server = nullptr;
    PASESession m_pase;
    Crypto::Spake2pVerifier m_verifier = {};
    uint8_t m_salt[kPBKDFMaxSaltLength] = {};
    size_t m_saltLength = 0;
    uint32_t m_iterations = 0;
    uint16_t m_discriminator = 0;
    bool m_open = false;
    bool m_paseActive = false;
    bool m_enhanced = false;
    uint64_t m_deadlineMs = 0;
    FabricIndex m_openerFabricIndex = 0;
    uint16_t m_openerVendorId = 0;
};

class Server : public SessionEstablishmentDelegate,
               public FabricTable::Delegate,
               public FailSafeContext::Delegate,
               public app::Clusters::GeneralCommissioningServer::Delegate {
public:
    static Server& GetInstance();

    CHIP_ERROR Init(const ServerInitParams& params);
    void Shutdown();
    bool IsInitialized() const { return m_initialized; }

    // A datagram from the transport (the buffer may be changed: decryption works in place).
    void OnUdpReceive(const Transport::PeerAddress& peer, uint8_t* data, size_t length);
    void HandleTimers();
    uint64_t NextTimerDeadline() const;

    FabricTable& GetFabricTable() { return m_fabrics; }
    Access::AccessControl& GetAccessControl() { return m_accessControl; }
    FailSafeContext& GetFailSafeContext() { return m_failSafe; }
    SessionManager& GetSecureSessionManager() { return m_sessions; }
    Messaging::ExchangeManager& GetExchangeManager() { return m_exchanges; }
    CommissioningWindowManager& GetCommissioningWindowManager() { return m_window; }
    PersistentStorageDelegate* GetPersistentStorage() const { return m_params.persistentStorageDelegate; }
    DeviceLayer::CommissionableDataProvider* GetCommissionableDataProvider() const {
        return m_params.commissionableDataProvider;
    }
    uint64_t Now() const { return m_params.clock(); }
    const ServerInitParams& GetParams() const { return m_params; }

    // The onboarding codes for the stored passcode and discriminator (on-network rendezvous).
    CHIP_ERROR GetQRCode(char* out, size_t size, uint8_t rendezvous = kRendezvousOnNetwork);
    CHIP_ERROR GetManualPairingCode(char* out, size_t size, uint8_t rendezvous = kRendezvousOnNetwork);

    // Erases the stores (scheduled) after dropping every fabric, session and window now, so
    // nothing keeps running on data that is gone.
    void ScheduleFactoryReset();
    // The general commissioning cluster's CommissioningComplete succeeded for the fabric.
    void OnCommissioningComplete(FabricIndex fabric, NodeId nodeId);
    // Advertising follows the window and the fabrics; also asked for after connectivity changes.
    void RestartDnssd();

    // SessionEstablishmentDelegate (CASE)
    void OnSessionEstablishmentError(CHIP_ERROR error) override;
    void OnSessionEstablished(SessionHandle session) override;
    // FabricTable::Delegate
    void OnFabricRemoved(const FabricTable& table, FabricIndex index) override;
    void OnFabricCommitted(const FabricTable& table, FabricIndex index) override;
    // FailSafeContext::Delegate
    void OnFailSafeExpired(const FailSafeContext::ExpiryInfo& info) override;

    // GeneralCommissioningServer::Delegate
    void OnCommissioningComplete(FabricIndex fabricIndex) override;
    bool IsCommissioningWindowOpen() override { return m_window.IsCommissioningWindowOpen(); }

    void PostEvent(const DeviceLayer::ChipDeviceEvent& event);

private:
    uint64_t FabricSignature() const;

    ServerInitParams m_params;
    uint64_t m_advertisedFabrics = 0;
    SessionManager m_sessions;
    Messaging::ExchangeManager m_exchanges;
    FabricTable m_fabrics;
    Access::AccessControl m_accessControl;
    FailSafeContext m_failSafe;
    CASESession m_case;
    CommissioningWindowManager m_window;
    app::Clusters::GeneralCommissioningServer m_generalCommissioning;
    app::Clusters::OperationalCredentialsServer m_operationalCredentials;
    app::Clusters::AdministratorCommissioningServer m_administratorCommissioning;
    bool m_initialized = false;
};

}  // namespace chip
