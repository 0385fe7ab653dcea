// The global registry built from the command table, and the welcome text.
#include <string>

#include <cli/cli_registry.h>
#include <containers/pipe.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vemo/core/record.h>
#include <vemo/core/string.h>
#include <vemo/core/thread.h>
#include <version/version.h>

#include "cli_si917.h"
#include "support/firmware_test.h"

// cli_on_system_start builds the registry from the command table and publishes it as "cli".
// Finding all nine distinct names with a count of exactly 9 shows the registry holds these
// commands and no others.
TEST(CliSi917, RegistryHoldsTheCommandTable) {
    run_in_firmware([] {
        cli_on_system_start();
        auto* registry = static_cast<CliRegistry*>(vemo_record_open("cli"));
        ASSERT_NE(registry, nullptr);
        struct Row {
            const char* name;
            size_t stack;
        };
        const Row rows[] = {{"top", 2048},         {"crypto", 4096}, {"netstat", 2048},
                            {"uptime", 2048},      {"echo", 2048},   {"free_blocks", 2048},
                            {"device_info", 2048}, {"log", 2048},    {"free", 2048}};
        EXPECT_EQ(cli_registry_commands_size(cli_registry_get_commands(registry)), 9u);
        for (const Row& row : rows) {
            VemoString* name = vemo_string_alloc_set_str(row.name);
            CliRegistryCommand command;
            EXPECT_TRUE(cli_registry_get_command(registry, name, &command)) << row.name;
            // The stack depth comes from each table row's stack_size. The context is null because
            // the start-up hook registers every command with nullptr.
            EXPECT_EQ(command.stack_depth, row.stack) << row.name;
            EXPECT_EQ(command.flags, CliCommandFlagDefault) << row.name;
            EXPECT_EQ(command.context, nullptr);
            // Each name string is allocated per row and freed here, so the loop holds no string
            // past its iteration.
            vemo_string_free(name);
        }
        // This balances the vemo_record_open above.
        vemo_record_close("cli");
    });
}

TEST(CliSi917, WelcomeText) {
    run_in_firmware([] {
        // The welcome text written to stdout lands on bobs_side and is read back from alices_side.
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        pipe_install_as_stdio(pipe.bobs_side);
        cli_main_motd(nullptr);
        // The flush makes buffered stdout reach the pipe before pipe_bytes_available counts it.
        vemo_thread_stdout_flush();
        std::string text(pipe_bytes_available(pipe.alices_side), '\0');
        pipe_receive(pipe.alices_side, text.data(), text.size());
        // The stdio hooks are undone before the pipe sides are freed, so the thread's stdio no
        // longer points at them.
        vemo_thread_set_stdout_callback(nullptr, nullptr);
        vemo_thread_set_stdin_callback(nullptr, nullptr);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);

        const Version* v = version_get();
        const std::string version_line = std::string("Firmware version: ") +
                                         version_get_gitbranch(v) + " " + version_get_version(v) +
                                         " (" + version_get_githash(v) +
                                         (version_get_dirty_flag(v) ? "-dirty" : "") +
                                         " built on " + version_get_builddate(v) + ")\r\n";
        // The manual link is matched as any text up to \r. The trailing ".*" leaves the version
        // line to the next check.
        EXPECT_THAT(text, testing::MatchesRegex(
                              "\033\\[38;2;255;130;0m\r\n\033\\[97mWelcome to VARO Bar "
                              "\033\\[93m917\033\\[97m Command Line Interface!\r\nRead the "
                              "manual: https://[^\r]+\r\nRun `help` or `\\?` to list available "
                              "commands\r\n\r\n\033\\[0m.*"));
        // The version line is printed last, so only the tail of the text is compared.
        EXPECT_EQ(text.substr(text.size() - version_line.size()), version_line);
    });
}
