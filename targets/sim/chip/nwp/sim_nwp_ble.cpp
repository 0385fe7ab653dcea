// Simulated NWP, BLE peripheral: the firmware's operations run as NWP commands against the
// units in ble/; what the air and the central cause comes back as events, queued here and
// raised through the NWP's BLE interrupt to the SDK's BLE event thread.
#include "sim_nwp_ble.h"

#include <chip/sim_chip.h>
#include <string.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/thread.h>
#include <wiseconnect/rsi_ble.h>

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <memory>
#include <set>

#include "ble/sim_ble_att.h"
#include "ble/sim_ble_crypto.h"
#include "ble/sim_ble_gatt.h"
#include "ble/sim_ble_l2cap.h"
#include "ble/sim_ble_smp.h"
#include "sim_nwp.h"
#include "sim_nwp_timing.h"

using namespace simble;

namespace {

// Interrupt line that wakes the SDK BLE event thread; post pends it.
constexpr uint32_t kBleIrq = 78;
constexpr uint8_t kBleIrqPriority = 10;
// Nanoseconds per microsecond; converts air intervals to the ns that sim_event_schedule_in takes.
constexpr uint64_t kUs = 1000u;
// Link-layer procedures (PHY, data length) complete this many connection events later.
constexpr uint32_t kProcedureEvents = 2;
// Also the upper limit on the notify buffer count the firmware may set.
constexpr size_t kAirBuffers = 64;          // the link layer's own queue
constexpr uint8_t kDefaultNotifyBuffers = 10;  // until the firmware sets its buffer count

// Each kind maps to one entry of Callbacks in deliver.
enum class Ev : uint8_t {
    Connect, Disconnect, PhyUpdate, ConnUpdate, DataLength, RemoteFeatures, ReadRequest, Write, Mtu,
    IndicateConfirm, MoreData, SmpResponse, EncryptStarted, LtkRequest, SecurityKeys, SmpFailed,
};

struct Event {
    Ev kind;
    // Carries the extra integer argument some callbacks take beside the event struct.
    uint16_t status;  // or the disconnection reason
    // A byte copy of the SDK event struct, rebuilt by as() at delivery.
    std::vector<uint8_t> data;
};

// A null entry makes deliver drop events of that kind.
struct Callbacks {
    rsi_ble_on_enhance_connect_t connect = nullptr;
    rsi_ble_on_disconnect_t disconnect = nullptr;
    rsi_ble_on_phy_update_t phy = nullptr;
    rsi_ble_on_conn_update_t conn_update = nullptr;
    rsi_ble_on_data_length_update_t data_length = nullptr;
    rsi_ble_on_remote_features_t features = nullptr;
    rsi_ble_on_more_data_request_t more_data = nullptr;
    rsi_ble_on_read_req_t read = nullptr;
    rsi_ble_on_write_t write = nullptr;
    rsi_ble_on_mtu_t mtu = nullptr;
    rsi_ble_on_indicate_confirmation_t indicate_confirm = nullptr;
    rsi_bt_on_smp_response_t smp_response = nullptr;
    rsi_bt_on_encrypt_started_t encrypt_started = nullptr;
    rsi_bt_on_le_ltk_req_t ltk_request = nullptr;
    rsi_bt_on_le_security_keys_t security_keys = nullptr;
    rsi_bt_on_smp_failed_t smp_failed = nullptr;
};

struct Link;

struct Model {
    GattTable table;
    Privacy privacy;
    // Handles marked with sim_ble_set_encryption_required. They are kept so an attribute added
    // later with that handle still gets the flag.
    std::set<uint16_t> encryption_required;
    std::vector<Uuid> encryption_required_types;
    uint8_t local_irk[16] = {};
    bool irk_set = false;
    uint8_t random_addr[6] = {};
    bool random_set = false;
    std::vector<uint8_t> adv_data;
    bool advertising = false;
    rsi_ble_req_adv_t adv{};
    uint8_t adv_addr_type = 0;
    uint8_t adv_addr[6] = {};
    // At most one connection. While set, advertising cannot start and sim_ble_central_connect
    // refuses.
    std::unique_ptr<Link> link;
    std::function<void(AirSide, const LlFragment&, uint32_t)> observer;
    Callbacks cb;
    // Filled by post from any context and drained by event_thread.
    std::deque<Event> events;
    // Null until the first callback registration creates it; irq_handler skips the release while
    // it is null.
    VemoSemaphore* event_ready = nullptr;
    bool thread_started = false;
};

Model model;

// One connection: fragments go from the air to L2CAP, which passes ATT and SMP SDUs to their
// servers; answers go back through send_pdu.
struct Link {
    BleAddr seen;
    // The identity the privacy lists resolved from seen. Every event and same_peer use this one.
    BleAddr reported;  // the address the firmware knows the central by
    SimBleConnectRequest request;
    SimBleCentralHooks central;
    AirLink air;
    L2capLink l2cap;
    AttServer att;
    SmpResponder smp;
    // Id of the next scheduled connection event; 0 when none is scheduled.
    SimEventId anchor = 0;
    // Limit on fragments queued in the air and backlog together before rsi_ble_notify_value
    // refuses.
    uint8_t notify_buffers = kDefaultNotifyBuffers;
    // Set when a notify was refused for lack of buffers. anchor_event then posts MoreData once
    // room returns.
    bool want_more = false;
    std::deque<LlFragment> backlog;  // PDUs the link layer's queue could not take yet
    bool ltk_pending = false;        // the firmware is asked for the key
    uint8_t central_ltk[16] = {};
    bool lost = false;
    // While the air runs a connection event the link is not freed: an end asked for then
    // (by the central's hooks) waits for the event to finish.
    bool in_event = false;
    // 0 when no end is waiting.
    uint8_t end_reason = 0;
    bool end_tell_central = false;

    Link(const SimBleConnectRequest& r, SimBleCentralHooks hooks, const BleAddr& seen_addr, const BleAddr& identity);
};

// Derives the default IRK from the state secret unless the firmware already set one.
void ensure_irk() {
    if (model.irk_set) return;
    sim_ble_default_irk(model.local_irk);
    model.irk_set = true;
}

// The identity MAC is stored most significant byte first; this reverses it to least significant
// first. Example: 00:11:22:33:44:55 gives a[0] = 0x55.
std::array<uint8_t, 6> public_address() {
    const auto& mac = sim_nwp_state().identity().ble_mac;  // most significant first
    std::array<uint8_t, 6> a{};
    for (int i = 0; i < 6; ++i) a[static_cast<size_t>(i)] = mac[static_cast<size_t>(5 - i)];
    return a;
}

// ---- events to the firmware

void post(Ev kind, const void* data, size_t size, uint16_t status = 0) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The struct is copied as bytes so its lifetime ends here. The interrupt then wakes the event
    // thread.
    model.events.push_back(Event{kind, status, std::vector<uint8_t>(bytes, bytes + size)});
    sim_irq_pend(kBleIrq);
}

