// Simulated NWP, Wi-Fi station. Commands go through the NWP's command serialisation
// (sim_nwp_command) and take simulated time; scan completion, module-state reports and received frames
// come from simulated hardware through the NWP interrupt to the SDK event thread and the NWP
// receive thread, which call the system's callbacks.
#include "sim_nwp_wifi.h"

#include "sim_nwp.h"
#include "sim_nwp_timing.h"

#include <chip/sim_chip.h>
#include <string.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/mutex.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/thread.h>
#include <wiseconnect/sl_net.h>
#include <wiseconnect/sl_si91x_host.h>
#include <wiseconnect/sl_wifi.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

// The SDK's buffer type here is a descriptor of SL_SI91X_HOST_FRAME_DESCRIPTOR_SIZE bytes followed
// by room for 1600 frame bytes. rx_thread stores the frame length in the first two descriptor
// bytes and the frame right after the descriptor, so frames up to 1514 bytes fit.
struct sl_wifi_buffer {
    uint8_t data[SL_SI91X_HOST_FRAME_DESCRIPTOR_SIZE + 1600];
};

namespace {

// Line of the Wi-Fi events and received frames (the command answers use kSimNwpIrq).
constexpr uint32_t kNwpIrq = 76;
constexpr uint8_t kNwpIrqPriority = 10;
// Nanoseconds per millisecond: the simulated clock counts nanoseconds.
constexpr uint64_t kMs = 1000000u;

// Timings (docs/wifi.md).
constexpr uint32_t kBootMs = 300;
// A full scan takes 11 channels × 40 ms = 440 ms, plus 0 to 20 ms of jitter.
constexpr uint32_t kScanChannelMs = 40;
constexpr uint32_t kScanChannels = 11;
constexpr uint32_t kAssociateMs = 350;
constexpr uint32_t kHandshakeMs = 150;
// A wrong passphrase costs the association plus this failing handshake: 350 + 600 = 950 ms before
// jitter.
constexpr uint32_t kHandshakeFailMs = 600;
constexpr uint32_t kDisconnectMs = 20;
// Loss detection waits beacon_missed_count of these intervals: a count of 10 gives 10 × 102.4 ms =
// 1.024 s.
constexpr uint32_t kBeaconIntervalUs = 102400;
// Each frame costs 60 µs plus its bits at 54 Mbit/s: 1514 bytes take 60000 + 224296 = 284296 ns.
constexpr uint64_t kAirOverheadNs = 60000;
constexpr uint64_t kAirBitsPerSecond = 54000000;
// At most 32 station frames can be on the air toward the AP; further frames are refused with
// SL_STATUS_WIFI_TX_QUEUE_FULL.
constexpr size_t kTxQueueFrames = 32;
// Received frames beyond 64 waiting for rx_thread are dropped and counted in rx_overflow.
constexpr size_t kRxQueueFrames = 64;

// An event waiting for event_thread; its group picks the callback slot.
struct Event {
    sl_wifi_event_group_t group;
    sl_wifi_event_t id;
    std::vector<uint8_t> data;
};

// All station state lives in this one global, shared by the SDK calls and the scheduled simulation
// events.
struct Model {
    SimWifiEnvironment env;
    bool env_set = false;
    bool booted = false;
    bool mac_set = false;
    // Copied from the NWP identity on first need, and zero until then.
    std::array<uint8_t, 6> mac{};
    VemoSemaphore* event_ready = nullptr;
    VemoSemaphore* rx_ready = nullptr;
    // Slot 0 takes scan-result events; slot 1 takes stats-response events.
    sl_wifi_callback_function_t callbacks[2] = {};
    void* callback_args[2] = {};
    sl_wifi_advanced_client_configuration_t advanced = {0xFFFFFFFFu, 5, 40, 0};
    std::vector<sl_wifi_extended_scan_result_t> scan_results;
    bool scanning = false;
    sl_net_wifi_client_profile_t profile{};
    std::string credential;
    int assoc = -1;           // index of the associated AP
    int target = -1;          // AP the station keeps retrying while it is lost
    std::string target_passphrase;
    uint32_t target_security = SL_WIFI_OPEN;  // sl_wifi_security_t
    // Ids of the pending retry and loss events; 0 means none is scheduled.
    SimEventId retry_event = 0;
    SimEventId loss_event = 0;
    // The time at which the shared air is next free; uplink and downlink frames book it one after
    // another.
    uint64_t air_free_ns = 0;
    // Frames sent but not yet arrived at the AP; uplink_event decrements the count.
    size_t tx_in_flight = 0;
    std::deque<Event> events;
    std::deque<std::vector<uint8_t>> rx;
    uint64_t rx_overflow = 0;
    // Counts each sl_wifi_connect that got past the argument checks, whatever its outcome.
    uint64_t connect_attempts = 0;
    SimWifiDistribution* distribution = nullptr;
    SimWifiAirTap air_tap = nullptr;
    void* air_tap_context = nullptr;
};

Model model;

// Uniform over 0 to range_ms inclusive, so jitter(20) gives 0 to 20 ms.
uint32_t jitter(uint32_t range_ms) { return static_cast<uint32_t>(sim_random() % (range_ms + 1)); }

// Copies the MAC once, and only while the NWP is on. Called before power-on, it leaves the MAC
// zero, and a later call tries again.
void ensure_mac() {
    if (model.mac_set || !sim_nwp_is_on()) return;
    model.mac = sim_nwp_state().identity().wifi_mac;
    model.mac_set = true;
}

// Loads the default environment on first use, unless sim_wifi_set_environment already supplied
// one.
SimWifiEnvironment& env() {
    if (!model.env_set) {
        model.env = sim_wifi_default_environment();
        model.env_set = true;
    }
    return model.env;
}

// Simulated hardware and firmware alike: queue and raise the NWP interrupt.
void post_event(sl_wifi_event_group_t group, sl_wifi_event_t id, std::vector<uint8_t> data) {
    model.events.push_back(Event{group, id, std::move(data)});
    sim_irq_pend(kNwpIrq);
}

// Builds a module-state report for the stats callback. RSSI is stored as a positive magnitude, so
// −55 dBm becomes 55, and the timestamp takes the first four bytes of the 64-bit millisecond
// count. With ap_index −1, the channel, RSSI and BSSID stay zero.
void post_module_state(uint8_t state, uint8_t reason, int ap_index) {
    sl_wifi_module_state_stats_response_t report{};
    report.state_code = state;
    report.reason_code = reason;
    if (ap_index >= 0) {
        const SimAccessPoint& ap = env().access_points[static_cast<size_t>(ap_index)];
        report.channel = ap.channel;
        report.rssi = static_cast<uint8_t>(-ap.rssi);
        memcpy(report.bssid, ap.bssid.data(), 6);
    }
    const uint64_t now_ms = sim_now_ns() / kMs;
    memcpy(report.timestamp, &now_ms, 4);
    std::vector<uint8_t> bytes(sizeof(report));
    memcpy(bytes.data(), &report, sizeof(report));
    post_event(SL_WIFI_STATS_RESPONSE_EVENTS, SL_WIFI_STATS_MODULE_STATE_EVENT, std::move(bytes));
}

// A module-state report that the NWP sends once a command's work is over (simulated
// hardware: an event at the command's end).
struct LateReport {
    uint8_t state;
    uint8_t reason;
    int ap;
};

// Posts the report and then frees it, so each scheduled report is delivered once and is owned by
// its event until then.
void late_report_event(void* context) {
    LateReport* report = static_cast<LateReport*>(context);
    post_module_state(report->state, report->reason, report->ap);
    delete report;
}

void post_module_state_in(uint64_t delay_ns, uint8_t state, uint8_t reason, int ap_index) {
    sim_event_schedule_in(delay_ns, late_report_event, new LateReport{state, reason, ap_index});
}

// Wakes each thread only when its queue holds work. Both threads drain their whole queue, so one
// wakeup can cover several items.
void nwp_irq_handler(void) {
    if (!model.events.empty()) vemo_semaphore_release(model.event_ready);
    if (!model.rx.empty()) vemo_semaphore_release(model.rx_ready);
}

// Delivers queued events in order: scan-result events go to slot 0 and every other group to slot
// 1. An event whose slot has no callback is dropped, and empty data is passed as a null pointer
// with length 0.
int32_t event_thread(void*) {
    for (;;) {
        vemo_check(vemo_semaphore_acquire(model.event_ready, VemoWaitForever) == VemoStatusOk);
        while (!model.events.empty()) {
            Event event = std::move(model.events.front());
            model.events.pop_front();
            const size_t slot = event.group == SL_WIFI_SCAN_RESULT_EVENTS ? 0 : 1;
            if (model.callbacks[slot] != nullptr) {
                model.callbacks[slot](event.id, event.data.empty() ? nullptr : event.data.data(),
                                      static_cast<uint32_t>(event.data.size()), model.callback_args[slot]);
            }
        }
    }
}

// Hands each received frame to the SDK's data path in one static buffer. The buffer is zeroed per
// frame, so no bytes of a longer previous frame remain.
int32_t rx_thread(void*) {
    static sl_wifi_buffer buffer;
    for (;;) {
        vemo_check(vemo_semaphore_acquire(model.rx_ready, VemoWaitForever) == VemoStatusOk);
        while (!model.rx.empty()) {
            std::vector<uint8_t> frame = std::move(model.rx.front());
            model.rx.pop_front();
            memset(&buffer, 0, sizeof(buffer));
            const uint16_t length = static_cast<uint16_t>(frame.size());
            memcpy(buffer.data, &length, sizeof(length));
            memcpy(buffer.data + SL_SI91X_HOST_FRAME_DESCRIPTOR_SIZE, frame.data(), frame.size());
            sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE, &buffer);
        }
    }
}

