// Wi-Fi station service "WifiSrv": boots the NWP as a station, answers the host's requests
// on WifiControl, follows the module-state reports and sends link reports every 15 s while
// associated. The Intercom receive thread and the SDK event thread only queue events; all
// state lives on the service thread.
#include "wifi.h"

#include <services/intercom/intercom.h>
#include <stdlib.h>
#include <string.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <wiseconnect/sl_status.h>

#include "wifi_i.h"

// Runs one event loop fed by two message queues: the WifiControl receive callback validates and
// queues host requests, while the SDK's scan and module-state callbacks queue NWP events. The
// loop's single queue callback drains NWP events before each request, and requests dispatch
// through a table indexed by request type. A handler that returns in-progress leaves its answer to
// a later NWP event, as Scan does. Every backend state change goes through wifi_set_state, and
// link reports come from a periodic timer and from pended calls to the same callback. The codecs
// at the end convert between host enums and SDK values and validate requests.
#define TAG "Wifi"

namespace {

// A handler returns this to say its answer will be sent later, so the dispatcher sends nothing
// now.
constexpr sl_status_t kInProgress = SL_STATUS_IN_PROGRESS;

// A handler fills any response fields beyond type and status and returns the SDK status that the
// dispatcher decodes.
typedef sl_status_t (*WifiRequestHandler)(Wifi* wifi, const WifiRequest* request, WifiResponse* response);

// Host requests can be lost: on timeout the event is logged and dropped, so the host gets no
// response for it. Any other failure stops at vemo_check.
void wifi_event_put(Wifi* wifi, const WifiEvent* event, const char* name) {
    const VemoStatus status = vemo_message_queue_put(wifi->event_queue, event, WIFI_EVENT_PUT_TIMEOUT_MS);
    if (status == VemoStatusErrorTimeout) {
        VEMO_LOG_E(TAG, "BUG: %s failed to deliver event", name);
        return;
    }
    vemo_check(status == VemoStatusOk);
}

// NWP events are never dropped: when the service has been busy long enough to fill their
// queue, the SDK's thread waits for room (later NWP events wait in the SDK meanwhile).
void wifi_nwp_event_put(Wifi* wifi, const WifiNwpEvent* event, const char* name) {
    VemoStatus status = vemo_message_queue_put(wifi->nwp_event_queue, event, WIFI_EVENT_PUT_TIMEOUT_MS);
    if (status == VemoStatusErrorTimeout) {
        VEMO_LOG_W(TAG, "%s: service busy, NWP events wait for room", name);
        status = vemo_message_queue_put(wifi->nwp_event_queue, event, VemoWaitForever);
    }
    vemo_check(status == VemoStatusOk);
}

// Blocks until the whole fixed-size response is taken; a short send halts at vemo_check, so every
// message on WifiControl is exactly sizeof(WifiResponse) bytes.
void wifi_send_response(Wifi* wifi, const WifiResponse* response) {
    const size_t sent = intercom_tx(wifi->intercom_ch_control, reinterpret_cast<const uint8_t*>(response),
                                    sizeof(WifiResponse), VemoWaitForever);
    vemo_check(sent == sizeof(WifiResponse));
}

void wifi_set_state(Wifi* wifi, WifiBackendState state) {
    // Publishing only on a real change keeps subscribers from seeing repeats; the message passed
    // is the address of wifi->state itself.
    if (wifi->state == state) return;
    wifi->state = state;
    vemo_pubsub_publish(wifi->event_pubsub, &wifi->state);
}

// ---- callbacks of other threads: queue and return

void wifi_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    const char* reason = nullptr;
    // Checking on the receive thread means only well-formed requests of a handled type are queued;
    // a refused request gets no response at all.
    if (!wifi_request_validate(data, size, &reason)) {
        VEMO_LOG_W(TAG, "Request refused: %s", reason);
        return;
    }
    WifiEvent event;
    memset(&event, 0, sizeof(event));
    event.type = WifiEventTypeRequestReceived;
    // Copying sizeof(WifiRequest) stays within data because validation accepted only
    // WIFI_REQUEST_SIZE bytes, which equals that size.
    memcpy(&event.request_received.request, data, sizeof(WifiRequest));
    wifi_event_put(wifi, &event, "wifi_intercom_rx_callback");
}

