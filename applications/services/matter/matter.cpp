// Matter service: start-up, the host's frames, and what the node reports back (see matter.h).
#include "matter.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <matter/clusters/identify.h>
#include <matter/clusters/on_off.h>
#include <matter/core/device_event.h>
#include <matter/im/data_model.h>
#include <matter/server/dnssd.h>
#include <matter/server/server.h>
#include <matter_glue/platform/qmx/configuration_manager.h>
#include <matter_glue/platform/qmx/identity.h>
#include <matter_glue/platform/qmx/key_value_store.h>
#include <matter_glue/platform/qmx/platform_manager.h>
#include <matter_glue/platform/qmx/udp_endpoint.h>
#include <matter_zap/endpoint_config.h>
#include <services/intercom/intercom.h>
#include <services/status_lights/status_lights.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/thread.h>
#include <vemo/hal/vemo_hal_random.h>

#define TAG "MatterSrv"

using namespace chip;
using namespace chip::DeviceLayer;

namespace {

// Start-up waits this long on the semaphore for the host's first Initialization frame; if none
// arrives, init returns CHIP_ERROR_TIMEOUT and the stack is never locked or configured.
constexpr uint32_t kInitializationTimeoutMs = 5000;
// Passed to OpenBasicCommissioningWindow on each Commission frame: 900 seconds, so one window
// stays open for 15 minutes.
constexpr uint32_t kCommissioningWindowSeconds = 900;
// A send gives up after this long instead of holding the stack lock for good on a dead link.
constexpr uint32_t kSendTimeoutMs = 1000;
// The single endpoint whose On/Off value is read, set and reported, and which the Identify object
// is built on.
constexpr chip::EndpointId kLightEndpoint = 1;
constexpr chip::ClusterId kOnOffCluster = 0x0006;
constexpr chip::AttributeId kOnOffAttribute = 0x0000;
// Target of work_startup_mode; values 0 to 2 or null are written to it.
constexpr chip::AttributeId kStartUpOnOffAttribute = 0x4003;
// Used for both the blink preset and the off preset of the Identify callbacks.
constexpr Color kIdentifyColor = {0x00, 0xAA, 0xFF, 0xFF};  // b, g, r, a

// Declared ahead so the fabric delegate can hold a pointer back to the service.
class MatterSrv;
void matter_send_fabric_count_update(MatterSrv* srv);

// Registered on the fabric table by init, after its srv pointer is set; each fabric removal
// restarts DNS-SD and tells the host the new fabric count.
class QmxFabricTableDelegate : public FabricTable::Delegate {
public:
    void OnFabricRemoved(const FabricTable& table, FabricIndex index) override;
    MatterSrv* srv = nullptr;
};

// One instance is built by matter_srv and published in matter_global_srv. The Intercom receive
// thread touches only the semaphore, the first-frame buffer and the atomics; everything else is
// used on the event loop or under the stack lock.
class MatterSrv {
public:
    // Stays null until init opens the channel; matter_send_frame quietly drops frames while it is
    // null.
    IntercomChannel* m_intercom_ch = nullptr;
    StatusLights* m_status_lights = nullptr;
    // Allocated by matter_srv with a maximum of 1 and an initial count of 0, so init blocks until
    // the receive thread releases it once.
    VemoSemaphore* m_initialization_received = nullptr;
    ServerInitParams m_server_init_params;
    QmxFabricTableDelegate m_fabric_delegate;
    PersistedStorage::KvsPersistentStorageDelegate m_storage;
    Inet::UDPEndPointImplLwIP m_udp;
    Inet::UDPEndPointImplLwIP m_mdns_udp;
    // m_mdns_udp is declared first, so it is already constructed when this transport is built
    // around its address.
    Inet::MdnsTransportLwIP m_mdns_transport{&m_mdns_udp};
    // Started in init with random 8-byte host and instance names before the server is initialised
    // with it.
    Dnssd::Advertiser m_advertiser;
    Identify* m_identify = nullptr;
    // The first Initialization frame, handed from the receive thread to start-up.
    MatterIntercomFrame m_first_initialization = {};
    // compare_exchange on this flag lets exactly one Initialization frame fill
    // m_first_initialization; every later one is applied on the loop instead.
    std::atomic<bool> m_first_initialization_taken{false};
    // Turned on only after init has fully succeeded, so MatterPostAttributeChangeCallback reports
    // nothing while the node is still being built.
    std::atomic<bool> m_running{false};
    // Last status told to the host; the event handler reads it so that Started is not sent twice
    // and so that a fail-safe expiry counts as a failure only during an attempt.
    MatterCommissioningStatus m_commission_status = MatterCommissioningStatusNeverStarted;

