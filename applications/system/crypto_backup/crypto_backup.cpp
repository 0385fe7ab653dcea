// Key backup service: placeholder start-up hook; returns at once.
#include "crypto_backup.h"

void crypto_backup_server_init(void) {}
