// varo-link ble against a live varo-sim, as separate processes: the requests in the order a
// user gives them, their output and exit statuses, and the host's values taken by the
// coprocessor. (A central's writes reach varo-link's exchange code in ble_test.cpp, with the
// in-process central.)
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <support/child_process.h>

namespace {

// Runs varo-sim and varo-link as separate child processes that share a Unix socket inside a fresh
// temporary directory; the same directory holds every log and output file. SetUp must run before
// start_sim or start_link, since both build paths from dir_ and socket_. Each varo-link run gets
// its own numbered .out and .err files, so several runs against one simulator keep their output
// apart. The first test checks each request's exit status, its whole standard output and a
// fragment of its standard error, then scans the simulator's log; the second stops a following
// status with SIGINT.
class BleLinkE2e : public testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so pattern then names the created directory; if it
        // fails, the ASSERT stops SetUp before dir_ is set.
        char pattern[] = "/tmp/varo-ble-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/link.sock";
    }
    // Removes the socket, the logs and every run's output together.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::unique_ptr<ChildProcess> start_sim() {
        ChildProcess::Options options;
        options.err_path = dir_ + "/sim.err";
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{VARO_SIM_PATH, "--time", "realtime", "--link", "unix:" + socket_, "--log",
                                     dir_ + "/sim.log"},
            dir_ + "/sim.out", options);
    }
    std::unique_ptr<ChildProcess> start_link(const std::vector<std::string>& args) {
        std::vector<std::string> argv{VARO_LINK_PATH, "--link", "unix:" + socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess::Options options;
        // runs_ is incremented before both names are built, so the first run writes link1.err and
        // link1.out, and the second writes link2.*.
        options.err_path = dir_ + "/link" + std::to_string(++runs_) + ".err";
        return std::make_unique<ChildProcess>(argv, dir_ + "/link" + std::to_string(runs_) + ".out", options);
    }

    std::string dir_;
    std::string socket_;
    int runs_ = 0;
};

TEST_F(BleLinkE2e, RequestsInTheOrderAUserGivesThem) {
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;  // all of standard output
        std::string err;  // found in standard error
    };
    // One simulator serves every step, so order matters. An enable before init fails with status
    // 2, and each later step sees the state that earlier steps left. The 238-byte uart-tx value is
    // one byte over the limit and is refused with status 64.
    const Step steps[] = {
        {{"ble", "status"}, 0, "status reset\n", ""},
        {{"ble", "enable"}, 2, "", "not initialised"},
        {{"ble", "gatt", "--set", "uart-tx=" + std::string(238, 'x')}, 64, "", "at most 237 bytes"},
        {{"ble", "init", "--set", "device-name=VARO Lab", "--json"}, 0, "{\"status\":\"ready\"}\n", ""},
        {{"ble", "enable"}, 0, "status advertising\n", ""},
        {{"ble", "status", "--json"}, 0, "{\"status\":\"advertising\"}\n", ""},
        {{"ble", "gatt", "--set", "uart-tx=hello", "--set", "battery-level=hex:32"},
         0,
         "given uart-tx (nordic-uart), 5 bytes\ngiven battery-level (battery), 1 byte\n",
         ""},
        {{"ble", "gatt", "--set", "device-name=VARO L2", "--json"},
         0,
         "{\"characteristic\":\"device-name\",\"event\":\"given\",\"service\":\"generic-access\",\"size\":7}\n",
         ""},
        {{"ble", "disable"}, 0, "status ready\n", ""},
        {{"ble", "forget"}, 0, "bond forgotten\n", ""},
    };
    std::unique_ptr<ChildProcess> sim = start_sim();
    for (const Step& step : steps) {
        // Labels each failure with the request, for example "gatt --set" or just "enable".
        SCOPED_TRACE(step.args[1] + (step.args.size() > 2 ? " " + step.args[2] : ""));
        std::unique_ptr<ChildProcess> link = start_link(step.args);
        EXPECT_EQ(link->wait_exit(), step.status) << link->err() << "\nsimulator:\n" << read_file(dir_ + "/sim.log");
        EXPECT_EQ(link->out(), step.out);
        // An empty expected fragment always matches, because find("") returns 0.
        EXPECT_NE(link->err().find(step.err), std::string::npos) << link->err();
    }
    // The host's values were taken as values, not refused.
    const std::string log = read_file(dir_ + "/sim.log");
    EXPECT_EQ(log.find("set data failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("DECODE_ERROR"), std::string::npos) << log;
}

// status --follow prints the current status, then each change, until stopped.
TEST_F(BleLinkE2e, StatusFollowsUntilStopped) {
    std::unique_ptr<ChildProcess> sim = start_sim();
    std::unique_ptr<ChildProcess> init = start_link({"ble", "init"});
    ASSERT_EQ(init->wait_exit(), 0) << init->err();
    std::unique_ptr<ChildProcess> follow = start_link({"ble", "status", "--follow"});
    // Right after init, the first line expected is the ready status.
    ASSERT_TRUE(follow->wait_for("status ready\n")) << follow->err();
    follow->signal(SIGINT);
    // The expected exit status follows the shell convention of 128 plus the signal number; with
    // SIGINT as 2, that is 130.
    EXPECT_EQ(follow->wait_exit(), 128 + SIGINT);
}

}  // namespace
