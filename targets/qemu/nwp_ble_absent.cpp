// The qemu board has no wireless processor: every BLE operation fails, so the BLE service
// reports its errors (advertising cannot start) and the rest of the system runs.
#include <wiseconnect/rsi_ble.h>

extern "C" {

// Adding a service fails with RSI_ERROR_BLE_INVALID_STATE, the one code every BLE entry point in
// this file returns; the response record is not filled, so no service handle exists to hang
// attributes on.
int32_t rsi_ble_add_service(uuid_t, rsi_ble_resp_add_serv_t*) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_add_attribute(rsi_ble_req_add_att_t*) { return RSI_ERROR_BLE_INVALID_STATE; }
// Nothing is sent to a peer; the address, handle, offset, length and data are all ignored.
int32_t rsi_ble_gatt_read_response(uint8_t*, uint8_t, uint16_t, uint16_t, uint16_t, const uint8_t*) {
    return RSI_ERROR_BLE_INVALID_STATE;
}
int32_t rsi_ble_gatt_write_response(uint8_t*, uint8_t) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_att_error_response(uint8_t*, uint16_t, uint8_t, uint8_t) { return RSI_ERROR_BLE_INVALID_STATE; }
// Notifications and indications fail without reading the value buffer.
int32_t rsi_ble_notify_value(uint8_t*, uint16_t, uint16_t, uint8_t*) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_indicate_value(uint8_t*, uint16_t, uint16_t, uint8_t*) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_set_wo_resp_notify_buf_info(uint8_t*, uint8_t, uint8_t) { return RSI_ERROR_BLE_INVALID_STATE; }
// Advertising data is not stored, and starting advertising fails.
int32_t rsi_ble_set_advertise_data(uint8_t*, uint16_t) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_start_advertising_with_values(const void*) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_stop_advertising(void) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_clear_acceptlist(void) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_addto_acceptlist(int8_t*, uint8_t) { return RSI_ERROR_BLE_INVALID_STATE; }
// No random address is set, so the device has none.
int32_t rsi_ble_set_random_address_with_value(uint8_t*) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_resolvlist(uint8_t, uint8_t, uint8_t*, uint8_t*, uint8_t*) { return RSI_ERROR_BLE_INVALID_STATE; }
// The size output is left unwritten and must not be read after this status.
int32_t rsi_ble_get_resolving_list_size(uint8_t*) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_set_addr_resolution_enable(uint8_t, uint16_t) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_set_privacy_mode(uint8_t, uint8_t*, uint8_t) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_set_local_irk_value(uint8_t*) { return RSI_ERROR_BLE_INVALID_STATE; }
// Pairing requests and responses fail, and so does the long-term-key reply, so no link can be
// encrypted here.
int32_t rsi_ble_smp_pair_request(uint8_t*, uint8_t, uint8_t) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_smp_pair_response(uint8_t*, uint8_t, uint8_t) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_ltk_req_reply(uint8_t*, uint8_t, const uint8_t*) { return RSI_ERROR_BLE_INVALID_STATE; }
// Disconnecting fails, which cannot leave a link open since none can be made.
int32_t rsi_ble_disconnect(const int8_t*) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_setphy(int8_t*, uint8_t, uint8_t, uint16_t) { return RSI_ERROR_BLE_INVALID_STATE; }
int32_t rsi_ble_set_data_len(uint8_t*, uint16_t, uint16_t) { return RSI_ERROR_BLE_INVALID_STATE; }
// Registration fails and none of the nine GAP callbacks is kept, so none of them can be called
// from here.
int32_t rsi_ble_gap_register_callbacks(rsi_ble_on_other_t, rsi_ble_on_disconnect_t, rsi_ble_on_other_t,
                                       rsi_ble_on_phy_update_t, rsi_ble_on_data_length_update_t,
                                       rsi_ble_on_enhance_connect_t, rsi_ble_on_other_t, rsi_ble_on_conn_update_t,
                                       rsi_ble_on_other_t) {
    return RSI_ERROR_BLE_INVALID_STATE;
}
// Both extended GAP callbacks, remote features and more-data request, are dropped.
int32_t rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t, rsi_ble_on_more_data_request_t) {
    return RSI_ERROR_BLE_INVALID_STATE;
}
// All twenty-three GATT callbacks are dropped, the write, read-request, MTU and
// indication-confirmation handlers among them.
int32_t rsi_ble_gatt_register_callbacks(rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_other_t,
                                        rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_write_t,
                                        rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_read_req_t, rsi_ble_on_mtu_t,
                                        rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_other_t,
                                        rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_other_t, rsi_ble_on_other_t,
                                        rsi_ble_on_other_t, rsi_ble_on_indicate_confirmation_t, rsi_ble_on_other_t) {
    return RSI_ERROR_BLE_INVALID_STATE;
}
// All eleven SMP callbacks, including the pairing-response, failure, encryption-started,
// LTK-request and security-keys handlers, are dropped.
int32_t rsi_ble_smp_register_callbacks(rsi_ble_on_other_t, rsi_bt_on_smp_response_t, rsi_ble_on_other_t,
                                       rsi_bt_on_smp_failed_t, rsi_bt_on_encrypt_started_t, rsi_ble_on_other_t,
                                       rsi_ble_on_other_t, rsi_bt_on_le_ltk_req_t, rsi_bt_on_le_security_keys_t,
                                       rsi_ble_on_other_t, rsi_ble_on_other_t) {
    return RSI_ERROR_BLE_INVALID_STATE;
}

}  // extern "C"