    CHIP_ERROR init();
};

// Used by callbacks that get no context: attribute changes, Identify, and work_commission.
MatterSrv* matter_global_srv = nullptr;

// Millisecond clock handed to the server and used by sync_server_timer to turn deadlines into
// delays.
uint64_t monotonic_ms() { return System::Clock::GetMonotonicMilliseconds64(); }

void post_event(const ChipDeviceEvent* event) { PlatformMgr().PostEventOrDie(event); }

void schedule_factory_reset() { ConfigurationMgrImpl().InitiateFactoryReset(); }

// ---- sending ----

void matter_send_frame(MatterSrv* srv, const MatterIntercomFrame* frame) {
    if (srv->m_intercom_ch == nullptr) return;
    size_t sent = intercom_tx(srv->m_intercom_ch, reinterpret_cast<const uint8_t*>(frame), sizeof(*frame), kSendTimeoutMs);
    if (sent != sizeof(*frame)) VEMO_LOG_E(TAG, "Frame of type %u not sent", frame->type);
}

void matter_send_state_update(MatterSrv* srv, bool on) {
    MatterIntercomFrame frame = {};
    frame.type = MatterIntercomFrameTypeSwitchState;
    frame.switch_state.state = on ? MatterSwitchStateOn : MatterSwitchStateOff;
    matter_send_frame(srv, &frame);
}

void matter_send_fabric_count_update(MatterSrv* srv) {
    MatterIntercomFrame frame = {};
    frame.type = MatterIntercomFrameTypeFabricCountUpdate;
    frame.fabric_count_update.fabric_count = Server::GetInstance().GetFabricTable().FabricCount();
    matter_send_frame(srv, &frame);
}

void matter_send_commission_status(MatterSrv* srv, MatterCommissioningStatus status) {
    // The status is recorded before sending, so the event handler's checks follow it even when the
    // frame does not reach the host.
    srv->m_commission_status = status;
    MatterIntercomFrame frame = {};
    frame.type = MatterIntercomFrameTypeCommissionStatus;
    frame.commission_status.status = status;
    matter_send_frame(srv, &frame);
}

void matter_send_backend_ready(MatterSrv* srv) {
    MatterIntercomFrame frame = {};
    frame.type = MatterIntercomFrameTypeBackendReady;
    matter_send_frame(srv, &frame);
}

// True only when the read succeeds; on failure on is left as the caller set it.
bool get_on_off(bool& on) { return OnOffServer::Instance().getOnOffValue(kLightEndpoint, &on) == app::Status::Success; }

// The state is sent only when it can be read; BackendReady always goes last, after the state and
// the fabric count.
void matter_send_current_state(MatterSrv* srv) {
    bool on = false;
    if (get_on_off(on)) matter_send_state_update(srv, on);
    matter_send_fabric_count_update(srv);
    matter_send_backend_ready(srv);
}

// ---- work on the event loop (stack lock held) ----

void apply_initialization(const MatterIntercomFrame& frame) {
    const MatterIntercomInitializationFrame& init = frame.initialization;
    size_t cd_length = init.cd.length;
    // The length is a 16-bit field, but the buffer holds only 512 bytes; for example, a length of
    // 600 is refused and the hardware version in the same frame is not applied either.
    if (cd_length > sizeof(init.cd.data)) {
        // A frame that contradicts itself changes nothing.
        VEMO_LOG_E(TAG, "Certification declaration of %u bytes refused", unsigned(cd_length));
        return;
    }
    // A rejected declaration is only logged; the hardware version below is still applied.
    if (!Credentials::QMX::GetDeviceAttestationCredentialsProvider().SetCertificationDeclaration(init.cd.data, cd_length)) {
        VEMO_LOG_E(TAG, "Certification declaration not kept");
    }
    // The 20-byte field need not end in a zero; the extra zeroed byte makes it a C string, so a
    // 20-character version ends at text[20].
    char text[MATTER_HW_VERSION_STR_SIZE + 1] = {};
    memcpy(text, init.hardware_version_str, MATTER_HW_VERSION_STR_SIZE);
    QMX::GetDeviceInstanceInfoProvider().SetHardwareVersion(init.hardware_version_num, text);
}

// Owns the heap copy made by matter_handle_frame and frees it once the frame is applied.
void work_initialization(intptr_t arg) {
    auto* frame = reinterpret_cast<MatterIntercomFrame*>(arg);
    apply_initialization(*frame);
    free(frame);
}

void work_switch_state(intptr_t arg) {
    // Unknown counts as off.
    CommandId command = arg == MatterSwitchStateOn ? 0x01 : 0x00;
    app::Status status = OnOffServer::Instance().setOnOffValue(kLightEndpoint, command, false);
    if (status != app::Status::Success) VEMO_LOG_E(TAG, "OnOff not set: 0x%x", unsigned(status));
}

void work_startup_mode(intptr_t arg) {
    // Off, On, Toggle are the attribute's values; anything else is null (the previous state).
    uint8_t value = arg <= MatterSwitchStartupModeToggle ? uint8_t(arg) : app::kNullUint8;
    app::ConcreteAttributePath path(kLightEndpoint, kOnOffCluster, kStartUpOnOffAttribute);
    app::Status status = app::DataModel::WriteAttribute(path, &value, sizeof(value));
    if (status != app::Status::Success) VEMO_LOG_E(TAG, "StartUpOnOff not set: 0x%x", unsigned(status));
}

// Opens the commissioning window and sends the pairing codes in one frame; the codes are fetched
// and sent even if the window failed, with success set to 0.
void work_commission(intptr_t) {
    MatterSrv* srv = matter_global_srv;
    MatterIntercomFrame frame = {};
    frame.type = MatterIntercomFrameTypePairingCodes;
    Server& server = Server::GetInstance();
    CHIP_ERROR window = server.GetCommissioningWindowManager().OpenBasicCommissioningWindow(kCommissioningWindowSeconds);
    if (!window.IsSuccess()) VEMO_LOG_E(TAG, "Commissioning window not opened: 0x%lx", (unsigned long)window.AsInteger());
    CHIP_ERROR qr = server.GetQRCode(frame.pairing_codes.qr_code, sizeof(frame.pairing_codes.qr_code));
    CHIP_ERROR manual = server.GetManualPairingCode(frame.pairing_codes.manual_code, sizeof(frame.pairing_codes.manual_code));
    // Codes for a window that is not open would send a user to a node that does not listen.
    frame.pairing_codes.success = window.IsSuccess() && qr.IsSuccess() && manual.IsSuccess();
    // Done even when fetching the code failed; an empty code is left as it is. For example, 11
    // digits "12345678901" become "1234-567-8901".
    matter_hyphenate_manual_code(frame.pairing_codes.manual_code, sizeof(frame.pairing_codes.manual_code));
    // An opened window starts a new attempt, so the next PASE session reports Started again even
    // if the previous attempt had ended as Complete or Failed.
    if (window.IsSuccess()) srv->m_commission_status = MatterCommissioningStatusNeverStarted;
    matter_send_frame(srv, &frame);
}

// After the reset erases the stores, after_factory_reset tells the host the fabric count.
void work_reset(intptr_t) { Server::GetInstance().ScheduleFactoryReset(); }

// Registered in init through SetFactoryResetHook with the service as its context.
void after_factory_reset(void* context) {
    // The stores are erased and no fabric runs: the host hears it.
    matter_send_fabric_count_update(static_cast<MatterSrv*>(context));
}

// Fires on the system layer; sync_server_timer runs on every loop pass to keep this timer aligned
// with the server's next deadline.
void server_timer(System::Layer*, void*) { Server::GetInstance().HandleTimers(); }

void sync_server_timer() {
    uint64_t deadline = Server::GetInstance().NextTimerDeadline();
    // UINT64_MAX means that no server timer is pending, so any armed timer is cancelled.
    if (deadline == UINT64_MAX) {
        System::SystemLayer().CancelTimer(server_timer, nullptr);
        return;
    }
    uint64_t now = monotonic_ms();
    // A deadline already passed gives a delay of 0, so the timer fires right away.
    uint64_t delay = deadline > now ? deadline - now : 0;
    // Clamped to fit the 32-bit timer; for example, a deadline 5,000,000,000 ms away is armed for
    // 0xFFFFFFF0 ms instead, and a later loop pass re-arms it from the true deadline.
    if (delay > 0xFFFFFFF0u) delay = 0xFFFFFFF0u;
    System::SystemLayer().StartTimer(uint32_t(delay), server_timer, nullptr);
}

// Packets on the operational port go straight to the server.
void on_udp(void*, const Transport::PeerAddress& peer, uint8_t* data, size_t length) {
    Server::GetInstance().OnUdpReceive(peer, data, length);
}

// Packets on the mDNS port go to this service's advertiser, found through the context given at
// Bind.
void on_mdns(void* context, const Transport::PeerAddress& peer, uint8_t* data, size_t length) {
    static_cast<MatterSrv*>(context)->m_advertiser.OnMessage(peer, data, length);
}

// ---- events ----

void matter_device_event(const ChipDeviceEvent* event, intptr_t arg) {
    MatterSrv* srv = reinterpret_cast<MatterSrv*>(arg);
    switch (event->Type) {
    case DeviceEventType::kSecureSessionEstablished:
        // Only sessions of type 1 are reported to the host; every other session type is ignored.
        if (event->SecureSessionEstablished.SessionType != 1) return;
        VEMO_LOG_D(TAG, "PASE established");
        // Several PASE sessions in one attempt give only one Started frame.
        if (srv->m_commission_status != MatterCommissioningStatusStarted) {
            matter_send_commission_status(srv, MatterCommissioningStatusStarted);
        }
        return;
    case DeviceEventType::kPaseSessionFailed:
        // A wrong passcode or a broken attempt: the host hears of each attempt once.
        VEMO_LOG_D(TAG, "PASE failed");
        matter_send_commission_status(srv, MatterCommissioningStatusFailed);
        return;
    case DeviceEventType::kFailSafeTimerExpired:
        VEMO_LOG_D(TAG, "Fail-safe expired");
        // Outside an attempt, for example after Complete, a fail-safe expiry is not reported.
        if (srv->m_commission_status == MatterCommissioningStatusStarted) {
            matter_send_commission_status(srv, MatterCommissioningStatusFailed);
        }
        return;
    case DeviceEventType::kCommissioningComplete:
        VEMO_LOG_D(TAG, "Commissioning complete");
        // DNS-SD restarts before the host hears Complete, then the fabric count follows, so the
        // host learns of the new fabric after the status.
        Server::GetInstance().RestartDnssd();
        matter_send_commission_status(srv, MatterCommissioningStatusComplete);
        matter_send_fabric_count_update(srv);
        return;
    case DeviceEventType::kDnssdRestartNeeded:
        // The multicast group is joined again before DNS-SD restarts.
        srv->m_mdns_udp.JoinMdnsGroup();
        Server::GetInstance().RestartDnssd();
        return;
    default:
        return;
    }
}

void QmxFabricTableDelegate::OnFabricRemoved(const FabricTable&, FabricIndex) {
    Server::GetInstance().RestartDnssd();
    matter_send_fabric_count_update(srv);
}

// ---- start-up ----

CHIP_ERROR MatterSrv::init() {
    ReturnErrorOnFailure(PlatformMgr().InitChipStack());
    // The host's frames only queue work from here on, so the channel may open first; the wait
    // for the Initialization frame holds no lock, so no other thread waits on it.
    m_intercom_ch = intercom_channel_open(static_cast<Intercom*>(vemo_record_open(RECORD_INTERCOM)),
                                          IntercomChannelIdMatter, matter_handle_frame, this);
    if (vemo_semaphore_acquire(m_initialization_received, kInitializationTimeoutMs) != VemoStatusOk) {
        return CHIP_ERROR_TIMEOUT;
    }
    PlatformMgr().LockChipStack();
    // The first frame is applied before the attestation provider is installed, so that provider
    // already holds the certification declaration.
    apply_initialization(m_first_initialization);
    Credentials::SetDeviceAttestationCredentialsProvider(&Credentials::QMX::GetDeviceAttestationCredentialsProvider());

    // Each later step runs only if every earlier one succeeded; err keeps the first failure.
    CHIP_ERROR err = m_udp.Bind(kOperationalServicePort, on_udp, this);
    if (err.IsSuccess()) err = m_mdns_udp.Bind(Dnssd::kMdnsPort, on_mdns, this);
    if (err.IsSuccess()) {
        uint8_t host[8], instance[8];
        // Fresh random bytes on each start give the host and instance names given to the
        // advertiser.
        vemo_hal_random_fill_buf(host, sizeof(host));
        vemo_hal_random_fill_buf(instance, sizeof(instance));
        m_advertiser.Init(&m_mdns_transport, host, instance);
        m_mdns_udp.JoinMdnsGroup();
        m_server_init_params.persistentStorageDelegate = &m_storage;
        m_server_init_params.udpEndpoint = &m_udp;
        m_server_init_params.commissionableDataProvider = &QMX::GetCommissionableDataProvider();
        m_server_init_params.clock = monotonic_ms;
        m_server_init_params.postEvent = post_event;
        m_server_init_params.scheduleFactoryReset = schedule_factory_reset;
        m_server_init_params.advertiser = &m_advertiser;
        uint16_t vendor = 0, product = 0;
        // Vendor and product IDs are set only when the provider returns them; otherwise the init
        // params keep their defaults.
        if (QMX::GetDeviceInstanceInfoProvider().GetVendorId(vendor).IsSuccess()) m_server_init_params.vendorId = vendor;
        if (QMX::GetDeviceInstanceInfoProvider().GetProductId(product).IsSuccess()) m_server_init_params.productId = product;
        err = Server::GetInstance().Init(m_server_init_params);
    }
    if (err.IsSuccess()) err = emberAfEndpointConfigure(&m_storage);
    if (err.IsSuccess()) {
        // Handlers, delegates, hooks and the timer sync are installed only after the server and
        // endpoints are set up.
        PlatformMgr().AddEventHandler(matter_device_event, reinterpret_cast<intptr_t>(this));
        m_fabric_delegate.srv = this;
        Server::GetInstance().GetFabricTable().AddFabricDelegate(&m_fabric_delegate);
        ConfigurationMgrImpl().SetFactoryResetHook(after_factory_reset, this);
        PlatformMgr().SetLoopHook(sync_server_timer);
        // Set before the current state is sent, while the lock is still held, so no attribute
        // change can be reported ahead of BackendReady.
        m_running.store(true);
        matter_send_current_state(this);
    }
    // Reached on success and on failure alike, so the loop can run either way.
    PlatformMgr().UnlockChipStack();
    return err;
}

}  // namespace

