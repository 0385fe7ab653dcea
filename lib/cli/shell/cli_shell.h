// Interactive shell: an ANSI line editor with history and completion on one side of a pipe,
// running the commands of a registry. One shell per connection, in its own thread.
#pragma once

#include <cli/cli_registry.h>
#include <containers/pipe.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CliShell CliShell;

// Printed once when the shell starts, in the shell's thread.
typedef void (*CliShellMotd)(void* context);

// motd, pipe and registry must not be null. ext_config is reserved (null).
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const void* ext_config);
void cli_shell_free(CliShell* shell);
// Both only before the shell starts. The prompt reads "<prompt>>: ".
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
void cli_shell_free_pipe_on_exit(CliShell* shell);
void cli_shell_start(CliShell* shell);
// Returns once the shell has ended (exit, Ctrl+D, or the other side gone).
void cli_shell_join(CliShell* shell);

#ifdef __cplusplus
}
#endif
