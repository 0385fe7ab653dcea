// Shell commands of this module.
#pragma once

#include <cli/cli_command.h>

extern "C" void netstat_cli_command_entry(PipeSide* pipe, VemoString* args, void* context);
