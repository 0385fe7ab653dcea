// Inside the Wi-Fi service: the service object shared by the control service (wifi.cpp) and
// the data path (wifi_net.cpp), the internal events and the codecs.
#pragma once

#include <lwip/netif.h>
#include <stdint.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/event_loop_timer.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/pubsub.h>
#include <vemo/core/semaphore.h>
#include <wiseconnect/sl_net.h>
#include <wiseconnect/sl_wifi.h>

#include "wifi.h"

typedef struct IntercomChannel IntercomChannel;

typedef struct {
    VemoEventLoop* event_loop;
    VemoMessageQueue* event_queue;      // the host's requests (WifiEvent)
    VemoMessageQueue* nwp_event_queue;  // what the NWP reports (WifiNwpEvent), never refused
    VemoEventLoopTimer* info_timer;
    VemoPubSub* event_pubsub;
    IntercomChannel* intercom_ch_control;
    IntercomChannel* intercom_ch_data;
    VemoSemaphore* tcpip_lock;
    VemoSemaphore* ipv6_ready_semaphore;
    struct netif netif;
    uint32_t tx_drop_count;
    uint32_t rx_drop_count;
    uint8_t state;  // WifiBackendState
    bool scan_in_progress;
} Wifi;

typedef enum {
    WifiEventTypeRequestReceived = 0,
    WifiEventTypeScanFinished = 1,
    WifiEventTypeModuleStats = 2,
} WifiEventType;

typedef struct {
    WifiRequest request;
} WifiRequestReceivedEvent;

typedef struct {
    sl_status_t status;
} WifiScanFinishedEvent;

typedef struct {
    uint8_t state_code;
    uint8_t reason_code;
} WifiModuleStatsEvent;

typedef struct {
    WifiEventType type;
    union {
        WifiRequestReceivedEvent request_received;
        WifiScanFinishedEvent scan_finished;
        WifiModuleStatsEvent module_stats;
    };
} WifiEvent;

// Scan completions and module-state reports, apart from the requests so that a host that
// floods requests cannot push one out; handled before the next request.
typedef struct {
    WifiEventType type;  // ScanFinished or ModuleStats
    union {
        WifiScanFinishedEvent scan_finished;
        WifiModuleStatsEvent module_stats;
    };
} WifiNwpEvent;

#define WIFI_EVENT_QUEUE_SIZE 8u
// The NWP reports one state change per association attempt or loss; far fewer than this
// arrive while one request holds the service.
#define WIFI_NWP_EVENT_QUEUE_SIZE 16u
#define WIFI_INFO_PERIOD_MS 15000u
#define WIFI_EVENT_PUT_TIMEOUT_MS 200u
#define WIFI_CONNECT_ATTEMPTS 3u
#define WIFI_CONNECT_RETRY_DELAY_MS 250u

extern const sl_wifi_device_configuration_t wifi_config_client;
extern const sl_wifi_advanced_client_configuration_t wifi_config_advanced_client;

// Codecs (no state).
sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode);
// false for an NWP value above 10.
bool wifi_decode_security_mode(uint8_t nwp_security, WifiSecurityMode* mode);
WifiStatus wifi_decode_sl_status(sl_status_t status);
sl_net_credential_id_t wifi_get_credential_id(WifiSecurityMode mode);
void wifi_encode_ssid(sl_wifi_ssid_t* ssid, const char* text);
// Checks a received WifiControl message; false (reason set) when it is not a request.
bool wifi_request_validate(const uint8_t* data, size_t size, const char** reason);

// The data path and the local interface (wifi_net.cpp), on the "WifiSrv" thread.
void wifi_net_tcpip_init(Wifi* wifi, sl_mac_address_t* mac_addr);
void wifi_net_tcpip_netif_up(Wifi* instance);
void wifi_net_tcpip_netif_down(Wifi* instance);
// Receive callback of WifiData (the Intercom receive thread).
void wifi_net_intercom_rx_callback(const uint8_t* data, size_t data_size, void* context);
// The service object, once created.
Wifi* wifi_net_instance(void);