// Runs on the SDK's thread. The fail flag is masked off before the id is compared, so a good and a
// failed scan result both become ScanFinished. Other events only return. A failed event's payload
// is read as its status only when long enough; otherwise SL_STATUS_FAIL is reported. The return is
// 1 for failed events and 0 otherwise.
sl_status_t wifi_scan_callback(sl_wifi_event_t event_id, void* data, uint32_t data_length, void* arg) {
    Wifi* wifi = static_cast<Wifi*>(arg);
    const bool failed = (event_id & SL_WIFI_EVENT_FAIL_INDICATION) != 0;
    if ((event_id & ~SL_WIFI_EVENT_FAIL_INDICATION) != SL_WIFI_SCAN_RESULT_EVENT) return failed ? 1 : 0;
    WifiNwpEvent event;
    memset(&event, 0, sizeof(event));
    event.type = WifiEventTypeScanFinished;
    event.scan_finished.status = SL_STATUS_OK;
    if (failed) {
        sl_status_t status = SL_STATUS_FAIL;
        if (data != nullptr && data_length >= sizeof(status)) memcpy(&status, data, sizeof(status));
        event.scan_finished.status = status;
    }
    wifi_nwp_event_put(wifi, &event, "wifi_scan_callback");
    return failed ? 1 : 0;
}

// Only a successful module-state event with a full report is forwarded, and only its two codes
// travel. Failed events return 1 without forwarding, and short reports are logged and dropped.
sl_status_t wifi_stats_callback(sl_wifi_event_t event_id, void* data, uint32_t data_length, void* arg) {
    Wifi* wifi = static_cast<Wifi*>(arg);
    if ((event_id & SL_WIFI_EVENT_FAIL_INDICATION) != 0) return 1;
    if (event_id != SL_WIFI_STATS_MODULE_STATE_EVENT) return 0;
    if (data == nullptr || data_length < sizeof(sl_wifi_module_state_stats_response_t)) {
        VEMO_LOG_W(TAG, "Short module state report (%lu bytes)", static_cast<unsigned long>(data_length));
        return 0;
    }
    const sl_wifi_module_state_stats_response_t* report =
        static_cast<const sl_wifi_module_state_stats_response_t*>(data);
    WifiNwpEvent event;
    memset(&event, 0, sizeof(event));
    event.type = WifiEventTypeModuleStats;
    event.module_stats.state_code = report->state_code;
    event.module_stats.reason_code = report->reason_code;
    wifi_nwp_event_put(wifi, &event, "wifi_stats_callback");
    return 0;
}

// ---- requests

sl_status_t wifi_init_request_handler(Wifi*, const WifiRequest*, WifiResponse* response) {
    VEMO_LOG_D(TAG, "Init");
    sl_mac_address_t mac;
    // On failure the response keeps its zeroed hw_address and carries the decoded error.
    const sl_status_t status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac);
    if (status != SL_STATUS_OK) {
        VEMO_LOG_E(TAG, "Failed to get MAC address: %lX", static_cast<unsigned long>(status));
        return status;
    }
    memcpy(response->hw_address, mac.octet, sizeof(mac.octet));
    return SL_STATUS_OK;
}

sl_status_t wifi_scan_request_handler(Wifi* wifi, const WifiRequest*, WifiResponse*) {
    VEMO_LOG_D(TAG, "Scan");
    sl_wifi_scan_configuration_t configuration = default_wifi_scan_configuration;
    // The extended scan type pairs with the stored extended results that the finish handler reads
    // back.
    configuration.type = SL_WIFI_SCAN_TYPE_EXTENDED;
    const sl_status_t status = sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &configuration);
    // Only in-progress counts as a started scan. The flag is what lets the finish handler accept
    // the NWP's result, and any other status is answered at once with its decoded value.
    if (status == kInProgress) {
        wifi->scan_in_progress = true;
        return kInProgress;
    }
    VEMO_LOG_E(TAG, "Failed to initiate scan: %lX", static_cast<unsigned long>(status));
    return status;
}

// A join starts by leaving the network the station is on, so a failed one may leave the NWP
// with no association: when Connected, ask it, and without one take "WL" down and follow.
// The NWP's report of the failure comes next and sends the link report. (When Reconnecting
// that report alone ends the state.)
void wifi_connect_failed(Wifi* wifi) {
    if (wifi->state != WifiBackendStateConnected) return;
    sl_wifi_interface_info_t info;
    memset(&info, 0, sizeof(info));
    // A successful interface-info query is taken as a remaining association, and nothing changes.
    if (sl_wifi_get_interface_info(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &info) == SL_STATUS_OK) return;
    VEMO_LOG_I(TAG, "Association lost with the failed Connect");
    // The periodic link reports stop together with the netif.
    vemo_event_loop_timer_stop(wifi->info_timer);
    wifi_net_tcpip_netif_down(wifi);
    wifi_set_state(wifi, WifiBackendStateDisconnected);
}