// Returns the first present AP with this SSID, skipping absent ones, or −1 if there is none.
int find_ap(const std::string& ssid) {
    const auto& aps = env().access_points;
    for (size_t i = 0; i < aps.size(); ++i) {
        if (aps[i].ssid == ssid && aps[i].present) return static_cast<int>(i);
    }
    return -1;
}

// An open AP takes any passphrase, including an empty one.
bool credentials_match(const SimAccessPoint& ap, const std::string& passphrase) {
    return ap.security == SL_WIFI_OPEN || ap.passphrase == passphrase;
}

// Whether the AP takes a station that joins with this security: the modes the AP offers
// (a mixed or transition AP offers both of its modes) against those the station asks for.
// Enterprise networks take no station of this firmware, which joins with a passphrase.
bool security_accepted(uint8_t ap_security, uint32_t station) {
    // Maps a security mode to a bit set of the modes it stands for. A WPA2 station on a WPA3
    // transition AP shares the WPA2 bit and is accepted; a WPA3 station on a WPA2 AP shares none.
    // Modes not listed map to 0 and never match.
    auto modes = [](uint32_t security) -> unsigned {
        switch (security) {
            case SL_WIFI_OPEN: return 1u << SL_WIFI_OPEN;
            case SL_WIFI_WPA: return 1u << SL_WIFI_WPA;
            case SL_WIFI_WPA2: return 1u << SL_WIFI_WPA2;
            case SL_WIFI_WEP: return 1u << SL_WIFI_WEP;
            case SL_WIFI_WPA_WPA2_MIXED: return (1u << SL_WIFI_WPA) | (1u << SL_WIFI_WPA2);
            case SL_WIFI_WPA3: return 1u << SL_WIFI_WPA3;
            case SL_WIFI_WPA3_TRANSITION: return (1u << SL_WIFI_WPA2) | (1u << SL_WIFI_WPA3);
            default: return 0;
        }
    };
    return (modes(ap_security) & modes(station)) != 0;
}

