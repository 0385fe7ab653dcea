// Facts about the NWP: firmware version and MAC addresses. Any thread; blocks until the
// NWP answers.
#pragma once

#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SL_WIFI_CLIENT_INTERFACE = 1,
    SL_WIFI_AP_INTERFACE = 2,
    SL_WIFI_CLIENT_2_4GHZ_INTERFACE = 5,  // the client on the 2.4 GHz band (client | band bit 4)
} sl_wifi_interface_t;

typedef struct {
    uint8_t octet[6];
} sl_mac_address_t;

// NWP firmware version, 8 bytes.
typedef struct {
    uint8_t chip_id;
    uint8_t rom_id;
    uint8_t major;
    uint8_t minor;
    uint8_t security_version;
    uint8_t patch_num;
    uint8_t customer_id;
    uint8_t build_num;
} sl_wifi_firmware_version_t;

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version);
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac);
// Bluetooth public address, 6 bytes, least significant byte first.
sl_status_t rsi_bt_get_local_device_address(uint8_t* address);

#ifdef __cplusplus
}
#endif