void irq_handler(void) {
    // Events posted before any registration stay queued; the thread drains the whole queue on its
    // next wake.
    if (!model.events.empty() && model.event_ready != nullptr) vemo_semaphore_release(model.event_ready);
}

template <typename T>
T* as(std::vector<uint8_t>& data, uint8_t (&buffer)[256]) {
    static_assert(sizeof(T) <= 256, "event size");
    memset(buffer, 0, sizeof(buffer));
    memcpy(buffer, data.data(), std::min(data.size(), sizeof(T)));
    return reinterpret_cast<T*>(buffer);
}

void deliver(Event& e) {
    alignas(8) uint8_t b[256];
    const Callbacks& c = model.cb;
    switch (e.kind) {
        case Ev::Connect: if (c.connect) c.connect(as<rsi_ble_event_enhance_conn_status_t>(e.data, b)); break;
        case Ev::Disconnect: if (c.disconnect) c.disconnect(as<rsi_ble_event_disconnect_t>(e.data, b), e.status); break;
        case Ev::PhyUpdate: if (c.phy) c.phy(e.status, as<rsi_ble_event_phy_update_t>(e.data, b)); break;
        case Ev::ConnUpdate: if (c.conn_update) c.conn_update(as<rsi_ble_event_conn_update_t>(e.data, b), e.status); break;
        case Ev::DataLength: if (c.data_length) c.data_length(as<rsi_ble_event_data_length_update_t>(e.data, b)); break;
        case Ev::RemoteFeatures: if (c.features) c.features(as<rsi_ble_event_remote_features_t>(e.data, b)); break;
        case Ev::ReadRequest: if (c.read) c.read(e.status, as<rsi_ble_read_req_t>(e.data, b)); break;
        case Ev::Write: if (c.write) c.write(e.status, as<rsi_ble_event_write_t>(e.data, b)); break;
        case Ev::Mtu: if (c.mtu) c.mtu(as<rsi_ble_event_mtu_t>(e.data, b)); break;
        case Ev::IndicateConfirm:
            if (c.indicate_confirm) c.indicate_confirm(e.status, as<rsi_ble_set_att_resp_t>(e.data, b));
            break;
        case Ev::MoreData: if (c.more_data) c.more_data(as<rsi_ble_event_le_dev_buf_ind_t>(e.data, b)); break;
        case Ev::SmpResponse: if (c.smp_response) c.smp_response(as<rsi_bt_event_smp_resp_t>(e.data, b)); break;
        case Ev::EncryptStarted:
            if (c.encrypt_started) c.encrypt_started(e.status, as<rsi_bt_event_encryption_enabled_t>(e.data, b));
            break;
        case Ev::LtkRequest: if (c.ltk_request) c.ltk_request(as<rsi_bt_event_le_ltk_request_t>(e.data, b)); break;
        case Ev::SecurityKeys: if (c.security_keys) c.security_keys(as<rsi_bt_event_le_security_keys_t>(e.data, b)); break;
        case Ev::SmpFailed: if (c.smp_failed) c.smp_failed(e.status, as<rsi_bt_event_smp_failed_t>(e.data, b)); break;
    }
}

// One wake drains every queued event, so a single release can cover several posts made before it
// ran.
int32_t event_thread(void*) {
    for (;;) {
        vemo_check(vemo_semaphore_acquire(model.event_ready, VemoWaitForever) == VemoStatusOk);
        while (!model.events.empty()) {
            Event e = std::move(model.events.front());
            model.events.pop_front();
            deliver(e);
        }
    }
}

// The SDK's BLE event thread, started with the first registration of callbacks.
void ensure_event_thread() {
    // Runs once. The semaphore exists before the interrupt is enabled, and the thread starts last.
    if (model.thread_started) return;
    model.thread_started = true;
    model.event_ready = vemo_semaphore_alloc(1, 0);
    sim_irq_set_handler(kBleIrq, irq_handler);
    sim_irq_set_priority(kBleIrq, kBleIrqPriority);
    sim_irq_enable(kBleIrq);
    VemoThread* thread = vemo_thread_alloc_ex("SdkBleEvents", 2048, event_thread, nullptr);
    vemo_thread_start(thread);
}

// ---- the link

void fill_addr(uint8_t out[6]) { memcpy(out, model.link->reported.addr, 6); }

void flush(Link& l) {
    while (!l.backlog.empty() && l.air.peripheral_send(l.backlog.front())) l.backlog.pop_front();
}

void send_pdu(uint16_t cid, const std::vector<uint8_t>& pdu) {
    // Fragments are sized to the current max_payload and always pass through backlog, so they
    // never overtake fragments already waiting.
    Link& l = *model.link;
    for (LlFragment& f : L2capLink::fragment(cid, pdu.data(), pdu.size(), l.air.params().max_payload))
        l.backlog.push_back(std::move(f));
    flush(l);
}

void signalling(const uint8_t* sdu, size_t n) {
    // Nothing of the signalling channel is served: every request is rejected (not understood).
    if (n < 4 || sdu[0] == 0x01 || (sdu[0] & 1) != 0) return;
    send_pdu(kCidSignalling, {0x01, sdu[1], 0x02, 0x00, 0x00, 0x00});
}

void deliver_sdu(uint16_t cid, const uint8_t* sdu, size_t n) {
    Link& l = *model.link;
    // SDUs on other channels are dropped.
    if (cid == kCidAtt) l.att.receive(sdu, n);
    else if (cid == kCidSmp) l.smp.receive(sdu, n);
    else if (cid == kCidSignalling) signalling(sdu, n);
}

