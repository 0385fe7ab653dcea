// Types of the Wi-Fi station operations: interfaces, security, the boot and client
// configurations, scan results and module-state reports. Sizes are fixed: these records
// are exchanged with the NWP as they are.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sl_status.h"
#include "sl_wifi_device.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SL_NET_WIFI_CLIENT_INTERFACE = 8,
    SL_NET_WIFI_AP_INTERFACE = 16,
} sl_net_interface_t;

typedef enum {
    SL_WIFI_OPEN = 0,
    SL_WIFI_WPA = 1,
    SL_WIFI_WPA2 = 2,
    SL_WIFI_WEP = 3,
    SL_WIFI_WPA_ENTERPRISE = 4,
    SL_WIFI_WPA2_ENTERPRISE = 5,
    SL_WIFI_WPA_WPA2_MIXED = 6,
    SL_WIFI_WPA3 = 7,
    SL_WIFI_WPA3_TRANSITION = 8,
    SL_WIFI_WPA3_ENTERPRISE = 9,
    SL_WIFI_WPA3_TRANSITION_ENTERPRISE = 10,
} sl_wifi_security_t;

typedef enum {
    SL_WIFI_BAND_MODE_2_4GHZ = 1,
} sl_wifi_band_mode_t;

typedef enum {
    SL_WIFI_REGION_WORLD_DOMAIN = 4,
} sl_wifi_region_code_t;

typedef struct {
    uint32_t oper_mode;
    uint32_t coex_mode;
    uint32_t feature_bit_map;
    uint32_t tcp_ip_feature_bit_map;
    uint32_t custom_feature_bit_map;
    uint32_t ext_custom_feature_bit_map;
    uint32_t bt_feature_bit_map;
    uint32_t ext_tcp_ip_feature_bit_map;
    uint32_t ble_feature_bit_map;
    uint32_t ble_ext_feature_bit_map;
    uint32_t config_feature_bit_map;
} sl_wifi_boot_configuration_t;

typedef struct {
    uint8_t tx_ratio_in_buffer_pool;
    uint8_t rx_ratio_in_buffer_pool;
    uint8_t global_ratio_in_buffer_pool;
} sl_wifi_ta_pool_t;

typedef struct {
    uint8_t boot_option;
    const sl_mac_address_t* mac_address;  // null: the NWP's own
    sl_wifi_band_mode_t band;
    sl_wifi_region_code_t region_code;
    sl_wifi_boot_configuration_t boot_config;
    sl_wifi_ta_pool_t ta_pool;
    uint8_t efuse_data_type;
    uint8_t nwp_fw_image_number;
} sl_wifi_device_configuration_t;

typedef struct {
    uint32_t max_retry_attempts;
    uint32_t scan_interval;
    uint32_t beacon_missed_count;
    uint32_t first_time_retry_enable;
} sl_wifi_advanced_client_configuration_t;

typedef struct {
    uint8_t value[32];
    uint8_t length;
} sl_wifi_ssid_t;

typedef enum {
    SL_WIFI_SCAN_TYPE_ACTIVE = 0,
    SL_WIFI_SCAN_TYPE_PASSIVE = 1,
    SL_WIFI_SCAN_TYPE_EXTENDED = 2,
} sl_wifi_scan_type_t;

typedef struct {
    sl_wifi_scan_type_t type;
    uint32_t flags;
    uint32_t periodic_scan_interval;
    uint16_t channel_bitmap_2g4;
    uint32_t channel_bitmap_5g[8];
    uint8_t lp_mode;
} sl_wifi_scan_configuration_t;

// The SDK's default scan configuration (active scan of every channel).
extern const sl_wifi_scan_configuration_t default_wifi_scan_configuration;

// One stored scan result: 44 bytes.
typedef struct {
    uint8_t ssid[34];  // NUL-padded
    uint8_t security_mode;  // sl_wifi_security_t
    uint8_t rssi;           // magnitude in dBm (60 means -60 dBm)
    uint8_t channel;
    uint8_t network_type;
    uint8_t bssid[6];
} sl_wifi_extended_scan_result_t;

typedef struct {
    sl_wifi_extended_scan_result_t* scan_results;
    uint16_t array_length;
    uint16_t* result_count;
} sl_wifi_extended_scan_result_parameters_t;

typedef enum {
    SL_WIFI_CREDENTIAL_DEFAULT_ID = 1,
} sl_net_credential_id_defaults_t;
typedef uint32_t sl_net_credential_id_t;

typedef enum {
    SL_NET_WIFI_PSK = 1,
} sl_net_credential_type_t;

// Client configuration of a connection: 80 bytes.
typedef struct {
    sl_wifi_ssid_t ssid;         // 33
    uint8_t channel_band;        // 34
    uint16_t channel;            // 36
    uint8_t bssid[6];            // 42
    uint8_t bss_type;            // 43
    uint8_t encryption;          // 44
    uint32_t security;           // 48: sl_wifi_security_t
    uint32_t client_options;     // 52
    uint32_t credential_id;      // 56
    uint32_t join_options;       // 60
    uint8_t channel_bitmap[16];  // 76
    uint32_t priority;           // 80
} sl_wifi_client_configuration_t;

// Addressing of a profile (unused here: the NWP's IP stack stays out of the data path): 68 bytes.
typedef struct {
    uint32_t mode;
    uint32_t type;
    uint8_t host_name_unused[4];
    uint8_t address[56];
} sl_net_ip_configuration_t;

// A client profile: 148 bytes.
typedef struct {
    sl_wifi_client_configuration_t config;
    sl_net_ip_configuration_t ip;
} sl_net_wifi_client_profile_t;

typedef uint32_t sl_net_profile_id_t;
typedef sl_net_wifi_client_profile_t sl_net_profile_t;

// Link details of the connected interface.
typedef struct {
    uint8_t bssid[6];
    uint8_t channel_number;
    uint8_t reserved;
} sl_wifi_interface_info_t;

// Event groups of sli_wifi_set_callback.
typedef enum {
    SL_WIFI_SCAN_RESULT_EVENTS = 0,
    SL_WIFI_STATS_RESPONSE_EVENTS = 4,
} sl_wifi_event_group_t;

// Event identifiers; bit 31 marks a failure indication, whose data starts with the status.
typedef uint32_t sl_wifi_event_t;
#define SL_WIFI_EVENT_FAIL_INDICATION ((sl_wifi_event_t)0x80000000u)
#define SL_WIFI_SCAN_RESULT_EVENT ((sl_wifi_event_t)0)
#define SL_WIFI_STATS_MODULE_STATE_EVENT ((sl_wifi_event_t)0x50004)

// Module-state report (event 0x50004): 16 bytes.
typedef struct {
    uint8_t timestamp[4];
    uint8_t state_code;   // high nibble: 0x80 associated, 0x90 not associated
    uint8_t reason_code;  // bit 7 is not part of the reason
    uint8_t channel;
    uint8_t rssi;
    uint8_t bssid[6];
    uint8_t reserved[2];
} sl_wifi_module_state_stats_response_t;

// Event callbacks run on the SDK event thread; arg is the one given at registration.
typedef sl_status_t (*sl_wifi_callback_function_t)(sl_wifi_event_t event, void* data,
                                                   uint32_t data_length, void* arg);

#ifdef __cplusplus
static_assert(sizeof(sl_wifi_extended_scan_result_t) == 44, "scan result is 44 bytes");
static_assert(sizeof(sl_net_wifi_client_profile_t) == 148, "client profile is 148 bytes");
static_assert(sizeof(sl_wifi_module_state_stats_response_t) == 16, "module state is 16 bytes");
}
#endif