sl_status_t wifi_connect_request_handler(Wifi* wifi, const WifiRequest* request, WifiResponse*) {
    VEMO_LOG_D(TAG, "Connect");
    const WifiCredentials* credentials = &request->connect_request.credentials;
    // wifi_request_validate has range-checked security_mode, so the cast gives a listed enum value
    // and the encoder does not crash.
    const WifiSecurityMode mode = static_cast<WifiSecurityMode>(credentials->security_mode);

    sl_net_wifi_client_profile_t profile;
    memset(&profile, 0, sizeof(profile));
    profile.config.security = wifi_encode_security_mode(mode);
    // Open networks use credential id 0 and store no passphrase. Every other mode, Unsupported
    // included, uses the default id under which the passphrase is stored below.
    profile.config.credential_id = wifi_get_credential_id(mode);
    // ssid and passphrase were checked on receipt to hold a NUL inside their fields, so strnlen
    // and strlen stay within them.
    wifi_encode_ssid(&profile.config.ssid, credentials->ssid);

    // Profile 0 is the one sl_net_up brings up below; each Connect overwrites it.
    sl_status_t status = sl_net_set_profile(SL_NET_WIFI_CLIENT_INTERFACE, 0, &profile);
    if (status != SL_STATUS_OK) {
        VEMO_LOG_E(TAG, "Failed to set Wifi profile: %lX", static_cast<unsigned long>(status));
        return status;
    }
    if (mode != WifiSecurityModeOpen) {
        status = sl_net_set_credential(wifi_get_credential_id(mode), SL_NET_WIFI_PSK, credentials->passphrase,
                                       static_cast<uint32_t>(strlen(credentials->passphrase)));
        if (status != SL_STATUS_OK) {
            VEMO_LOG_E(TAG, "Failed to set Wifi passphrase: %lX", static_cast<unsigned long>(status));
            return status;
        }
    }
    // The service thread blocks for all attempts, so queued events wait. The delay also follows
    // the last failed try before the loop ends.
    for (uint32_t attempt = 0; attempt < WIFI_CONNECT_ATTEMPTS; ++attempt) {
        status = sl_net_up(SL_NET_WIFI_CLIENT_INTERFACE, 0);
        if (status == SL_STATUS_OK) break;
        vemo_delay_ms(WIFI_CONNECT_RETRY_DELAY_MS);
    }
    if (status != SL_STATUS_OK) {
        VEMO_LOG_E(TAG, "Failed to bring Wifi interface UP: %lX", static_cast<unsigned long>(status));
        wifi_connect_failed(wifi);
        return status;
    }
    // Connected is set only after sl_net_up succeeds; link reports are started by the module-state
    // handler, not here.
    wifi_set_state(wifi, WifiBackendStateConnected);
    return SL_STATUS_OK;
}

sl_status_t wifi_disconnect_request_handler(Wifi* wifi, const WifiRequest*, WifiResponse*) {
    VEMO_LOG_D(TAG, "Disconnect");
    // If bringing the interface down fails, the state is left as it was.
    const sl_status_t status = sl_net_down(SL_NET_WIFI_CLIENT_INTERFACE);
    if (status != SL_STATUS_OK) {
        VEMO_LOG_E(TAG, "Failed to bring Wifi interface DOWN: %lX", static_cast<unsigned long>(status));
        return status;
    }
    wifi_set_state(wifi, WifiBackendStateDisconnected);
    return SL_STATUS_OK;
}

// The table is indexed by WifiRequestType. The last three slots are null, and validation refuses
// every type above Disconnect, so only the first four are reached.
const WifiRequestHandler wifi_request_handlers[7] = {
    wifi_init_request_handler,
    wifi_scan_request_handler,
    wifi_connect_request_handler,
    wifi_disconnect_request_handler,
    nullptr,
    nullptr,
    nullptr,
};

