// Command registry: start-up hook (not built yet).
#pragma once

extern "C" void cli_on_system_start(void);
