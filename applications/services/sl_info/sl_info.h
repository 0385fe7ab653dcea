// Device information for the host: every property once at start, as SlInfo frames on
// Intercom channel 9.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Start-up hook: waits for the link, sends the properties, returns.
void sl_info_on_system_start(void);

#ifdef __cplusplus
}
#endif
