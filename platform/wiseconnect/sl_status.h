// Status values of the wireless processor interface: 0 is success, anything else is the
// NWP's or the SDK's code, logged in hexadecimal by callers.
#pragma once
#include <cstdint>

typedef uint32_t sl_status_t;

#define SL_STATUS_OK ((sl_status_t)0x0000)
#define SL_STATUS_FAIL ((sl_status_t)0x0001)
#define SL_STATUS_INVALID_PARAMETER ((sl_status_t)0x0021)
#define SL_STATUS_TIMEOUT ((sl_status_t)0x0007)
