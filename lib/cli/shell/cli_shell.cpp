// Shell thread: reads key bytes from its pipe through an event loop, decodes them, hands the
// keys to the completion list and the line editor, and runs commands (in their own thread
// with the pipe as standard input and output, or in this one for the built-ins).
#include <cli/shell/cli_shell.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cli/shell/cli_shell_i.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/semaphore.h>

namespace {

// Logging tag for the shell's start and stop messages.
constexpr const char* TAG = "CliShell";
constexpr uint32_t kShellStackSize = 4096;
// Each arriving byte restarts a one-shot timer of this length. When it expires, the parser is fed
// a timeout, so a sequence it still holds can be finished without waiting for another byte.
constexpr uint32_t kAnsiTimeoutMs = 10;
constexpr const char* kCommandDocumentation = "https://docs.varo.example/bar917/cli-commands";

// This array is indexed in step with shell->components by CliShellComponent, and its order is the
// order in which keys are offered. The completion list sees each key before the line editor, so it
// can take arrows, Enter and Esc while it is shown.
const CliShellKeyComboSet* const kComponentKeySets[CliShellComponentCount] = {
    &cli_shell_completions_key_combo_set,
    &cli_shell_line_key_combo_set,
};

void flush() {
    vemo_thread_stdout_flush();
}

// Offers the key to each component in turn: matching records in table order, then the
// component's fallback; the first true ends the search.
void process_key(CliShell* shell, CliKeyCombo combo) {
    for (size_t i = 0; i < CliShellComponentCount; ++i) {
        const CliShellKeyComboSet* set = kComponentKeySets[i];
        void* context = shell->components[i];
        bool handled = false;
        for (size_t r = 0; r < set->count && !handled; ++r) {
            const CliShellKeyComboRecord& record = set->records[r];
            if (record.combo.modifiers == combo.modifiers && record.combo.key == combo.key) {
                handled = record.action(combo, context);
            }
        }
        // Example: Up is pressed while no completion list is shown. The completion record returns
        // false and its fallback returns false too, so the line editor's Up record recalls
        // history.
        if (!handled) handled = set->fallback(combo, context);
        if (handled) break;
    }
    // Output is flushed after every key, handled or not, so echoes reach the other side of the
    // pipe at once.
    flush();
}

void process_parser_result(CliShell* shell, CliAnsiParserResult result) {
    // Only a finished sequence that decoded to a known key reaches the components. Mid-sequence
    // bytes do nothing yet, and unrecognized sequences are dropped.
    if (result.is_done && result.result.key != CliKeyUnrecognized) {
        process_key(shell, result.result);
    }
}

void on_ansi_timeout(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    process_parser_result(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
}

void on_data_arrived(PipeSide* pipe, void* context) {
    (void)pipe;
    auto* shell = static_cast<CliShell*>(context);
    // The timer is restarted before the byte is fed, so the timeout fires only after a pause
    // following the latest byte.
    vemo_event_loop_timer_start(shell->ansi_parsing_timer, vemo_ms_to_ticks(kAnsiTimeoutMs));
    char byte = 0;
    // Reads one byte without waiting. The check insists it was there, since this runs only when
    // data has arrived.
    vemo_check(vemo_thread_stdin_read(&byte, 1, 0) == 1);
    process_parser_result(shell, cli_ansi_parser_feed(shell->ansi_parser, byte));
}

void on_pipe_broken(PipeSide* pipe, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // Bytes still waiting are handled first; this fires again while the pipe is broken.
    if (pipe_bytes_available(pipe) > 0) return;
    // Stopping the loop makes vemo_event_loop_run in shell_thread return, which starts the
    // teardown.
    vemo_event_loop_stop(shell->event_loop);
}

void install_pipe(CliShell* shell) {
    // The pipe becomes this thread's standard input and output, so printf and
    // vemo_thread_stdin_read in the shell thread go through it.
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, on_data_arrived,
                                   static_cast<VemoEventLoopEvent>(0));
    pipe_set_broken_callback(shell->pipe, on_pipe_broken, static_cast<VemoEventLoopEvent>(0));
}

// Undoes install_pipe: the shell gets no more pipe callbacks and its stdio no longer reaches the
// pipe. It is paired with install_pipe around commands that run in their own thread, and is also
// used at teardown.
void uninstall_pipe(CliShell* shell) {
    pipe_detach_from_event_loop(shell->pipe);
    vemo_thread_set_stdout_callback(nullptr, nullptr);
    vemo_thread_set_stdin_callback(nullptr, nullptr);
}

// ---- built-in commands

// Names of both registries in columns of three, counting across the two.
void print_command_names(CliShell* shell) {
    // The count runs across both registries, so a short last row of global names is continued by
    // the built-ins. With 4 global and 3 built-in names, rows break after the 3rd and 6th name,
    // and the 7th ends without a break.
    size_t printed = 0;
    for (CliRegistry* registry : shell->registries) {
        cli_registry_lock(registry);
        CliRegistryCommands* commands = cli_registry_get_commands(registry);
        for (const CliRegistryCommandsEntry* entry = cli_registry_commands_first(commands); entry;
             entry = cli_registry_commands_next(commands, entry)) {
            printf("%-30s", vemo_string_get_cstr(cli_registry_commands_entry_name(entry)));
            if (++printed % 3 == 0) printf("\r\n");
        }
        cli_registry_unlock(registry);
    }
}

void builtin_help(PipeSide* pipe, VemoString* args, void* context) {
    (void)pipe;
    (void)args;
    auto* shell = static_cast<CliShell*>(context);
    printf("Available commands:\r\n\033[32m");
    print_command_names(shell);
    printf("\033[0m\r\nFind out more: %s", kCommandDocumentation);
}

void builtin_exit(PipeSide* pipe, VemoString* args, void* context) {
    (void)pipe;
    (void)args;
    auto* shell = static_cast<CliShell*>(context);
    // Setting about_to_exit keeps submit from printing a new prompt once this returns. The loop
    // stops after the current key has been handled.
    static_cast<CliShellLine*>(shell->components[CliShellComponentLine])->about_to_exit = true;
    vemo_event_loop_stop(shell->event_loop);
}

int32_t command_thread(void* context) {
    auto* data = static_cast<CliCommandThreadData*>(context);
    // Unless the command opts out, the pipe becomes this thread's own stdio, so the command's
    // printf and reads talk to the other side.
    if (!(data->command.flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(data->pipe);
    data->command.execute_callback(data->pipe, data->args, data->command.context);
    // Flushed before the thread ends so buffered output is not lost.
    vemo_thread_stdout_flush();
    return 0;
}

// ---- the shell thread

int32_t shell_thread(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // The other side is already gone: nothing is set up, and the pipe is freed only when that was
    // asked for.
    if (pipe_state(shell->pipe) == PipeStateBroken) {
        if (shell->free_pipe_on_exit) pipe_free(shell->pipe);
        return 0;
    }

    // The built-ins live in a registry made for this run. They run in the shell thread because
    // help reads the shell's registries and exit stops this thread's loop.
    CliRegistry* builtins = cli_registry_alloc();
    cli_registry_add_command(builtins, "help", CliCommandFlagUseShellThread, builtin_help, shell);
    cli_registry_add_command(builtins, "?", CliCommandFlagUseShellThread, builtin_help, shell);
    cli_registry_add_command(builtins, "exit", CliCommandFlagUseShellThread, builtin_exit, shell);
    // Lookups walk the registries in index order, so a global command with a built-in's name
    // shadows the built-in.
    shell->registries[CliShellRegistryIdBuiltinCommands] = builtins;

    // The line editor is made first because the completion list keeps a pointer to it and to the
    // shell's registries array.
    CliShellLine* line = cli_shell_line_alloc(shell);
    shell->components[CliShellComponentLine] = line;
    shell->components[CliShellComponentCompletions] =
        cli_shell_completions_alloc(shell->registries, shell, line);
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = vemo_event_loop_alloc();
    shell->ansi_parsing_timer = vemo_event_loop_timer_alloc(shell->event_loop, on_ansi_timeout,
                                                            VemoEventLoopTimerTypeOnce, shell);
    // The pipe is installed before the greeting, so motd and the first prompt are written into the
    // pipe.
    install_pipe(shell);

    VEMO_LOG_D(TAG, "Started");
    shell->motd(shell->callback_context);
    cli_shell_print_prompt(shell);
    flush();

    // Blocks until on_pipe_broken or builtin_exit stops the loop. All key handling and command
    // runs happen inside this call.
    vemo_event_loop_run(shell->event_loop);
    VEMO_LOG_D(TAG, "Stopped");

    // Teardown runs in reverse dependency order. The completion list is freed before the line it
    // points at, and the pipe is detached before the timer and loop are freed.
    cli_shell_completions_free(
        static_cast<CliShellCompletions*>(shell->components[CliShellComponentCompletions]));
    shell->components[CliShellComponentCompletions] = nullptr;
    cli_shell_line_free(line);
    shell->components[CliShellComponentLine] = nullptr;
    uninstall_pipe(shell);
    vemo_event_loop_timer_free(shell->ansi_parsing_timer);
    shell->ansi_parsing_timer = nullptr;
    vemo_event_loop_free(shell->event_loop);
    shell->event_loop = nullptr;
    cli_ansi_parser_free(shell->ansi_parser);
    shell->ansi_parser = nullptr;
    cli_registry_free(builtins);
    shell->registries[CliShellRegistryIdBuiltinCommands] = nullptr;
    // Without cli_shell_free_pipe_on_exit, the pipe stays with the caller.
    if (shell->free_pipe_on_exit) pipe_free(shell->pipe);
    return 0;
}

// The setters and start require a stopped thread, because the shell thread reads these fields
// without locking.
void check_not_started(CliShell* shell) {
    vemo_check(shell);
    vemo_check(vemo_thread_get_state(shell->thread) == VemoThreadStateStopped);
}

}  // namespace

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const void* ext_config) {
    vemo_check(motd);
    vemo_check(pipe);
    vemo_check(registry);
    auto* shell = static_cast<CliShell*>(malloc(sizeof(CliShell)));
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[CliShellRegistryIdGlobal] = registry;
    shell->ext_config = ext_config;
    // The thread is created here but only started by cli_shell_start.
    shell->thread = vemo_thread_alloc_ex("CliShell", kShellStackSize, shell_thread, shell);
    return shell;
}

void cli_shell_free(CliShell* shell) {
    check_not_started(shell);
    vemo_thread_free(shell->thread);
    free(shell->prompt);
    free(shell);
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    check_not_started(shell);
    free(shell->prompt);
    // The string is copied, so the caller's buffer need not outlive the call; null gives an empty
    // prompt.
    shell->prompt = prompt ? strdup(prompt) : nullptr;
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    check_not_started(shell);
    shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
    check_not_started(shell);
    vemo_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    vemo_check(shell);
    vemo_thread_join(shell->thread);
}

size_t cli_shell_prompt_length(CliShell* shell) {
    // Counts the characters before the first typed one. With prompt "dev" this is 3 + 3 = 6, so
    // line position 0 sits at terminal column 7 once the 1-based column is added.
    return (shell->prompt ? strlen(shell->prompt) : 0) + strlen(">: ");
}

void cli_shell_print_prompt(CliShell* shell) {
    printf("\r\n%s>: ", shell->prompt ? shell->prompt : "");
}

void cli_shell_execute_command(CliShell* shell, const VemoString* command) {
    VemoString* name = vemo_string_alloc_set(command);
    VemoString* args = vemo_string_alloc();
    // Splits at the first space only. "led r 255" gives name "led" and args "r 255"; with no
    // space, the whole line is the name and args stay empty.
    const size_t space = vemo_string_search_char(command, ' ', 0);
    if (space != VEMO_STRING_FAILURE) {
        vemo_string_left(name, space);
        vemo_string_set_n(args, command, space + 1, vemo_string_size(command));
    }

    CliRegistryCommand entry;
    bool found = false;
    // The first registry holding the name wins, global before built-ins.
    for (CliRegistry* registry : shell->registries) {
        found = cli_registry_get_command(registry, name, &entry);
        if (found) break;
    }

    if (!found) {
        printf("\033[31mcould not find command `%s`, try `help`\033[0m",
               vemo_string_get_cstr(name));
    } else if (entry.run_semaphore &&
               vemo_semaphore_acquire(entry.run_semaphore, 0) != VemoStatusOk) {
        printf(
            "\033[31mcommand `%s` can only be run once, try closing other instances of the CLI "
            "shell\033[0m",
            vemo_string_get_cstr(name));
    } else {
        if (entry.flags & CliCommandFlagUseShellThread) {
            // Here the pipe stays installed, so the command writes through the shell's stdio, and
            // no key is read until it returns.
            entry.execute_callback(shell->pipe, args, entry.context);
        } else {
            // The command owns the pipe until it ends; the shell reads nothing meanwhile.
            uninstall_pipe(shell);
            // data lives on this stack, which is valid because the thread is joined before this
            // function returns.
            CliCommandThreadData data = {entry, shell->pipe, args};
            VemoThread* thread = vemo_thread_alloc_ex(vemo_string_get_cstr(name),
                                                      static_cast<uint32_t>(entry.stack_depth),
                                                      command_thread, &data);
            vemo_thread_start(thread);
            vemo_thread_join(thread);
            vemo_thread_free(thread);
            // Reinstalled so the shell reads keys again.
            install_pipe(shell);
        }
        // Released on both paths, after the command has finished.
        if (entry.run_semaphore) vemo_semaphore_release(entry.run_semaphore);
    }
    vemo_string_free(args);
    vemo_string_free(name);
}