// Cancels any pending retry or loss event and forgets the target. Connect and disconnect call it
// first, so a stale event cannot change the association they set.
void stop_retrying() {
    if (model.retry_event) sim_event_cancel(model.retry_event);
    if (model.loss_event) sim_event_cancel(model.loss_event);
    model.retry_event = 0;
    model.loss_event = 0;
    model.target = -1;
}

// Declared ahead because schedule_retry and retry_event refer to each other.
void retry_event(void*);

void schedule_retry(uint64_t delay_ms) {
    model.retry_event = sim_event_schedule_in(delay_ms * kMs, retry_event, nullptr);
}

// Completes a rejoin scheduled by retry_event; if stop_retrying cleared the target meanwhile, it
// does nothing. On success it reports state 0x80 with the AP, as a successful connect does.
void associated_again(void*) {
    model.retry_event = 0;
    if (model.target < 0) return;
    const int ap = model.target;
    model.target = -1;
    model.assoc = ap;
    post_module_state(0x80, 0x00, ap);
}

// While lost: look for the AP every scan interval; join it when it is back.
void retry_event(void*) {
    model.retry_event = 0;
    if (model.target < 0) return;
    SimAccessPoint& ap = env().access_points[static_cast<size_t>(model.target)];
    if (!ap.present) {
        // scan_interval is taken in seconds with a floor of 1, so a value of 0 retries after 1000
        // ms.
        schedule_retry(std::max<uint32_t>(1, model.advanced.scan_interval) * 1000u);
        return;
    }
    // If the AP came back with security or a passphrase the station no longer matches, the station
    // gives up. It reports state 0x90 with reason 0x02, the reason connect uses for authentication
    // failures.
    if (!security_accepted(ap.security, model.target_security) || !credentials_match(ap, model.target_passphrase)) {
        post_module_state(0x90, 0x02, model.target);
        model.target = -1;
        return;
    }
    // A rejoin takes 350 ms, plus 150 ms when the AP is secured, with no jitter.
    model.retry_event = sim_event_schedule_in(
        (kAssociateMs + (ap.security != SL_WIFI_OPEN ? kHandshakeMs : 0)) * kMs, associated_again, nullptr);
}