void post_write(uint16_t handle, const uint8_t* data, size_t length, uint8_t type) {
    rsi_ble_event_write_t w{};
    fill_addr(w.dev_addr);
    // Handle and length are stored little endian; handle 0x0123 becomes {0x23, 0x01}.
    w.handle[0] = static_cast<uint8_t>(handle);
    w.handle[1] = static_cast<uint8_t>(handle >> 8);
    w.pkt_type = type;
    // Values longer than RSI_BLE_MAX_ATT_VALUE reach the firmware cut to that size.
    length = std::min<size_t>(length, RSI_BLE_MAX_ATT_VALUE);
    w.length[0] = static_cast<uint8_t>(length);
    w.length[1] = static_cast<uint8_t>(length >> 8);
    memcpy(w.att_value, data, length);
    post(Ev::Write, &w, sizeof(w));
}

AttServer::Hooks att_hooks() {
    AttServer::Hooks h;
    h.send = [](const std::vector<uint8_t>& pdu) { send_pdu(kCidAtt, pdu); };
    h.read = [](uint16_t handle, uint16_t offset) {
        rsi_ble_read_req_t r{};
        fill_addr(r.dev_addr);
        r.handle = handle;
        // A read at a nonzero offset is reported with type 1 and the offset; a plain read uses
        // type 0.
        r.type = offset != 0 ? 1 : 0;
        r.offset = offset;
        post(Ev::ReadRequest, &r, sizeof(r));
    };
    h.write = [](uint16_t handle, const uint8_t* data, size_t length, bool response) {
        post_write(handle, data, length, response ? RSI_BLE_WRITE_REQUEST_EVENT : RSI_BLE_WRITE_CMD_EVENT);
    };
    h.mtu_exchanged = [](uint16_t mtu) {
        rsi_ble_event_mtu_t m{};
        fill_addr(m.dev_addr);
        m.mtu_size = mtu;
        post(Ev::Mtu, &m, sizeof(m));
    };
    h.indication_confirmed = [](uint16_t handle) {
        rsi_ble_set_att_resp_t r{};
        fill_addr(r.dev_addr);
        r.handle = handle;
        post(Ev::IndicateConfirm, &r, sizeof(r));
    };
    return h;
}

// Reports the link as encrypted with the given key, EDIV and rand, from either a pairing or a
// reconnection.
void post_encrypted(const uint8_t ltk[16], uint16_t ediv, const uint8_t rand[8], bool sc) {
    rsi_bt_event_encryption_enabled_t e{};
    fill_addr(e.dev_addr);
    e.enabled = 1;
    e.sc_enable = sc ? 1 : 0;
    e.localediv = ediv;
    memcpy(e.localrand, rand, 8);
    memcpy(e.localltk, ltk, 16);
    e.dev_addr_type = model.link->reported.type;
    post(Ev::EncryptStarted, &e, sizeof(e));
}

SmpResponder::Hooks smp_hooks() {
    SmpResponder::Hooks h;
    h.send = [](const std::vector<uint8_t>& pdu) { send_pdu(kCidSmp, pdu); };
    h.random = [](uint8_t* out, size_t n) {
        // Draws every byte from sim_random, one call per byte.
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(sim_random());
    };
    h.pairing_requested = [](uint8_t io, uint8_t auth) {
        rsi_bt_event_smp_resp_t r{};
        fill_addr(r.dev_addr);
        r.io_cap = io;
        r.auth_req = auth;
        // The maximum key size, 16 octets, is always reported as required.
        r.min_req_key_size = 16;
        post(Ev::SmpResponse, &r, sizeof(r));
    };
    h.encrypted = [](const SmpKeys& k) { post_encrypted(k.ltk, k.ediv, k.rand, k.secure_connections); };
    h.keys_exchanged = [](const SmpKeys& k) {
        rsi_bt_event_le_security_keys_t s{};
        fill_addr(s.dev_addr);
        memcpy(s.local_irk, k.local_irk, 16);
        memcpy(s.remote_irk, k.remote_irk, 16);
        s.remote_ediv = k.remote_ediv;
        memcpy(s.remote_rand, k.remote_rand, 8);
        memcpy(s.remote_ltk, k.remote_ltk, 16);
        if (k.remote_identity_given) {
            s.Identity_addr_type = k.remote_identity.type;
            memcpy(s.Identity_addr, k.remote_identity.addr, 6);
        }
        s.dev_addr_type = model.link->reported.type;
        post(Ev::SecurityKeys, &s, sizeof(s));
    };
    // The reason goes in the callback's status argument; the second flag is ignored.
    h.failed = [](uint8_t reason, bool) {
        rsi_bt_event_smp_failed_t f{};
        fill_addr(f.dev_addr);
        post(Ev::SmpFailed, &f, sizeof(f), reason);
    };
    h.timed_out = [] {
        rsi_bt_event_smp_failed_t f{};
        fill_addr(f.dev_addr);
        // A timeout is reported as an SMP failure with its own status, kSimBleSmpTimeoutStatus.
        post(Ev::SmpFailed, &f, sizeof(f), kSimBleSmpTimeoutStatus);
    };
    return h;
}

AirParams air_params(const SimBleConnectRequest& r) {
    AirParams p;
    // Interval units are 1.25 ms and timeout units are 10 ms. Example: interval 24 gives 30000 us
    // and timeout 400 gives 4000000 us.
    p.interval_us = r.interval * 1250u;
    p.supervision_timeout_us = r.timeout * 10000u;
    return p;
}

SmpAddress smp_local() {
    SmpAddress a;
    // The local SMP address is always the public one, type 0, whatever address was advertised.
    a.type = 0;
    auto pub = public_address();
    memcpy(a.addr, pub.data(), 6);
    return a;
}

SmpAddress smp_peer(const BleAddr& seen) {
    SmpAddress a;
    // SMP uses the address seen on the air, not the resolved identity.
    a.type = seen.type;
    memcpy(a.addr, seen.addr, 6);
    return a;
}

AirLink::Hooks air_hooks() {
    AirLink::Hooks h;
    h.to_peripheral = [](const LlFragment& f) { model.link->l2cap.receive(f.llid, f.payload.data(), f.payload.size()); };
    h.to_central = [](const LlFragment& f) {
        if (model.link->central.receive) model.link->central.receive(f);
    };
    // Only marks the link. anchor_event ends it after the connection event, so no link is freed
    // inside air.connection_event.
    h.supervision_timeout = [] { model.link->lost = true; };
    h.observer = [](AirSide side, const LlFragment& f, uint32_t offset) {
        if (model.observer) model.observer(side, f, offset);
    };
    return h;
}