// ---- frames from the host (Intercom receive thread) ----

void matter_handle_frame(const uint8_t* data, size_t size, void* ctx) {
    // Runs on the Intercom receive thread; apart from the first Initialization frame it only
    // queues work to the loop, and never calls into the stack itself.
    MatterSrv* srv = static_cast<MatterSrv*>(ctx);
    // Every frame is exactly 538 bytes; a shorter or longer buffer is dropped without being read.
    if (size != MATTER_FRAME_SIZE) {
        VEMO_LOG_E(TAG, "Frame of %u bytes dropped", unsigned(size));
        return;
    }
    const MatterIntercomFrame* frame = reinterpret_cast<const MatterIntercomFrame*>(data);
    switch (frame->type) {
    case MatterIntercomFrameTypeInitialization: {
        VEMO_LOG_D(TAG, "Initialization frame");
        bool expected = false;
        // The first Initialization frame to arrive is copied into the service and wakes init;
        // every later one takes the path below.
        if (srv->m_first_initialization_taken.compare_exchange_strong(expected, true)) {
            memcpy(&srv->m_first_initialization, frame, sizeof(*frame));
            vemo_semaphore_release(srv->m_initialization_received);
            return;
        }
        // A later one updates the providers on the loop, under the lock.
        auto* copy = static_cast<MatterIntercomFrame*>(malloc(sizeof(*frame)));
        if (copy == nullptr) {
            VEMO_LOG_E(TAG, "Initialization frame dropped: no memory");
            return;
        }
        memcpy(copy, frame, sizeof(*frame));
        if (!PlatformMgr().ScheduleWork(work_initialization, reinterpret_cast<intptr_t>(copy)).IsSuccess()) free(copy);
        return;
    }
    case MatterIntercomFrameTypeSwitchState:
        VEMO_LOG_D(TAG, "SwitchState frame");
        // The state byte travels as the work argument, so no copy of the frame is needed.
        PlatformMgr().ScheduleWork(work_switch_state, frame->switch_state.state);
        return;
    case MatterIntercomFrameTypeSwitchStartupMode:
        VEMO_LOG_D(TAG, "SwitchStartupMode frame");
        PlatformMgr().ScheduleWork(work_startup_mode, frame->startup_mode.mode);
        return;
    case MatterIntercomFrameTypeReset:
        VEMO_LOG_D(TAG, "Reset frame");
        PlatformMgr().ScheduleWork(work_reset, 0);
        return;
    case MatterIntercomFrameTypeCommission:
        VEMO_LOG_D(TAG, "Commission frame");
        PlatformMgr().ScheduleWork(work_commission, 0);
        return;
    default:
        // Types the service sends itself, such as BackendReady or PairingCodes, end here too.
        VEMO_LOG_E(TAG, "Frame of type %u dropped: not one the host sends", frame->type);
        return;
    }
}