void wifi_request_received_event_handler(Wifi* wifi, const WifiRequest* request) {
    // Every request gets one response of its own type unless its handler returns in-progress. The
    // handler may fill response fields before type and status are set here.
    WifiResponse response;
    memset(&response, 0, sizeof(response));
    // Validated on receipt; checked again here because the table is indexed by it.
    vemo_check(request->type < 7 && wifi_request_handlers[request->type] != nullptr);
    const sl_status_t status = wifi_request_handlers[request->type](wifi, request, &response);
    if (status == kInProgress) return;
    response.type = request->type;
    response.status = wifi_decode_sl_status(status);
    wifi_send_response(wifi, &response);
}

void wifi_scan_finished_event_handler(Wifi* wifi, sl_status_t event_status) {
    // With no Scan pending, the result is logged and dropped, so the host never receives a Scan
    // answer it did not ask for.
    if (!wifi->scan_in_progress) {
        VEMO_LOG_W(TAG, "BUG: Unexpected scan response from NWP");
        return;
    }
    wifi->scan_in_progress = false;
    WifiResponse response;
    memset(&response, 0, sizeof(response));
    response.type = WifiRequestTypeScan;
    response.status = wifi_decode_sl_status(event_status);
    if (response.status != WifiStatusOk) {
        VEMO_LOG_E(TAG, "Scan finished with error: 0x%lX", static_cast<unsigned long>(event_status));
        wifi_send_response(wifi, &response);
        return;
    }
    // The heap buffer holds WIFI_SCAN_RESULTS_MAX entries and is freed before the answer is sent.
    sl_wifi_extended_scan_result_t* results = static_cast<sl_wifi_extended_scan_result_t*>(
        malloc(WIFI_SCAN_RESULTS_MAX * sizeof(sl_wifi_extended_scan_result_t)));
    uint16_t count = 0;
    sl_wifi_extended_scan_result_parameters_t parameters;
    memset(&parameters, 0, sizeof(parameters));
    parameters.scan_results = results;
    parameters.array_length = WIFI_SCAN_RESULTS_MAX;
    parameters.result_count = &count;
    const sl_status_t status = sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &parameters);
    // The SDK's count is clamped to the buffer size, and a failed read reports zero entries.
    if (count > WIFI_SCAN_RESULTS_MAX) count = WIFI_SCAN_RESULTS_MAX;
    if (status != SL_STATUS_OK) count = 0;
    // reported counts only kept entries, so a skipped entry leaves no gap in the response array.
    uint8_t reported = 0;
    for (uint16_t i = 0; i < count; ++i) {
        WifiSecurityMode mode;
        // A security value the NWP should never report: the entry is left out, not guessed.
        if (!wifi_decode_security_mode(results[i].security_mode, &mode)) {
            VEMO_LOG_W(TAG, "Scan result with unknown security %u left out", results[i].security_mode);
            continue;
        }
        WifiScanResult* entry = &response.scan_results.results[reported++];
        memcpy(entry->ssid, results[i].ssid, WIFI_SSID_FIELD_SIZE);
        // Forcing the last byte to NUL keeps a full-length SSID terminated inside the field.
        entry->ssid[WIFI_SSID_FIELD_SIZE - 1] = '\0';
        entry->security_mode = static_cast<uint8_t>(mode);
        entry->rssi = results[i].rssi;
    }
    // The final status comes from the read, so a failed read answers with its error and no
    // entries.
    response.status = wifi_decode_sl_status(status);
    response.scan_results.count = reported;
    sli_wifi_flush_scan_results_database();
    free(results);
    wifi_send_response(wifi, &response);
}

void wifi_backend_info_callback(void* context) {
    // Runs from the periodic timer and from pended calls. The state is always reported; BSSID,
    // channel and RSSI only when Connected and both SDK queries succeed. A failed query leaves
    // them zeroed and sets the status from its error, while other states answer Ok.
    Wifi* wifi = static_cast<Wifi*>(context);
    WifiResponse response;
    memset(&response, 0, sizeof(response));
    response.type = WifiRequestTypeBackendInfo;
    response.backend_info.state = wifi->state;
    sl_status_t status = SL_STATUS_OK;
    if (wifi->state == WifiBackendStateConnected) {
        sl_wifi_interface_info_t info;
        memset(&info, 0, sizeof(info));
        int32_t rssi = 0;
        status = sl_wifi_get_interface_info(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &info);
        if (status != SL_STATUS_OK) {
            VEMO_LOG_E(TAG, "Failed to get wireless info: %lX", static_cast<unsigned long>(status));
        } else {
            status = sl_wifi_get_signal_strength(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rssi);
            if (status != SL_STATUS_OK) {
                VEMO_LOG_E(TAG, "Failed to get RSSI: %lX", static_cast<unsigned long>(status));
            } else {
                // A BSSID has the six bytes of a MAC address.
                memcpy(response.backend_info.bssid, info.bssid, 6);
                response.backend_info.channel = info.channel_number;
                response.backend_info.rssi = rssi;
            }
        }
    }
    response.status = wifi_decode_sl_status(status);
    wifi_send_response(wifi, &response);
}