// Beacons missed long enough: the association is lost and the NWP starts retrying.
void loss_event(void* context) {
    model.loss_event = 0;
    // The AP index travels in the context pointer itself, not in allocated memory.
    const int ap = static_cast<int>(reinterpret_cast<intptr_t>(context));
    // If the station disconnected or joined another AP before detection finished, the loss no
    // longer applies.
    if (model.assoc != ap) return;
    model.assoc = -1;
    model.target = ap;
    post_module_state(0x90, 0x01, ap);
    schedule_retry(std::max<uint32_t>(1, model.advanced.scan_interval) * 1000u);
}

// Applies one timeline entry; context points into env().timeline, as scheduled by sl_wifi_init.
// Away starts loss detection when the station is on that AP and none is pending yet. Back only
// marks the AP present for the next retry to find.
void timeline_event(void* context) {
    const SimWifiTimelineEntry& entry = *static_cast<const SimWifiTimelineEntry*>(context);
    SimAccessPoint& ap = env().access_points[entry.ap];
    switch (entry.change) {
        case SimWifiChange::Away:
            ap.present = false;
            if (model.assoc == static_cast<int>(entry.ap) && model.loss_event == 0) {
                const uint64_t detect_ns = uint64_t{model.advanced.beacon_missed_count} * kBeaconIntervalUs * 1000u;
                model.loss_event = sim_event_schedule_in(
                    detect_ns, loss_event, reinterpret_cast<void*>(static_cast<intptr_t>(entry.ap)));
            }
            break;
        case SimWifiChange::Back:
            ap.present = true;
            break;
        case SimWifiChange::Passphrase:
            ap.passphrase = entry.passphrase;
            break;
        case SimWifiChange::Rssi:
            ap.rssi = entry.rssi;
            break;
    }
}

// A command of the usual mailbox round trip.
template <typename Work>
sl_status_t command(Work work) {
    // Runs work as an NWP command with the fixed 100 µs mailbox round trip.
    return sim_nwp_command(kSimNwpCommandNs, work);
}

uint64_t air_time_ns(size_t bytes) { return kAirOverheadNs + bytes * 8u * 1000000000u / kAirBitsPerSecond; }

// Books the air from the later of now and the end of the last frame, then returns the absolute end
// time, which becomes the arrival event's time. Two 1514-byte frames sent at the same moment
// arrive at now + 284296 ns and now + 568592 ns.
uint64_t air_slot(size_t bytes) {
    const uint64_t start = std::max(sim_now_ns(), model.air_free_ns);
    model.air_free_ns = start + air_time_ns(bytes);
    return model.air_free_ns;
}

// A heap copy of a frame, owned by the scheduled event that frees it.
struct AirFrame {
    std::vector<uint8_t> data;
};

// A frame from the station reached the AP: it goes to the wired side when it is the
// associated station's own.
void uplink_event(void* context) {
    AirFrame* frame = static_cast<AirFrame*>(context);
    // Frees one transmit queue slot, whatever then happens to the frame.
    model.tx_in_flight--;
    if (model.air_tap) model.air_tap(frame->data.data(), frame->data.size(), true, model.air_tap_context);
    // Bytes 6 to 11 of the Ethernet header are the source MAC. Only frames from the station's own
    // MAC reach the wired side, but the tap sees every frame.
    const bool from_station = frame->data.size() >= 14 && memcmp(frame->data.data() + 6, model.mac.data(), 6) == 0;
    if (model.assoc >= 0 && from_station && model.distribution != nullptr) {
        model.distribution->on_frame(frame->data.data(), frame->data.size());
    }
    delete frame;
}

