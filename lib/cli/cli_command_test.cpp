// Command helpers: the usage message and the Ctrl+C / broken-pipe check of long commands.
#include <string>

#include <cli/cli_command.h>
#include <containers/pipe.h>
#include <gtest/gtest.h>
#include <vemo/core/thread.h>

#include "support/firmware_test.h"

namespace {

// Everything waiting on the side, as text.
std::string drain(PipeSide* side) {
    // Asks only for the bytes already waiting, so the returned text is exactly what the command
    // has written so far.
    std::string text(pipe_bytes_available(side), '\0');
    pipe_receive(side, text.data(), text.size());
    return text;
}

}  // namespace

TEST(CliCommand, PrintUsage) {
    run_in_firmware([] {
        PipeSideBundle pipe = pipe_alloc(256, 1);
        // Bob's side becomes this thread's stdin and stdout; what printf writes is read back from
        // Alice's side.
        pipe_install_as_stdio(pipe.bobs_side);
        cli_print_usage("top", "[interval]", nullptr);
        // Flushed so the printed text reaches the pipe before it is drained.
        vemo_thread_stdout_flush();
        EXPECT_EQ(drain(pipe.alices_side), "usage: top [interval]");
        cli_print_usage("top", "[interval]", "-x");
        vemo_thread_stdout_flush();
        EXPECT_EQ(drain(pipe.alices_side), "top: illegal option -- -x\r\nusage: top [interval]");
        // The stdio callbacks are cleared before the pipe sides are freed, so that no stdio call
        // reaches a freed side.
        vemo_thread_set_stdout_callback(nullptr, nullptr);
        vemo_thread_set_stdin_callback(nullptr, nullptr);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

TEST(CliCommand, BrokenPipeOrCtrlC) {
    run_in_firmware([] {
        PipeSideBundle pipe = pipe_alloc(16, 1);
        pipe_install_as_stdio(pipe.bobs_side);
        // With nothing waiting the check returns false without reading anything.
        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
        pipe_send(pipe.alices_side, "a\x03", 2);
        // Each call consumes one byte: 'a' gives false, then ETX gives true, and no bytes are
        // left.
        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
        EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 0u);
        // Freeing Alice's side breaks the pipe as Bob's side sees it, so the next check returns
        // true.
        pipe_free(pipe.alices_side);
        EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
        vemo_thread_set_stdout_callback(nullptr, nullptr);
        vemo_thread_set_stdin_callback(nullptr, nullptr);
        pipe_free(pipe.bobs_side);
    });
}
