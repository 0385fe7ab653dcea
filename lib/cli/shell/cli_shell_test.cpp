// Shell driven as a terminal would: key bytes into the pipe, screen bytes out of it. The test
// thread is the terminal; commands of a test registry stand in for the firmware's.
#include <string>
#include <vector>

#include <cli/cli_command.h>
#include <cli/shell/cli_shell.h>
#include <gtest/gtest.h>
#include <vemo/core/kernel.h>
#include <vemo/core/string.h>
#include <vemo/core/thread.h>

#include "support/firmware_test.h"

namespace {

// Firmware standard output of the calling thread (test code's own printf is the host's).
void out(const std::string& text) {
    // Flushing at once keeps the text from sitting in a buffer when the test reads the screen
    // after its settle delay.
    vemo_thread_stdout_write(text.data(), text.size());
    vemo_thread_stdout_flush();
}

// Echoes its argument string in brackets, so a test sees what the shell passed on: "show a  b "
// gives "[a  b]", with the inner double space kept and the trailing space gone, and a bare "show"
// gives "[]".
void cmd_show(PipeSide*, VemoString* args, void*) {
    out("[" + std::string(vemo_string_get_cstr(args)) + "]");
}

// Prints the name of the thread it runs in. A default command gives its own name, "where", while
// "inline", flagged to use the shell thread, gives "CliShell".
void cmd_where(PipeSide*, VemoString*, void*) {
    out(vemo_thread_get_name(vemo_thread_get_current_id()));
}

// Runs until Ctrl+C or until the shell's other side goes away.
void cmd_wait(PipeSide* pipe, VemoString*, void*) {
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) vemo_delay_ms(10);
    out("stopped");
}

void motd(void*) {
    out("MOTD");
}

// Printed before each new line of input. The prompt text plus ">: " takes six columns, so typed
// text starts at column 7, which is why the start of the line shows up as \033[7G below.
const char* const kPrompt = "\r\n917>: ";

// Holds the terminal's side of the pipe (alices_side) while a shell thread serves the other side
// (bobs_side). The constructor starts the shell, and the destructor ends and frees it.
struct Terminal {
    PipeSideBundle pipe;
    CliRegistry* registry;
    CliShell* shell;
    // Set by expect_ended once the test has already freed alices_side, so that the destructor does
    // not free it a second time.
    bool ended = false;

    explicit Terminal(CliRegistry* shared = nullptr) {
        // There are 4096 bytes each way with a trigger level of 1, and type() sends 256 bytes at a
        // time, so the echo of one piece always fits.
        pipe = pipe_alloc(4096, 1);
        // A shared registry lets several terminals run the same commands, as the exclusive-command
        // test needs; the caller then frees it.
        registry = shared ? shared : make_registry();
        owns_registry = shared == nullptr;
        shell = cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr);
        cli_shell_set_prompt(shell, "917");
        // The terminal frees only alices_side; bobs_side is left to the shell through this call.
        cli_shell_free_pipe_on_exit(shell);
        // Started last, after the prompt is set, so that even the first prompt carries it.
        cli_shell_start(shell);
    }

    ~Terminal() {
        // Freeing the terminal's side breaks the pipe, which is what ends a shell that is still
        // reading, or a command waiting in cmd_wait; only then can the join return.
        if (!ended) pipe_free(pipe.alices_side);
        cli_shell_join(shell);
        cli_shell_free(shell);
        if (owns_registry) cli_registry_free(registry);
    }

    // Static, so that a test can build one registry for two terminals. "show" and "shout" share
    // the "sh" prefix used by the completion tests, "inline" is cmd_where on the shell thread, and
    // "solo" is cmd_wait flagged exclusive.
    static CliRegistry* make_registry() {
        CliRegistry* r = cli_registry_alloc();
        cli_registry_add_command(r, "show", CliCommandFlagDefault, cmd_show, nullptr);
        cli_registry_add_command(r, "shout", CliCommandFlagDefault, cmd_show, nullptr);
        cli_registry_add_command(r, "where", CliCommandFlagDefault, cmd_where, nullptr);
        cli_registry_add_command(r, "inline", CliCommandFlagUseShellThread, cmd_where, nullptr);
        cli_registry_add_command(r, "wait", CliCommandFlagDefault, cmd_wait, nullptr);
        cli_registry_add_command(r, "solo", CliCommandFlagExclusive, cmd_wait, nullptr);
        return r;
    }

    std::string read() {
        // Takes only what has already arrived. Asking pipe_receive for exactly the bytes available
        // lets it return without waiting; with nothing available, the result is an empty string.
        std::string text(pipe_bytes_available(pipe.alices_side), '\0');
        pipe_receive(pipe.alices_side, text.data(), text.size());
        return text;
    }

    // Sends the keys (in pieces, so the echo never fills the pipe), lets the shell work for
    // a while of firmware time and returns what it printed.
    std::string type(const std::string& keys, uint32_t settle_ms = 30) {
        std::string screen;
        // For example, 2100 keys go as eight pieces of 256 and one of 52, each followed by the
        // settle delay and a read.
        for (size_t sent = 0; sent < keys.size(); sent += 256) {
            std::string piece = keys.substr(sent, 256);
            EXPECT_EQ(pipe_send(pipe.alices_side, piece.data(), piece.size()), piece.size());
            vemo_delay_ms(settle_ms);
            screen += read();
        }
        // With no keys the loop never runs, so this branch still waits and collects output; that
        // is how the tests read the greeting and whatever the shell prints on its own after a
        // pause.
        if (keys.empty()) {
            vemo_delay_ms(settle_ms);
            screen += read();
        }
        return screen;
    }

    // The shell ended on its own: its side is gone.
    void expect_ended() {
        // Join first: it returns only once the shell thread has finished, so the check below sees
        // the pipe as the shell left it.
        cli_shell_join(shell);
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
        // This is the last side of the pipe, so pipe_free also releases the buffers and the shared
        // state.
        pipe_free(pipe.alices_side);
        ended = true;
    }

   private:
    bool owns_registry = false;
};

