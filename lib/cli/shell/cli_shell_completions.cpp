// Command-name completion of the shell: Tab completes the word before the cursor or shows
// the matching names in three columns, which the arrow keys then walk. Shell thread only.
#include <stdio.h>
#include <stdlib.h>

#include <cli/shell/cli_shell_i.h>
#include <vemo/core/check.h>

namespace {

// These values must match the "%-30s" width in show and change_selection, which place entries by
// them.
constexpr size_t kColumns = 3;
constexpr size_t kColumnWidth = 30;

CliShellCompletions* completions_of(void* context) {
    return static_cast<CliShellCompletions*>(context);
}

// Same formula as the line editor: the 1-based terminal column of a line position, prompt
// included.
size_t column_of(CliShellCompletions* c, size_t position) {
    return cli_shell_prompt_length(c->shell) + position + 1;
}

// Example: "  le" with the cursor at the end gives start 2, length 2. "led r" gives Arguments,
// since a space lies between the first word and the cursor, and then no completion is offered.
CliShellCompletionSegment segment_of(CliShellCompletions* c) {
    const VemoString* text = cli_shell_line_get_shown(c->line);
    size_t cursor = c->line->line_position;
    if (cursor > vemo_string_size(text)) cursor = vemo_string_size(text);
    size_t start = 0;
    while (start < cursor && vemo_string_get_char(text, start) == ' ') start++;
    for (size_t i = start; i < cursor; ++i) {
        if (vemo_string_get_char(text, i) == ' ') {
            return {CliShellCompletionSegmentTypeArguments, 0, 0};
        }
    }
    return {CliShellCompletionSegmentTypeCommand, start, cursor - start};
}

void clear_variants(CliShellCompletions* c) {
    for (size_t i = 0; i < c->variant_count; ++i) vemo_string_free(c->variants[i]);
    free(c->variants);
    c->variants = nullptr;
    c->variant_count = 0;
    c->selected = 0;
}

// The registries are counted first to size the array as an upper bound: 5 + 3 commands give 8
// slots even if only 2 match. Both stay locked from count to fill, so the number cannot grow in
// between, and they are unlocked in reverse order.
void compute_variants(CliShellCompletions* c) {
    clear_variants(c);
    CliShellCompletionSegment segment = segment_of(c);
    if (segment.type != CliShellCompletionSegmentTypeCommand) return;
    VemoString* prefix = vemo_string_alloc();
    vemo_string_set_n(prefix, cli_shell_line_get_shown(c->line), segment.start, segment.length);

    size_t capacity = 0;
    for (size_t r = 0; r < CliShellRegistryIdCount; ++r) {
        cli_registry_lock(c->registries[r]);
        capacity += cli_registry_commands_size(cli_registry_get_commands(c->registries[r]));
    }
    // With no commands, the array stays null and the loop below stores nothing.
    if (capacity > 0)
        c->variants = static_cast<VemoString**>(malloc(capacity * sizeof(VemoString*)));
    for (size_t r = 0; r < CliShellRegistryIdCount; ++r) {
        CliRegistryCommands* commands = cli_registry_get_commands(c->registries[r]);
        for (const CliRegistryCommandsEntry* entry = cli_registry_commands_first(commands); entry;
             entry = cli_registry_commands_next(commands, entry)) {
            const VemoString* name = cli_registry_commands_entry_name(entry);
            if (vemo_string_start_with(name, prefix)) {
                c->variants[c->variant_count++] = vemo_string_alloc_set(name);
            }
        }
    }
    for (size_t r = CliShellRegistryIdCount; r > 0; --r) cli_registry_unlock(c->registries[r - 1]);
    vemo_string_free(prefix);
}

const char* variant(CliShellCompletions* c, size_t index) {
    return vemo_string_get_cstr(c->variants[index]);
}

void show(CliShellCompletions* c) {
    printf("\n\r");
    for (size_t i = 0; i < c->variant_count; ++i) {
        if (i == c->selected) {
            printf("\033[7m%-30s\033[0m", variant(c, i));
        } else {
            printf("%-30s", variant(c, i));
        }
        if ((i + 1) % kColumns == 0) printf("\r\n");
    }
    if (c->variant_count == 0) printf("\033[31mno completions\033[0m");
    // Each full row of three ends with CR LF, so moving up count / 3 + 1 rows returns to the
    // edited line. For 4 variants, the list takes two rows and the cursor goes up 2.
    printf("\033[0J\033[%zuA\033[%zuG", c->variant_count / kColumns + 1,
           column_of(c, c->line->line_position));
    c->is_displaying = true;
}

// Moves to the end of the line's text, clears everything below it (the list), then returns to the
// cursor column.
void close(CliShellCompletions* c) {
    printf("\033[%zuG\033[0J\033[%zuG",
           column_of(c, vemo_string_size(cli_shell_line_get_shown(c->line))),
           column_of(c, c->line->line_position));
    c->is_displaying = false;
}

void select_without_closing(CliShellCompletions* c) {
    if (c->selected >= c->variant_count) return;
    CliShellCompletionSegment segment = segment_of(c);
    if (segment.type != CliShellCompletionSegmentTypeCommand) return;
    const VemoString* name = c->variants[c->selected];
    const size_t length = vemo_string_size(cli_shell_line_get_shown(c->line));
    // If the completed line would exceed the editor's limit, the line is left unchanged.
    if (length - segment.length + vemo_string_size(name) > CLI_SHELL_LINE_LENGTH_MAX) return;

    cli_shell_line_ensure_not_overwriting_history(c->line);
    VemoString* text = c->line->history[0];
    vemo_string_replace_at(text, segment.start, segment.length, vemo_string_get_cstr(name));
    printf("\033[%zuG%s\033[0K", column_of(c, 0), vemo_string_get_cstr(text));
    // A variant starts with the prefix, so it is at least as long: completing "le" to "led" grows
    // the line by 1.
    const size_t grown = vemo_string_size(name) - segment.length;
    c->line->line_position += grown;
    // The echo left the terminal's cursor at the end of the line.
    if (c->line->line_position < vemo_string_size(text)) {
        printf("\033[%zuG", column_of(c, c->line->line_position));
    }
}

// Repaints the old selection plainly and the new one inverted, then returns to the line.
void change_selection(CliShellCompletions* c, size_t selected) {
    const size_t old = c->selected;
    c->selected = selected;
    printf("\n\r");
    // The "> 2" tests skip the move for row 0, because terminals read a count of 0 as 1.
    if (old > 2) printf("\033[%zuB", old / kColumns);
    printf("\033[%zuG", (old % kColumns) * kColumnWidth + 1);
    printf("%-30s", variant(c, old));
    if (old > 2) printf("\033[%zuA", old / kColumns);
    printf("\033[1G");
    if (selected > 2) printf("\033[%zuB", selected / kColumns);
    printf("\033[%zuG", (selected % kColumns) * kColumnWidth + 1);
    printf("\033[7m%-30s\033[0m", variant(c, selected));
    // Rises from the new entry's row back to the edited line; this count is never 0.
    printf("\033[%zuA", selected / kColumns + 1);
    printf("\033[%zuG", column_of(c, vemo_string_size(cli_shell_line_get_shown(c->line))));
}

size_t column_count(CliShellCompletions* c) {
    return c->variant_count < kColumns ? c->variant_count : kColumns;
}

// Example with 7 variants: column 0 has 3 rows, columns 1 and 2 have 2.
size_t rows_in_column(CliShellCompletions* c, size_t column) {
    return c->variant_count / kColumns + (column < c->variant_count % kColumns ? 1 : 0);
}

size_t step_index(CliShellCompletions* c, bool forward) {
    if (forward) return c->selected + 1 >= c->variant_count ? 0 : c->selected + 1;
    return c->selected == 0 ? c->variant_count - 1 : c->selected - 1;
}

// Example with 7 variants: Down from 6 (row 2, column 0) goes to the top of column 1. Up from 1
// goes to 6, the bottom of column 0.
size_t step_row(CliShellCompletions* c, bool down) {
    const size_t columns = column_count(c);
    size_t row = c->selected / kColumns;
    size_t column = c->selected % kColumns;
    size_t index;
    if (down) {
        if (row + 1 < rows_in_column(c, column)) {
            index = c->selected + kColumns;
        } else {
            index = column + 1 >= columns ? 0 : column + 1;
        }
    } else if (row > 0) {
        index = c->selected - kColumns;
    } else {
        column = column == 0 ? columns - 1 : column - 1;
        index = (rows_in_column(c, column) - 1) * kColumns + column;
    }
    return index < c->variant_count ? index : 0;
}

bool move(CliShellCompletions* c, size_t (*next)(CliShellCompletions*, bool), bool forward) {
    // A hidden list declines, so the line editor gets the key. A shown empty list swallows it and
    // changes nothing.
    if (!c->is_displaying) return false;
    if (c->variant_count > 0) change_selection(c, next(c, forward));
    return true;
}

// ---- actions

bool on_cr(CliKeyCombo, void* context) {
    CliShellCompletions* c = completions_of(context);
    if (!c->is_displaying) return false;
    // Enter with the list shown only copies the selection into the line and closes the list; the
    // line is not submitted.
    select_without_closing(c);
    close(c);
    return true;
}

bool on_up(CliKeyCombo, void* context) {
    return move(completions_of(context), step_row, false);
}
bool on_down(CliKeyCombo, void* context) {
    return move(completions_of(context), step_row, true);
}
bool on_left(CliKeyCombo, void* context) {
    return move(completions_of(context), step_index, false);
}
bool on_right(CliKeyCombo, void* context) {
    return move(completions_of(context), step_index, true);
}

bool on_tab(CliKeyCombo, void* context) {
    CliShellCompletions* c = completions_of(context);
    if (c->is_displaying) {
        move(c, step_index, true);
        return true;
    }
    compute_variants(c);
    // A single match is completed at once without a list. Zero matches, including any Tab in the
    // arguments, show "no completions".
    if (c->variant_count == 1) {
        select_without_closing(c);
    } else {
        show(c);
    }
    return true;
}

bool on_esc(CliKeyCombo, void* context) {
    CliShellCompletions* c = completions_of(context);
    if (!c->is_displaying) return false;
    close(c);
    return true;
}

// Fallback for every other key: it closes the list and returns false so the key still reaches the
// line editor. For example, typing a letter hides the list and inserts the letter.
bool close_if_shown(CliKeyCombo, void* context) {
    CliShellCompletions* c = completions_of(context);
    if (c->is_displaying) close(c);
    return false;
}

constexpr CliShellKeyComboRecord kCompletionRecords[] = {
    {{CliModKeyNo, CliKeyCR}, on_cr},       {{CliModKeyNo, CliKeyUp}, on_up},
    {{CliModKeyNo, CliKeyDown}, on_down},   {{CliModKeyNo, CliKeyLeft}, on_left},
    {{CliModKeyNo, CliKeyRight}, on_right}, {{CliModKeyNo, CliKeyTab}, on_tab},
    {{CliModKeyNo, CliKeyEsc}, on_esc},
};

}  // namespace

const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    close_if_shown,
    sizeof(kCompletionRecords) / sizeof(kCompletionRecords[0]),
    kCompletionRecords,
};

CliShellCompletions* cli_shell_completions_alloc(CliRegistry** registries, CliShell* shell,
                                                 CliShellLine* line) {
    auto* c = static_cast<CliShellCompletions*>(malloc(sizeof(CliShellCompletions)));
    c->registries = registries;
    c->shell = shell;
    c->line = line;
    return c;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    vemo_check(completions);
    clear_variants(completions);
    free(completions);
}
