// Firmware-update gesture at power-up: placeholder start-up hook; returns at once.
#include "startup_dfu_hook.h"

void startup_dfu_hook_on_system_start(void) {}
