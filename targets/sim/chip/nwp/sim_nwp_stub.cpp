// Simulated NWP (being built: every command fails for now).
#include <nvm3/nvm3_flash.h>
#include <wiseconnect/sl_si91x_crypto.h>
#include <wiseconnect/sl_si91x_flash.h>
#include <wiseconnect/sl_wifi_device.h>

extern "C" {
// Each entry point here returns SL_STATUS_NOT_SUPPORTED and ignores its arguments. No output
// buffer is written, so callers see every flash, crypto, TRNG and identity request fail. The
// extern C block keeps the unmangled names that the SDK's C callers link against.
sl_status_t sl_si91x_command_to_read_common_flash(uint32_t, size_t, uint8_t*) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_si91x_command_to_write_common_flash(uint32_t, const uint8_t*, uint32_t, uint8_t) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t*, uint8_t*) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t*, uint8_t*) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t*, uint8_t*) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_si91x_trng_entropy(void) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_si91x_trng_program_key(const uint32_t*, uint16_t) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_si91x_trng_get_random_num(uint8_t*, uint16_t) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t*) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t, sl_mac_address_t*) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t rsi_bt_get_local_device_address(uint8_t*) { return SL_STATUS_NOT_SUPPORTED; }
// No flash device is offered here: callers of nvm3_default_flash get a null pointer instead of a
// flash object.
const Nvm3Flash* nvm3_default_flash(void) { return nullptr; }
}
