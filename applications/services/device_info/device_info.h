// Device information record: start-up hook (not built yet).
#pragma once

extern "C" void device_info_on_system_start(void);