// Key sequences as a terminal sends them; the Ctrl variants carry the modifier parameter 5.
const std::string kCtrlLeft = "\033[1;5D";
const std::string kCtrlRight = "\033[1;5C";
const std::string kUp = "\033[A";
const std::string kDown = "\033[B";
const std::string kLeft = "\033[D";
const std::string kRight = "\033[C";

// The name painted inverted by the last selection change.
std::string selected_in(const std::string& screen) {
    // \033[7m switches to inverse video, and the last one on screen marks the current selection.
    size_t at = screen.rfind("\033[7m");
    if (at == std::string::npos) return "";
    // The name starts after that four-byte sequence and sits in a cell padded to 30 columns, so
    // cutting at the first space leaves just the name: \033[7m, "show" and 26 spaces give "show".
    std::string name = screen.substr(at + 4, 30);
    return name.substr(0, name.find(' '));
}

}  // namespace

TEST(CliShell, GreetingRunAndUnknownCommand) {
    run_in_firmware([] {
        Terminal t;
        EXPECT_EQ(t.type(""), std::string("MOTD") + kPrompt);
        // A submitted line is followed by "\r\n" before the command's output.
        EXPECT_EQ(t.type("show a  b \r"), std::string("show a  b \r\n[a  b]") + kPrompt);
        EXPECT_EQ(t.type("show\r"), std::string("show\r\n[]") + kPrompt);
        EXPECT_EQ(t.type("where\r"), std::string("where\r\nwhere") + kPrompt);
        EXPECT_EQ(t.type("inline\r"), std::string("inline\r\nCliShell") + kPrompt);
        // A blank line runs nothing and gets no extra line break, since the prompt brings its own.
        EXPECT_EQ(t.type("   \r"), std::string("   ") + kPrompt);
        // Only the first word is named, in red (SGR 31), with the colour reset afterwards.
        EXPECT_EQ(
            t.type("nope x\r"),
            std::string("nope x\r\n\033[31mcould not find command `nope`, try `help`\033[0m") +
                kPrompt);
    });
}

