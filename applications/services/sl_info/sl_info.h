// Device information for the host: every property once at start, as SlInfo frames on
// Intercom channel 9.
#pragma once

#include <stdbool.h>

#include "sl_info_messages.h"

#ifdef __cplusplus
extern "C" {
#endif

// Start-up hook: waits for the link, sends the properties, returns.
void sl_info_on_system_start(void);
// One property into a frame: key and value cut to 128 characters, the rest zeroed.
void sl_info_frame_fill(SlInfoIntercomFrame* frame, const char* key, const char* value, bool last);

#ifdef __cplusplus
}
#endif
