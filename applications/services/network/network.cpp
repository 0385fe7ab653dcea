// Local network interface: placeholder start-up hook; returns at once.
#include "network.h"

void network_on_system_start(void) {}
