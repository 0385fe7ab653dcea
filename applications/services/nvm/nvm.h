// Settings store: start-up hook (not built yet).
#pragma once

extern "C" void nvm_on_system_start(void);
