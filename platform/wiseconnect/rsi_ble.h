// BLE operations of the NWP (peripheral role): GATT table, answers to the central's reads
// and writes, notifications and indications, advertising, accept and resolving lists,
// privacy, pairing replies, PHY and data length, and the registration of the event
// callbacks. Operations may be called from any thread and block until the NWP answers;
// events arrive on the SDK's BLE event thread, with the event structure valid only during
// the callback (copy what must outlive it). Addresses are 6 bytes, least significant first.
#pragma once

#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

// Answers of the BLE operations: 0 on success, a negative status otherwise.
#define RSI_SUCCESS 0
#define RSI_ERROR_BLE_DEV_BUF_FULL (-31)       // the notification buffers are full; more-data event follows
#define RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS (-39)  // an indication awaits its confirmation
#define RSI_ERROR_BLE_INVALID_PARAM (-2)
#define RSI_ERROR_BLE_NOT_CONNECTED (-3)
#define RSI_ERROR_BLE_INVALID_STATE (-4)
#define RSI_ERROR_BLE_NO_SUCH_HANDLE (-5)
#define RSI_ERROR_BLE_NOT_SUBSCRIBED (-6)
#define RSI_ERROR_BLE_LIST_FULL (-7)

#define RSI_DEV_ADDR_LEN 6
#define RSI_BLE_MAX_ATT_VALUE 240  // longest value the NWP keeps or hands over

// ---- GATT table

// A UUID in the NWP's form: 16-bit, or 128-bit from its bytes b0..b15 in text order as
// data1 = b0..b3 and data2 = b4 b5, data3 = b6 b7 (big-endian numbers) and
// data4 = b9 b8 b11 b10 b15 b14 b13 b12.
typedef struct {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} uuid128_t;

typedef struct {
    uint8_t size;  // 2 or 16
    uint8_t reserved[3];
    union {
        uint16_t val16;
        uuid128_t val128;
    } val;
} uuid_t;

typedef struct {
    void* serv_handler;  // opaque: names the service in rsi_ble_add_attribute
    uint16_t start_handle;
} rsi_ble_resp_add_serv_t;

// Attribute configuration bits: the value lives in the host (reads and writes of the
// central reach the firmware as events); the value's length may change.
#define RSI_BLE_ATT_CONFIG_HOST_VALUE 0x01
#define RSI_BLE_ATT_CONFIG_VARIABLE_LENGTH 0x10

typedef struct {
    void* serv_handler;
    uint16_t handle;
    uint16_t config_bitmap;
    uuid_t att_uuid;
    uint8_t property;
    uint16_t data_len;
    uint8_t data[RSI_BLE_MAX_ATT_VALUE];
} rsi_ble_req_add_att_t;

int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* response);
int32_t rsi_ble_add_attribute(rsi_ble_req_add_att_t* attribute);

// ---- the central's requests and this side's values

// read_type: 0 a read, 1 a read from an offset (blob). The data are the value's bytes from
// `offset` on; the NWP answers the central with what fits its MTU.
int32_t rsi_ble_gatt_read_response(uint8_t* dev_addr, uint8_t read_type, uint16_t handle, uint16_t offset,
                                   uint16_t length, const uint8_t* p_data);
// Answers the open write request (type 0: accepted). The NWP knows its handle.
int32_t rsi_ble_gatt_write_response(uint8_t* dev_addr, uint8_t type);
// Refuses the open read or write request of `handle` with an ATT error code.
int32_t rsi_ble_att_error_response(uint8_t* dev_addr, uint16_t handle, uint8_t opcode, uint8_t error_code);
// 0 sent; RSI_ERROR_BLE_DEV_BUF_FULL when the buffers are full (try after the more-data event);
// RSI_ERROR_BLE_NOT_SUBSCRIBED when the central did not enable notifications.
int32_t rsi_ble_notify_value(uint8_t* dev_addr, uint16_t handle, uint16_t data_len, uint8_t* p_data);
// 0 sent; RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS while the previous one awaits its confirmation.
int32_t rsi_ble_indicate_value(uint8_t* dev_addr, uint16_t handle, uint16_t data_len, uint8_t* p_data);
// Buffer mode (1: a fixed count) and count of the notification buffers of a connection.
int32_t rsi_ble_set_wo_resp_notify_buf_info(uint8_t* dev_addr, uint8_t buf_mode, uint8_t buf_cnt);