Link::Link(const SimBleConnectRequest& r, SimBleCentralHooks hooks, const BleAddr& seen_addr, const BleAddr& identity)
    : seen(seen_addr),
      reported(identity),
      request(r),
      central(std::move(hooks)),
      air(air_params(r), kAirBuffers, air_hooks()),
      l2cap(deliver_sdu),
      att(model.table, att_hooks()),
      smp(smp_local(), smp_peer(seen_addr), model.local_irk, smp_hooks()) {}

void end_link(uint8_t reason, bool tell_central) {
    if (!model.link) return;
    // Inside a connection event the end is only recorded; the first reason wins and anchor_event
    // finishes it after the event.
    if (model.link->in_event) {
        if (model.link->end_reason == 0) {
            model.link->end_reason = reason;
            model.link->end_tell_central = tell_central;
        }
        return;
    }
    // The link leaves the model before Disconnect is posted, so hooks run from here already see no
    // connection. tell_central is false when the central itself ended it.
    std::unique_ptr<Link> link = std::move(model.link);
    if (link->anchor != 0) sim_event_cancel(link->anchor);
    rsi_ble_event_disconnect_t d{};
    memcpy(d.dev_addr, link->reported.addr, 6);
    d.dev_type = link->reported.type;
    post(Ev::Disconnect, &d, sizeof(d), reason);
    if (tell_central && link->central.disconnected) link->central.disconnected(reason);
}

// Order matters: the SMP timer ticks, backlog fills the air queue, the event runs, then recorded
// ends and supervision loss close the link. A second flush uses room the event freed, and the next
// anchor is scheduled only if the link survives.
void anchor_event(void*) {
    if (!model.link) return;
    Link& l = *model.link;
    l.anchor = 0;
    l.smp.tick(sim_now_ns());
    flush(l);
    l.in_event = true;
    l.air.connection_event();
    l.in_event = false;
    if (l.end_reason != 0) return end_link(l.end_reason, l.end_tell_central);
    if (l.lost) return end_link(kSimBleReasonSupervisionTimeout, true);
    flush(l);
    // Example: 10 buffers with 6 queued in the air and 1 in backlog gives 7 < 10, so MoreData
    // reports 3 free.
    if (l.want_more && l.air.peripheral_queued() + l.backlog.size() < l.notify_buffers) {
        l.want_more = false;
        rsi_ble_event_le_dev_buf_ind_t m{};
        fill_addr(m.remote_dev_bd_addr);
        m.avail_buf_cnt = static_cast<uint8_t>(l.notify_buffers - l.air.peripheral_queued() - l.backlog.size());
        post(Ev::MoreData, &m, sizeof(m));
    }
    l.anchor = sim_event_schedule_in(uint64_t{l.air.params().interval_us} * kUs, anchor_event, nullptr);
}

// A link-layer procedure (PHY or data length) the central accepts; ends kProcedureEvents
// connection events later.
struct Procedure {
    // True for a PHY update, false for a data length update.
    bool phy;
    uint8_t phy_mbps;
    uint16_t octets;
};

// Procedures waiting for their connection events (owned here, so none outlives the model).
std::list<Procedure> pending_procedures;

void procedure_done(void* context) {
    // The context is the address of a list element; std::list keeps addresses stable while others
    // come and go. A context whose element is gone matches nothing and is ignored.
    auto it = std::find_if(pending_procedures.begin(), pending_procedures.end(),
                           [context](const Procedure& q) { return &q == context; });
    if (it == pending_procedures.end()) return;
    // Copied before the erase so the values outlive the element.
    std::unique_ptr<Procedure> p = std::make_unique<Procedure>(*it);
    pending_procedures.erase(it);
    // A procedure finishing after the link ended changes nothing.
    if (!model.link) return;
    Link& l = *model.link;
    if (p->phy) {
        l.air.params().phy_mbps = p->phy_mbps;
        rsi_ble_event_phy_update_t e{};
        fill_addr(e.dev_addr);
        e.TxPhy = e.RxPhy = p->phy_mbps == 2 ? 2 : 1;
        post(Ev::PhyUpdate, &e, sizeof(e));
    } else {
        l.air.params().max_payload = p->octets;
        rsi_ble_event_data_length_update_t e{};
        fill_addr(e.remote_dev_address);
        e.MaxTxOctets = e.MaxRxOctets = p->octets;
        // Example: 251 octets give 2120 and 27 give 328 ((octets + 14) * 8).
        e.MaxTxTime = e.MaxRxTime = static_cast<uint16_t>((p->octets + 14) * 8);
        post(Ev::DataLength, &e, sizeof(e));
    }
    // Tells the central the new PHY and payload so both sides use the same air parameters.
    if (l.central.link_changed) l.central.link_changed(l.air.params().phy_mbps, l.air.params().max_payload);
}

void start_procedure(const Procedure& p) {
    // Needs a live link. Example: a 30000 us interval completes the procedure 60 ms later (two
    // events).
    Link& l = *model.link;
    pending_procedures.push_back(p);
    sim_event_schedule_in(uint64_t{l.air.params().interval_us} * kUs * kProcedureEvents, procedure_done,
                          &pending_procedures.back());
}

// The link is encrypted with `key`, or the central's key differs (status != 0).
void encryption_result(uint8_t status, const uint8_t key[16], uint16_t ediv, const uint8_t rand[8], bool sc) {
    Link& l = *model.link;
    // Different keys end the link at once, and the central is told the reason.
    if (status == kSimBleReasonMicFailure) {
        // Different keys on the two sides: the first encrypted packet fails its check.
        end_link(kSimBleReasonMicFailure, true);
        return;
    }
    // Any other failure, such as a missing key, goes only to the central; the firmware gets no
    // event.
    if (status != 0) {
        if (l.central.encryption) l.central.encryption(status);
        return;
    }
    // The air and ATT both learn of encryption, so attributes that require it are served from now
    // on.
    l.air.params().encrypted = true;
    l.att.set_encrypted(true);
    if (l.central.encryption) l.central.encryption(0);
    // During a pairing the SMP reports the keys itself. A reconnection with a stored key posts
    // EncryptStarted here.
    if (l.smp.pairing()) {
        l.smp.encryption_started();  // reports the pairing's keys and distributes ours
    } else {
        post_encrypted(key, ediv, rand, sc);
    }
}

bool same_peer(const uint8_t* addr) {
    // Compares with the resolved identity the firmware was given, not the on-air address. False
    // when not connected or addr is null.
    return model.link && addr != nullptr && memcmp(addr, model.link->reported.addr, 6) == 0;
}