void wifi_module_stats_event_handler(Wifi* wifi, uint8_t state_code, uint8_t reason_code) {
    // Only the high nibble of state_code and the low seven bits of reason_code are used:
    // state_code 0x9A with reason_code 0x83 gives class 0x90 and reason 0x03.
    const uint8_t state_class = state_code & 0xF0;
    const uint8_t reason = reason_code & 0x7F;
    // This class is the one the code logs as an association. It brings Reconnecting back to
    // Connected with the netif up, then restarts the periodic report and pends one report at once.
    if (state_class == 0x80) {
        if (wifi->state == WifiBackendStateReconnecting) {
            wifi_net_tcpip_netif_up(wifi);
            wifi_set_state(wifi, WifiBackendStateConnected);
        } else if (wifi->state == WifiBackendStateDisconnected) {
            VEMO_LOG_W(TAG, "Association while disconnected");
        }
        vemo_event_loop_timer_start(wifi->info_timer, WIFI_INFO_PERIOD_MS);
        vemo_event_loop_pend_callback(wifi->event_loop, wifi_backend_info_callback, wifi);
        return;
    }
    // Classes other than 0x80 and 0x90 are only traced and change nothing.
    if (state_class != 0x90) {
        VEMO_LOG_T(TAG, "Module state: 0x%hhX, reason: 0x%hhX", state_class, reason);
        return;
    }
    // Reasons 0x01 and 0x10 move Connected to Reconnecting and drop the netif. Reasons 0x02, 0x08
    // and 0x03 end Reconnecting in Disconnected, and other states are left as they are.
    switch (reason) {
        case 0x01:
        case 0x10:
            if (wifi->state == WifiBackendStateConnected) {
                wifi_set_state(wifi, WifiBackendStateReconnecting);
                wifi_net_tcpip_netif_down(wifi);
            }
            VEMO_LOG_D(TAG, "No response from AP, current state: %d", wifi->state);
            break;
        case 0x02:
        case 0x08:
            if (wifi->state == WifiBackendStateReconnecting) {
                VEMO_LOG_W(TAG, "AP credentials were changed, disconnecting");
                wifi_set_state(wifi, WifiBackendStateDisconnected);
            } else {
                VEMO_LOG_T(TAG, "Authentication error");
            }
            break;
        case 0x03:
            if (wifi->state == WifiBackendStateReconnecting) wifi_set_state(wifi, WifiBackendStateDisconnected);
            VEMO_LOG_D(TAG, "AP not found, current state: %d", wifi->state);
            break;
        case 0x06:
            if (wifi->state != WifiBackendStateDisconnected) {
                VEMO_LOG_W(TAG, "Deassociation by user request while disconnected");
            }
            break;
        default:
            VEMO_LOG_E(TAG, "BUG: Unhandled reason code 0x%hhX, please report", reason);
            break;
    }
    // Every class-0x90 report stops the periodic reports and pends one report now, so the host
    // hears the current state even when it did not change.
    vemo_event_loop_timer_stop(wifi->info_timer);
    vemo_event_loop_pend_callback(wifi->event_loop, wifi_backend_info_callback, wifi);
}

void wifi_nwp_events_handle(Wifi* wifi) {
    WifiNwpEvent event;
    // Drains without waiting; an event type other than the two forwarded ones crashes.
    while (vemo_message_queue_get(wifi->nwp_event_queue, &event, 0) == VemoStatusOk) {
        switch (event.type) {
            case WifiEventTypeScanFinished:
                wifi_scan_finished_event_handler(wifi, event.scan_finished.status);
                break;
            case WifiEventTypeModuleStats:
                wifi_module_stats_event_handler(wifi, event.module_stats.state_code, event.module_stats.reason_code);
                break;
            default:
                vemo_crash("Invalid WifiEventType");
        }
    }
}

