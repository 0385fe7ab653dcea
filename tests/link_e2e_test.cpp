// varo-sim and varo-link as two processes over the link socket, as a user runs them: a
// status query syncs and reports, commands run one after another against one simulator,
// and a long-running monitor notices a simulator that was killed and syncs again with the
// next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <version/version.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

class LinkE2e : public testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/varo-link-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/link.sock";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::unique_ptr<ChildProcess> start_sim(const std::string& name) {
        return start({VARO_SIM_PATH, "--time", "realtime", "--link", "unix:" + socket_},
                     name + ".log", name + ".err");
    }

    std::unique_ptr<ChildProcess> start_link(const std::string& name,
                                             const std::vector<std::string>& args) {
        std::vector<std::string> argv{VARO_LINK_PATH, "--link", "unix:" + socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        return start(argv, name + ".out", name + ".err");
    }

    // Standard input stays the test's, as when a user runs the tools.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                        const std::string& out, const std::string& err) {
        return std::make_unique<ChildProcess>(argv, dir_ + "/" + out,
                                              ChildProcess::Options{dir_ + "/" + err, false});
    }

    std::string dir_;
    std::string socket_;
};

TEST_F(LinkE2e, StatusSyncsAndReportsRevisionChannelsAndHeartbeat) {
    std::unique_ptr<ChildProcess> sim = start_sim("sim");
    std::unique_ptr<ChildProcess> status = start_link("status", {"status"});
    ASSERT_EQ(status->wait_exit(), 0) << status->err() << "\nsimulator:\n"
                                      << sim->out() << sim->err();
    std::string out = status->out();
    EXPECT_NE(out.find(std::string("revision: ") + version_get_githash(nullptr) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("channels: "), std::string::npos) << out;
    EXPECT_NE(out.find("heartbeats: "), std::string::npos) << out;
    EXPECT_EQ(out.find("heartbeats: 0"), std::string::npos) << out;
}

// The simulator keeps the link up between host tools; each later one joins the synced link.
TEST_F(LinkE2e, CommandsRunOneAfterAnotherAgainstOneSimulator) {
    std::unique_ptr<ChildProcess> sim = start_sim("sim");
    struct Step {
        const char* name;
        std::vector<std::string> args;
        const char* out;  // the start of standard output
    };
    const Step steps[] = {
        {"one", {"run", "echo one"}, "one\n"},
        {"two", {"run", "echo two"}, "two\n"},
        {"status", {"status"}, "revision: "},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::unique_ptr<ChildProcess> link = start_link(step.name, step.args);
        ASSERT_EQ(link->wait_exit(), 0) << link->err() << "\nsimulator:\n" << sim->err();
        EXPECT_EQ(link->out().rfind(step.out, 0), 0u) << link->out();
    }
    EXPECT_NE(sim->err().find("client connected to the synced link"), std::string::npos)
        << sim->err();
    // Nothing on the firmware's side noticed the hosts coming and going.
    EXPECT_EQ(sim->out().find("Other side is not responding"), std::string::npos);
    EXPECT_EQ(sim->out().find("Corrupt frame received"), std::string::npos);
}

TEST_F(LinkE2e, MonitorNoticesAKilledSimulatorAndSyncsWithTheNextOne) {
    // The monitor is there first, as a user's session would be, and waits for a simulator.
    std::unique_ptr<ChildProcess> monitor = start_link("monitor", {"monitor"});
    std::unique_ptr<ChildProcess> first = start_sim("first");
    ASSERT_TRUE(monitor->wait_for("synced: revision " + std::string(version_get_githash(nullptr))))
        << monitor->out() << monitor->err() << "\nsimulator:\n"
        << first->out() << first->err();
    ASSERT_TRUE(monitor->wait_for("heartbeat 1")) << monitor->out();
    first->kill_now(SIGKILL);  // leaves its socket file behind, as a crash would
    ASSERT_TRUE(monitor->wait_for("link lost: ", 1, true)) << monitor->err();

    std::unique_ptr<ChildProcess> second = start_sim("second");
    EXPECT_TRUE(monitor->wait_for("synced: revision ", 2))
        << monitor->out() << monitor->err() << "\nsimulator:\n"
        << second->out() << second->err();
    EXPECT_TRUE(monitor->wait_for("heartbeat 1", 2)) << monitor->out();
}

TEST_F(LinkE2e, FailuresExitWithTheReason) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"no simulator",
         {VARO_LINK_PATH, "--link", "unix:" + socket_, "--timeout", "300", "status"},
         1,
         "not synced within 300 ms: cannot connect to"},
        {"not a serial port",
         {VARO_LINK_PATH, "--port", "/dev/null", "status"},
         1,
         "is not a serial port"},
        {"link in virtual time",
         {VARO_SIM_PATH, "--time", "virtual", "--link", "unix:" + socket_},
         64,
         "--link needs --time realtime"},
        {"link path that is not a socket",
         {VARO_SIM_PATH, "--link", "unix:" + dir_},
         64,
         "is not a socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ChildProcess> child = start(c.argv, "case.out", "case.err");
        EXPECT_EQ(child->wait_exit(), c.status);
        EXPECT_NE(child->err().find(c.reason), std::string::npos) << child->err();
    }
}

}  // namespace