// Delivers a frame from the wired side. It is dropped if the station is no longer associated when
// it arrives, and counted as overflow if the receive queue is full.
void downlink_event(void* context) {
    AirFrame* frame = static_cast<AirFrame*>(context);
    if (model.air_tap) model.air_tap(frame->data.data(), frame->data.size(), false, model.air_tap_context);
    if (model.assoc >= 0) {
        if (model.rx.size() >= kRxQueueFrames) {
            model.rx_overflow++;
        } else {
            model.rx.push_back(std::move(frame->data));
            sim_irq_pend(kNwpIrq);
        }
    }
    delete frame;
}

// Replaces the stored results with all present APs, SSIDs cut to 32 bytes, sorted by ascending
// RSSI magnitude so the strongest comes first. The stable sort keeps environment order between
// equal signals. The event carries no data: results are fetched with
// sl_wifi_get_stored_scan_results.
void scan_done_event(void*) {
    model.scanning = false;
    std::vector<sl_wifi_extended_scan_result_t> results;
    for (const SimAccessPoint& ap : env().access_points) {
        if (!ap.present) continue;
        sl_wifi_extended_scan_result_t r{};
        memcpy(r.ssid, ap.ssid.data(), std::min<size_t>(ap.ssid.size(), 32));
        r.security_mode = ap.security;
        r.rssi = static_cast<uint8_t>(-ap.rssi);
        r.channel = ap.channel;
        memcpy(r.bssid, ap.bssid.data(), 6);
        results.push_back(r);
    }
    std::stable_sort(results.begin(), results.end(),
                     [](const auto& a, const auto& b) { return a.rssi < b.rssi; });
    model.scan_results = std::move(results);
    post_event(SL_WIFI_SCAN_RESULT_EVENTS, SL_WIFI_SCAN_RESULT_EVENT, {});
}

}  // namespace

// ---- host side

void sim_wifi_set_environment(const SimWifiEnvironment& environment) {
    // Marks the environment as set, so env() will not overwrite it with the default.
    model.env = environment;
    model.env_set = true;
}

void sim_wifi_set_distribution(SimWifiDistribution* distribution) { model.distribution = distribution; }

void sim_wifi_set_air_tap(SimWifiAirTap tap, void* context) {
    model.air_tap = tap;
    model.air_tap_context = context;
}

// Sends a frame from the wired side to the station. It is dropped silently unless it is 14 to 1514
// bytes and the station is associated. A group address, with the low bit of the first byte set,
// passes; a unicast address must be the station's MAC.
void sim_wifi_distribution_send(const uint8_t* data, size_t size) {
    if (size < 14 || size > 1514 || model.assoc < 0) return;
    ensure_mac();
    const bool group = (data[0] & 1) != 0;
    if (!group && memcmp(data, model.mac.data(), 6) != 0) return;
    AirFrame* frame = new AirFrame{std::vector<uint8_t>(data, data + size)};
    sim_event_schedule(air_slot(size), downlink_event, frame);
}

std::array<uint8_t, 6> sim_wifi_station_mac() {
    ensure_mac();
    return model.mac;
}

// bssid may be null when only the association state is wanted.
bool sim_wifi_associated(std::array<uint8_t, 6>* bssid) {
    if (model.assoc < 0) return false;
    if (bssid) *bssid = env().access_points[static_cast<size_t>(model.assoc)].bssid;
    return true;
}

uint64_t sim_wifi_rx_overflow_count() { return model.rx_overflow; }

uint64_t sim_wifi_connect_attempts() { return model.connect_attempts; }

// ---- the SDK's operations