// Both queues: what the NWP reported first, so that every request finds the state current.
void wifi_event_queue_callback(void*, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    WifiEvent event;
    for (;;) {
        wifi_nwp_events_handle(wifi);
        // One request per pass, then NWP events again, so an event queued while a request ran is
        // seen before the next request. Returning means the request queue is empty and the NWP
        // queue has just been drained.
        if (vemo_message_queue_get(wifi->event_queue, &event, 0) != VemoStatusOk) return;
        if (event.type != WifiEventTypeRequestReceived) vemo_crash("Invalid WifiEventType");
        wifi_request_received_event_handler(wifi, &event.request_received.request);
    }
}

// Each step returns on the first failure, so the SDK callbacks and the TCP/IP setup with the MAC
// are skipped after any earlier error.
sl_status_t wifi_init_driver(Wifi* wifi) {
    sl_status_t status = sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &wifi_config_client, nullptr, nullptr);
    if (status != SL_STATUS_OK) return status;
    status = sl_wifi_set_advanced_client_configuration(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &wifi_config_advanced_client);
    if (status != SL_STATUS_OK) return status;
    status = sli_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, wifi_scan_callback, nullptr, wifi);
    if (status != SL_STATUS_OK) return status;
    status = sli_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, wifi_stats_callback, nullptr, wifi);
    if (status != SL_STATUS_OK) return status;
    sl_mac_address_t mac;
    status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &mac);
    if (status != SL_STATUS_OK) return status;
    wifi_net_tcpip_init(wifi, &mac);
    return SL_STATUS_OK;
}

Wifi* wifi_alloc(void) {
    Wifi* wifi = static_cast<Wifi*>(malloc(sizeof(Wifi)));
    wifi->event_loop = vemo_event_loop_alloc();
    wifi->event_queue = vemo_message_queue_alloc(WIFI_EVENT_QUEUE_SIZE, sizeof(WifiEvent));
    wifi->nwp_event_queue = vemo_message_queue_alloc(WIFI_NWP_EVENT_QUEUE_SIZE, sizeof(WifiNwpEvent));
    wifi->event_pubsub = vemo_pubsub_alloc();
    // The timer calls the same callback as the pended reports; in this file only the module-state
    // handler starts it.
    wifi->info_timer = vemo_event_loop_timer_alloc(wifi->event_loop, wifi_backend_info_callback,
                                                   VemoEventLoopTimerTypePeriodic, wifi);
    wifi->tcpip_lock = vemo_semaphore_alloc(1, 0);
    wifi->ipv6_ready_semaphore = vemo_semaphore_alloc(1, 0);
    // Set directly, so nothing is published for the initial Disconnected.
    wifi->state = WifiBackendStateDisconnected;

    vemo_record_open("network");

    // Both queues call the same callback, which drains both, so NWP events come first whichever
    // queue fired.
    vemo_event_loop_subscribe_message_queue(wifi->event_loop, wifi->event_queue, VemoEventLoopEventIn,
                                            wifi_event_queue_callback, wifi);
    vemo_event_loop_subscribe_message_queue(wifi->event_loop, wifi->nwp_event_queue, VemoEventLoopEventIn,
                                            wifi_event_queue_callback, wifi);

    // The channels open only after the queues exist, because their receive callbacks put events
    // into them.
    Intercom* intercom = static_cast<Intercom*>(vemo_record_open(RECORD_INTERCOM));
    wifi->intercom_ch_control =
        intercom_channel_open(intercom, IntercomChannelIdWifiControl, wifi_intercom_rx_callback, wifi);
    wifi->intercom_ch_data =
        intercom_channel_open(intercom, IntercomChannelIdWifiData, wifi_net_intercom_rx_callback, wifi);

    // A driver failure is only logged; the record is still created and the loop still runs.
    const sl_status_t status = wifi_init_driver(wifi);
    if (status != SL_STATUS_OK) {
        VEMO_LOG_E(TAG, "Failed to initialise Wifi: %lX", static_cast<unsigned long>(status));
    }
    vemo_record_create(RECORD_WIFI, wifi->event_pubsub);
    return wifi;
}

}  // namespace

// ---- codecs

sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode) {
    // Unsupported encodes as SL_WIFI_OPEN yet still gets the default credential id. A value
    // outside the enum falls through to the crash.
    switch (mode) {
        case WifiSecurityModeOpen: return SL_WIFI_OPEN;
        case WifiSecurityModeWpa: return SL_WIFI_WPA;
        case WifiSecurityModeWpa2: return SL_WIFI_WPA2;
        case WifiSecurityModeWep: return SL_WIFI_WEP;
        case WifiSecurityModeWpaWpa2Mixed: return SL_WIFI_WPA_WPA2_MIXED;
        case WifiSecurityModeWpa3: return SL_WIFI_WPA3;
        case WifiSecurityModeWpa3Transition: return SL_WIFI_WPA3_TRANSITION;
        case WifiSecurityModeUnsupported: return SL_WIFI_OPEN;
    }
    vemo_crash("Security mode out of range");
}

bool wifi_decode_security_mode(uint8_t nwp_security, WifiSecurityMode* mode) {
    // The NWP value indexes the table directly. Values 4, 5, 9 and 10 map to Unsupported, and
    // anything above 10 is refused, which the scan handler uses to drop the entry.
    static const WifiSecurityMode table[11] = {
        WifiSecurityModeOpen,        WifiSecurityModeWpa,          WifiSecurityModeWpa2,
        WifiSecurityModeWep,         WifiSecurityModeUnsupported,  WifiSecurityModeUnsupported,
        WifiSecurityModeWpaWpa2Mixed, WifiSecurityModeWpa3,        WifiSecurityModeWpa3Transition,
        WifiSecurityModeUnsupported, WifiSecurityModeUnsupported,
    };
    if (nwp_security > 10) return false;
    *mode = table[nwp_security];
    return true;
}

WifiStatus wifi_decode_sl_status(sl_status_t status) {
    // Only these four SDK statuses keep a meaning of their own; every other status becomes
    // WifiStatusError.
    switch (status) {
        case SL_STATUS_OK: return WifiStatusOk;
        case SL_STATUS_WIFI_SCAN_NOT_POSSIBLE: return WifiStatusScanNotPossible;
        case SL_STATUS_WIFI_AP_NOT_FOUND: return WifiStatusAccessPointNotFound;
        case SL_STATUS_WIFI_AUTHENTICATION_FAILED:
        case SL_STATUS_WIFI_AUTHENTICATION_TIMEOUT: return WifiStatusAuthenticationFailed;
        default: return WifiStatusError;
    }
}

sl_net_credential_id_t wifi_get_credential_id(WifiSecurityMode mode) {
    return mode == WifiSecurityModeOpen ? 0 : SL_WIFI_CREDENTIAL_DEFAULT_ID;
}

void wifi_encode_ssid(sl_wifi_ssid_t* ssid, const char* text) {
    // At most WIFI_SSID_MAX_LENGTH bytes are copied and the length is measured on the copy: 33
    // bytes of text give 32, and "Lab" gives 3 with the rest of value zero.
    memset(ssid, 0, sizeof(*ssid));
    memcpy(ssid->value, text, strnlen(text, WIFI_SSID_MAX_LENGTH));
    ssid->length = static_cast<uint8_t>(strnlen(reinterpret_cast<const char*>(ssid->value), WIFI_SSID_MAX_LENGTH));
}

bool wifi_request_validate(const uint8_t* data, size_t size, const char** reason) {
    // Checks run in order: size, then type, then, for Connect only, the security range and a NUL
    // within each string field. reason points to a static string and is set only on refusal.
    if (size != WIFI_REQUEST_SIZE) {
        *reason = "not 100 bytes";
        return false;
    }
    const WifiRequest* request = reinterpret_cast<const WifiRequest*>(data);
    if (request->type > WifiRequestTypeDisconnect) {
        *reason = "unhandled request type";
        return false;
    }
    if (request->type != WifiRequestTypeConnect) return true;
    const WifiCredentials* credentials = &request->connect_request.credentials;
    if (credentials->security_mode > WifiSecurityModeUnsupported) {
        *reason = "unknown security mode";
        return false;
    }
    if (memchr(credentials->ssid, '\0', sizeof(credentials->ssid)) == nullptr) {
        *reason = "SSID without its NUL";
        return false;
    }
    if (memchr(credentials->passphrase, '\0', sizeof(credentials->passphrase)) == nullptr) {
        *reason = "passphrase without its NUL";
        return false;
    }
    return true;
}

int32_t wifi_srv(void*) {
    // Never returns: the loop runs for the service's life, and a return from it crashes.
    Wifi* wifi = wifi_alloc();
    vemo_event_loop_run(wifi->event_loop);
    vemo_crash("Service event loop stopped");
}
