// Parts of the shell shared by its units: the record, the line editor, the completion list
// and the key tables that route decoded keys to them. Shell thread only.
#pragma once

#include <stddef.h>

#include <cli/cli_ansi.h>
#include <cli/cli_registry.h>
#include <cli/shell/cli_shell.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/event_loop_timer.h>
#include <vemo/core/string.h>
#include <vemo/core/thread.h>

#define CLI_SHELL_HISTORY_DEPTH 10u
// Longest line the editor accepts: room for the longest key in hexadecimal and its
// arguments, and a bound on what a host can make the shell hold.
#define CLI_SHELL_LINE_LENGTH_MAX 2048u

typedef enum {
    CliShellRegistryIdGlobal = 0,
    CliShellRegistryIdBuiltinCommands = 1,
    CliShellRegistryIdCount,
} CliShellRegistryId;

typedef enum {
    CliShellComponentCompletions = 0,
    CliShellComponentLine = 1,
    CliShellComponentCount,
} CliShellComponent;

// True when the key was handled and the search ends.
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
    CliShellKeyComboAction fallback;
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

typedef struct CliShellLine CliShellLine;
typedef struct CliShellCompletions CliShellCompletions;

struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    CliRegistry* registries[CliShellRegistryIdCount];
    const void* ext_config;
    VemoThread* thread;
    char* prompt;
    VemoEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    VemoEventLoopTimer* ansi_parsing_timer;
    void* components[CliShellComponentCount];
    PipeSide* pipe;
};

struct CliShellLine {
    size_t history_position;  // entry shown; 0 is the line being edited
    size_t line_position;     // cursor, in characters of the shown text
    VemoString* history[CLI_SHELL_HISTORY_DEPTH];
    size_t history_entries;
    CliShell* shell;
    bool about_to_exit;
};

typedef enum {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

typedef struct {
    CliShellCompletionSegmentType type;
    size_t start;
    size_t length;
} CliShellCompletionSegment;

struct CliShellCompletions {
    CliRegistry** registries;
    CliShell* shell;
    CliShellLine* line;
    VemoString** variants;
    size_t variant_count;
    size_t selected;
    bool is_displaying;
};

typedef struct {
    CliRegistryCommand command;
    PipeSide* pipe;
    VemoString* args;
} CliCommandThreadData;

// Shell
size_t cli_shell_prompt_length(CliShell* shell);
// Writes "\r\n<prompt>>: ".
void cli_shell_print_prompt(CliShell* shell);
void cli_shell_execute_command(CliShell* shell, const VemoString* command);

// Line editor
CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
VemoString* cli_shell_line_get_shown(CliShellLine* line);
// Before any change of the text: a recalled history entry becomes the edited line.
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line);
extern const CliShellKeyComboSet cli_shell_line_key_combo_set;

// Completions
CliShellCompletions* cli_shell_completions_alloc(CliRegistry** registries, CliShell* shell,
                                                 CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;