int32_t command(const std::function<int32_t()>& work) {
    int32_t result = RSI_SUCCESS;
    // Each operation takes kSimNwpCommandNs of simulated time. The NWP side always reports OK, and
    // the SDK's own status comes back through result.
    sim_nwp_command(kSimNwpCommandNs, [&] {
        result = work();
        return SL_STATUS_OK;
    });
    return result;
}

Uuid to_uuid(const uuid_t& u) {
    Uuid out;
    // 16-bit UUIDs are passed through; 128-bit ones are reordered into air order. Example: data1
    // 0x12345678 gives bytes 12..15 = 78 56 34 12.
    if (u.size == 2) return Uuid::u16(u.val.val16);
    // The NWP's form of the text-order bytes b0..b15 (see uuid128_t); on the air the UUID
    // travels least significant octet first, b15 first.
    const uuid128_t& v = u.val.val128;
    static const int kData4[8] = {4, 5, 6, 7, 2, 3, 0, 1};  // air octets 0..7 in data4
    out.size = 16;
    for (int i = 0; i < 8; ++i) out.bytes[i] = v.data4[kData4[i]];
    out.bytes[8] = static_cast<uint8_t>(v.data3);
    out.bytes[9] = static_cast<uint8_t>(v.data3 >> 8);
    out.bytes[10] = static_cast<uint8_t>(v.data2);
    out.bytes[11] = static_cast<uint8_t>(v.data2 >> 8);
    for (int i = 0; i < 4; ++i) out.bytes[12 + i] = static_cast<uint8_t>(v.data1 >> (8 * i));
    return out;
}

}  // namespace

// ---- the central's side

bool sim_ble_advertisement(SimBleAdvertisement* out) {
    // out is left untouched when not advertising.
    if (!model.advertising) return false;
    out->addr_type = model.adv_addr_type;
    memcpy(out->addr, model.adv_addr, 6);
    out->data = model.adv_data;
    out->interval_min = model.adv.adv_int_min;
    out->interval_max = model.adv.adv_int_max;
    out->channel_map = model.adv.adv_channel_map;
    out->filter_policy = model.adv.filter_type;
    return true;
}

bool sim_ble_central_connect(const SimBleConnectRequest& request, SimBleCentralHooks hooks) {
    // A central may connect only to an advertising peripheral without a link. Interval must be
    // 6..3200 (1.25 ms units) and timeout 10..3200 (10 ms units).
    if (!model.advertising || model.link) return false;
    if (request.interval < 6 || request.interval > 3200 || request.timeout < 10 || request.timeout > 3200) return false;
    // The advertising filter policy may refuse the central; resolve then yields the identity
    // reported to the firmware.
    if (!model.privacy.admits(model.adv.filter_type, request.central)) return false;
    BleAddr identity;
    model.privacy.resolve(request.central, &identity);
    ensure_irk();
    // Connecting stops advertising. The firmware has to start it again for another central.
    model.advertising = false;
    model.link = std::make_unique<Link>(request, std::move(hooks), request.central, identity);
    Link& l = *model.link;

    rsi_ble_event_enhance_conn_status_t c{};
    c.dev_addr_type = identity.type;
    memcpy(c.dev_addr, identity.addr, 6);
    memcpy(c.local_resolvlable_addr, model.adv_addr, 6);
    // The on-air address is reported separately only when it resolved to a different identity.
    if (!(identity == request.central)) memcpy(c.peer_resolvlable_addr, request.central.addr, 6);
    c.role = 1;  // peripheral
    c.conn_interval = request.interval;
    c.conn_latency = request.latency;
    c.supervision_timeout = request.timeout;
    // Connect is queued before RemoteFeatures, and the event thread delivers them in that order.
    post(Ev::Connect, &c, sizeof(c));
    rsi_ble_event_remote_features_t f{};
    memcpy(f.remote_dev_addr, identity.addr, 6);
    memcpy(f.remote_features, request.features, 8);
    post(Ev::RemoteFeatures, &f, sizeof(f));
    // The first connection event comes one interval after the connection.
    l.anchor = sim_event_schedule_in(uint64_t{l.air.params().interval_us} * kUs, anchor_event, nullptr);
    return true;
}

void sim_ble_central_send(uint8_t llid, const uint8_t* payload, size_t length) {
    if (!model.link) return;
    // Queued in the air link and delivered to the peripheral during a connection event.
    model.link->air.central_send(LlFragment{llid, std::vector<uint8_t>(payload, payload + length)});
}

void sim_ble_central_start_encryption(uint16_t ediv, const uint8_t rand[8], const uint8_t ltk[16]) {
    if (!model.link) return;
    Link& l = *model.link;
    uint8_t key[16];
    // With a key from the current pairing, the keys are compared at once. Otherwise the firmware
    // is asked, and the central's key is kept for rsi_ble_ltk_req_reply to compare.
    if (l.smp.pairing_key(ediv, rand, key)) {
        const bool match = memcmp(key, ltk, 16) == 0;
        encryption_result(match ? 0 : kSimBleReasonMicFailure, key, ediv, rand, false);
        return;
    }
    l.ltk_pending = true;
    memcpy(l.central_ltk, ltk, 16);
    rsi_bt_event_le_ltk_request_t r{};
    fill_addr(r.dev_addr);
    r.localediv = ediv;
    memcpy(r.localrand, rand, 8);
    r.dev_addr_type = l.reported.type;
    post(Ev::LtkRequest, &r, sizeof(r));
}

void sim_ble_central_disconnect(uint8_t reason) { end_link(reason, false); }

void sim_ble_central_vanish(void) {
    // The central stops answering. The air then reports a supervision timeout and the next
    // anchor_event ends the link.
    if (model.link) model.link->air.central_vanishes();
}

bool sim_ble_connected(void) { return model.link != nullptr; }

// Default parameters when no link exists.
AirParams sim_ble_air_params(void) { return model.link ? model.link->air.params() : AirParams{}; }

void sim_ble_set_frame_observer(std::function<void(AirSide, const LlFragment&, uint32_t)> observer) {
    model.observer = std::move(observer);
}

void sim_ble_set_encryption_required(uint16_t handle, bool required) {
    // Applied to the table now and remembered for attributes added later with this handle.
    if (required) model.encryption_required.insert(handle);
    else model.encryption_required.erase(handle);
    model.table.set_encryption_required(handle, required);
}

