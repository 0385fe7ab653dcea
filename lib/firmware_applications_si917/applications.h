// The three constant tables that say what this firmware consists of.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cli/cli_command.h>
#include <vemo/core/thread.h>

// One service: the thread's entry function, thread name, the app id set on the thread, and stack
// size in bytes.
typedef struct {
    VemoThreadCallback app;
    const char* name;
    const char* appid;
    size_t stack_size;
} OrvikInternalApplication;

// One start-up hook: a function with no arguments, run on its own thread of stack_size bytes.
typedef struct {
    void (*callback)(void);
    size_t stack_size;
} OrvikInternalOnStartHook;

// One built-in command: callback, name, stack size in bytes and flag bits.
typedef struct {
    CliCommandExecuteCallback callback;
    const char* name;
    size_t stack_size;
    uint32_t flags;  // CliCommandFlag bits
} OrvikInternalCommandApplication;

extern const OrvikInternalApplication ORVIK_SERVICES[];
extern const size_t ORVIK_SERVICES_COUNT;
extern const OrvikInternalOnStartHook ORVIK_ON_SYSTEM_START[];
extern const size_t ORVIK_ON_SYSTEM_START_COUNT;
extern const OrvikInternalCommandApplication ORVIK_CLI_COMMANDS[];
extern const size_t ORVIK_CLI_COMMANDS_COUNT;
