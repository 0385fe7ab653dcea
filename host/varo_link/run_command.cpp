// varo-link run: one command line in a fresh shell session; its output goes to standard
// output as it arrives, and the exit status tells whether it failed.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <string>

#include "cli_link.h"
#include "link_command.h"
#include "link_session.h"
#include "link_terminal.h"
#include "link_wait.h"
#include "run_transcript.h"

namespace {

constexpr int kRoundMs = 10;
// The prompt counts as returned once nothing follows it for this long: a command whose
// output merely ends with the prompt's text goes on printing. Longer than a frame takes at
// the slowest rate a serial port is likely to run.
constexpr uint64_t kPromptSettleMs = 200;
// For the coprocessor's answer to our Disconnect, so that its shell is gone before the link.
constexpr uint64_t kGoodbyeMs = 1000;
// After Ctrl+C, for the command to stop and the prompt to come back.
constexpr uint64_t kInterruptMs = 2000;
constexpr char kInterruptKey = 0x03;

bool show(FILE* out, const std::string& text) {
    if (text.empty()) return true;
    fwrite(text.data(), 1, text.size(), out);
    return fflush(out) == 0 && !ferror(out);
}

// Ends the session from this side and gives the coprocessor a moment to answer.
void say_goodbye(LinkCommandContext& context, LinkSession& session, CliClient& cli) {
    if (!cli.spawned() || cli.closed_by_coprocessor()) return;
    cli.disconnect();
    const uint64_t begin = link_monotonic_ms();
    while (!cli.closed_by_coprocessor() && link_monotonic_ms() - begin < kGoodbyeMs) {
        for (const LinkEvent& event : link_round(session, context.port, nullptr, 0, kRoundMs)) {
            if (event.kind == LinkEventKind::Lost) return;
        }
    }
}

}  // namespace

int link_command_run(LinkCommandContext& context) {
    std::string line;
    for (const std::string& word : context.options.command_args)
        line += (line.empty() ? "" : " ") + word;
    std::string why;
    if (!run_line_check(line, &why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitUsage;
    }

    StopSignals stop;
    LinkSession session(context.port, context.revision);
    CliClient cli(session.link());
    int status = link_bring_up(context, session, IntercomChannelIdCli, &stop);
    if (status != kLinkExitOk) return status;
    cli.spawn_when_ready();

    RunTranscript transcript;
    bool line_sent = false;
    // Ctrl+C: the command was interrupted at the shell; the session ends once it stopped.
    uint64_t interrupted_at = 0;
    const uint64_t spawned_at = link_monotonic_ms();
    uint64_t last_screen_ms = spawned_at;
    pollfd stop_fd{stop.fd(), POLLIN, 0};
    for (;;) {
        for (const LinkEvent& event : link_round(session, context.port, &stop_fd, 1, kRoundMs)) {
            if (event.kind == LinkEventKind::Lost) {
                // The port is gone or the coprocessor started over: no shell to leave.
                show(context.out, transcript.finish());
                fprintf(context.err, "varo-link: %s\n", link_event_describe(event).c_str());
                return kLinkExitFailed;
            }
            if (event.kind == LinkEventKind::Fault || event.kind == LinkEventKind::Recovered)
                fprintf(context.err, "varo-link: %s\n", link_event_describe(event).c_str());
        }
        const uint64_t now = link_monotonic_ms();
        const std::string screen = cli.take_screen();
        if (!screen.empty()) {
            last_screen_ms = now;
            if (!show(context.out, transcript.feed(screen))) {
                say_goodbye(context, session, cli);
                fprintf(context.err, "varo-link: cannot write the output\n");
                return kLinkExitFailed;
            }
        }
        if (stop.caught() == SIGINT && line_sent && interrupted_at == 0) {
            // As at the shell's own terminal: the command stops, the prompt comes back.
            cli.type(std::string(1, kInterruptKey));
            interrupted_at = now;
        }
        const bool interrupt_over =
            interrupted_at != 0 && ((transcript.prompt_returned() && now - last_screen_ms >= kPromptSettleMs) ||
                                    now - interrupted_at >= kInterruptMs);
        if (stop.caught() && (interrupted_at == 0 || interrupt_over)) {
            show(context.out, transcript.finish());
            say_goodbye(context, session, cli);
            return kLinkExitSignalBase + stop.caught();
        }
        if (transcript.ready() && !line_sent) {
            cli.type(line + "\r");
            line_sent = true;
        }
        if (interrupted_at == 0 && transcript.prompt_returned() && now - last_screen_ms >= kPromptSettleMs)
            break;
        if (cli.closed_by_coprocessor()) {
            show(context.out, transcript.finish());
            fprintf(context.err, "varo-link: the coprocessor ended the shell session\n");
            return kLinkExitFailed;
        }
        if (!transcript.ready() && now - spawned_at >= context.options.timeout_ms) {
            fprintf(context.err, "varo-link: the coprocessor's shell did not start within %u ms\n",
                    context.options.timeout_ms);
            say_goodbye(context, session, cli);
            return kLinkExitFailed;
        }
    }

    show(context.out, transcript.finish());
    say_goodbye(context, session, cli);
    if (cli.malformed_count() > 0) {
        fprintf(context.err, "varo-link: ignored %zu malformed shell messages, the last: %s\n",
                cli.malformed_count(), cli.last_malformed().c_str());
    }
    const RunVerdict verdict = transcript.verdict();
    if (verdict == RunVerdict::Ok) return kLinkExitOk;
    fprintf(context.err, "varo-link: %s\n", run_verdict_describe(verdict));
    return kLinkExitCommandFailed;
}

void link_command_add_run(CLI::App& app, LinkOptions& options) {
    CLI::App* run = link_command_add(
        app, options, "run",
        "run one shell command line that ends and print its output; exit 2 when the command "
        "is not found or its output ends with RET: 1. A command that does not end (top, log) "
        "streams until Ctrl+C, which reaches the shell as its interrupt key and ends the "
        "session",
        link_command_run);
    run->add_option("COMMAND", options.command_args,
                    "the command line, in one argument or as several words")
        ->required();
}