void matter_hyphenate_manual_code(char* buffer, size_t buf_size) {
    // strnlen bounded by buf_size: an empty code, or one with no terminator within the buffer, is
    // returned untouched.
    size_t length = strnlen(buffer, buf_size);
    if (length == 0 || length == buf_size) return;
    // Groups are 4, 3, 4, 3, 4, 3: 21 digits become "xxxx-xxx-xxxx-xxx-xxxx-xxx", 26 characters
    // plus the terminator, which is MATTER_MANUAL_CODE_SIZE (27).
    static const size_t kGroups[] = {4, 3, 4, 3, 4, 3};
    char out[MATTER_MANUAL_CODE_SIZE] = {};
    size_t used = 0, taken = 0;
    for (size_t group = 0; taken < length; group++) {
        size_t n = kGroups[group % 6];
        if (group > 0) out[used++] = '-';
        for (size_t i = 0; i < n && taken < length; i++) {
            // Keeps one byte free in both out and buffer for the terminator; if the hyphenated
            // code would not fit, buffer is never written.
            if (used + 1 >= sizeof(out) || used + 1 >= buf_size) return;  // would not fit: left as it was
            out[used++] = buffer[taken++];
        }
    }
    // out is zero-filled, so out[used] is the terminator copied with the text.
    memcpy(buffer, out, used + 1);
}