extern "C" {

const sl_wifi_scan_configuration_t default_wifi_scan_configuration = {
    SL_WIFI_SCAN_TYPE_ACTIVE, 0, 0, 0xFFFF,
    {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, 0};

sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t, void*, uint32_t, void*) { return SL_STATUS_OK; }

// Starts the simulated Wi-Fi once; later calls return OK without repeating anything. The interrupt
// is set up before the threads it wakes, and the 300 ms boot delay runs first. Each timeline entry
// is scheduled at at_ms milliseconds of simulated time.
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, void*, sl_wifi_event_handler_t) {
    if (configuration == nullptr) return SL_STATUS_NULL_POINTER;
    if (model.booted) return SL_STATUS_OK;
    ensure_mac();
    model.event_ready = vemo_semaphore_alloc(1, 0);
    model.rx_ready = vemo_semaphore_alloc(1, 0);
    sim_irq_set_handler(kNwpIrq, nwp_irq_handler);
    sim_irq_set_priority(kNwpIrq, kNwpIrqPriority);
    sim_irq_enable(kNwpIrq);
    vemo_delay_ms(kBootMs);
    {
        VemoThread* events = vemo_thread_alloc_ex("SdkEvents", 2048, event_thread, nullptr);
        vemo_thread_start(events);
        VemoThread* rx = vemo_thread_alloc_ex("NwpRx", 2048, rx_thread, nullptr);
        vemo_thread_start(rx);
        for (const SimWifiTimelineEntry& entry : env().timeline) {
            sim_event_schedule(entry.at_ms * kMs, timeline_event, const_cast<SimWifiTimelineEntry*>(&entry));
        }
        model.booted = true;
    }
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_set_advanced_client_configuration(sl_wifi_interface_t,
                                                      const sl_wifi_advanced_client_configuration_t* configuration) {
    if (!model.booted) return SL_STATUS_NOT_READY;
    if (configuration == nullptr) return SL_STATUS_NULL_POINTER;
    return command([&] {
        // Replaces the whole configuration; later loss detection and retry intervals read it.
        model.advanced = *configuration;
        return SL_STATUS_OK;
    });
}

// Only the scan-result and stats-response groups have a slot; any other group is refused, and the
// third argument is ignored.
sl_status_t sli_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t function, void*,
                                  void* arg) {
    const size_t slot = group == SL_WIFI_SCAN_RESULT_EVENTS ? 0 : group == SL_WIFI_STATS_RESPONSE_EVENTS ? 1 : 2;
    if (slot > 1) return SL_STATUS_INVALID_PARAMETER;
    model.callbacks[slot] = function;
    model.callback_args[slot] = arg;
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_start_scan(sl_wifi_interface_t, const sl_wifi_ssid_t*, const sl_wifi_scan_configuration_t*) {
    if (!model.booted) return SL_STATUS_NOT_READY;
    // The scan duration, 440 to 460 ms, is drawn before the command runs.
    const uint64_t scan_ns = uint64_t{kScanChannels * kScanChannelMs + jitter(20)} * kMs;
    return command([&] {
        // A second scan while one runs is refused. A started scan returns SL_STATUS_IN_PROGRESS
        // and completes through scan_done_event.
        if (model.scanning) return SL_STATUS_WIFI_SCAN_NOT_POSSIBLE;
        model.scanning = true;
        sim_event_schedule_in(scan_ns, scan_done_event, nullptr);
        return SL_STATUS_IN_PROGRESS;
    });
}

sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t,
                                            sl_wifi_extended_scan_result_parameters_t* parameters) {
    if (!model.booted) return SL_STATUS_NOT_READY;
    if (parameters == nullptr || parameters->scan_results == nullptr || parameters->result_count == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    return command([&] {
        // Copies at most array_length results; result_count says how many were copied.
        const size_t count = std::min<size_t>(model.scan_results.size(), parameters->array_length);
        memcpy(parameters->scan_results, model.scan_results.data(), count * sizeof(sl_wifi_extended_scan_result_t));
        *parameters->result_count = static_cast<uint16_t>(count);
        return SL_STATUS_OK;
    });
}

void sli_wifi_flush_scan_results_database(void) {
    if (!model.booted) return;
    command([&] {
        model.scan_results.clear();
        return SL_STATUS_OK;
    });
}

sl_status_t sl_wifi_connect(sl_wifi_interface_t, const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms) {
    if (!model.booted) return SL_STATUS_NOT_READY;
    if (configuration == nullptr) return SL_STATUS_NULL_POINTER;
    if (configuration->ssid.length == 0 || configuration->ssid.length > 32) return SL_STATUS_INVALID_PARAMETER;
    const std::string ssid(reinterpret_cast<const char*>(configuration->ssid.value), configuration->ssid.length);
    // The stored credential is used only when credential_id is nonzero. Otherwise the join uses an
    // empty passphrase, which only open APs accept.
    const std::string passphrase = configuration->credential_id != 0 ? model.credential : std::string();
    model.connect_attempts++;
    // The outcome is decided from the air as it is when the command starts; whether the AP is
    // still there is checked again when the association would complete.
    const int ap = find_ap(ssid);
    // took is the command's simulated duration in ms, set by the first failing check. A missing AP
    // costs a full scan, and a security refusal costs the association only. A wrong passphrase
    // costs the association plus a failed handshake, and success costs the association plus the
    // handshake on secured APs.
    uint32_t took = 0;
    sl_status_t status = SL_STATUS_OK;
    if (ap < 0) {
        took = kScanChannels * kScanChannelMs + jitter(20);
        status = SL_STATUS_WIFI_AP_NOT_FOUND;
    } else {
        const SimAccessPoint& access_point = env().access_points[static_cast<size_t>(ap)];
        if (!security_accepted(access_point.security, configuration->security)) {
            // The AP answers the association request with a refusal: no handshake follows.
            took = kAssociateMs + jitter(20);
            status = SL_STATUS_WIFI_AUTHENTICATION_FAILED;
        } else if (!credentials_match(access_point, passphrase)) {
            took = kAssociateMs + kHandshakeFailMs + jitter(20);
            status = SL_STATUS_WIFI_AUTHENTICATION_FAILED;
        } else {
            took = kAssociateMs + (access_point.security != SL_WIFI_OPEN ? kHandshakeMs : 0) + jitter(20);
        }
    }
    // A nonzero timeout caps the duration: a wrong passphrase taking 950 to 970 ms with timeout_ms
    // 500 returns SL_STATUS_TIMEOUT after 500 ms.
    if (timeout_ms != 0 && took > timeout_ms) {
        took = timeout_ms;
        status = SL_STATUS_TIMEOUT;
    }
    return sim_nwp_command(uint64_t{took} * kMs, [&] {
        // Any earlier association or retry ends, whatever this command's outcome.
        stop_retrying();
        model.assoc = -1;
        if (status == SL_STATUS_OK && !env().access_points[static_cast<size_t>(ap)].present) {
            status = SL_STATUS_WIFI_AP_NOT_FOUND;  // went away while joining
        }
        if (status == SL_STATUS_OK) {
            model.assoc = ap;
            model.target_passphrase = passphrase;
            model.target_security = configuration->security;
            // The module-state report follows took ms after this point; a timeout reports reason
            // 0x03, the same as a missing AP.
            post_module_state_in(uint64_t{took} * kMs, 0x80, 0x00, ap);
        } else {
            post_module_state_in(uint64_t{took} * kMs, 0x90,
                                 status == SL_STATUS_WIFI_AUTHENTICATION_FAILED ? 0x02 : 0x03, -1);
        }
        return status;
    });
}

sl_status_t sl_wifi_disconnect(sl_wifi_interface_t) {
    if (!model.booted) return SL_STATUS_NOT_READY;
    return sim_nwp_command(uint64_t{kDisconnectMs} * kMs, [&] {
        // A report with reason 0x06 is posted only when there was an association or a retry to
        // end.
        const bool was = model.assoc >= 0 || model.target >= 0;
        stop_retrying();
        model.assoc = -1;
        if (was) post_module_state(0x90, 0x06, -1);
        return SL_STATUS_OK;
    });
}

sl_status_t sl_wifi_get_interface_info(sl_wifi_interface_t, sl_wifi_interface_info_t* info) {
    if (!model.booted) return SL_STATUS_NOT_READY;
    if (info == nullptr) return SL_STATUS_NULL_POINTER;
    return command([&] {
        if (model.assoc < 0) return SL_STATUS_WIFI_NOT_CONNECTED;
        const SimAccessPoint& ap = env().access_points[static_cast<size_t>(model.assoc)];
        memset(info, 0, sizeof(*info));
        memcpy(info->bssid, ap.bssid.data(), 6);
        info->channel_number = ap.channel;
        return SL_STATUS_OK;
    });
}

// Reports the associated AP's RSSI as signed dBm, unlike the positive magnitude in module-state
// reports and scan results.
sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t, int32_t* rssi) {
    if (!model.booted) return SL_STATUS_NOT_READY;
    if (rssi == nullptr) return SL_STATUS_NULL_POINTER;
    return command([&] {
        if (model.assoc < 0) return SL_STATUS_WIFI_NOT_CONNECTED;
        *rssi = env().access_points[static_cast<size_t>(model.assoc)].rssi;
        return SL_STATUS_OK;
    });
}

