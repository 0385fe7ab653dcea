// Placeholder shell commands: they say they are not available yet.
#include "crypto_command_entry.h"

#include <stdio.h>

void crypto_command(PipeSide*, VemoString*, void*) { printf("crypto: not available yet\r\n"); }