// Called by the data model after every attribute change, on the loop.
void MatterPostAttributeChangeCallback(const app::ConcreteAttributePath& path, uint8_t, uint16_t size, uint8_t* value) {
    MatterSrv* srv = matter_global_srv;
    if (srv == nullptr || srv->m_intercom_ch == nullptr || !srv->m_running.load()) return;
    if (path.mClusterId == kOnOffCluster && path.mAttributeId == kOnOffAttribute && size >= 1) {
        // Any non-zero byte is reported as On.
        matter_send_state_update(srv, value[0] != 0);
    }
}

// Identify callbacks: the status lights blink while the node identifies itself and go off when it
// stops.
void matter_start_blinking(Identify*) {
    if (matter_global_srv != nullptr) status_lights_run_preset(matter_global_srv->m_status_lights, StatusLightsPresetBlink, kIdentifyColor);
}

void matter_stop_blinking(Identify*) {
    if (matter_global_srv != nullptr) status_lights_run_preset(matter_global_srv->m_status_lights, StatusLightsPresetOff, kIdentifyColor);
}

void matter_start_blinking(Identify*);
void matter_stop_blinking(Identify*);

// Thread entry of the service; it runs the event loop for good and never returns.
int32_t matter_srv(void*) {
    MatterSrv* srv = new MatterSrv();
    srv->m_identify = new Identify(kLightEndpoint, matter_start_blinking, matter_stop_blinking,
                                   app::Clusters::Identify::IdentifyTypeEnum::kVisibleIndicator);
    srv->m_status_lights = static_cast<StatusLights*>(vemo_record_open(RECORD_STATUS_LIGHTS));
    // A maximum of 1 with an initial count of 0: init blocks until the first Initialization frame
    // releases it.
    srv->m_initialization_received = vemo_semaphore_alloc(1, 0);
    // Published before init, because the work and callbacks that run from init onward read it.
    matter_global_srv = srv;
    CHIP_ERROR err = srv->init();
    if (!err.IsSuccess()) {
        VEMO_LOG_E(TAG, "Failed to start: 0x%lx", (unsigned long)err.AsInteger());
        // On failure the thread suspends itself here, so the event loop below runs only after a
        // successful start.
        vemo_thread_suspend(vemo_thread_get_current_id());
    }
    PlatformMgr().RunEventLoop();
    return 0;
}
