// Wi-Fi station operations of the NWP. Any thread; each blocks until the NWP answers
// (commands are serialised). Asynchronous results arrive through sli_wifi_set_callback on
// the SDK event thread.
#pragma once

#include "sl_wifi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef sl_status_t (*sl_wifi_event_handler_t)(sl_wifi_event_t event, void* data,
                                               uint32_t data_length, void* arg);

// Boots the NWP with the configuration; starts the SDK event thread.
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration,
                         void* device_context, sl_wifi_event_handler_t event_handler);
sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t event, void* data,
                                          uint32_t data_length, void* arg);
sl_status_t sl_wifi_set_advanced_client_configuration(
    sl_wifi_interface_t interface, const sl_wifi_advanced_client_configuration_t* configuration);
// Group 0: scan results; group 4: statistics (module state). second_function is unused.
sl_status_t sli_wifi_set_callback(sl_wifi_event_group_t group,
                                  sl_wifi_callback_function_t function, void* second_function,
                                  void* arg);
// SL_STATUS_IN_PROGRESS when started; completion comes as a scan-result event.
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration);
// Fills up to array_length results, strongest first, and the count.
sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters);
void sli_wifi_flush_scan_results_database(void);
// Associates with the configured network; blocks up to timeout_ms.
sl_status_t sl_wifi_connect(sl_wifi_interface_t interface,
                            const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms);
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface);
sl_status_t sl_wifi_get_interface_info(sl_wifi_interface_t interface,
                                       sl_wifi_interface_info_t* info);
// Signal strength of the association in dBm (negative).
sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi);
// Queues one Ethernet frame (no FCS) for the air; data may be reused on return.
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data,
                                        uint16_t data_length);

#ifdef __cplusplus
}
#endif