TEST(CliShell, EditingKeys) {
    run_in_firmware([] {
        Terminal t;
        t.type("");
        EXPECT_EQ(t.type("abc"), "abc");
        // The cursor starts after "abc", at column 10.
        EXPECT_EQ(t.type(kLeft), "\033[1D");
        // Inserting mid-line wraps the character in insert mode on and off, so the "c" after it
        // shifts right on screen.
        EXPECT_EQ(t.type("X"), "\033[4hX\033[4l");
        // DEL removes the X before the cursor: step back, repaint the rest ("c"), clear to the
        // end, and step back to the cursor.
        EXPECT_EQ(t.type("\x7f"), "\033[1Dc\033[0K\033[1D");
        EXPECT_EQ(t.type("\033[H"), "\033[7G");
        EXPECT_EQ(t.type(kLeft), "");
        // Backspace with nothing before the cursor rings the bell, while Left there prints nothing
        // at all.
        EXPECT_EQ(t.type("\b"), "\a");
        EXPECT_EQ(t.type(kRight), "\033[1C");
        // End goes to column 10, just after the three characters.
        EXPECT_EQ(t.type("\033[F"), "\033[10G");
        EXPECT_EQ(t.type(kRight), "");
        // Ctrl+L clears the screen and the scrollback, homes the cursor, redraws the prompt and
        // the line, and puts the cursor back where it was.
        EXPECT_EQ(t.type("\x0c"), "\033[2J\033[3J\033[1;1H917>: abc\033[10G");
        // Ctrl+C drops the line and prints a fresh prompt; the Enter after it submits an empty
        // line.
        EXPECT_EQ(t.type("\x03"), std::string("^C") + kPrompt);
        EXPECT_EQ(t.type("\r"), kPrompt);
    });
}

TEST(CliShell, WordRuns) {
    run_in_firmware([] {
        Terminal t;
        t.type("");
        t.type("ab+c def");
        // Each run of letters, of punctuation or of spaces is a stop of its own: "ab", "+", "c", "
        // " and "def" start at columns 7, 9, 10, 11 and 12.
        EXPECT_EQ(t.type(kCtrlLeft), "\033[12G");  // start of "def"
        EXPECT_EQ(t.type(kCtrlLeft), "\033[11G");  // the space
        EXPECT_EQ(t.type(kCtrlLeft), "\033[10G");  // "c"
        EXPECT_EQ(t.type(kCtrlLeft), "\033[9G");   // "+"
        EXPECT_EQ(t.type(kCtrlLeft), "\033[7G");   // column 0
        EXPECT_EQ(t.type(kCtrlLeft), "\033[7G");
        EXPECT_EQ(t.type(kCtrlRight), "\033[9G");
        // Ctrl+Right walks the same stops forward and stays at 15, the end of the line.
        EXPECT_EQ(t.type(kCtrlRight + kCtrlRight + kCtrlRight + kCtrlRight + kCtrlRight),
                  "\033[10G\033[11G\033[12G\033[15G\033[15G");
        // Inside the first word: Ctrl+W deletes what is before the cursor.
        t.type("\033[H" + kRight);
        // Home then Right puts the cursor at column 8. Ctrl+W removes "a", repaints "b+c def" from
        // column 7 and returns there. A second Ctrl+W at the start prints nothing.
        EXPECT_EQ(t.type("\x17"), "\033[7Gb+c def\033[0K\033[7G");
        EXPECT_EQ(t.type("\x17"), "");
        // The command word is everything up to the first space, so "+" stays part of it.
        EXPECT_EQ(t.type("\r"), std::string("\r\n\033[31mcould not find command `b+c`, try `help`"
                                            "\033[0m") +
                                    kPrompt);
    });
}