// ---- advertising and who may connect

#define RSI_BLE_MAX_ADV_DATA 31

typedef struct {
    uint8_t status;     // 1 start
    uint8_t adv_type;   // 0x80 connectable undirected
    uint8_t filter_type;  // 0 anyone, 3 only the accept list
    uint8_t direct_addr_type;
    uint8_t direct_addr[RSI_DEV_ADDR_LEN];
    uint16_t adv_int_min;  // units of 0.625 ms
    uint16_t adv_int_max;
    uint8_t own_addr_type;  // 0 public, 3 resolvable private
    uint8_t adv_channel_map;  // bit 0..2: channels 37, 38, 39
} rsi_ble_req_adv_t;

int32_t rsi_ble_set_advertise_data(uint8_t* data, uint16_t data_len);
int32_t rsi_ble_start_advertising_with_values(const void* parameters);
int32_t rsi_ble_stop_advertising(void);
int32_t rsi_ble_clear_acceptlist(void);
int32_t rsi_ble_addto_acceptlist(int8_t* dev_address, uint8_t dev_addr_type);
int32_t rsi_ble_set_random_address_with_value(uint8_t* random_addr);

// ---- privacy

// process_type: 1 add, 2 remove, 3 clear.
int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t remote_dev_addr_type, uint8_t* remote_dev_address,
                           uint8_t* peer_irk, uint8_t* local_irk);
int32_t rsi_ble_get_resolving_list_size(uint8_t* resp);
int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t tout);
// privacy_mode 0: network (only private addresses), 1: device.
int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type, uint8_t* remote_dev_address, uint8_t privacy_mode);
int32_t rsi_ble_set_local_irk_value(uint8_t* l_irk);

// ---- security

int32_t rsi_ble_smp_pair_request(uint8_t* remote_dev_address, uint8_t io_capability, uint8_t mitm_req);
int32_t rsi_ble_smp_pair_response(uint8_t* remote_dev_address, uint8_t io_capability, uint8_t mitm_req);
// reply_type bit 0: positive (with ltk); 0: no key.
int32_t rsi_ble_ltk_req_reply(uint8_t* remote_dev_address, uint8_t reply_type, const uint8_t* ltk);

// ---- link

int32_t rsi_ble_disconnect(const int8_t* remote_dev_address);
int32_t rsi_ble_setphy(int8_t* remote_dev_address, uint8_t tx_phy, uint8_t rx_phy, uint16_t coded_phy);
int32_t rsi_ble_set_data_len(uint8_t* remote_dev_address, uint16_t tx_octets, uint16_t tx_time);

// ---- events (sizes are those of the NWP's reports)

typedef struct {
    uint8_t dev_addr_type;
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];  // identity when resolved, else the address seen
    uint8_t local_resolvlable_addr[RSI_DEV_ADDR_LEN];
    uint8_t peer_resolvlable_addr[RSI_DEV_ADDR_LEN];  // the address seen when it resolved
    uint8_t role;
    uint16_t conn_interval;  // 1.25 ms units
    uint16_t conn_latency;
    uint16_t supervision_timeout;  // 10 ms units
    uint8_t master_clock_accuracy;
    uint8_t reserved;
    uint16_t status;
} __attribute__((packed)) rsi_ble_event_enhance_conn_status_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t dev_type;
} rsi_ble_event_disconnect_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t TxPhy;
    uint8_t RxPhy;
} rsi_ble_event_phy_update_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t timeout;
} rsi_ble_event_conn_update_t;

typedef struct {
    uint8_t remote_dev_address[RSI_DEV_ADDR_LEN];
    uint16_t MaxTxOctets;
    uint16_t MaxTxTime;
    uint16_t MaxRxOctets;
    uint16_t MaxRxTime;
} rsi_ble_event_data_length_update_t;

