// What `varo-link run` makes of the shell's screen bytes: it drops the welcome text, the
// echo of the typed command line and the prompts, turns CRLF into LF, notices the prompt
// coming back, and judges the command's result from its output.
#pragma once

#include <stddef.h>

#include <string>

// As the coprocessor's shell prints its prompt: on a line of its own.
inline constexpr char kShellPrompt[] = "\r\n917>: ";

enum class RunVerdict {
    Ok,
    CommandNotFound,  // the shell knows no such command
    CommandBusy,      // a command that runs once at a time is running in another shell
    ReturnedFailure,  // the output's last line is "RET: 1"
};

class RunTranscript {
   public:
    // Takes screen bytes in any pieces; returns the output to show now. Bytes that may be
    // the start of the prompt are held until the next piece tells.
    std::string feed(const std::string& bytes);
    // The welcome text has ended with the first prompt: the command line may be typed.
    bool ready() const { return phase_ != Phase::Welcome; }
    // Everything after the submitted line ends with the prompt. The command is over unless
    // more bytes follow, which would make the prompt part of the output.
    bool prompt_returned() const { return phase_ == Phase::Output && held_ == kShellPrompt; }
    // The rest of the output, for the end: the held bytes when the prompt did not return,
    // and a final line break for output that ends without one.
    std::string finish();
    RunVerdict verdict() const;

   private:
    enum class Phase { Welcome, Echo, Output };

    void release(const std::string& text, std::string* out);

    Phase phase_ = Phase::Welcome;
    std::string welcome_tail_;
    char echo_last_ = 0;
    std::string held_;      // a tail of the output that may be the prompt
    bool cr_held_ = false;  // a CR released last, waiting to see whether LF follows
    bool any_output_ = false;
    char last_shown_ = 0;
    // Enough of the output to judge it: its start and its end.
    std::string head_;
    std::string tail_;
};

const char* run_verdict_describe(RunVerdict verdict);

// A command line that the shell will take as typed: 1 to kRunLineMax printable ASCII
// characters, not only spaces. False with the reason otherwise.
// As long as the shell's line editor takes (CLI_SHELL_LINE_LENGTH_MAX); provisioning lines (the largest key or a
// certificate in hexadecimal for `crypto write`) need all of it.
constexpr size_t kRunLineMax = 2048;
bool run_line_check(const std::string& line, std::string* why);
