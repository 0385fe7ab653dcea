// Settings store: placeholder start-up hook; returns at once.
#include "nvm.h"

void nvm_on_system_start(void) {}
