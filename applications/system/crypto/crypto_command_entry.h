// Shell commands of this module.
#pragma once

#include <cli/cli_command.h>

extern "C" void crypto_command(PipeSide* pipe, VemoString* args, void* context);
