// Placeholder shell commands: they say they are not available yet.
#include "device_info_command.h"

#include <stdio.h>

void cli_command_device_info(PipeSide*, VemoString*, void*) { printf("device_info: not available yet\r\n"); }
