// The `device_info` shell command.
#pragma once

#include <cli/cli_command.h>

extern "C" void cli_command_device_info(PipeSide* pipe, VemoString* args, void* context);
