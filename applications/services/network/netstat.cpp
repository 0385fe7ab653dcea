// Placeholder shell commands: they say they are not available yet.
#include "netstat.h"

#include <stdio.h>

void netstat_cli_command_entry(PipeSide*, VemoString*, void*) { printf("netstat: not available yet\r\n"); }
