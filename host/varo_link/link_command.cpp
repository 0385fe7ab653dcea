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
        {"tls", "cert device|intermediate [--der]",
         "print the certificate as PEM (--der: the raw DER bytes; --json)", link_command_tls},
        {"tls", "sign [--key device|intermediate] FILE [-o SIG]",
         "sign FILE (at most 800 bytes) with the key (default device); the DER signature goes "
         "to SIG, else printed in hexadecimal (--json)",
         link_command_tls},
        {"backup", "save FILE | restore FILE | wipe",
         "copy the whole key store region to FILE (- for standard output), write it back from "
         "FILE (exactly 20480 bytes), or erase it (--json)",
         link_command_backup},
        {"info", "[--json]", "print the properties the coprocessor reported about itself",
         link_command_info},
    };
    return commands;
}

const LinkCommand* link_command_find(const std::string& name) {
    for (const LinkCommand& command : link_commands()) {
        if (name == command.name) return &command;
    }
    return nullptr;
}