// Not a command: frames are queued without waiting (the NWP's transmit queue).
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t, const void* data, uint16_t data_length) {
    if (!model.booted) return SL_STATUS_NOT_READY;
    if (data == nullptr) return SL_STATUS_NULL_POINTER;
    // 14 bytes is an Ethernet header, and 1514 is a full Ethernet frame.
    if (data_length < 14 || data_length > 1514) return SL_STATUS_INVALID_PARAMETER;
    if (model.assoc < 0) return SL_STATUS_WIFI_NOT_CONNECTED;
    if (model.tx_in_flight >= kTxQueueFrames) return SL_STATUS_WIFI_TX_QUEUE_FULL;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    AirFrame* frame = new AirFrame{std::vector<uint8_t>(bytes, bytes + data_length)};
    model.tx_in_flight++;
    sim_event_schedule(air_slot(data_length), uplink_event, frame);
    return SL_STATUS_OK;
}

// Returns a pointer offset bytes into the buffer and, when asked, the number of bytes left after
// it; an offset at or past the end gives null.
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* data_length) {
    if (buffer == nullptr || offset >= sizeof(buffer->data)) return nullptr;
    if (data_length != nullptr) *data_length = static_cast<uint16_t>(sizeof(buffer->data) - offset);
    return buffer->data + offset;
}

