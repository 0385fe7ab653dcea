// Security information report: start-up hook (not built yet).
#pragma once

extern "C" void sl_info_on_system_start(void);
