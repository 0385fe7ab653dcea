// Command registry: commands by name, shared by the shells. One global registry (record
// "cli") is filled at start-up; each shell keeps a private one for its built-ins. Any thread;
// every access holds the registry's recursive mutex.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include <cli/cli_command.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_REGISTRY_DEFAULT_STACK_SIZE 4096u

typedef struct VemoSemaphore VemoSemaphore;

typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth;            // bytes of stack of the command's thread
    VemoSemaphore* run_semaphore;  // Exclusive commands only: taken while one instance runs
} CliRegistryCommand;

typedef struct CliRegistry CliRegistry;
// The name-to-command map, iterated in its own (unsorted) order.
typedef struct CliRegistryCommands CliRegistryCommands;
typedef struct CliRegistryCommandsEntry CliRegistryCommandsEntry;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);

// An entry of the same name is replaced. A name with a space, a null name or callback, and
// UseShellThread with DontAttachStdio stop the system.
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context,
                                 size_t stack_size);
// Copies the entry into command when found.
bool cli_registry_get_command(CliRegistry* registry, const VemoString* name,
                              CliRegistryCommand* command);

// Iterating callers hold the lock from the first entry to the last.
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
CliRegistryCommands* cli_registry_get_commands(CliRegistry* registry);
size_t cli_registry_commands_size(const CliRegistryCommands* commands);
// Null at the end.
const CliRegistryCommandsEntry* cli_registry_commands_first(const CliRegistryCommands* commands);
const CliRegistryCommandsEntry* cli_registry_commands_next(const CliRegistryCommands* commands,
                                                           const CliRegistryCommandsEntry* entry);
const VemoString* cli_registry_commands_entry_name(const CliRegistryCommandsEntry* entry);
const CliRegistryCommand* cli_registry_commands_entry_command(
    const CliRegistryCommandsEntry* entry);

#ifdef __cplusplus
}
#endif
