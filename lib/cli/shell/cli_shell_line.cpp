// Line editor of the shell: the edited line, cursor movement, history recall and submission,
// echoed to the terminal with ANSI sequences. Shell thread only.
#include <stdio.h>
#include <stdlib.h>

#include <cli/shell/cli_shell_i.h>
#include <vemo/core/check.h>

namespace {

// Characters trimmed off the ends of a line before it is submitted.
constexpr const char* kTrimSet = "  \n\r\t";

CliShellLine* line_of(void* context) {
    return static_cast<CliShellLine*>(context);
}

size_t shown_length(CliShellLine* line) {
    return vemo_string_size(cli_shell_line_get_shown(line));
}

size_t column_of(CliShellLine* line, size_t position) {
    return cli_shell_prompt_length(line->shell) + position + 1;
}

const char* prompt_text(CliShellLine* line) {
    return line->shell->prompt ? line->shell->prompt : "";
}

// Word covers ASCII letters, digits and underscore, and Space only ' '. Tabs and everything else
// are Other, so word moves stop at each class change.
enum class CharClass { Word, Space, Other };

CharClass class_of(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
        return CharClass::Word;
    }
    return c == ' ' ? CharClass::Space : CharClass::Other;
}

// Moves left across the run whose class matches the character before position. In "led  r",
// position 5 (after the spaces) goes to 3, and position 6 goes to 5.
size_t run_start_left(const VemoString* text, size_t position) {
    if (position == 0) return 0;
    const CharClass run = class_of(vemo_string_get_char(text, position - 1));
    while (position > 0 && class_of(vemo_string_get_char(text, position - 1)) == run) position--;
    return position;
}

size_t run_end_right(const VemoString* text, size_t position) {
    const size_t length = vemo_string_size(text);
    if (position >= length) return length;
    const CharClass run = class_of(vemo_string_get_char(text, position));
    while (position < length && class_of(vemo_string_get_char(text, position)) == run) position++;
    return position;
}

// Redraws the prompt and entry from column 1, clears any longer old text, and leaves the cursor at
// the end.
void show_entry(CliShellLine* line, size_t position) {
    line->history_position = position;
    line->line_position = shown_length(line);
    printf("\033[1G%s>: %s\033[0K", prompt_text(line),
           vemo_string_get_cstr(cli_shell_line_get_shown(line)));
}

// ---- actions

bool on_etx(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    // Ctrl+C empties entry 0 and returns to it, even when a recalled entry was shown. Stored
    // history is untouched.
    vemo_string_reset(line->history[0]);
    line->history_position = 0;
    line->line_position = 0;
    printf("^C");
    cli_shell_print_prompt(line->shell);
    return true;
}

bool on_eot(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    // Set before running exit, so submit-style prompting is skipped and the shell ends without a
    // fresh prompt.
    line->about_to_exit = true;
    printf("^D");
    VemoString* exit = vemo_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, exit);
    vemo_string_free(exit);
    return true;
}

// Command lines that carry key material (command word, then subcommand word): run, never
// kept for recall.
const char* const kSecretLines[][2] = {{"crypto", "write"}};

// The next word of text from *at (blanks skipped); *at moves past it.
bool next_word_is(const char* text, size_t* at, const char* word) {
    while (text[*at] == ' ' || text[*at] == '\t') ++*at;
    size_t n = 0;
    while (word[n] != '\0' && text[*at + n] == word[n]) ++n;
    if (word[n] != '\0') return false;
    const char after = text[*at + n];
    if (after != '\0' && after != ' ' && after != '\t') return false;
    *at += n;
    return true;
}

bool carries_secret(const VemoString* command) {
    const char* text = vemo_string_get_cstr(command);
    for (const auto& secret : kSecretLines) {
        size_t at = 0;
        // Each pair starts again from the beginning of the text.
        if (next_word_is(text, &at, secret[0]) && next_word_is(text, &at, secret[1])) return true;
    }
    return false;
}