typedef struct {
    uint8_t remote_dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t remote_features[8];
} rsi_ble_event_remote_features_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t handle;
    uint8_t type;  // 0 read, 1 read from an offset
    uint8_t reserved;
    uint16_t offset;
} rsi_ble_read_req_t;

// pkt_type of a write event.
#define RSI_BLE_WRITE_CMD_EVENT 1
#define RSI_BLE_WRITE_REQUEST_EVENT 2
#define RSI_BLE_NOTIFICATION_EVENT 3
#define RSI_BLE_INDICATION_EVENT 4

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t handle[2];
    uint8_t pkt_type;
    uint8_t length[2];
    uint8_t att_value[RSI_BLE_MAX_ATT_VALUE];
} rsi_ble_event_write_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t mtu_size;
} rsi_ble_event_mtu_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t io_cap;
    uint8_t oob_data;
    uint8_t auth_req;
    uint8_t min_req_key_size;
    uint8_t ini_key_distribution;
    uint8_t resp_key_distribution;
} rsi_bt_event_smp_resp_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t enabled;
    uint8_t sc_enable;
    uint16_t localediv;
    uint8_t localrand[8];
    uint8_t localltk[16];
    uint8_t dev_addr_type;
} rsi_bt_event_encryption_enabled_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t localediv;
    uint8_t localrand[8];
    uint8_t dev_addr_type;
} rsi_bt_event_le_ltk_request_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t local_irk[16];
    uint8_t remote_irk[16];
    uint16_t remote_ediv;
    uint8_t remote_rand[16];
    uint8_t remote_ltk[16];
    uint8_t Identity_addr_type;
    uint8_t Identity_addr[RSI_DEV_ADDR_LEN];
    uint8_t dev_addr_type;
} __attribute__((packed)) rsi_bt_event_le_security_keys_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
} rsi_bt_event_smp_failed_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t handle;
} rsi_ble_set_att_resp_t;

typedef struct {
    uint8_t remote_dev_bd_addr[RSI_DEV_ADDR_LEN];
    uint8_t avail_buf_cnt;
} rsi_ble_event_le_dev_buf_ind_t;

// Events the peripheral does not act on share one shape: the raw report.
typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t data[16];
} rsi_ble_event_other_t;

// Callbacks: status 0 unless the NWP reports a failure.
typedef void (*rsi_ble_on_enhance_connect_t)(rsi_ble_event_enhance_conn_status_t* event);
typedef void (*rsi_ble_on_disconnect_t)(rsi_ble_event_disconnect_t* event, uint16_t reason);
typedef void (*rsi_ble_on_phy_update_t)(uint16_t status, rsi_ble_event_phy_update_t* event);
typedef void (*rsi_ble_on_conn_update_t)(rsi_ble_event_conn_update_t* event, uint16_t status);
typedef void (*rsi_ble_on_data_length_update_t)(rsi_ble_event_data_length_update_t* event);
typedef void (*rsi_ble_on_remote_features_t)(rsi_ble_event_remote_features_t* event);
typedef void (*rsi_ble_on_more_data_request_t)(rsi_ble_event_le_dev_buf_ind_t* event);
typedef void (*rsi_ble_on_read_req_t)(uint16_t status, rsi_ble_read_req_t* event);
typedef void (*rsi_ble_on_write_t)(uint16_t status, rsi_ble_event_write_t* event);
typedef void (*rsi_ble_on_mtu_t)(rsi_ble_event_mtu_t* event);
typedef void (*rsi_ble_on_indicate_confirmation_t)(uint16_t status, rsi_ble_set_att_resp_t* event);
typedef void (*rsi_bt_on_smp_response_t)(rsi_bt_event_smp_resp_t* event);
typedef void (*rsi_bt_on_encrypt_started_t)(uint16_t status, rsi_bt_event_encryption_enabled_t* event);
typedef void (*rsi_bt_on_le_ltk_req_t)(rsi_bt_event_le_ltk_request_t* event);
typedef void (*rsi_bt_on_le_security_keys_t)(rsi_bt_event_le_security_keys_t* event);
typedef void (*rsi_bt_on_smp_failed_t)(uint16_t status, rsi_bt_event_smp_failed_t* event);
typedef void (*rsi_ble_on_other_t)(uint16_t status, rsi_ble_event_other_t* event);

