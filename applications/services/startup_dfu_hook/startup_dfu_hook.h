// Firmware-update gesture at power-up: start-up hook (not built yet).
#pragma once

extern "C" void startup_dfu_hook_on_system_start(void);
