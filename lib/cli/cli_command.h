// Command callback type and flags shared by the command table and the shell, and the helpers
// every command may use.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct PipeSide PipeSide;
typedef struct VemoString VemoString;

// Runs a command: its pipe side, everything after the name and one space, its context.
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, VemoString* args, void* context);

typedef enum {
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelUnsafe = 1,
    CliCommandFlagInsomniaSafe = 2,
    CliCommandFlagDontAttachStdio = 4,
    CliCommandFlagUseShellThread = 8,
    CliCommandFlagExclusive = 16,
    CliCommandFlagExternal = 32,
} CliCommandFlag;

#ifdef __cplusplus
extern "C" {
#endif

// "usage: <name> <usage>", preceded by the illegal-option line when arg is not null.
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

// For the loops of long-running commands: true when the shell went away or the user typed
// Ctrl+C. Consumes one waiting input byte.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

#ifdef __cplusplus
}
#endif
