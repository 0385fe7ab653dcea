// varo-sim refusing its options: every option and file is checked before anything is
// written, so a refused run leaves the log file, the state directory and the socket path as
// they were.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/child_process.h"

namespace {

// Returns false when the directory cannot be opened, so a state directory that vanished fails the
// check just as one that gained entries does; only "." and ".." are ignored.
bool is_empty_dir(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return false;
    size_t count = 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") ++count;
    }
    closedir(d);
    return count == 0;
}

// Any path that stat can reach counts, whatever its type.
bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

class SimRefusal : public ::testing::Test {
   protected:
    // Each test gets its own directory from mkdtemp; the three files are inputs of the wrong kind:
    // text that does not parse as JSON, and plain files where a socket and a directory are
    // expected.
    void SetUp() override {
        char pattern[] = "/tmp/varo-refusal-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::ofstream(root_ + "/bad.json") << "{ not json";
        std::ofstream(root_ + "/not-a-socket") << "a plain file";
        std::ofstream(root_ + "/not-a-dir") << "a plain file";
    }
    // Removing the whole tree also clears any state or log that a run left behind.
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0); }
    std::string root_;
};

}  // namespace

TEST_F(SimRefusal, ARefusedRunTouchesNoOutputAndNoState) {
    struct Case {
        const char* what;
        std::string args;     // the refused option
        const char* message;  // in what the simulator says
    };
    // Each case pairs one refused option with text that must appear in the simulator's output.
    const Case cases[] = {
        {"bad Wi-Fi environment", "--wifi " + root_ + "/bad.json", "varo-sim: --wifi"},
        {"link path not a socket", "--time realtime --link unix:" + root_ + "/not-a-socket",
         "varo-sim: --link"},
        {"BLE terminal path not a link", "--time realtime --ble-hci pty:" + root_ + "/not-a-socket",
         "varo-sim: --ble-hci"},
        {"BLE terminal in virtual time", "--time virtual --ble-hci pty:" + root_ + "/hci",
         "--ble-hci needs --time realtime"},
        {"BLE terminal not given as pty:PATH", "--time realtime --ble-hci " + root_ + "/hci", "give pty:PATH"},
        {"not a UUID", "--ble-require-encryption 2A19,6E400002-B5A3", "a UUID is 4 hex digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string state = root_ + "/state";
        // The state directory is emptied before every case, so a leftover from an earlier case can
        // neither hide nor fake a written device.
        ASSERT_EQ(system(("rm -rf '" + state + "' && mkdir '" + state + "'").c_str()), 0);
        const std::string kept = root_ + "/keep.log";
        std::ofstream(kept) << "an earlier run's log\n";
        // Each case runs twice: once against a log file that already holds text and once against
        // one that does not exist yet, so both truncating and creating are covered.
        for (const std::string& log : {kept, root_ + "/new.log"}) {
            ProgramRun run = run_to_end(VARO_SIM_PATH, "--run-for 10 --state " + state + " --log " + log +
                                                           " " + c.args);
            // Every refusal here must end with exit status 64; the output is printed with any
            // failure.
            EXPECT_EQ(run.status, 64) << run.output;
            EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
            EXPECT_TRUE(is_empty_dir(state)) << "the state directory got a device";
        }
        // Checked after both runs, so neither run may have truncated or appended to the kept log,
        // or created the new one.
        EXPECT_EQ(read_file(kept), "an earlier run's log\n");
        EXPECT_FALSE(exists(root_ + "/new.log"));
    }
}

// The same checks as above, but here the refused option is the state path itself, which names a
// plain file.
TEST_F(SimRefusal, ARefusedStateDirectoryLeavesTheLogAsItWas) {
    const std::string kept = root_ + "/keep.log";
    std::ofstream(kept) << "an earlier run's log\n";
    for (const std::string& log : {kept, root_ + "/new.log"}) {
        ProgramRun run = run_to_end(VARO_SIM_PATH, "--time virtual --run-for 10 --state " + root_ +
                                                       "/not-a-dir --log " + log);
        EXPECT_EQ(run.status, 64) << run.output;
        EXPECT_NE(run.output.find("varo-sim: --state"), std::string::npos) << run.output;
    }
    EXPECT_EQ(read_file(kept), "an earlier run's log\n");
    EXPECT_FALSE(exists(root_ + "/new.log"));
}

TEST_F(SimRefusal, AnAcceptedRunWritesAFreshLog) {
    const std::string log = root_ + "/keep.log";
    // The file holds 100000 filler bytes: if the run appended instead of replacing, an 'x' would
    // still be found, and a shorter new log could not overwrite them all.
    std::ofstream(log) << std::string(100000, 'x');
    ProgramRun run = run_to_end(VARO_SIM_PATH, "--time virtual --run-for 2000 --log " + log);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string text = read_file(log);
    EXPECT_EQ(text.find('x'), std::string::npos) << "the earlier log was not replaced";
    EXPECT_NE(text.find("Startup complete"), std::string::npos);
}
