// Command registry: placeholder start-up hook; returns at once.
#include "cli_si917.h"

void cli_on_system_start(void) {}
