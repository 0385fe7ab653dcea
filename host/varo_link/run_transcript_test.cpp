// What `run` shows of a shell session and how it judges it: the welcome text, the echo and
// the prompts stay out whatever pieces the bytes come in, and the result is read from the
// start and the end of the output.
#include "run_transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Ends with the shell prompt, so the transcript leaves the welcome exactly at the welcome's last
// byte.
const std::string kWelcome =
    "\033[38;2;255;130;0m\r\n\033[97mWelcome to VARO Bar \033[93m917\033[97m Command Line "
    "Interface!\r\n\r\n\033[0mFirmware version: main 0.1.0 (1a2b3c4d built on 2026-12-16)\r\n" +
    std::string(kShellPrompt);

// What one played session showed: the output joined from every feed() and finish(), and the state
// read at its end.
struct Shown {
    std::string output;
    bool prompt_returned;
    RunVerdict verdict;
};

// Plays a session: the welcome, the echo of `line` and Enter, then `after` (the command's
// output and whatever follows), cut into pieces of `piece` bytes.
Shown play(const std::string& line, const std::string& after, size_t piece) {
    RunTranscript transcript;
    Shown shown{};
    // Enter is sent as CRLF, which is the echo that ends the echo phase.
    const std::string session = kWelcome + line + "\r\n" + after;
    // substr clamps the last piece to whatever bytes remain.
    for (size_t at = 0; at < session.size(); at += piece) {
        shown.output += transcript.feed(session.substr(at, piece));
    }
    // Read before finish(), because finish() clears the held bytes and prompt_returned() would
    // then be false.
    shown.prompt_returned = transcript.prompt_returned();
    shown.output += transcript.finish();
    // verdict() depends only on the head and tail kept while releasing, so it can be called after
    // finish().
    shown.verdict = transcript.verdict();
    return shown;
}

TEST(RunTranscript, ShowsOnlyTheOutputInAnyPieces) {
    const std::string prompt = kShellPrompt;
    struct Case {
        const char* name;
        std::string after;
        std::string output;
        bool prompt_returned;
    };
    const std::vector<Case> cases = {
        {"lines", "hello\r\nworld\r\n" + prompt, "hello\nworld\n", true},
        {"no line break at the end", "Uptime: 00d 01h 01m 01s" + prompt,
         "Uptime: 00d 01h 01m 01s\n", true},
        {"an empty line", "\r\n" + prompt, "\n", true},
        {"nothing", prompt, "", true},
        {"the prompt's text inside the output", "917>: \r\n\r\n917>:" + prompt, "917>: \n\n917>:\n",
         true},
        {"a lone CR is kept", "50%\r100%\r\n" + prompt, "50%\r100%\n", true},
        {"the prompt followed by more output", "a" + prompt + "b\r\n", "a\n917>: b\n", false},
        {"a session that ends early", "partial\r\n\r\n917", "partial\n\n917\n", false},
    };
    for (const Case& c : cases) {
        // Pieces of 1 split every CRLF and the prompt across calls; 4096 feeds the whole session
        // in one call.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{63}, size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Shown shown = play("echo x", c.after, piece);
            EXPECT_EQ(shown.output, c.output);
            EXPECT_EQ(shown.prompt_returned, c.prompt_returned);
        }
    }
}

TEST(RunTranscript, IsNotReadyBeforeTheFirstPrompt) {
    RunTranscript transcript;
    // All but the last byte of the welcome: the prompt is not yet complete.
    EXPECT_EQ(transcript.feed(kWelcome.substr(0, kWelcome.size() - 1)), "");
    EXPECT_FALSE(transcript.ready());
    EXPECT_EQ(transcript.feed(kWelcome.substr(kWelcome.size() - 1)), "");
    EXPECT_TRUE(transcript.ready());
    // The echo phase has started, so no prompt can have returned yet.
    EXPECT_FALSE(transcript.prompt_returned());
}

TEST(RunTranscript, JudgesTheResultFromTheOutput) {
    const std::string prompt = kShellPrompt;
    struct Case {
        std::string after;
        RunVerdict verdict;
    };
    const std::vector<Case> cases = {
        {"hello\r\n" + prompt, RunVerdict::Ok},
        {"\033[31mcould not find command `frob`, try `help`\033[0m" + prompt,
         RunVerdict::CommandNotFound},
        {"\033[31mcommand `crypto` can only be run once, try closing other instances of the "
         "CLI shell\033[0m" +
             prompt,
         RunVerdict::CommandBusy},
        {"Key 0:1:2A read ERROR: NotFound\r\nRET: 1\r\n" + prompt, RunVerdict::ReturnedFailure},
        {"RET: 1" + prompt, RunVerdict::ReturnedFailure},
        {"RET: 1\r\n  \r\n" + prompt, RunVerdict::ReturnedFailure},
        {"Wipe NWP flash user\r\nRET: 0\r\n" + prompt, RunVerdict::Ok},
        {"RET: 1\r\nRET: 0\r\n" + prompt, RunVerdict::Ok},
        {"RET: 10\r\n" + prompt, RunVerdict::Ok},
        {"SECRET: 1\r\n" + prompt, RunVerdict::Ok},
        {"said: could not find command `x`\r\n" + prompt, RunVerdict::Ok},
        {std::string(5000, 'x') + "\r\nRET: 1\r\n" + prompt, RunVerdict::ReturnedFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after.substr(0, 60));
        // Pieces of 7 split the messages and the prompt at varied points.
        EXPECT_EQ(play("cmd", c.after, 7).verdict, c.verdict);
    }
}

TEST(RunTranscript, AcceptsOnlyLinesTheShellTakesAsTyped) {
    std::string why;
    for (const std::string& line : {std::string("echo hello"), std::string(" help "),
                                    std::string("log ?"), std::string(kRunLineMax, 'x'),
                                    // as long as the shell's own line
                                    "crypto write 0 " + std::string(2048 - 15, 'a')}) {
        EXPECT_TRUE(run_line_check(line, &why)) << line << ": " << why;
    }
    const std::vector<std::string> refused = {
        "",
        "   ",
        "echo\ra",
        "echo\t1",
        "echo \x03",
        "echo \x1b[A",
        "caf\xc3\xa9",
        std::string(kRunLineMax + 1, 'x'),
        std::string("a\0b", 3),
    };
    for (const std::string& line : refused) {
        // Cleared so that each refusal must set a reason of its own.
        why.clear();
        EXPECT_FALSE(run_line_check(line, &why)) << line;
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
