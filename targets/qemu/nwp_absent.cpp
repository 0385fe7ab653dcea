// The qemu board has no wireless processor: every NWP operation the firmware calls fails
// with SL_STATUS_FAIL (device facts included), so the services report their errors and
// the rest of the system runs. The common flash is RAM instead (common_flash_ram.cpp).
#include <wiseconnect/sl_net.h>
#include <wiseconnect/sl_si91x_crypto.h>
#include <wiseconnect/sl_si91x_flash.h>
#include <wiseconnect/sl_si91x_host.h>
#include <wiseconnect/sl_wifi.h>
#include <wiseconnect/sl_wifi_device.h>

extern "C" {

const sl_wifi_scan_configuration_t default_wifi_scan_configuration = {
    SL_WIFI_SCAN_TYPE_ACTIVE, 0, 0, 0xFFFF,
    {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
     0xFFFFFFFFu},
    0};

// ---- Wi-Fi
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t*, void*, sl_wifi_event_handler_t) {
    // Initialisation fails on the first call, so the Wi-Fi layer never gets a device; the
    // configuration, the context pointer and the event handler are not read or kept.
    return SL_STATUS_FAIL;
}
// Unlike the operations around it, the default handler accepts any event and answers SL_STATUS_OK,
// ignoring the event, its data and the argument.
sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t, void*, uint32_t, void*) {
    return SL_STATUS_OK;
}
sl_status_t sl_wifi_set_advanced_client_configuration(sl_wifi_interface_t,
                                                      const sl_wifi_advanced_client_configuration_t*) {
    return SL_STATUS_FAIL;
}
// Registration fails for every event group, so no scan-result or module-state callback is kept and
// the callback and its arg are dropped.
sl_status_t sli_wifi_set_callback(sl_wifi_event_group_t, sl_wifi_callback_function_t, void*, void*) {
    return SL_STATUS_FAIL;
}
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t, const sl_wifi_ssid_t*,
                               const sl_wifi_scan_configuration_t*) {
    return SL_STATUS_FAIL;
}
// The parameters are not written: *result_count keeps whatever the caller put there, so the count
// may be read only after checking the status.
sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t,
                                            sl_wifi_extended_scan_result_parameters_t*) {
    return SL_STATUS_FAIL;
}
// Nothing to flush, since no scan result is ever stored here.
void sli_wifi_flush_scan_results_database(void) {}
sl_status_t sl_wifi_connect(sl_wifi_interface_t, const sl_wifi_client_configuration_t*, uint32_t) {
    return SL_STATUS_FAIL;
}
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t) { return SL_STATUS_FAIL; }
// The info record is left unwritten, so the BSSID and channel the caller's buffer holds are not
// link details.
sl_status_t sl_wifi_get_interface_info(sl_wifi_interface_t, sl_wifi_interface_info_t*) {
    return SL_STATUS_FAIL;
}
// The output int32_t is not written and must not be read after this status.
sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t, int32_t*) { return SL_STATUS_FAIL; }
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t, const void*, uint16_t) {
    return SL_STATUS_FAIL;
}

// ---- network interface
sl_status_t sl_net_init(sl_net_interface_t, const void*, void*, sl_net_event_handler_t) {
    return SL_STATUS_FAIL;
}
sl_status_t sl_net_set_profile(sl_net_interface_t, sl_net_profile_id_t, const sl_net_profile_t*) {
    return SL_STATUS_FAIL;
}
// The profile buffer is left as the caller gave it.
sl_status_t sl_net_get_profile(sl_net_interface_t, sl_net_profile_id_t, sl_net_profile_t*) {
    return SL_STATUS_FAIL;
}
sl_status_t sl_net_set_credential(sl_net_credential_id_t, sl_net_credential_type_t, const void*,
                                  uint32_t) {
    return SL_STATUS_FAIL;
}
sl_status_t sl_net_up(sl_net_interface_t, sl_net_profile_id_t) { return SL_STATUS_FAIL; }
sl_status_t sl_net_down(sl_net_interface_t) { return SL_STATUS_FAIL; }

// ---- host buffers: no frame ever arrives from an NWP here
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t*, uint16_t, uint16_t* data_length) {
    // A zero length is written whenever a length pointer is given, and the null result says there
    // is no data; the buffer and the offset are not read.
    if (data_length != nullptr) *data_length = 0;
    return nullptr;
}

// ---- device facts
sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t*) { return SL_STATUS_FAIL; }
// The MAC output is left unwritten for every interface.
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t, sl_mac_address_t*) { return SL_STATUS_FAIL; }
sl_status_t rsi_bt_get_local_device_address(uint8_t*) { return SL_STATUS_FAIL; }

// ---- crypto engine and TRNG
sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t*, uint8_t*) { return SL_STATUS_FAIL; }
sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t*, uint8_t*) { return SL_STATUS_FAIL; }
sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t*, uint8_t*) { return SL_STATUS_FAIL; }
sl_status_t sl_si91x_trng_entropy(void) { return SL_STATUS_FAIL; }
sl_status_t sl_si91x_trng_program_key(const uint32_t*, uint16_t) { return SL_STATUS_FAIL; }
// The output buffer is not filled, so after this status it holds only what the caller put there.
sl_status_t sl_si91x_trng_get_random_num(uint8_t*, uint16_t) { return SL_STATUS_FAIL; }

}  // extern "C"
