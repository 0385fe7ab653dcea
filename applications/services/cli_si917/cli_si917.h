// The global command registry (record "cli") and the shell's welcome text.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Start-up hook: builds the global registry from the command table and publishes it.
void cli_on_system_start(void);

// Welcome text of a new shell session (a CliShellMotd); the context is unused.
void cli_main_motd(void* context);

#ifdef __cplusplus
}
#endif
