// Key backup service: start-up hook (not built yet).
#pragma once

extern "C" void crypto_backup_server_init(void);
