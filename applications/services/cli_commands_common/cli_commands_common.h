// Shell commands of this module.
#pragma once

#include <cli/cli_command.h>

// Each command has the shell's execute signature. The shell runs it in its own thread with the
// session pipe as standard input and output; the context is unused.
extern "C" void cli_command_top(PipeSide* pipe, VemoString* args, void* context);

extern "C" void cli_command_uptime(PipeSide* pipe, VemoString* args, void* context);

extern "C" void cli_command_echo(PipeSide* pipe, VemoString* args, void* context);

extern "C" void cli_command_free_blocks(PipeSide* pipe, VemoString* args, void* context);

extern "C" void cli_command_log(PipeSide* pipe, VemoString* args, void* context);

extern "C" void cli_command_free(PipeSide* pipe, VemoString* args, void* context);
