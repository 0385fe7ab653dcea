// Firmware-update gesture at power-up: Start held at boot shows an orange blink, then solid
// red after 3 s; releasing the button or the link coming up ends it with the light off.
// Runs once in a start-up hook thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void startup_dfu_hook_on_system_start(void);

#ifdef __cplusplus
}
#endif
