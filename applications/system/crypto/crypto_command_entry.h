// The key management shell command `crypto`: provisioning and inspection of the key store.
#pragma once

#include <cli/cli_command.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every run ends its output with "RET: 0" or "RET: 1".
void crypto_command(PipeSide* pipe, VemoString* args, void* context);

#ifdef __cplusplus
}
#endif
