// The screen of a one-command shell session, reduced to the command's output.
#include "run_transcript.h"

#include <stdio.h>
#include <string.h>

namespace {

// sizeof counts the terminating NUL, so one is taken off to get the prompt's character count; the
// welcome window and the prompt overlap search are both capped at this.
constexpr size_t kPromptLength = sizeof(kShellPrompt) - 1;
// The not-found and busy checks look only at this much of the output's start, so both messages
// must fall within its first 256 bytes.
constexpr size_t kHeadKept = 256;
// The failure line is looked for only within these last 64 bytes, after trailing blanks are
// stripped.
constexpr size_t kTailKept = 64;

// As the shell prints them (in red), at the start of the output.
const char kNotFound[] = "\033[31mcould not find command `";
// The busy case needs this start and the phrase below; the command's name lies between them, so
// the phrase is searched anywhere in the head.
const char kBusyStart[] = "\033[31mcommand `";
const char kBusyText[] = "can only be run once";
const char kFailureLine[] = "RET: 1";

// Length of the longest tail of text that is a beginning of the prompt.
size_t prompt_start_length(const std::string& text) {
    // Tries the longest overlap first, so the first match is the largest. For example, with held
    // "ab\r\n9" the tail "\r\n9" equals the prompt's first 3 characters, so 3 is returned.
    size_t longest = text.size() < kPromptLength ? text.size() : kPromptLength;
    for (size_t length = longest; length > 0; --length) {
        // Compares text's last `length` characters with the prompt's first `length` characters.
        if (text.compare(text.size() - length, length, kShellPrompt, length) == 0) return length;
    }
    return 0;
}

bool starts_with(const std::string& text, const char* start) {
    // A text shorter than `start` compares unequal, so it gives false.
    return text.compare(0, strlen(start), start) == 0;
}

}  // namespace

std::string RunTranscript::feed(const std::string& bytes) {
    std::string out;
    // Each byte moves one state machine whose state lives in the members, so how the bytes are cut
    // into pieces does not change what is returned.
    for (char c : bytes) {
        switch (phase_) {
            case Phase::Welcome:
                welcome_tail_ += c;
                // A sliding window as long as the prompt; every welcome byte is dropped, and the
                // first full match ends the welcome.
                if (welcome_tail_.size() > kPromptLength) welcome_tail_.erase(0, 1);
                if (welcome_tail_ == kShellPrompt) phase_ = Phase::Echo;
                break;
            case Phase::Echo:
                // The typed characters come back as they are; Enter starts a new line.
                if (echo_last_ == '\r' && c == '\n') phase_ = Phase::Output;
                // Remembers the previous byte across calls, so a CR at the end of one piece and an
                // LF at the start of the next still end the echo.
                echo_last_ = c;
                break;
            case Phase::Output: {
                held_ += c;
                // Everything but the longest tail that could still become the prompt is released.
                // For example, held "hi\r" keeps 1 and releases "hi". When held_ is exactly the
                // whole prompt, keep equals its size, nothing is released, and prompt_returned()
                // turns true.
                const size_t keep = prompt_start_length(held_);
                if (keep < held_.size()) {
                    release(held_.substr(0, held_.size() - keep), &out);
                    held_.erase(0, held_.size() - keep);
                }
                break;
            }
        }
    }
    return out;
}

std::string RunTranscript::finish() {
    std::string out;
    // A prompt that came back is never shown. A session cut off part-way through a prompt shows
    // its held start, as in "917" from an early end.
    if (phase_ == Phase::Output && !prompt_returned()) release(held_, &out);
    held_.clear();
    // No byte can follow any more, so a held CR goes out as a lone CR.
    if (cr_held_) {
        out += '\r';
        last_shown_ = '\r';
        cr_held_ = false;
    }
    // A final LF is added only if something was released, so an empty output stays empty.
    if (any_output_ && last_shown_ != '\n') out += '\n';
    return out;
}

void RunTranscript::release(const std::string& text, std::string* out) {
    if (text.empty()) return;
    any_output_ = true;
    // head_ grows until it is 256 bytes long and then stops; tail_ keeps a sliding window.
    if (head_.size() < kHeadKept) head_ += text.substr(0, kHeadKept - head_.size());
    tail_ += text;
    if (tail_.size() > kTailKept) tail_.erase(0, tail_.size() - kTailKept);
    for (char c : text) {
        // A CR is held for one byte: CR then LF becomes LF, while CR then anything else becomes CR
        // plus that byte, so lone-CR progress lines survive.
        if (cr_held_) {
            cr_held_ = false;
            if (c == '\n') {
                *out += '\n';
                last_shown_ = '\n';
                continue;
            }
            *out += '\r';
            last_shown_ = '\r';
        }
        if (c == '\r') {
            cr_held_ = true;
            continue;
        }
        *out += c;
        last_shown_ = c;
    }
}

RunVerdict RunTranscript::verdict() const {
    // Only the very start counts, so a line quoting the message later in the output stays Ok.
    if (starts_with(head_, kNotFound)) return RunVerdict::CommandNotFound;
    if (starts_with(head_, kBusyStart) && head_.find(kBusyText) != std::string::npos)
        return RunVerdict::CommandBusy;
    std::string last = tail_;
    while (!last.empty() && strchr(" \t\r\n", last.back()) != nullptr) last.pop_back();
    const size_t length = sizeof(kFailureLine) - 1;
    if (last.size() >= length && last.compare(last.size() - length, length, kFailureLine) == 0) {
        // The failure line must begin the kept tail or follow a line break; a longer word ending
        // in the same text does not count.
        const size_t at = last.size() - length;
        // A line of its own: "SECRET: 1" is no result.
        if (at == 0 || last[at - 1] == '\n' || last[at - 1] == '\r')
            return RunVerdict::ReturnedFailure;
    }
    return RunVerdict::Ok;
}

const char* run_verdict_describe(RunVerdict verdict) {
    switch (verdict) {
        case RunVerdict::Ok:
            return "success";
        case RunVerdict::CommandNotFound:
            return "the coprocessor has no such command";
        case RunVerdict::CommandBusy:
            return "the command is running in another shell";
        case RunVerdict::ReturnedFailure:
            return "the command reported failure (RET: 1)";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

bool run_line_check(const std::string& line, std::string* why) {
    // npos for an empty line and for one made only of spaces; a tab is not a space here but is
    // refused below.
    if (line.find_first_not_of(' ') == std::string::npos) {
        *why = "no command line given";
        return false;
    }
    if (line.size() > kRunLineMax) {
        *why = "the command line is longer than " + std::to_string(kRunLineMax) + " characters";
        return false;
    }
    for (size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        // Printable ASCII is 0x20 to 0x7E, so every byte of a multi-byte UTF-8 character is
        // refused as well.
        if (c < 0x20 || c > 0x7E) {
            // The shell would take a control byte as a key (Enter, Ctrl+C, an escape).
            char byte[8];
            snprintf(byte, sizeof(byte), "0x%02X", c);
            *why = std::string("the command line may hold printable ASCII characters only; byte ") +
                   byte + " at position " + std::to_string(i + 1);
            return false;
        }
    }
    return true;
}
