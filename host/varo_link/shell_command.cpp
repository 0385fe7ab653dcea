// varo-link shell: the coprocessor's shell on the local terminal. Keys go over as typed and
// the shell's output comes back untouched (its own line editing and colours); Ctrl+] leaves.
// The terminal is in raw mode for the whole session and given back on every way out.
#include <CLI/CLI.hpp>
#include <errno.h>
#include <unistd.h>

#include <string>

#include "cli_link.h"
#include "link_command.h"
#include "link_session.h"
#include "link_terminal.h"
#include "link_wait.h"

namespace {

// Each pass of the session loop waits at most this long, so a key, a signal or link traffic is
// handled within about 10 ms.
constexpr int kRoundMs = 10;
// Upper bound on the wait for the coprocessor to close its shell after our disconnect; at 10 ms
// rounds that is about 100 rounds.
constexpr uint64_t kGoodbyeMs = 1000;

// Raw mode has no output processing: our own lines end in CR LF.
void say(FILE* err, const std::string& text) {
    fprintf(err, "varo-link: %s\r\n", text.c_str());
    fflush(err);
}

// Loops because write() may take only part of the buffer; EINTR retries, any other error returns
// false, and an empty string writes nothing and returns true.
bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// How the session ended: the process exit status, and the line printed after the terminal is
// restored.
struct Ending {
    int status;
    std::string message;
};

}  // namespace

int link_command_shell(LinkCommandContext& context) {
    if (!isatty(STDIN_FILENO)) {
        fprintf(context.err,
                "varo-link: shell needs a terminal on standard input; for scripts use: run "
                "\"COMMAND\"\n");
        return kLinkExitUsage;
    }
    StopSignals stop;
    // If entering raw mode fails, the function returns before any session exists, so there is
    // nothing to restore.
    RawTerminal terminal(STDIN_FILENO);
    std::string why;
    if (!terminal.enter(&why)) {
        fprintf(context.err, "varo-link: %s\n", why.c_str());
        return kLinkExitFailed;
    }
    say(context.err, "connecting to " + context.port.name() + "; press " +
                         std::string(kShellExitKeyName) + " to leave");

    LinkSession session(context.port, context.revision);
    CliClient cli(session.link());
    LinkBringUp bring_up(context, session, IntercomChannelIdCli);
    bool up = false;
    Ending ending{kLinkExitOk, ""};
    // The stop signal's fd is polled along with standard input, so a signal wakes the round
    // instead of waiting out kRoundMs; watched[0].revents is what the round left, read further
    // down.
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    for (bool running = true; running;) {
        std::vector<LinkEvent> events = link_round(session, context.port, watched, 2, kRoundMs);
        if (!up) {
            LinkBringUp::Result result = bring_up.check(events);
            if (result == LinkBringUp::Result::Failed) {
                ending = {kLinkExitFailed, bring_up.failure()};
                break;
            }
            // Stays false, and bring-up keeps being checked each round, until it reports Up and
            // the client also manages to spawn the shell.
            up = result == LinkBringUp::Result::Up && cli.spawn_when_ready();
        } else {
            for (const LinkEvent& event : events) {
                if (event.kind == LinkEventKind::Lost) {
                    ending = {kLinkExitFailed, link_event_describe(event) + "; shell closed"};
                    running = false;
                } else if (event.kind == LinkEventKind::Fault ||
                           event.kind == LinkEventKind::Recovered) {
                    say(context.err, link_event_describe(event));
                }
            }
        }
        // Runs every round, including the one in which the link was lost, so the shell's last
        // output reaches the terminal before the loop stops.
        if (!write_all(STDOUT_FILENO, cli.take_screen())) {
            ending = {kLinkExitFailed, "cannot write to the terminal"};
            break;
        }
        if (!running) break;
        if (cli.closed_by_coprocessor()) {
            ending = {kLinkExitOk, "the coprocessor closed the shell"};
            break;
        }
        // caught() gives the signal number, so signal 2 ends with status kLinkExitSignalBase + 2.
        if (stop.caught()) {
            ending = {kLinkExitSignalBase + stop.caught(),
                      "stopped by signal " + std::to_string(stop.caught())};
            break;
        }
        if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char keys[4096];
            ssize_t got = read(STDIN_FILENO, keys, sizeof(keys));
            // A read of 0 (end of input) or an error other than EINTR or EAGAIN ends the session;
            // those two fall through with nothing typed.
            if (got <= 0 && !(got < 0 && (errno == EINTR || errno == EAGAIN))) {
                ending = {kLinkExitOk, "the terminal closed"};
                break;
            }
            if (got > 0) {
                const std::string typed(keys, static_cast<size_t>(got));
                // Bytes after the exit key in the same read are dropped: in a five-byte read with
                // the key at index 2, only indices 0 and 1 are sent. With no key, npos makes
                // substr keep the whole read.
                const size_t exit_at = typed.find(kShellExitKey);
                cli.type(typed.substr(0, exit_at));
                if (exit_at != std::string::npos) {
                    ending = {kLinkExitOk, "left the shell"};
                    break;
                }
            }
        }
    }

    // Our Disconnect, and a moment for the coprocessor's answer, so its shell is gone first.
    if (cli.spawned() && !cli.closed_by_coprocessor() && session.synced()) {
        // Our disconnect, then the link is kept serviced and the shell's output printed until the
        // coprocessor closes, 1000 ms pass, or the link is lost.
        cli.disconnect();
        const uint64_t begin = link_monotonic_ms();
        while (!cli.closed_by_coprocessor() && link_monotonic_ms() - begin < kGoodbyeMs) {
            bool lost = false;
            for (const LinkEvent& event : link_round(session, context.port, nullptr, 0, kRoundMs))
                lost = lost || event.kind == LinkEventKind::Lost;
            write_all(STDOUT_FILENO, cli.take_screen());
            if (lost) break;
        }
    }
    // Restored before the closing messages, which therefore end in plain "\n" rather than the CR
    // LF that say() needs in raw mode.
    terminal.restore();
    if (cli.malformed_count() > 0) {
        fprintf(context.err, "varo-link: ignored %zu malformed shell messages, the last: %s\n",
                cli.malformed_count(), cli.last_malformed().c_str());
    }
    // On a line of its own, whatever the shell left on the current one.
    fprintf(context.err, "\nvaro-link: %s\n", ending.message.c_str());
    return ending.status;
}

// Registers "shell" with the shared link options so the parsed command runs link_command_shell.
void link_command_add_shell(CLI::App& app, LinkOptions& options) {
    link_command_add(app, options, "shell",
                     "the coprocessor's shell on this terminal (raw mode); Ctrl+] leaves, as "
                     "does `exit`; exit 1 when the link is lost",
                     link_command_shell);
}
