// Command-line settings of varo-link.
#include "link_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iterator>

#include "link_command.h"
#include "raw_transport.h"

namespace {

// Both link_options_print_help and link_options_parse describe the app with this, so the two help
// texts read the same.
const char kDescription[] = "The host's end of the Intercom link to the VARO Bar 917 coprocessor.";
// Under the one line that says what is wrong.
const char kUsageLine[] =
    "usage: varo-link (--link unix:PATH|tcp:HOST:PORT|raw-unix:PATH | --port DEVICE) [OPTIONS] "
    "COMMAND; see varo-link --help\n";

// Built from the exit constants, so the footer always shows the values in link_options.h: 0, 1, 2
// and 64.
std::string exit_status_text() {
    return "Exit status: 0 on success, " + std::to_string(kLinkExitFailed) +
           " when the link failed, " + std::to_string(kLinkExitCommandFailed) +
           " when the coprocessor's command failed, " + std::to_string(kLinkExitUsage) +
           " for bad options or values.";
}

// The whole command line: the ways to reach the coprocessor, then the commands.
void build(CLI::App& app, LinkOptions& options) {
    app.description(kDescription);
    app.footer(exit_status_text());
    // With CLI11, a positive count is both the minimum and the maximum, so giving no command or
    // two commands is a parse error with exit 64.
    app.require_subcommand(1);
    // Options of the link may also follow the command: varo-link status --link unix:PATH.
    app.fallthrough(true);
    // unix:PATH is the simulator's socket; tcp:HOST:PORT and raw-unix:PATH a plain byte
    // stream (link_options_parse sorts them apart).
    CLI::Option* link =
        app.add_option("--link", options.socket_path,
                       "the simulator's link socket (varo-sim --link unix:PATH), or a plain byte "
                       "stream to USART0 such as QEMU's (tcp:HOST:PORT, raw-unix:PATH)")
            ->type_name("unix:PATH")
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
                    // raw_link_parse accepting the value means a valid tcp: or raw-unix: link.
                    // Failing with a non-empty error means the value had a raw form but a bad part
                    // (such as "tcp:localhost:0"), and that reason is passed on as is. An empty
                    // error leaves only unix:PATH to test. An empty return tells CLI11 the value
                    // is accepted.
                    std::string host, path, error;
                    uint16_t port = 0;
                    if (raw_link_parse(value, &host, &port, &path, &error)) return "";
                    if (!error.empty()) return error;
                    // rfind at position 0 is a prefix test. A size of 5 is exactly "unix:" with no
                    // path.
                    if (value.rfind("unix:", 0) != 0 || value.size() == 5)
                        return "give unix:PATH, tcp:HOST:PORT or raw-unix:PATH, not `" + value +
                               "`";
                    return "";
                },
                "", "unix:PATH"));
    CLI::Option* port =
        app.add_option("--port", options.port,
                       "a serial port wired to the board's USART0 with RTS/CTS")
            ->type_name("DEVICE")
            ->check(CLI::Validator(
                [](std::string& value) { return value.empty() ? "give a device path" : ""; },
                "", "DEVICE"));
    // Giving both --link and --port is a parse error, so exactly one way to the coprocessor can be
    // chosen.
    link->excludes(port);
    // Only a bool is kept: "rtscts" leaves flow_none false. needs(port) refuses --flow without
    // --port, as with --baud below.
    app.add_option_function<std::string>(
           "--flow", [&options](const std::string& value) { options.flow_none = value == "none"; },
           "none: --port has no RTS/CTS wires, e.g. a pseudo-terminal (default: rtscts)")
        ->type_name("none|rtscts")
        ->check(CLI::IsMember({"none", "rtscts"}))
        ->needs(port);
    // The default in the help text is read from options.baud before parsing, so it shows the
    // struct's initial value. The range refuses 0, negative values and values above 50000000.
    app.add_option("--baud", options.baud,
                   "rate of --port; few USB adapters reach the default (default: " +
                       std::to_string(options.baud) + ")")
        ->type_name("N")
        ->check(CLI::Range(300u, 50000000u))
        ->needs(port);
    // The range starts at 1 so a zero time-out is refused; 86400000 ms is one day.
    app.add_option("--timeout", options.timeout_ms,
                   "give up when the link is not synced within MS (default: " +
                       std::to_string(options.timeout_ms) + ")")
        ->type_name("MS")
        ->check(CLI::Range(1u, 86400000u));
    // Each command row adds its own subcommand and options, in table order.
    for (const LinkCommand& command : link_commands()) command.add(app, options);
}

}  // namespace

