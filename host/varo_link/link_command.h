// varo-link's commands: each is a unit of its own that adds its subcommand to the command
// line and, once chosen, gets a port and the options and returns the exit status.
//
// A new command: write NAME_command.cpp with
//   void link_command_add_NAME(CLI::App& app, LinkOptions& options)
// which adds the subcommand (its help, its own typed options into LinkOptions) and calls
// link_command_choose() from the subcommand's callback; then add one row to link_commands().
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "link_options.h"
#include "link_port.h"

namespace CLI {
class App;
}

struct LinkCommandContext {
    const LinkOptions& options;
    LinkPort& port;
    std::string revision;  // this build's, which the coprocessor must match
    FILE* out;
    FILE* err;
};

struct LinkCommand {
    const char* name;
    void (*add)(CLI::App& app, LinkOptions& options);
};

// In the order --help lists them.
const std::vector<LinkCommand>& link_commands();

// Adds the subcommand `name` that runs `run` when chosen; the caller adds its options.
CLI::App* link_command_add(CLI::App& app, LinkOptions& options, const char* name,
                           const std::string& help, int (*run)(LinkCommandContext&));

void link_command_add_status(CLI::App& app, LinkOptions& options);
void link_command_add_monitor(CLI::App& app, LinkOptions& options);
void link_command_add_shell(CLI::App& app, LinkOptions& options);
void link_command_add_run(CLI::App& app, LinkOptions& options);
void link_command_add_lights(CLI::App& app, LinkOptions& options);
void link_command_add_input(CLI::App& app, LinkOptions& options);
void link_command_add_tls(CLI::App& app, LinkOptions& options);
void link_command_add_backup(CLI::App& app, LinkOptions& options);
void link_command_add_info(CLI::App& app, LinkOptions& options);
void link_command_add_wifi(CLI::App& app, LinkOptions& options);
void link_command_add_ble(CLI::App& app, LinkOptions& options);
void link_command_add_matter(CLI::App& app, LinkOptions& options);
void link_command_add_serve(CLI::App& app, LinkOptions& options);
void link_command_add_capture(CLI::App& app, LinkOptions& options);