TEST(CliShell, HistoryKeepsNoDuplicatesAndNineCommands) {
    run_in_firmware([] {
        Terminal t;
        t.type("");
        // The second "show 1" is not added again but moved to the front, which leaves two entries.
        t.type("show 1\rshow 2\rshow 1\r");
        EXPECT_EQ(t.type(kDown), "");
        // Recall repaints the whole line from column 1: the prompt, the entry, then a clear to the
        // end.
        EXPECT_EQ(t.type(kUp), "\033[1G917>: show 1\033[0K");
        EXPECT_EQ(t.type(kUp), "\033[1G917>: show 2\033[0K");
        EXPECT_EQ(t.type(kUp), "");
        // Down past the newest entry returns to the empty line being typed.
        EXPECT_EQ(t.type(kDown + kDown), "\033[1G917>: show 1\033[0K\033[1G917>: \033[0K");
        EXPECT_EQ(t.type(kDown), "");

        // A recalled entry that is edited becomes a new line; the entry itself stays.
        t.type(kUp + "x");
        // "show 1x" is now the line being typed, so Up reaches "show 1" and Down comes back to the
        // edit.
        EXPECT_EQ(t.type(kUp), "\033[1G917>: show 1\033[0K");
        EXPECT_EQ(t.type(kDown), "\033[1G917>: show 1x\033[0K");
        t.type("\x03");

        // Submitting a recalled entry moves it to the front.
        t.type(kUp + kUp + "\r");
        EXPECT_EQ(t.type(kUp), "\033[1G917>: show 2\033[0K");
        t.type("\x03");

        // Twelve new commands go on top of the two entries, and only the nine newest stay: "show
        // 11" down to "show 3".
        for (int i = 0; i < 12; ++i) t.type("show " + std::to_string(i) + "\r");
        std::string screen;
        for (int i = 0; i < 9; ++i) screen = t.type(kUp);
        EXPECT_EQ(screen, "\033[1G917>: show 3\033[0K");
        EXPECT_EQ(t.type(kUp), "");
    });
}

// Lines that carry key bytes run but are not kept for recall; similar lines are.
TEST(CliShell, HistoryKeepsNoKeyMaterial) {
    run_in_firmware([] {
        Terminal t;
        t.type("");
        const struct {
            const char* line;
            bool kept;
        } cases[] = {
            {"crypto write 0 0 10 0 16 000102030405060708090a0b0c0d0e0f", false},
            {"  crypto \twrite 0 0 11 0 16 000102030405060708090a0b0c0d0e0f", false},
            {"crypto list 0", true},
            {"crypto writer 1", true},
            {"cryptowrite 1", true},
        };
        for (const auto& c : cases) {
            // Submitted first, so that a line which is not kept leaves "show before" as the newest
            // entry for Up.
            t.type("show before\r");
            t.type(std::string(c.line) + "\r");
            const std::string recalled = t.type(kUp);
            std::string expected = "\033[1G917>: ";
            std::string line = c.line;
            line.erase(0, line.find_first_not_of(" "));
            expected += c.kept ? line : "show before";
            expected += "\033[0K";
            EXPECT_EQ(recalled, expected) << c.line;
            // Ctrl+C drops the recalled text before the next case.
            t.type("\x03");
        }
    });
}

TEST(CliShell, CompletionOfASingleMatchAndNothingAfterTheWord) {
    run_in_firmware([] {
        Terminal t;
        t.type("");
        // A single match replaces the word in place: the cursor goes back to column 7, the full
        // name is printed, and the rest is cleared.
        EXPECT_EQ(t.type("inl\t"), "inl\033[7Ginline\033[0K");
        EXPECT_EQ(t.type("\r"), std::string("\r\nCliShell") + kPrompt);
        // Mid-line: the cursor goes back to the end of the completed word.
        t.type("whe x" + kLeft + kLeft);
        // Once "where" is completed, the cursor returns to column 12, before " x".
        EXPECT_EQ(t.type("\t"), "\033[7Gwhere x\033[0K\033[12G");
        t.type("\x03");
        // After the command word and a space there is nothing to complete.
        EXPECT_EQ(t.type("show \t"),
                  "show \n\r\033[31mno completions\033[0m\033[0J\033[1A\033[12G");
        // The next key first clears the message below and is then echoed.
        EXPECT_EQ(t.type("1"), "\033[12G\033[0J\033[12G1");
    });
}

