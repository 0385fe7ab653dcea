// Device facts of the simulated NWP: firmware version and MAC addresses from the state.
#include <string.h>

#include <wiseconnect/sl_wifi_device.h>

#include "sim_nwp.h"
#include "sim_nwp_timing.h"

extern "C" {

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version) {
    if (version == nullptr) return SL_STATUS_NULL_POINTER;
    return sim_nwp_command(kSimNwpCommandNs, [&] {
        const auto& f = sim_nwp_state().identity().firmware;
        *version = {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
        return SL_STATUS_OK;
    });
}

sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac) {
    if (mac == nullptr) return SL_STATUS_NULL_POINTER;
    // The client interface, also when named with its band (2.4 GHz: 5).
    if ((interface & SL_WIFI_CLIENT_INTERFACE) == 0) return SL_STATUS_NOT_SUPPORTED;
    return sim_nwp_command(kSimNwpCommandNs, [&] {
        memcpy(mac->octet, sim_nwp_state().identity().wifi_mac.data(), 6);
        return SL_STATUS_OK;
    });
}

sl_status_t rsi_bt_get_local_device_address(uint8_t* address) {
    if (address == nullptr) return SL_STATUS_NULL_POINTER;
    return sim_nwp_command(kSimNwpCommandNs, [&] {
        // Stored most significant byte first; the BLE stack hands out the reverse.
        const auto& mac = sim_nwp_state().identity().ble_mac;
        for (int i = 0; i < 6; ++i) address[i] = mac[5 - i];
        return SL_STATUS_OK;
    });
}

}  // extern "C"
