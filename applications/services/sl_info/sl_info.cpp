// Security information report: placeholder start-up hook; returns at once.
#include "sl_info.h"

void sl_info_on_system_start(void) {}
