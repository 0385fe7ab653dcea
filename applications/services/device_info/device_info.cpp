// Device information record: placeholder start-up hook; returns at once.
#include "device_info.h"

void device_info_on_system_start(void) {}