TEST(CliShell, CompletionListAndSelection) {
    run_in_firmware([] {
        Terminal t;
        t.type("");
        // Every name of the global registry, then the built-ins, in iteration order.
        std::vector<std::string> names;
        // The registry's iteration order decides where each name lands in the list, so it is read
        // here rather than assumed.
        CliRegistryCommands* commands = cli_registry_get_commands(t.registry);
        for (auto* e = cli_registry_commands_first(commands); e;
             e = cli_registry_commands_next(commands, e)) {
            names.push_back(vemo_string_get_cstr(cli_registry_commands_entry_name(e)));
        }
        std::vector<std::string> sh;
        for (const auto& n : names) {
            if (n.rfind("sh", 0) == 0) sh.push_back(n);
        }
        // A throwaway registry holding the three built-in names, used only to learn the order they
        // iterate in.
        CliRegistry* builtins = cli_registry_alloc();
        for (const char* n : {"help", "?", "exit"}) {
            cli_registry_add_command(builtins, n, CliCommandFlagUseShellThread, cmd_show, nullptr);
        }
        commands = cli_registry_get_commands(builtins);
        for (auto* e = cli_registry_commands_first(commands); e;
             e = cli_registry_commands_next(commands, e)) {
            names.push_back(vemo_string_get_cstr(cli_registry_commands_entry_name(e)));
        }
        cli_registry_free(builtins);
        ASSERT_EQ(names.size(), 9u);
        ASSERT_EQ(sh.size(), 2u);

        char cell[96];
        // Each name fills a 30-column cell, and the selected one, the first at the start, is in
        // inverse video.
        snprintf(cell, sizeof(cell), "\033[7m%-30s\033[0m%-30s", sh[0].c_str(), sh[1].c_str());
        // Tab after "sh" lists both names on the next line, clears below, then goes up one line
        // and back to column 9, after "sh".
        EXPECT_EQ(t.type("sh\t"), std::string("sh\n\r") + cell + "\033[0J\033[1A\033[9G");
        // Further Tabs move the selection and wrap from the last name to the first.
        EXPECT_EQ(selected_in(t.type("\t")), sh[1]);
        EXPECT_EQ(selected_in(t.type("\t")), sh[0]);
        // Enter takes the selection and closes the list.
        EXPECT_EQ(t.type("\r"), "\033[7G" + sh[0] + "\033[0K\033[" +
                                    std::to_string(7 + sh[0].size()) + "G\033[0J\033[" +
                                    std::to_string(7 + sh[0].size()) + "G");
        t.type("\x03");

        // Nine names: three columns of three rows.
        std::string shown = t.type("\t");
        EXPECT_EQ(selected_in(shown), names[0]);
        EXPECT_NE(shown.find("\033[0J\033[4A\033[7G"), std::string::npos);
        struct Step {
            std::string key;
            size_t index;
        };
        // Names are laid out three per row, in order. Down adds three and, past the last row,
        // moves to the top of the next column, wrapping from the last column to 0 (6 to 1, 8 to
        // 0). Up is the reverse (1 to 6, 0 to 8). Left and Right step one name back or forward,
        // with wrap (8 to 0).
        const Step steps[] = {{kDown, 3},  {kDown, 6},  {kDown, 1},  {kUp, 6},    {kLeft, 5},
                              {kRight, 6}, {kRight, 7}, {kRight, 8}, {kRight, 0}, {kUp, 8},
                              {kLeft, 7},  {kDown, 2},  {kDown, 5},  {kDown, 8},  {kDown, 0}};
        for (const Step& s : steps) {
            EXPECT_EQ(selected_in(t.type(s.key)), names[s.index]) << s.index;
        }
        // A lone ESC closes the list once 10 ms of silence have passed.
        EXPECT_EQ(t.type("\033", 5), "");
        // The list is cleared below, and the cursor is put back at column 7 of the empty line.
        EXPECT_EQ(t.type("", 10), "\033[7G\033[0J\033[7G");
        // With the list closed the arrows are the editor's again.
        EXPECT_EQ(t.type(kUp), "");
    });
}

TEST(CliShell, CtrlDAndExitEndTheShell) {
    run_in_firmware([] {
        {
            Terminal t;
            t.type("");
            // Ctrl+D ends the shell even with text on the line; it shows "^D" and no prompt.
            EXPECT_EQ(t.type("ab\x04"), "ab^D");
            t.expect_ended();
        }
        {
            Terminal t;
            t.type("");
            EXPECT_EQ(t.type("exit\r"), "exit\r\n");
            t.expect_ended();
        }
    });
}

