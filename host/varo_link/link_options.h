// Command line of varo-link, parsed with CLI11 in one place: the options that say how to
// reach the coprocessor, and one subcommand per command (see link_command.h for how a
// command adds itself). --help, also after a subcommand, is generated from them.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

struct LinkCommandContext;

struct LinkOptions {
    std::string socket_path;      // --link unix:PATH
    std::string raw_link;         // --link tcp:HOST:PORT or raw-unix:PATH (plain byte stream)
    bool flow_none = false;       // --flow none (with --port)
    std::string port;             // --port DEVICE
    uint32_t baud = 11250000;     // --baud N (with --port)
    uint32_t timeout_ms = 10000;  // --timeout MS
    std::string command;          // the subcommand given
    // Filled in by the subcommand's own options.
    std::vector<std::string> command_args;
    bool follow = false;  // input --follow
    std::string listen;   // serve --listen unix:PATH
    std::string capture_path;                // capture -w FILE
    std::vector<unsigned> capture_channels;  // capture --channel N ...
    bool capture_secrets = false;            // capture --capture-secrets
    int (*run)(LinkCommandContext& context) = nullptr;
};

constexpr int kLinkExitOk = 0;
// The link could not be brought up (or was lost where that ends the command).
constexpr int kLinkExitFailed = 1;
// The coprocessor's command failed (run).
constexpr int kLinkExitCommandFailed = 2;
constexpr int kLinkExitUsage = 64;

void link_options_print_help(FILE* out);
// Returns false (after printing why, or the help) when no command should run;
// *exit_status tells with which status to leave.
bool link_options_parse(int argc, char** argv, LinkOptions* options, int* exit_status);
