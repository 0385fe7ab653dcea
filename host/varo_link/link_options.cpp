// Command-line settings of varo-link.
#include "link_options.h"

#include <stdlib.h>
#include <string.h>

#include "link_command.h"
#include "raw_transport.h"

namespace {

struct OptionHelp {
    const char* name;
    const char* argument;
    const char* help;
};

const OptionHelp kOptions[] = {
    {"--link", "unix:PATH", "the simulator's link socket (varo-sim --link unix:PATH)"},
    {"--link", "tcp:HOST:PORT", "a plain byte stream to USART0, e.g. QEMU's (scripts/run-m4.sh)"},
    {"--link", "raw-unix:PATH", "the same over a Unix stream socket"},
    {"--port", "DEVICE", "a serial port wired to the board's USART0 with RTS/CTS"},
    {"--baud", "N", "rate of --port; few USB adapters reach the default (default: 11250000)"},
    {"--flow", "none|rtscts", "--port without RTS/CTS wires (a pseudo-terminal) (default: rtscts)"},
    {"--timeout", "MS", "give up when the link is not synced within MS (default: 10000)"},
    {"--help", "", "print this help"},
};

bool parse_u32(const char* text, uint32_t low, uint32_t high, uint32_t* out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    if (*end != '\0' || value < low || value > high) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool refuse(const std::string& why, int* exit_status) {
    fprintf(stderr, "varo-link: %s\n", why.c_str());
    link_options_print_help(stderr);
    *exit_status = kLinkExitUsage;
    return false;
}

}  // namespace

void link_options_print_help(FILE* out) {
    fprintf(
        out,
        "usage: varo-link (--link unix:PATH|tcp:HOST:PORT|raw-unix:PATH | --port DEVICE [--baud N]\n"
        "                 [--flow none]) [--timeout MS] COMMAND\n\n"
        "The host's end of the Intercom link to the VARO Bar 917 coprocessor.\n\n");
    for (const OptionHelp& o : kOptions)
        fprintf(out, "  %-8s %-13s %s\n", o.name, o.argument, o.help);
    fprintf(out, "\nCommands:\n");
    for (const LinkCommand& c : link_commands()) {
        std::string call = std::string(c.name) + (*c.arguments ? " " : "") + c.arguments;
        fprintf(out, "  %-28s %s\n", call.c_str(), c.help);
    }
    fprintf(out,
            "\nExit status: 0 on success, %d when the link failed, %d when the coprocessor's "
            "command failed, %d for bad options or values.\n",
            kLinkExitFailed, kLinkExitCommandFailed, kLinkExitUsage);
}

bool link_options_parse(int argc, char** argv, LinkOptions* options, int* exit_status) {
    bool baud_given = false;
    bool flow_given = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            link_options_print_help(stdout);
            *exit_status = kLinkExitOk;
            return false;
        } else if (strcmp(arg, "--link") == 0 && value && strncmp(value, "unix:", 5) == 0 &&
                   value[5]) {
            options->socket_path = value + 5;
            ++i;
        } else if (strcmp(arg, "--link") == 0 && value &&
                   (strncmp(value, "tcp:", 4) == 0 || strncmp(value, "raw-unix:", 9) == 0)) {
            std::string host, path, error;
            uint16_t port = 0;
            if (!raw_link_parse(value, &host, &port, &path, &error))
                return refuse("--link " + std::string(value) + ": " + error, exit_status);
            options->raw_link = value;
            ++i;
        } else if (strcmp(arg, "--flow") == 0 && value &&
                   (strcmp(value, "none") == 0 || strcmp(value, "rtscts") == 0)) {
            options->flow_none = strcmp(value, "none") == 0;
            flow_given = true;
            ++i;
        } else if (strcmp(arg, "--port") == 0 && value && *value) {
            options->port = value;
            ++i;
        } else if (strcmp(arg, "--baud") == 0 && parse_u32(value, 300, 50000000, &options->baud)) {
            baud_given = true;
            ++i;
        } else if (strcmp(arg, "--timeout") == 0 &&
                   parse_u32(value, 1, 86400000, &options->timeout_ms)) {
            ++i;
        } else {
            return refuse(std::string("bad option or value: ") + arg + (value ? " " : "") +
                              (value ? value : ""),
                          exit_status);
        }
    }
    const int ports = !options->socket_path.empty() + !options->port.empty() +
                      !options->raw_link.empty();
    if (ports != 1) {
        return refuse("give exactly one of --link and --port", exit_status);
    }
    if (flow_given && options->port.empty())
        return refuse("--flow applies to --port only", exit_status);
    if (baud_given && options->port.empty())
        return refuse("--baud applies to --port only", exit_status);
    if (i >= argc) return refuse("no command given", exit_status);
    options->command = argv[i++];
    if (link_command_find(options->command) == nullptr) {
        return refuse("unknown command: " + options->command, exit_status);
    }
    for (; i < argc; ++i) options->command_args.push_back(argv[i]);
    return true;
}
