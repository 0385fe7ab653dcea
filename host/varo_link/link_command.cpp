// The table of varo-link's commands.
#include "link_command.h"

const std::vector<LinkCommand>& link_commands() {
    static const std::vector<LinkCommand> commands = {
        {"status", "",
         "sync, print the revision, the channels the coprocessor announced and the heartbeats "
         "seen; exit 0, or 1 with the reason",
         link_command_status},
        {"monitor", "", "keep the link up and print its events; sync again whenever it is lost",
         link_command_monitor},
        {"shell", "",
         "the coprocessor's shell on this terminal (raw mode); Ctrl+] leaves, as does `exit`",
         link_command_shell},
        {"run", "\"COMMAND\"",
         "run one shell command line and print its output; exit 2 when the command is not "
         "found or its output ends with RET: 1",
         link_command_run},
        {"lights", "preset NAME [RRGGBB]",
         "play a status-light preset: off, static, fade, rainbow, blink or notification "
         "(colour default FFFFFF; unused by off and rainbow)",
         link_command_lights},
        {"lights", "brightness N", "set the status lights' brightness, 0 to 100 percent",
         link_command_lights},
        {"input", "--follow", "print each input event (buttons, switch, encoder) as it arrives",
         link_command_input},
        {"wifi", "init|scan|connect SSID [--passphrase P] [--security MODE]|disconnect|status [--follow]",
         "Wi-Fi station requests; --json prints JSON; exit 2 when the coprocessor answers a failure",
         link_command_wifi},
        {"wifi", "tap [NAME]",
         "a TAP interface on this machine (default varo0) bridged to the coprocessor's Wi-Fi; needs root",
         link_command_wifi},
    };
    return commands;
}

const LinkCommand* link_command_find(const std::string& name) {
    for (const LinkCommand& command : link_commands()) {
        if (name == command.name) return &command;
    }
    return nullptr;
}
