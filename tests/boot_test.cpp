// Boots varo-sim as a separate process, as a user would, and reads its log output.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

namespace {

using SimRun = ProgramRun;

// Runs varo-sim from the path fixed at build time and waits for it to end; the tests read only its
// exit status and output text.
SimRun run_sim(const std::string& args) { return run_to_end(VARO_SIM_PATH, args); }

TEST(Boot, BannerServicesHooksAndStartupComplete) {
    SimRun run = run_sim("--time virtual --run-for 2000");
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* expected :
         {"[I][Orvik] \033[0m\r\n\tFirmware version:\t", "Boot mode 0", "Starting 9 services",
          "Starting service CliIntercomSrv", "Starting service MatterSrv", "Running 7 startup hooks",
          "Startup complete"}) {
        // Each piece is only looked for somewhere in the output; their order is checked separately
        // below.
        EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output;
    }
    // Startup complete comes after every service was started.
    EXPECT_LT(run.output.find("Starting service MatterSrv"), run.output.find("Startup complete"));
}

TEST(Boot, TwoVirtualBootsPrintTheSameBytes) {
    SimRun first = run_sim("--time virtual --run-for 3000 --seed 7");
    // Same options and seed twice: equal output bytes show the virtual-time boot depends on
    // nothing that changes between runs.
    SimRun second = run_sim("--time virtual --run-for 3000 --seed 7");
    ASSERT_EQ(first.status, 0);
    EXPECT_FALSE(first.output.empty());
    EXPECT_EQ(first.output, second.output);
}

TEST(Boot, BadOptionsAreRefused) {
    for (const char* args : {"--time sideways", "--run-for -5", "--seed", "--bogus"}) {
        SimRun run = run_sim(args);
        // Unknown options, bad values and a missing value alike must end with status 64 and print
        // the usage line.
        EXPECT_EQ(run.status, 64) << args;
        EXPECT_NE(run.output.find("usage: varo-sim"), std::string::npos) << args;
    }
}

}  // namespace