void submit(CliShellLine* line) {
    VemoString* shown = cli_shell_line_get_shown(line);
    vemo_string_trim(shown, kTrimSet);
    // A blank line only prints a new prompt; no history changes.
    if (vemo_string_empty(shown)) {
        line->line_position = 0;
        cli_shell_print_prompt(line->shell);
        return;
    }
    VemoString* command = vemo_string_alloc_set(shown);
    // On this path, the other history entries and their order stay as they were.
    if (carries_secret(command)) {
        // Only ever typed into entry 0: a fresh empty entry replaces it (freed memory is
        // cleared), and the history stays as it was.
        vemo_string_free(line->history[0]);
        line->history[0] = vemo_string_alloc();
        line->history_position = 0;
        line->line_position = 0;
        printf("\r\n");
        cli_shell_execute_command(line->shell, command);
        vemo_string_free(command);
        if (!line->about_to_exit) cli_shell_print_prompt(line->shell);
        return;
    }

    // A command typed again is the earlier entry, so the history keeps no duplicates.
    if (line->history_position == 0) {
        for (size_t i = 1; i < line->history_entries; ++i) {
            if (vemo_string_equal(line->history[i], shown)) {
                line->history_position = i;
                break;
            }
        }
    }
    // Example: entries ["", "b", "a"] and "a" submitted. "a" is taken out, giving ["", "b"], and
    // its text goes into entry 0. The shift below gives [new "", "a", "b"], so the repeated
    // command becomes the newest.
    if (line->history_position > 0) {
        VemoString* recalled = line->history[line->history_position];
        for (size_t i = line->history_position; i + 1 < line->history_entries; ++i) {
            line->history[i] = line->history[i + 1];
        }
        line->history_entries--;
        line->history[line->history_entries] = nullptr;
        vemo_string_move(line->history[0], recalled);
    }
    // history_entries counts entry 0, so at most 9 past commands are kept. When full, the oldest
    // is dropped before the shift.
    if (line->history_entries == CLI_SHELL_HISTORY_DEPTH) {
        line->history_entries--;
        vemo_string_free(line->history[line->history_entries]);
        line->history[line->history_entries] = nullptr;
    }
    for (size_t i = line->history_entries; i > 0; --i) line->history[i] = line->history[i - 1];
    line->history[0] = vemo_string_alloc();
    line->history_entries++;
    line->history_position = 0;
    line->line_position = 0;

    // History is updated before the command runs, so the editor is ready even if the command ends
    // the shell.
    printf("\r\n");
    cli_shell_execute_command(line->shell, command);
    vemo_string_free(command);
    if (!line->about_to_exit) cli_shell_print_prompt(line->shell);
}

bool on_cr(CliKeyCombo, void* context) {
    submit(line_of(context));
    return true;
}

bool on_up(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    // Stops at the oldest stored entry; Down below stops at entry 0.
    if (line->history_position + 1 < line->history_entries) {
        show_entry(line, line->history_position + 1);
    }
    return true;
}

bool on_down(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    if (line->history_position > 0) show_entry(line, line->history_position - 1);
    return true;
}

bool on_left(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    // Keeps the cursor within the shown text before moving.
    if (line->line_position > shown_length(line)) line->line_position = shown_length(line);
    if (line->line_position > 0) {
        line->line_position--;
        printf("\033[1D");
    }
    return true;
}

bool on_right(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    if (line->line_position < shown_length(line)) {
        line->line_position++;
        printf("\033[1C");
    }
    return true;
}

bool on_home(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    line->line_position = 0;
    printf("\033[%zuG", column_of(line, 0));
    return true;
}

bool on_end(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    line->line_position = shown_length(line);
    printf("\033[%zuG", column_of(line, line->line_position));
    return true;
}

bool on_backspace(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    if (line->line_position > shown_length(line)) line->line_position = shown_length(line);
    // At position 0 there is nothing to delete, so the terminal bell rings.
    if (line->line_position == 0) {
        printf("\a");
        return true;
    }
    cli_shell_line_ensure_not_overwriting_history(line);
    VemoString* text = line->history[0];
    line->line_position--;
    vemo_string_replace_at(text, line->line_position, 1, "");
    // Redraws the tail from the cursor, then moves back over it. For "abcd" with the cursor at 2,
    // the result is "acd", "cd" is printed, and the cursor moves back 2. When nothing follows, no
    // move is sent, since a count of 0 would still move one column.
    const size_t after = vemo_string_size(text) - line->line_position;
    printf("\033[1D%s\033[0K", vemo_string_get_cstr(text) + line->line_position);
    if (after > 0) printf("\033[%zuD", after);
    return true;
}

bool on_form_feed(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    // Ctrl+L clears the screen and scrollback, homes the cursor, then redraws the prompt and line
    // with the cursor in place.
    printf("\033[2J\033[3J\033[1;1H%s>: %s\033[%zuG", prompt_text(line),
           vemo_string_get_cstr(cli_shell_line_get_shown(line)),
           column_of(line, line->line_position));
    return true;
}

bool on_ctrl_left(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    if (line->line_position > shown_length(line)) line->line_position = shown_length(line);
    line->line_position = run_start_left(cli_shell_line_get_shown(line), line->line_position);
    printf("\033[%zuG", column_of(line, line->line_position));
    return true;
}