// ---- network interface layer of the SDK: profiles, credentials, dispatch to the system

sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* context,
                        sl_net_event_handler_t event_handler) {
    if (interface == SL_NET_WIFI_CLIENT_INTERFACE) {
        return sl_net_wifi_client_init(interface, configuration, context, event_handler);
    }
    if (interface == SL_NET_WIFI_AP_INTERFACE) return sl_net_wifi_ap_init(interface, configuration, context, event_handler);
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               const sl_net_profile_t* profile) {
    // Only profile 0 of the client interface exists; the arguments are checked before the boot
    // state.
    if (interface != SL_NET_WIFI_CLIENT_INTERFACE || profile_id != 0) return SL_STATUS_INVALID_PARAMETER;
    if (profile == nullptr) return SL_STATUS_NULL_POINTER;
    if (!model.booted) return SL_STATUS_NOT_READY;
    return command([&] {
        model.profile = *profile;
        return SL_STATUS_OK;
    });
}

sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id, sl_net_profile_t* profile) {
    if (interface != SL_NET_WIFI_CLIENT_INTERFACE || profile_id != 0) return SL_STATUS_INVALID_PARAMETER;
    if (profile == nullptr) return SL_STATUS_NULL_POINTER;
    if (!model.booted) return SL_STATUS_NOT_READY;
    return command([&] {
        *profile = model.profile;
        return SL_STATUS_OK;
    });
}

sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type, const void* credential,
                                  uint32_t credential_length) {
    if (id != SL_WIFI_CREDENTIAL_DEFAULT_ID || type != SL_NET_WIFI_PSK) return SL_STATUS_INVALID_PARAMETER;
    if (credential == nullptr) return SL_STATUS_NULL_POINTER;
    // Up to 63 bytes are stored as given, an empty credential included; sl_wifi_connect reads it
    // when credential_id is nonzero.
    if (credential_length > 63) return SL_STATUS_INVALID_PARAMETER;
    if (!model.booted) return SL_STATUS_NOT_READY;
    return command([&] {
        model.credential.assign(static_cast<const char*>(credential), credential_length);
        return SL_STATUS_OK;
    });
}

sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    if (interface == SL_NET_WIFI_CLIENT_INTERFACE) return sl_net_wifi_client_up(interface, profile_id);
    if (interface == SL_NET_WIFI_AP_INTERFACE) return sl_net_wifi_ap_up(interface, profile_id);
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_down(sl_net_interface_t interface) {
    if (interface == SL_NET_WIFI_CLIENT_INTERFACE) return sl_net_wifi_client_down(interface);
    if (interface == SL_NET_WIFI_AP_INTERFACE) return sl_net_wifi_ap_down(interface);
    return SL_STATUS_NOT_SUPPORTED;
}

}  // extern "C"
