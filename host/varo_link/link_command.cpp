// The table of varo-link's commands.
#include "link_command.h"

#include <CLI/CLI.hpp>

// A function-local static built once on first call. Its row order is the order in which build()
// adds the subcommands, so it is also the order --help lists them.
const std::vector<LinkCommand>& link_commands() {
    static const std::vector<LinkCommand> commands = {
        {"status", link_command_add_status}, {"monitor", link_command_add_monitor},
        {"shell", link_command_add_shell},   {"run", link_command_add_run},
        {"lights", link_command_add_lights}, {"input", link_command_add_input},
        {"tls", link_command_add_tls},       {"backup", link_command_add_backup},
        {"info", link_command_add_info},
        {"wifi", link_command_add_wifi},     {"ble", link_command_add_ble},
        {"matter", link_command_add_matter},
        {"serve", link_command_add_serve},   {"capture", link_command_add_capture},
    };
    return commands;
}

CLI::App* link_command_add(CLI::App& app, LinkOptions& options, const char* name,
                           const std::string& help, int (*run)(LinkCommandContext&)) {
    CLI::App* command = app.add_subcommand(name, help);
    // options is captured by reference and name by pointer, so both must outlive parsing; string
    // literals and the caller's options do. CLI11 runs this callback only for the chosen
    // subcommand, which is how options.command and options.run end up set.
    command->callback([&options, name, run] {
        options.command = name;
        options.run = run;
    });
    return command;
}
