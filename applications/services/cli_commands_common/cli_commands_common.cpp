// Placeholder shell commands: they say they are not available yet.
#include "cli_commands_common.h"

#include <stdio.h>

void cli_command_top(PipeSide*, VemoString*, void*) { printf("top: not available yet\r\n"); }

void cli_command_uptime(PipeSide*, VemoString*, void*) { printf("uptime: not available yet\r\n"); }

void cli_command_echo(PipeSide*, VemoString*, void*) { printf("echo: not available yet\r\n"); }

void cli_command_free_blocks(PipeSide*, VemoString*, void*) { printf("free_blocks: not available yet\r\n"); }

void cli_command_log(PipeSide*, VemoString*, void*) { printf("log: not available yet\r\n"); }

void cli_command_free(PipeSide*, VemoString*, void*) { printf("free: not available yet\r\n"); }
