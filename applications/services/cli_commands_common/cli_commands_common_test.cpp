// System commands run as the shell runs them: in their own thread, with a pipe as standard
// input and output; the test thread is the terminal on the other side.
#include <functional>
#include <regex>
#include <string>

#include <containers/pipe.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/string.h>
#include <vemo/core/thread.h>
#include <vemo/vemo.h>

#include "cli_commands_common.h"
#include <program/sim_machine.h>
#include "support/firmware_test.h"

using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

namespace {

// One command running in its own thread on Bob's side of a pipe.
struct Session {
    CliCommandExecuteCallback command;
    std::string args;
    // Nothing reads this pipe before finish, so a command that ends by itself must print no more
    // than 8192 bytes.
    PipeSideBundle pipe = pipe_alloc(8192, 1);
    VemoThread* thread;

    Session(CliCommandExecuteCallback c, std::string a) : command(c), args(std::move(a)) {
        // Named "Command" with a 2048-byte stack: TopSnapshots looks for this very thread in the
        // table.
        thread = vemo_thread_alloc_ex("Command", 2048, run, this);
        vemo_thread_start(thread);
    }
    static int32_t run(void* context) {
        auto* s = static_cast<Session*>(context);
        // From here on, printf in the command thread writes to Bob's side, which the test reads
        // from Alice's side.
        pipe_install_as_stdio(s->pipe.bobs_side);
        VemoString* args = vemo_string_alloc_set_str(s->args.c_str());
        s->command(s->pipe.bobs_side, args, nullptr);
        vemo_string_free(args);
        vemo_thread_stdout_flush();
        return 0;
    }
    // Bytes typed here are the command's input. "\x03" is the Ctrl+C that
    // cli_is_pipe_broken_or_is_etx_next_char looks for.
    void type(const std::string& keys) { pipe_send(pipe.alices_side, keys.data(), keys.size()); }
    std::string read() {
        // Takes only what is buffered now, without waiting.
        std::string text(pipe_bytes_available(pipe.alices_side), '\0');
        pipe_receive(pipe.alices_side, text.data(), text.size());
        return text;
    }
    // Waits for the command to end and returns everything it printed.
    std::string finish() {
        // Joining first means the output, including the final flush in run, is complete before it
        // is read.
        vemo_thread_join(thread);
        vemo_thread_free(thread);
        std::string text = read();
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
        return text;
    }
};

// Only for commands that end by themselves; a command that waits for Ctrl+C needs a Session and
// type.
std::string run(CliCommandExecuteCallback command, const std::string& args = "") {
    return Session(command, args).finish();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Searching again from at + 1 also counts overlapping matches.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

// A day of firmware time in one step: run_in_firmware advances time 10 ms per step, which
// for a day takes a minute of wall time, so this test drives the core itself.
namespace whole_day {

std::string first, later;
bool done = false;

int32_t body(void*) {
    first = run(cli_command_uptime);
    // Waits until the tick reaches 90061 × 1000. The expected text reads that as 1 day, 1 hour, 1
    // minute and 1 second.
    vemo_delay_ms(90061u * 1000u - vemo_get_tick());
    later = run(cli_command_uptime);
    done = true;
    return 0;
}

int32_t scrubber(void*) {
    vemo_background();
}

// Run by the simulated machine at power-on in place of the firmware's own entry.
void reset_entry() {
    vemo_init();
    sim_log_attach();
    vemo_thread_start(vemo_thread_alloc_ex("Init", 1024, scrubber, nullptr));
    vemo_thread_start(vemo_thread_alloc_ex("Test", 8192, body, nullptr));
    vemo_run();
}

}  // namespace whole_day

TEST(CliCommandsCommon, UptimeAfterADayAnHourAMinuteAndASecond) {
    SimOptions options;
    options.realtime = false;
    sim_machine_power_on(options, stderr, whole_day::reset_entry);
    // One second more than body needs, so done is set before the check.
    sim_run_for_ms(90062u * 1000u);
    ASSERT_TRUE(whole_day::done);
    EXPECT_EQ(whole_day::first, "Uptime: 00d 00h 00m 00s");
    EXPECT_EQ(whole_day::later, "Uptime: 01d 01h 01m 01s");
}

TEST(CliCommandsCommon, Echo) {
    run_in_firmware([] {
        EXPECT_EQ(run(cli_command_echo, "hello  world"), "hello  world\r\n");
        // Format sequences in the arguments must come back unchanged.
        EXPECT_EQ(run(cli_command_echo, "100%s %d"), "100%s %d\r\n");
        EXPECT_EQ(run(cli_command_echo), "\r\n");
    });
}

TEST(CliCommandsCommon, FreeAndFreeBlocks) {
    run_in_firmware([] {
        EXPECT_THAT(run(cli_command_free),
                    MatchesRegex("Free heap size: [0-9]+\r\nTotal heap size: 410[0-9]+\r\n"
                                 "Minimum heap size: [0-9]+\r\nMaximum heap block: [0-9]+\r\n"
                                 "Pool free: 0\r\nMaximum pool block: 0\r\n"));
        std::string blocks = run(cli_command_free_blocks);
        EXPECT_FALSE(blocks.empty());
        EXPECT_TRUE(std::regex_match(blocks, std::regex("(A [0-9A-F]{8,16} S [0-9]+\r\n)+")))
            << blocks;
    });
}

TEST(CliCommandsCommon, TopSnapshots) {
    run_in_firmware([] {
        // Interval 0: a single snapshot that starts with "Threads: " and has no cursor-home.
        const std::string once = run(cli_command_top, "0");
        EXPECT_EQ(once.find("\033[1;1H"), std::string::npos);
        EXPECT_EQ(once.rfind("Threads: ", 0), 0u) << once;
        EXPECT_THAT(once, ContainsRegex("ISR Time: [0-9]+\\.[0-9]{2}%, Uptime: 0h0m0s\033\\[0K\r\n"
                                        "Heap: total [0-9]+, free [0-9]+, minimum [0-9]+, max "
                                        "block [0-9]+\033\\[0K\r\n\033\\[0K\r\n"));
        EXPECT_THAT(once, HasSubstr("AppID             Name                 State       Prio  "
                                    "Stack start  Stack  Stack Min    Heap  %CPU\033[0K\r\n"));
        EXPECT_THAT(once,
                    ContainsRegex("\r\n[a-z_]+ +Command +Running +16   0x[0-9a-f]{8} +2048 "));
        EXPECT_EQ(once.substr(once.size() - 4), "\033[0J");
        EXPECT_EQ(count(once, "Threads: "), 1u);

        // A negative interval still stops after one snapshot, but with cursor-home.
        const std::string negative = run(cli_command_top, "-5");
        EXPECT_EQ(negative.rfind("\033[1;1HThreads: ", 0), 0u);
        EXPECT_EQ(count(negative, "Threads: "), 1u);
    });
}

TEST(CliCommandsCommon, TopRepeatsUntilCtrlC) {
    run_in_firmware([] {
        Session top(cli_command_top, "");
        vemo_delay_ms(2500);
        const uint32_t typed = vemo_get_tick();
        top.type("\x03");
        const std::string screen = top.finish();
        // Snapshots come at about 0, 1000 and 2000 ms. The Ctrl+C at 2500 ms must end the command
        // within one 100 ms slice, which gives three screens.
        EXPECT_LE(vemo_get_tick() - typed, 100u);
        EXPECT_EQ(count(screen, "\033[1;1HThreads: "), 3u);
    });
}

TEST(CliCommandsCommon, LogStreamsAtTheAskedLevelAndRestoresIt) {
    run_in_firmware([] {
        vemo_log_set_level(VemoLogLevelInfo);
        Session log(cli_command_log, "debug");
        vemo_delay_ms(10);
        EXPECT_EQ(vemo_log_get_level(), VemoLogLevelDebug);
        VEMO_LOG_D("Probe", "seen %d", 1);
        vemo_delay_ms(10);
        log.type("\x03");
        vemo_delay_ms(200);
        VEMO_LOG_I("Probe", "after the stream");
        const std::string screen = log.finish();
        EXPECT_EQ(vemo_log_get_level(), VemoLogLevelInfo);
        EXPECT_EQ(screen.rfind("Current log level: debug\r\nUse <log ?> to list available log "
                               "levels\r\nPress CTRL+C to stop...\r\n",
                               0),
                  0u)
            << screen;
        EXPECT_THAT(screen,
                    ContainsRegex("[0-9]+ \033\\[0;34m\\[D\\]\\[Probe\\] \033\\[0mseen 1\r\n"));
        // Printed after Ctrl+C, when the handler has been removed.
        EXPECT_THAT(screen, Not(HasSubstr("after the stream")));

        Session plain(cli_command_log, "");
        vemo_delay_ms(10);
        vemo_log_set_level(VemoLogLevelWarn);
        plain.type("\x03");
        // Without a level argument nothing is restored, so the Warn set during the session stays.
        EXPECT_THAT(plain.finish(), HasSubstr("Current log level: info\r\n"));
        EXPECT_EQ(vemo_log_get_level(), VemoLogLevelWarn);
    });
}

TEST(CliCommandsCommon, LogListsLevelsForAnUnknownName) {
    run_in_firmware([] {
        const std::string list = run(cli_command_log, "?");
        EXPECT_EQ(count(list, "\r\n"), 7u);
        EXPECT_EQ(list.rfind("<log> \xE2\x80\x94 start logging using the current level from the "
                             "system settings\r\n",
                             0),
                  0u);
        EXPECT_THAT(list, HasSubstr("<log trace> \xE2\x80\x94 system traces including <log debug> "
                                    "(may impact system performance)\r\n"));
        EXPECT_EQ(vemo_log_get_level(), VemoLogLevelDebug);
    });
}

TEST(CliCommandsCommon, LogNeverBlocksTheThreadsThatLog) {
    run_in_firmware([] {
        // Nobody reads the terminal: once the pipe is full, log lines are dropped for it.
        Session log(cli_command_log, "");
        vemo_delay_ms(10);
        const uint32_t start = vemo_get_tick();
        // 500 lines with no reader and an unchanged tick: the sink never waits for room in the
        // pipe.
        for (int i = 0; i < 500; ++i)
            VEMO_LOG_I("Flood", "line %d of a flood that fills the pipe", i);
        EXPECT_EQ(vemo_get_tick(), start);
        log.type("\x03");
        const std::string screen = log.finish();
        // What was kept is bounded by the pipe size; the later lines of the flood were dropped.
        EXPECT_LE(screen.size(), 8192u);
        EXPECT_THAT(screen, HasSubstr("line 0 of a flood"));
        EXPECT_THAT(screen, Not(HasSubstr("line 499 of a flood")));
    });
}
