// Local network interface: start-up hook (not built yet).
#pragma once

extern "C" void network_on_system_start(void);