// Registration (any callback may be absent). Callbacks marked "other" are never raised by
// a peripheral-only NWP; they are accepted so that a caller may register its stubs.
int32_t rsi_ble_gap_register_callbacks(rsi_ble_on_other_t adv_report, rsi_ble_on_disconnect_t disconnect,
                                       rsi_ble_on_other_t le_ping_timeout, rsi_ble_on_phy_update_t phy_update,
                                       rsi_ble_on_data_length_update_t data_length_update,
                                       rsi_ble_on_enhance_connect_t enhance_connect,
                                       rsi_ble_on_other_t directed_adv_report,
                                       rsi_ble_on_conn_update_t conn_update_complete,
                                       rsi_ble_on_other_t remote_conn_params_request);
int32_t rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t remote_features,
                                                rsi_ble_on_more_data_request_t more_data_request);
int32_t rsi_ble_gatt_register_callbacks(
    rsi_ble_on_other_t profiles_list_resp, rsi_ble_on_other_t profile_resp, rsi_ble_on_other_t char_services_resp,
    rsi_ble_on_other_t inc_services_resp, rsi_ble_on_other_t att_desc_resp, rsi_ble_on_other_t read_resp,
    rsi_ble_on_other_t write_resp, rsi_ble_on_write_t write, rsi_ble_on_other_t prepare_write,
    rsi_ble_on_other_t execute_write, rsi_ble_on_read_req_t read_req, rsi_ble_on_mtu_t mtu,
    rsi_ble_on_other_t error_resp, rsi_ble_on_other_t desc_val, rsi_ble_on_other_t profiles_list,
    rsi_ble_on_other_t profile_by_uuid, rsi_ble_on_other_t read_by_char_services,
    rsi_ble_on_other_t read_by_inc_services, rsi_ble_on_other_t read_att_value, rsi_ble_on_other_t read_resp_ev,
    rsi_ble_on_other_t write_resp_ev, rsi_ble_on_indicate_confirmation_t indicate_confirmation,
    rsi_ble_on_other_t prepare_write_resp);
int32_t rsi_ble_smp_register_callbacks(rsi_ble_on_other_t smp_request, rsi_bt_on_smp_response_t smp_response,
                                       rsi_ble_on_other_t passkey, rsi_bt_on_smp_failed_t failed,
                                       rsi_bt_on_encrypt_started_t encrypt_started,
                                       rsi_ble_on_other_t passkey_display, rsi_ble_on_other_t sc_passkey,
                                       rsi_bt_on_le_ltk_req_t le_ltk_req,
                                       rsi_bt_on_le_security_keys_t le_security_keys,
                                       rsi_ble_on_other_t cli_smp_response, rsi_ble_on_other_t sc_method);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(rsi_ble_event_enhance_conn_status_t) == 30, "report size");
static_assert(sizeof(rsi_ble_event_disconnect_t) == 7, "report size");
static_assert(sizeof(rsi_ble_event_phy_update_t) == 8, "report size");
static_assert(sizeof(rsi_ble_event_conn_update_t) == 12, "report size");
static_assert(sizeof(rsi_ble_event_data_length_update_t) == 14, "report size");
static_assert(sizeof(rsi_ble_event_remote_features_t) == 14, "report size");
static_assert(sizeof(rsi_ble_read_req_t) == 12, "report size");
static_assert(sizeof(rsi_ble_event_write_t) == 251, "report size");
static_assert(sizeof(rsi_ble_event_mtu_t) == 8, "report size");
static_assert(sizeof(rsi_bt_event_smp_resp_t) == 12, "report size");
static_assert(sizeof(rsi_bt_event_encryption_enabled_t) == 36, "report size");
static_assert(sizeof(rsi_bt_event_le_ltk_request_t) == 18, "report size");
static_assert(sizeof(rsi_bt_event_le_security_keys_t) == 80, "report size");
static_assert(sizeof(rsi_bt_event_smp_failed_t) == 6, "report size");
#endif