TEST(CliShell, HelpListsBothRegistries) {
    run_in_firmware([] {
        Terminal t;
        t.type("");
        std::string screen = t.type("?\r");
        // The output starts right after the echoed line with the header, then switches to green
        // for the names.
        EXPECT_EQ(screen.rfind("?\r\nAvailable commands:\r\n\033[32m", 0), 0u) << screen;
        for (const char* name :
             {"show", "shout", "where", "inline", "wait", "solo", "help", "exit"}) {
            char cell[40];
            snprintf(cell, sizeof(cell), "%-30s", name);
            EXPECT_NE(screen.find(cell), std::string::npos) << name;
        }
        // Nine names: three full rows.
        size_t breaks = 0;
        // Counts the line breaks after the start of the name table.
        for (size_t at = screen.find("\033[32m");
             (at = screen.find("\r\n", at + 1)) != std::string::npos;) {
            breaks++;
        }
        EXPECT_EQ(breaks, 3u + 2u);  // the rows, the documentation line, the prompt
        EXPECT_NE(screen.find("\033[0m\r\nFind out more: https://"), std::string::npos);
    });
}

TEST(CliShell, LongRunningCommandStopsOnCtrlCOrBrokenPipe) {
    run_in_firmware([] {
        {
            Terminal t;
            t.type("");
            // While the command runs there is only the echo, with no prompt.
            EXPECT_EQ(t.type("wait\r", 100), "wait\r\n");
            // Keys go to the command while it runs; Ctrl+C ends it.
            EXPECT_EQ(t.type("\x03", 100), std::string("stopped") + kPrompt);
            EXPECT_EQ(t.type("show\r"), std::string("show\r\n[]") + kPrompt);
        }
        {
            Terminal t;
            // No greeting is read, and the command is still running when the terminal goes out of
            // scope.
            t.type("wait\r", 100);
            // Freeing the terminal's side (the destructor) ends command and shell.
        }
    });
}

TEST(CliShell, ExclusiveCommandRunsOnceAcrossShells) {
    run_in_firmware([] {
        // One registry serves both terminals, so the exclusive flag applies across them; neither
        // terminal frees it.
        CliRegistry* registry = Terminal::make_registry();
        {
            Terminal first(registry);
            Terminal second(registry);
            first.type("");
            second.type("");
            first.type("solo\r");
            EXPECT_EQ(
                second.type("solo\r"),
                std::string("solo\r\n\033[31mcommand `solo` can only be run once, try closing "
                            "other instances of the CLI shell\033[0m") +
                    kPrompt);
            first.type("\x03");
            // Once first is stopped, second can run it; only the echo shows while it waits.
            EXPECT_EQ(second.type("solo\r"), "solo\r\n");
            second.type("\x03");
        }
        // Freed only after both terminals have ended, because neither of them owns it.
        cli_registry_free(registry);
    });
}

TEST(CliShell, HostileInputStaysBounded) {
    run_in_firmware([] {
        Terminal t;
        t.type("");
        std::string screen = t.type(std::string(2100, 'a'));
        // The line holds 2048 characters, and each of the 52 keys beyond that rings the bell
        // instead.
        EXPECT_EQ(screen, std::string(2048, 'a') + std::string(52, '\a'));
        t.type("\x03");
        // Control bytes and raw high bytes are no keys; broken escape sequences end
        // harmlessly (their tail is plain text).
        std::string junk;
        for (int b = 0x80; b < 0x100; ++b) junk += static_cast<char>(b);
        junk += "\x01\x02\x05\x06\x0b\x0e\x1f\x1b\x1b";
        EXPECT_EQ(t.type(junk), "");
        EXPECT_EQ(t.type("\033[1;\033[1;9Z\033[99~\033[1;5"), "[1;9Z9~");
        // Ctrl+C drops whatever text the broken sequences left on the line.
        t.type("\x03");
        EXPECT_EQ(t.type("show ok\r"), std::string("show ok\r\n[ok]") + kPrompt);
    });
}

TEST(CliShell, EndsAtOnceOnABrokenPipe) {
    run_in_firmware([] {
        // A small pipe whose terminal side is freed before the shell even starts, so the shell
        // finds it broken from its first moment.
        PipeSideBundle pipe = pipe_alloc(64, 1);
        CliRegistry* registry = Terminal::make_registry();
        CliShell* shell = cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr);
        cli_shell_free_pipe_on_exit(shell);
        pipe_free(pipe.alices_side);
        cli_shell_start(shell);
        cli_shell_join(shell);
        cli_shell_free(shell);
        cli_registry_free(registry);
    });
    // Checked after run_in_firmware returns: the shell logged nothing tagged with its name on the
    // way out.
    EXPECT_EQ(captured_log().find("[CliShell] "), std::string::npos);
}
