// Status values of the wireless processor interface: 0 is success, anything else is the
// NWP's or the SDK's code, logged in hexadecimal by callers.
#pragma once
#include <stdint.h>

typedef uint32_t sl_status_t;

#define SL_STATUS_OK ((sl_status_t)0x0000)
#define SL_STATUS_FAIL ((sl_status_t)0x0001)
#define SL_STATUS_INVALID_STATE ((sl_status_t)0x0002)
#define SL_STATUS_NOT_READY ((sl_status_t)0x0003)
#define SL_STATUS_TIMEOUT ((sl_status_t)0x0007)
#define SL_STATUS_NOT_SUPPORTED ((sl_status_t)0x000F)
#define SL_STATUS_NULL_POINTER ((sl_status_t)0x0022)
#define SL_STATUS_INVALID_PARAMETER ((sl_status_t)0x0021)

// NWP answers (the NWP's own error codes carry the 0x10000 bit).
// Common flash: address or length outside the region the command may touch.
#define SL_STATUS_SI91X_FLASH_INVALID_ADDRESS ((sl_status_t)0x10066)
// Common flash: a program request over bytes that are not erased (nothing was programmed).
#define SL_STATUS_SI91X_FLASH_NOT_ERASED ((sl_status_t)0x10067)
// Common flash: the NWP lost power in the middle of the command (simulated power cut).
#define SL_STATUS_SI91X_POWER_LOST ((sl_status_t)0x1FFFE)
// Crypto: a parameter of the request is out of range.
#define SL_STATUS_SI91X_CRYPTO_INPUT_MSG_LENGTH_EXCEEDED ((sl_status_t)0x1CC9A)
#define SL_STATUS_SI91X_CRYPTO_INVALID_PARAMETER ((sl_status_t)0x1CC9B)
// Crypto: the wrapped key does not unwrap on this device.
#define SL_STATUS_SI91X_CRYPTO_UNWRAP_FAILED ((sl_status_t)0x1CC9C)
// Key wrapping is not available on this NWP.
#define SL_STATUS_SI91X_WRAP_NOT_AVAILABLE ((sl_status_t)0x1CCA1)
// TRNG: transient failure; asking again may succeed.
#define SL_STATUS_SI91X_TRNG_RETRY ((sl_status_t)0x0B62)

// Wi-Fi station (the SDK's general codes and the NWP's Wi-Fi answers).
#define SL_STATUS_IN_PROGRESS ((sl_status_t)0x0005)
#define SL_STATUS_WOULD_OVERFLOW ((sl_status_t)0x0019)
#define SL_STATUS_WIFI_SCAN_NOT_POSSIBLE ((sl_status_t)0x10002)
#define SL_STATUS_WIFI_AP_NOT_FOUND ((sl_status_t)0x10003)
#define SL_STATUS_WIFI_NO_AP_FOUND SL_STATUS_WIFI_AP_NOT_FOUND
#define SL_STATUS_WIFI_AUTHENTICATION_FAILED ((sl_status_t)0x10008)
#define SL_STATUS_WIFI_NOT_CONNECTED ((sl_status_t)0x10024)
#define SL_STATUS_WIFI_AUTHENTICATION_TIMEOUT ((sl_status_t)0x10028)
#define SL_STATUS_WIFI_TX_QUEUE_FULL ((sl_status_t)0x1002F)
