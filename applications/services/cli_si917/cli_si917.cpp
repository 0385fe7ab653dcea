// The global command registry, built once by a start-up hook from the command table and
// published as "cli", and the welcome text that each shell session prints first.
#include "cli_si917.h"

#include <stdio.h>

#include <cli/cli_registry.h>
#include <firmware_applications_si917/applications.h>
#include <vemo/core/record.h>
#include <version/version.h>

namespace {

constexpr const char* kManual = "https://docs.varo.example/bar917/manual";

}  // namespace

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    for (size_t i = 0; i < ORVIK_CLI_COMMANDS_COUNT; ++i) {
        const OrvikInternalCommandApplication& row = ORVIK_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, row.name, static_cast<CliCommandFlag>(row.flags),
                                    row.callback, nullptr, row.stack_size);
    }
    vemo_record_create("cli", registry);
}

void cli_main_motd(void* context) {
    (void)context;
    printf(
        "\033[38;2;255;130;0m\r\n\033[97mWelcome to VARO Bar \033[93m917\033[97m Command Line "
        "Interface!\r\nRead the manual: %s\r\nRun `help` or `?` to list available "
        "commands\r\n\r\n\033[0m",
        kManual);
    const Version* version = version_get();
    printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
           version_get_version(version), version_get_githash(version),
           version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
}
