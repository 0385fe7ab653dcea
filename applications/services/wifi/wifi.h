// Wi-Fi station service "WifiSrv": the host's control requests on WifiControl, link reports,
// module-state tracking and the record "wifi" (a VemoPubSub publishing a pointer to the
// one-byte WifiBackendState on every change).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "wifi_messages.h"

#define RECORD_WIFI "wifi"

#ifdef __cplusplus
extern "C" {
#endif

int32_t wifi_srv(void* context);
// Frames the data path dropped each way so far; false while the service has not started.
bool wifi_drop_counts(uint32_t* tx_drops, uint32_t* rx_drops);

#ifdef __cplusplus
}
#endif