void sim_ble_require_encryption_for_type(const uint8_t* uuid, size_t size) {
    // Only 2- or 16-byte UUIDs are taken. rsi_ble_add_attribute compares them with to_uuid's
    // output, so they must be in that air order.
    if (uuid == nullptr || (size != 2 && size != 16)) return;
    Uuid u;
    u.size = static_cast<uint8_t>(size);
    memcpy(u.bytes, uuid, size);
    model.encryption_required_types.push_back(u);
}

void sim_ble_default_irk(uint8_t irk[16]) {
    // A key of this device: its secret through the cipher, so the same state gives the same IRK.
    static const uint8_t kLabel[16] = {'l', 'o', 'c', 'a', 'l', ' ', 'i', 'r', 'k'};
    // Encrypting a fixed label with the state secret gives the same IRK for the same state
    // directory.
    ble_e(sim_nwp_state().secret(), kLabel, irk);
}

// ---- the firmware's operations

extern "C" {

int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* response) {
    // Arguments are checked before the command, so an invalid call spends no simulated time.
    if (response == nullptr || (service_uuid.size != 2 && service_uuid.size != 16)) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        uint16_t handle = model.table.add_service(to_uuid(service_uuid));
        // A zero handle from the table means no room is left.
        if (handle == 0) return RSI_ERROR_BLE_LIST_FULL;
        // The handle also travels as serv_handler, which rsi_ble_add_attribute turns back into a
        // number.
        response->serv_handler = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
        response->start_handle = handle;
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_add_attribute(rsi_ble_req_add_att_t* a) {
    // data_len is bounded here, so the copy into value below fits.
    if (a == nullptr || (a->att_uuid.size != 2 && a->att_uuid.size != 16) || a->data_len > RSI_BLE_MAX_ATT_VALUE)
        return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        uint16_t service = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(a->serv_handler));
        const Uuid type = to_uuid(a->att_uuid);
        uint8_t value[RSI_BLE_MAX_ATT_VALUE];
        memcpy(value, a->data, a->data_len);
        // A characteristic declaration holds properties (1 octet), value handle (2) and then the
        // 16-byte UUID, which is converted in place in the copy.
        if (type.is16(kUuidCharacteristic) && a->data_len == 3 + sizeof(uuid128_t)) {
            // A declaration names a 128-bit characteristic in the SDK's form: on the air it
            // goes least significant octet first, like every UUID.
            uuid_t u{};
            u.size = 16;
            memcpy(&u.val.val128, a->data + 3, sizeof(uuid128_t));
            memcpy(value + 3, to_uuid(u).bytes, 16);
        }
        if (!model.table.add_attribute(service, a->handle, type, a->property, static_cast<uint8_t>(a->config_bitmap),
                                       value, a->data_len))
            return RSI_ERROR_BLE_INVALID_PARAM;
        // Encryption is required when either the handle or the attribute type was marked.
        if (model.encryption_required.count(a->handle) != 0 ||
            std::find(model.encryption_required_types.begin(), model.encryption_required_types.end(), type) !=
                model.encryption_required_types.end())
            model.table.set_encryption_required(a->handle, true);
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_gatt_read_response(uint8_t* dev_addr, uint8_t, uint16_t handle, uint16_t, uint16_t length,
                                   const uint8_t* p_data) {
    // Null data is accepted only with length 0; the ATT server decides whether a read is open for
    // this handle.
    if (length != 0 && p_data == nullptr) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        if (!same_peer(dev_addr)) return RSI_ERROR_BLE_NOT_CONNECTED;
        return model.link->att.read_response(handle, p_data, length) ? RSI_SUCCESS : RSI_ERROR_BLE_INVALID_STATE;
    });
}

int32_t rsi_ble_gatt_write_response(uint8_t* dev_addr, uint8_t type) {
    return command([&] {
        if (!same_peer(dev_addr)) return RSI_ERROR_BLE_NOT_CONNECTED;
        // Only type 0 is accepted. Handles are tried in table order and the first one with an open
        // write is answered.
        if (type != 0) return RSI_ERROR_BLE_INVALID_PARAM;
        // The open write names its handle; answer whichever write is open.
        AttServer& att = model.link->att;
        for (const Attribute& a : model.table.all())
            if (att.write_response(a.handle)) return RSI_SUCCESS;
        return RSI_ERROR_BLE_INVALID_STATE;
    });
}

int32_t rsi_ble_att_error_response(uint8_t* dev_addr, uint16_t handle, uint8_t, uint8_t error_code) {
    return command([&] {
        if (!same_peer(dev_addr)) return RSI_ERROR_BLE_NOT_CONNECTED;
        return model.link->att.error_response(handle, error_code) ? RSI_SUCCESS : RSI_ERROR_BLE_INVALID_STATE;
    });
}

int32_t rsi_ble_notify_value(uint8_t* dev_addr, uint16_t handle, uint16_t data_len, uint8_t* p_data) {
    if (data_len != 0 && p_data == nullptr) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        if (!same_peer(dev_addr)) return RSI_ERROR_BLE_NOT_CONNECTED;
        Link& l = *model.link;
        const size_t payload = l.air.params().max_payload;
        // Estimated fragments: value plus 3 ATT and 4 L2CAP header octets, rounded up to payloads.
        // Example: 100 bytes with payload 27 gives 133 / 27 = 4.
        const size_t fragments = (data_len + 3u + 4u + payload - 1) / payload;
        if (l.air.peripheral_queued() + l.backlog.size() + fragments > l.notify_buffers) {
            // The refusal sets want_more, so anchor_event posts MoreData once fewer fragments than
            // notify_buffers are queued.
            l.want_more = true;
            return RSI_ERROR_BLE_DEV_BUF_FULL;
        }
        switch (l.att.notify(handle, p_data, data_len)) {
            case AttSend::Sent: return RSI_SUCCESS;
            case AttSend::NotSubscribed: return RSI_ERROR_BLE_NOT_SUBSCRIBED;
            case AttSend::NoSuchHandle: return RSI_ERROR_BLE_NO_SUCH_HANDLE;
            default: return RSI_ERROR_BLE_INVALID_PARAM;
        }
    });
}