// Builds a throwaway app on a default LinkOptions, so help can be printed without parsing
// anything, and the defaults it shows are the struct's.
void link_options_print_help(FILE* out) {
    LinkOptions options;
    CLI::App app(kDescription, "varo-link");
    build(app, options);
    fputs(app.help().c_str(), out);
}

namespace {

// `help [COMMAND...]` is `[COMMAND...] --help`, as git and most tools with subcommands take it.
// *unknown: the word after `help` when it names no command.
std::vector<std::string> help_word_as_option(int argc, char** argv, std::string* unknown) {
    // Options that take a value. Their value is skipped so that, for example, a socket path that
    // reads "help" is not taken for the help word.
    static const char* const kValued[] = {"--link", "--port", "--flow", "--baud", "--timeout"};
    std::vector<std::string> words(argv + 1, argv + argc);
    // The scan stops at the first word that is neither an option nor an option's value. For
    // ["--link", "unix:/tmp/a", "help", "wifi"], it skips to index 2, erases "help", finds "wifi"
    // in the table and returns ["--link", "unix:/tmp/a", "wifi", "--help"].
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (std::find(std::begin(kValued), std::end(kValued), word) != std::end(kValued)) {
            ++i;  // its value
            continue;
        }
        // Other options are skipped without a value. CLI11 refuses unknown ones later, during the
        // parse.
        if (word.rfind("-", 0) == 0) continue;
        if (word == "help") {
            words.erase(words.begin() + static_cast<long>(i));
            // After the erase, i indexes the word that followed "help"; i == size means a bare
            // "help", which becomes the top-level --help. Only the word right after "help" is
            // checked, so "help wifi connect" passes "connect" on to the wifi subcommand.
            const bool known = i == words.size() ||
                               std::any_of(link_commands().begin(), link_commands().end(),
                                           [&](const LinkCommand& command) { return words[i] == command.name; });
            if (!known) *unknown = words[i];
            words.push_back("--help");
        }
        // Any first non-option word ends the scan, whether or not it was "help".
        break;
    }
    return words;
}

}  // namespace

bool link_options_parse(int argc, char** argv, LinkOptions* options, int* exit_status) {
    CLI::App app(kDescription, "varo-link");
    build(app, *options);
    try {
        std::string unknown;
        std::vector<std::string> words = help_word_as_option(argc, argv, &unknown);
        // An unknown command after "help" is refused here with its own line, before CLI11 ever
        // sees the words.
        if (!unknown.empty()) {
            fprintf(stderr, "varo-link: help: no command `%s`\n%s", unknown.c_str(), kUsageLine);
            *exit_status = kLinkExitUsage;
            return false;
        }
        // CLI11 takes the words in reverse order.
        std::reverse(words.begin(), words.end());
        app.parse(words);
    } catch (const CLI::CallForHelp&) {
        // Help is not an error, so it goes to stdout with status 0. When a subcommand was
        // selected, CLI11's top-level help() hands over to that subcommand, which is how "run
        // --help" prints the run command's text. The missing-link check below is never reached on
        // help.
        fputs(app.help().c_str(), stdout);
        *exit_status = kLinkExitOk;
        return false;
    } catch (const CLI::CallForAllHelp&) {
        fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        *exit_status = kLinkExitOk;
        return false;
    } catch (const CLI::ParseError& e) {
        // One line with the reason; the usage only on request.
        fprintf(stderr, "varo-link: %s\n%s", e.what(), kUsageLine);
        *exit_status = kLinkExitUsage;
        return false;
    }
    // Sorts the validated --link value. A "unix:" prefix is stripped to the path
    // ("unix:/tmp/tcp:1" gives "/tmp/tcp:1"). Any other value already passed as tcp: or raw-unix:
    // and moves whole to raw_link.
    if (options->socket_path.rfind("unix:", 0) == 0) {
        options->socket_path.erase(0, 5);
    } else if (!options->socket_path.empty()) {
        options->raw_link = options->socket_path;
        options->socket_path.clear();
    }
    // CLI11 requires neither option, so their absence is caught here, after parsing. This is why a
    // bare "status" gets this message.
    if (options->socket_path.empty() && options->raw_link.empty() && options->port.empty()) {
        fprintf(stderr, "varo-link: give one of --link unix:PATH and --port DEVICE\n%s", kUsageLine);
        *exit_status = kLinkExitUsage;
        return false;
    }
    return true;
}
