// Station configuration handed to the NWP at start (compiled in). The bit maps are the
// NWP's feature flags; bit 0 of the TCP/IP map keeps its own IP stack out of the data path,
// so that every frame reaches this firmware as raw Ethernet.
#include "wifi_i.h"

const sl_wifi_device_configuration_t wifi_config_client = {
    0x31,                         // boot_option
    nullptr,                      // mac_address: the NWP's own
    SL_WIFI_BAND_MODE_2_4GHZ,     // band
    SL_WIFI_REGION_WORLD_DOMAIN,  // region_code
    {
        0,           // oper_mode: client
        13,          // coex_mode: Wi-Fi with BLE
        0x00600037,  // feature_bit_map
        0x80000001,  // tcp_ip_feature_bit_map
        0x81000400,  // custom_feature_bit_map
        0xA0402080,  // ext_custom_feature_bit_map
        0xC0000000,  // bt_feature_bit_map
        0x80000000,  // ext_tcp_ip_feature_bit_map
        0xE81E1A50,  // ble_feature_bit_map
        0x00006C14,  // ble_ext_feature_bit_map
        0x00000001,  // config_feature_bit_map
    },
    {1, 1, 1},  // ta_pool
    0,          // efuse_data_type
    0,          // nwp_fw_image_number
};

const sl_wifi_advanced_client_configuration_t wifi_config_advanced_client = {
    0xFFFFFFFFu,  // max_retry_attempts: retry for ever
    5,            // scan_interval (s)
    40,           // beacon_missed_count
    0,            // first_time_retry_enable
};