int32_t rsi_ble_indicate_value(uint8_t* dev_addr, uint16_t handle, uint16_t data_len, uint8_t* p_data) {
    if (data_len != 0 && p_data == nullptr) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        if (!same_peer(dev_addr)) return RSI_ERROR_BLE_NOT_CONNECTED;
        // Indications skip the buffer check; Busy means an earlier indication is still waiting for
        // its confirmation.
        switch (model.link->att.indicate(handle, p_data, data_len)) {
            case AttSend::Sent: return RSI_SUCCESS;
            case AttSend::Busy: return RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS;
            case AttSend::NotSubscribed: return RSI_ERROR_BLE_NOT_SUBSCRIBED;
            case AttSend::NoSuchHandle: return RSI_ERROR_BLE_NO_SUCH_HANDLE;
            default: return RSI_ERROR_BLE_INVALID_PARAM;
        }
    });
}

int32_t rsi_ble_set_wo_resp_notify_buf_info(uint8_t* dev_addr, uint8_t buf_mode, uint8_t buf_cnt) {
    return command([&] {
        if (!same_peer(dev_addr)) return RSI_ERROR_BLE_NOT_CONNECTED;
        // buf_mode must be 0 or 1 and the count 1..kAirBuffers. It applies to the current link
        // only; a new link starts at kDefaultNotifyBuffers.
        if (buf_mode > 1 || buf_cnt == 0 || buf_cnt > kAirBuffers) return RSI_ERROR_BLE_INVALID_PARAM;
        model.link->notify_buffers = buf_cnt;
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_set_advertise_data(uint8_t* data, uint16_t data_len) {
    if (data_len > RSI_BLE_MAX_ADV_DATA || (data_len != 0 && data == nullptr)) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        model.adv_data.assign(data, data + data_len);
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_start_advertising_with_values(const void* parameters) {
    if (parameters == nullptr) return RSI_ERROR_BLE_INVALID_PARAM;
    rsi_ble_req_adv_t p;
    memcpy(&p, parameters, sizeof(p));
    // Requires status 1 and adv_type 0x80. Interval limits 0x20..0x4000 with min <= max, and a
    // channel map of 1..7.
    const bool valid = p.status == 1 && p.adv_type == 0x80 && p.filter_type <= 3 && p.own_addr_type <= 3 &&
                       p.adv_int_min >= 0x20 && p.adv_int_max <= 0x4000 && p.adv_int_min <= p.adv_int_max &&
                       p.adv_channel_map != 0 && p.adv_channel_map <= 7;
    if (!valid) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        // Starting to advertise is refused while connected.
        if (model.link) return RSI_ERROR_BLE_INVALID_STATE;
        ensure_irk();
        model.adv = p;
        // Address types 2 and 3 get a fresh resolvable private address at each start. Type 1 uses
        // the set random address. Type 0, and type 1 with no random address, use the public one.
        if (p.own_addr_type >= 2) {
            // A fresh resolvable private address from the local IRK at each start.
            uint8_t prand[3];
            for (uint8_t& b : prand) b = static_cast<uint8_t>(sim_random());
            ble_rpa_make(model.local_irk, prand, model.adv_addr);
            model.adv_addr_type = 1;
        } else if (p.own_addr_type == 1 && model.random_set) {
            memcpy(model.adv_addr, model.random_addr, 6);
            model.adv_addr_type = 1;
        } else {
            auto pub = public_address();
            memcpy(model.adv_addr, pub.data(), 6);
            model.adv_addr_type = 0;
        }
        model.advertising = true;
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_stop_advertising(void) {
    return command([&] {
        // Stops advertising only; a running link is unaffected.
        model.advertising = false;
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_clear_acceptlist(void) {
    return command([&] {
        model.privacy.clear_accept_list();
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_addto_acceptlist(int8_t* dev_address, uint8_t dev_addr_type) {
    if (dev_address == nullptr || dev_addr_type > 1) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        BleAddr a;
        a.type = dev_addr_type;
        memcpy(a.addr, dev_address, 6);
        return model.privacy.add_to_accept_list(a) ? RSI_SUCCESS : RSI_ERROR_BLE_LIST_FULL;
    });
}

int32_t rsi_ble_set_random_address_with_value(uint8_t* random_addr) {
    if (random_addr == nullptr) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        memcpy(model.random_addr, random_addr, 6);
        model.random_set = true;
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t remote_dev_addr_type, uint8_t* remote_dev_address,
                           uint8_t* peer_irk, uint8_t* local_irk) {
    // process_type 3 clears the list and 1 adds an entry; any other value is invalid.
    if (process_type == 3) {
        return command([&] {
            model.privacy.clear_resolving_list();
            return RSI_SUCCESS;
        });
    }
    if (process_type != 1 || remote_dev_address == nullptr || peer_irk == nullptr || local_irk == nullptr ||
        remote_dev_addr_type > 1)
        return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        BleAddr a;
        a.type = remote_dev_addr_type;
        memcpy(a.addr, remote_dev_address, 6);
        return model.privacy.add_to_resolving_list(a, peer_irk, local_irk) ? RSI_SUCCESS : RSI_ERROR_BLE_LIST_FULL;
    });
}

int32_t rsi_ble_get_resolving_list_size(uint8_t* resp) {
    if (resp == nullptr) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        *resp = static_cast<uint8_t>(kResolvingListSize);
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t) {
    if (enable > 1) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        model.privacy.set_resolution(enable == 1);
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type, uint8_t* remote_dev_address, uint8_t privacy_mode) {
    if (remote_dev_address == nullptr || privacy_mode > 1) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        BleAddr a;
        a.type = remote_dev_addr_type;
        memcpy(a.addr, remote_dev_address, 6);
        return model.privacy.set_privacy_mode(a, privacy_mode) ? RSI_SUCCESS : RSI_ERROR_BLE_INVALID_PARAM;
    });
}

int32_t rsi_ble_set_local_irk_value(uint8_t* l_irk) {
    if (l_irk == nullptr) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        // The key of a running connection stays the one it paired with.
        memcpy(model.local_irk, l_irk, 16);
        model.irk_set = true;
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_smp_pair_request(uint8_t* remote_dev_address, uint8_t, uint8_t mitm_req) {
    return command([&] {
        if (!same_peer(remote_dev_address)) return RSI_ERROR_BLE_NOT_CONNECTED;
        // Asks the SMP to request security from the central, with MITM when mitm_req is nonzero.
        model.link->smp.request_security(mitm_req != 0);
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_smp_pair_response(uint8_t* remote_dev_address, uint8_t io_capability, uint8_t mitm_req) {
    return command([&] {
        if (!same_peer(remote_dev_address)) return RSI_ERROR_BLE_NOT_CONNECTED;
        return model.link->smp.respond(io_capability, mitm_req != 0) ? RSI_SUCCESS : RSI_ERROR_BLE_INVALID_STATE;
    });
}

int32_t rsi_ble_ltk_req_reply(uint8_t* remote_dev_address, uint8_t reply_type, const uint8_t* ltk) {
    // Bit 0 of reply_type means a key is given and bit 7 marks Secure Connections.
    if ((reply_type & 1) != 0 && ltk == nullptr) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        if (!same_peer(remote_dev_address)) return RSI_ERROR_BLE_NOT_CONNECTED;
        Link& l = *model.link;
        // Only one reply is taken per LtkRequest; ltk_pending is cleared before the result.
        if (!l.ltk_pending) return RSI_ERROR_BLE_INVALID_STATE;
        l.ltk_pending = false;
        static const uint8_t kZero[8] = {};
        if ((reply_type & 1) == 0) {
            // Without a key, only the central learns the failure, through encryption_result.
            encryption_result(kSimBleReasonKeyMissing, nullptr, 0, kZero, false);
        } else {
            const bool match = memcmp(ltk, l.central_ltk, 16) == 0;
            encryption_result(match ? 0 : kSimBleReasonMicFailure, ltk, 0, kZero, (reply_type & 0x80) != 0);
        }
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_disconnect(const int8_t* remote_dev_address) {
    return command([&] {
        if (!same_peer(reinterpret_cast<const uint8_t*>(remote_dev_address))) return RSI_ERROR_BLE_NOT_CONNECTED;
        // A disconnect from the firmware also informs the central.
        end_link(kSimBleReasonLocalHost, true);
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_setphy(int8_t* remote_dev_address, uint8_t tx_phy, uint8_t rx_phy, uint16_t) {
    return command([&] {
        if (!same_peer(reinterpret_cast<const uint8_t*>(remote_dev_address))) return RSI_ERROR_BLE_NOT_CONNECTED;
        // 2M is used only when both directions ask for it and the central's features allow it;
        // otherwise 1M is reported. A PhyUpdate always follows two connection events later.
        const bool central_2m = (model.link->request.features[1] & 0x01) != 0;
        const bool want_2m = (tx_phy & 2) != 0 && (rx_phy & 2) != 0;
        start_procedure(Procedure{true, static_cast<uint8_t>(want_2m && central_2m ? 2 : 1), 0});
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_set_data_len(uint8_t* remote_dev_address, uint16_t tx_octets, uint16_t) {
    if (tx_octets < 27 || tx_octets > 251) return RSI_ERROR_BLE_INVALID_PARAM;
    return command([&] {
        if (!same_peer(remote_dev_address)) return RSI_ERROR_BLE_NOT_CONNECTED;
        const Link& l = *model.link;
        const bool central_dle = (l.request.features[0] & 0x20) != 0;
        // Example: tx_octets 251 with a central max_rx_octets of 100 gives 100. Without data
        // length support the result is 27, and it is never below 27.
        uint16_t octets = central_dle ? std::min(tx_octets, l.request.max_rx_octets) : uint16_t{27};
        start_procedure(Procedure{false, 0, std::max<uint16_t>(octets, 27)});
        return RSI_SUCCESS;
    });
}

int32_t rsi_ble_gap_register_callbacks(rsi_ble_on_other_t, rsi_ble_on_disconnect_t disconnect, rsi_ble_on_other_t,
                                       rsi_ble_on_phy_update_t phy_update,
                                       rsi_ble_on_data_length_update_t data_length_update,
                                       rsi_ble_on_enhance_connect_t enhance_connect, rsi_ble_on_other_t,
                                       rsi_ble_on_conn_update_t conn_update_complete, rsi_ble_on_other_t) {
    // Registration starts the event thread. Unnamed callbacks are ignored, and a later
    // registration overwrites the earlier pointers.
    ensure_event_thread();
    model.cb.disconnect = disconnect;
    model.cb.phy = phy_update;
    model.cb.data_length = data_length_update;
    model.cb.connect = enhance_connect;
    model.cb.conn_update = conn_update_complete;
    return RSI_SUCCESS;
}

int32_t rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t remote_features,
                                                rsi_ble_on_more_data_request_t more_data_request) {
    // Starts the event thread if needed and overwrites the earlier pointers.
    ensure_event_thread();
    model.cb.features = remote_features;
    model.cb.more_data = more_data_request;
    return RSI_SUCCESS;
}

int32_t rsi_ble_gatt_register_callbacks(rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_other_t,
                                        rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_other_t,
                                        rsi_ble_on_other_t, rsi_ble_on_write_t write, rsi_ble_on_other_t,
                                        rsi_ble_on_other_t, rsi_ble_on_read_req_t read_req, rsi_ble_on_mtu_t mtu,
                                        rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_other_t,
                                        rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_other_t,
                                        rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_other_t,
                                        rsi_ble_on_indicate_confirmation_t indicate_confirmation,
                                        rsi_ble_on_other_t) {
    // Starts the event thread if needed; the unnamed callbacks are ignored.
    ensure_event_thread();
    model.cb.write = write;
    model.cb.read = read_req;
    model.cb.mtu = mtu;
    model.cb.indicate_confirm = indicate_confirmation;
    return RSI_SUCCESS;
}

int32_t rsi_ble_smp_register_callbacks(rsi_ble_on_other_t, rsi_bt_on_smp_response_t smp_response,
                                       rsi_ble_on_other_t, rsi_bt_on_smp_failed_t failed,
                                       rsi_bt_on_encrypt_started_t encrypt_started, rsi_ble_on_other_t,
                                       rsi_ble_on_other_t, rsi_bt_on_le_ltk_req_t le_ltk_req,
                                       rsi_bt_on_le_security_keys_t le_security_keys, rsi_ble_on_other_t,
                                       rsi_ble_on_other_t) {
    // Starts the event thread if needed; the unnamed callbacks are ignored.
    ensure_event_thread();
    model.cb.smp_response = smp_response;
    model.cb.smp_failed = failed;
    model.cb.encrypt_started = encrypt_started;
    model.cb.ltk_request = le_ltk_req;
    model.cb.security_keys = le_security_keys;
    return RSI_SUCCESS;
}

}  // extern "C"