bool on_ctrl_right(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    line->line_position = run_end_right(cli_shell_line_get_shown(line), line->line_position);
    printf("\033[%zuG", column_of(line, line->line_position));
    return true;
}

bool on_delete_word(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    if (line->line_position > shown_length(line)) line->line_position = shown_length(line);
    const size_t start = run_start_left(cli_shell_line_get_shown(line), line->line_position);
    // Nothing to the left of the cursor, so the line is left unchanged.
    if (start == line->line_position) return true;
    cli_shell_line_ensure_not_overwriting_history(line);
    VemoString* text = line->history[0];
    // Example: "led r" with the cursor at 5 removes the word run "r", leaving "led "; a second
    // Ctrl+W removes the space run.
    vemo_string_replace_at(text, start, line->line_position - start, "");
    line->line_position = start;
    printf("\033[%zuG%s\033[0K\033[%zuG", column_of(line, start),
           vemo_string_get_cstr(text) + start, column_of(line, start));
    return true;
}

bool insert_printable(CliKeyCombo combo, void* context) {
    CliShellLine* line = line_of(context);
    // Combos with modifiers or outside printable ASCII are swallowed here, so they never reach
    // anything else.
    if (combo.modifiers != CliModKeyNo || combo.key < 0x20 || combo.key > 0x7E) return true;
    if (shown_length(line) >= CLI_SHELL_LINE_LENGTH_MAX) {
        printf("\a");
        return true;
    }
    cli_shell_line_ensure_not_overwriting_history(line);
    VemoString* text = line->history[0];
    const char c = static_cast<char>(combo.key);
    // At the end, the character is appended and echoed. Mid-line, the terminal's insert mode
    // shifts the rest right so the text need not be redrawn.
    if (line->line_position == vemo_string_size(text)) {
        vemo_string_push_back(text, c);
        printf("%c", c);
    } else {
        const char inserted[2] = {c, '\0'};
        vemo_string_replace_at(text, line->line_position, 0, inserted);
        printf("\033[4h%c\033[4l", c);
    }
    line->line_position++;
    return true;
}

constexpr CliShellKeyComboRecord kLineRecords[] = {
    {{CliModKeyNo, CliKeyETX}, on_etx},
    {{CliModKeyNo, CliKeyEOT}, on_eot},
    {{CliModKeyNo, CliKeyCR}, on_cr},
    {{CliModKeyNo, CliKeyUp}, on_up},
    {{CliModKeyNo, CliKeyDown}, on_down},
    {{CliModKeyNo, CliKeyLeft}, on_left},
    {{CliModKeyNo, CliKeyRight}, on_right},
    {{CliModKeyNo, CliKeyHome}, on_home},
    {{CliModKeyNo, CliKeyEnd}, on_end},
    {{CliModKeyNo, CliKeyBackspace}, on_backspace},
    {{CliModKeyNo, CliKeyDEL}, on_backspace},
    {{CliModKeyNo, CliKeyFF}, on_form_feed},
    {{CliModKeyCtrl, CliKeyLeft}, on_ctrl_left},
    {{CliModKeyCtrl, CliKeyRight}, on_ctrl_right},
    {{CliModKeyNo, CliKeyETB}, on_delete_word},
};

}  // namespace

const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    insert_printable,
    sizeof(kLineRecords) / sizeof(kLineRecords[0]),
    kLineRecords,
};

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    auto* line = static_cast<CliShellLine*>(malloc(sizeof(CliShellLine)));
    line->shell = shell;
    // Entry 0 is the line being edited; stored commands start at index 1.
    line->history[0] = vemo_string_alloc();
    line->history_entries = 1;
    return line;
}

void cli_shell_line_free(CliShellLine* line) {
    vemo_check(line);
    // Only the first history_entries slots hold strings.
    for (size_t i = 0; i < line->history_entries; ++i) vemo_string_free(line->history[i]);
    free(line);
}

VemoString* cli_shell_line_get_shown(CliShellLine* line) {
    return line->history[line->history_position];
}

void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line) {
    // A recalled entry is copied into entry 0 before any edit, so recalling "led r" and pressing
    // Backspace changes only entry 0 and leaves the stored entry intact.
    if (line->history_position > 0) {
        vemo_string_set(line->history[0], line->history[line->history_position]);
        line->history_position = 0;
    }
    if (line->line_position > vemo_string_size(line->history[0])) {
        line->line_position = vemo_string_size(line->history[0]);
    }
}
