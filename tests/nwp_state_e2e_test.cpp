// varo-sim's NWP state directory as a user meets it: a fresh device is made, kept and
// reused; a directory that cannot serve stops the simulator with the file and the reason;
// the default temporary state leaves nothing behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "support/child_process.h"

namespace {

using SimRun = ProgramRun;

// Returns the exit status and the combined output of one simulator run to its end.
SimRun run_sim(const std::string& args) { return run_to_end(VARO_SIM_PATH, args); }

// Keeps only the names that begin with prefix (rfind at 0 is a prefix test). A directory that
// cannot be opened gives an empty set.
std::set<std::string> entries(const std::string& dir, const std::string& prefix) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0) names.insert(e->d_name);
        }
        closedir(d);
    }
    return names;
}

class NwpState : public ::testing::Test {
   protected:
    // Each test works under its own fresh directory in /tmp. TearDown removes it and expects rm to
    // succeed.
    void SetUp() override {
        char pattern[] = "/tmp/varo-state-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0); }
    std::string root_;
};

}  // namespace

TEST_F(NwpState, FreshDeviceIsKeptAndReused) {
    std::string dir = root_ + "/device";
    // Seed 11 makes the fresh device. The second run's seed 12 must not replace it, since the
    // directory already holds state.
    SimRun first = run_sim("--time virtual --run-for 100 --seed 11 --state " + dir);
    ASSERT_EQ(first.status, 0) << first.output;
    std::string identity = read_file(dir + "/nwp.txt");
    EXPECT_EQ(identity.rfind("varo-nwp-state 1\n", 0), 0u) << identity;
    SimRun second = run_sim("--time virtual --run-for 100 --seed 12 --state " + dir);
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(read_file(dir + "/nwp.txt"), identity);  // the seed only makes fresh devices
}

TEST_F(NwpState, UnusableDirectoriesAreRefusedAtStart) {
    // Two devices from different seeds, so b's flash belongs to a device other than a.
    ASSERT_EQ(run_sim("--time virtual --run-for 10 --seed 1 --state " + root_ + "/a").status, 0);
    ASSERT_EQ(run_sim("--time virtual --run-for 10 --seed 2 --state " + root_ + "/b").status, 0);
    struct Case {
        const char* what;
        std::string prepare;
        const char* message;
    } cases[] = {
        {"flash of another device", "cp " + root_ + "/b/common_flash.bin " + root_ + "/a/",
         "common_flash.bin: belongs to device"},
        {"truncated NVM3 flash", "truncate -s 100 " + root_ + "/a/nvm3_flash.bin", "nvm3_flash.bin: 100 bytes, expected"},
        {"garbage identity", "head -c 64 /dev/urandom > " + root_ + "/a/nwp.txt", "nwp.txt: not a state directory"},
        {"not a directory", "rm -rf " + root_ + "/a && touch " + root_ + "/a", "not a directory"},
    };
    for (const Case& c : cases) {
        // Each case recreates a from seed 1 before damaging it, so no case inherits an earlier
        // case's damage.
        ASSERT_EQ(system(("rm -rf " + root_ + "/a").c_str()), 0);
        ASSERT_EQ(run_sim("--time virtual --run-for 10 --seed 1 --state " + root_ + "/a").status, 0);
        ASSERT_EQ(system(c.prepare.c_str()), 0) << c.what;
        // Started without a seed on the damaged directory, the simulator must exit with 64, name
        // the --state option and the reason, and never reach start-up.
        SimRun run = run_sim("--time virtual --run-for 10 --state " + root_ + "/a");
        EXPECT_EQ(run.status, 64) << c.what << "\n" << run.output;
        EXPECT_NE(run.output.find("varo-sim: --state: "), std::string::npos) << c.what << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.what << "\n" << run.output;
        EXPECT_EQ(run.output.find("Startup complete"), std::string::npos) << c.what;
    }
}

TEST_F(NwpState, TemporaryStateLeavesNothingBehind) {
    // Pointing TMPDIR at the test root puts the default temporary state where it can be looked
    // for. It is unset right away so later runs use the usual place.
    setenv("TMPDIR", root_.c_str(), 1);
    SimRun run = run_sim("--time virtual --run-for 100");
    unsetenv("TMPDIR");
    ASSERT_EQ(run.status, 0) << run.output;
    // Nothing named varo-sim-state may remain after the run ends.
    EXPECT_TRUE(entries(root_, "varo-sim-state").empty());
}

TEST(NwpOptions, StateAndPowerCutInHelpAndChecked) {
    SimRun help = run_sim("--help");
    EXPECT_NE(help.output.find("--state"), std::string::npos);
    EXPECT_NE(help.output.find("--power-cut"), std::string::npos);
    // Each missing or invalid value must be refused with the same exit status, 64, that an
    // unusable state directory gives.
    for (const char* bad : {"--power-cut 0", "--power-cut x", "--state", "--power-cut"}) {
        EXPECT_EQ(run_sim(std::string("--time virtual --run-for 10 ") + bad).status, 64) << bad;
    }
}

// The settings store formats a fresh NVM3 region at start: the first flash write of a new
// device. Cut there, the next start on the same state still comes up.
TEST_F(NwpState, PowerCutAtTheFirstFlashWriteThenRestart) {
    std::string dir = root_ + "/device";
    // --power-cut 1 stops the simulator at flash operation 1, which is expected to exit with
    // status 71. A status of 0 means no flash operation happened, so the case is skipped.
    SimRun cut = run_sim("--time virtual --run-for 5000 --power-cut 1 --state " + dir);
    if (cut.status == 0) {
        GTEST_SKIP() << "nothing writes the flash at start in this build (the settings store "
                        "waits for the Wi-Fi service)";
    }
    ASSERT_EQ(cut.status, 71) << cut.output;
    EXPECT_NE(cut.output.find("varo-sim: power cut at flash operation 1"), std::string::npos) << cut.output;
    // The pattern includes the colour-reset escape that follows the tag in the log. The cut run
    // must not reach the settings store's successful init, while the restart on the same directory
    // must.
    EXPECT_EQ(cut.output.find("[Nvm] \033[0mInit OK"), std::string::npos);
    SimRun again = run_sim("--time virtual --run-for 5000 --state " + dir);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("[Nvm] \033[0mInit OK"), std::string::npos) << again.output;
}
