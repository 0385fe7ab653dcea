// Command callback type and flags shared by the command table and the shell.
#pragma once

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
