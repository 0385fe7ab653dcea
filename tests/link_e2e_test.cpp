// varo-sim and varo-link as two processes over the link socket, as a user runs them: a
// status query syncs and reports, commands run one after another against one simulator,
// and a long-running monitor notices a simulator that was killed and syncs again with the
// next one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <version/version.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kGuard = std::chrono::seconds(30);  // failure guard only

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// A child process with standard output and error in files; killed and reaped at the end.
class Child {
   public:
    Child(const std::vector<std::string>& argv, const std::string& out_path,
          const std::string& err_path)
        : out_path_(out_path), err_path_(err_path) {
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() { kill_now(SIGKILL); }

    void kill_now(int signal) {
        if (pid_ <= 0) return;
        kill(pid_, signal);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // The exit status, or -1 when it did not exit within the guard (it is killed then).
    int wait_exit() {
        auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill_now(SIGKILL);
        return -1;
    }

    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

    // Waits until standard output (or error) holds `what` at least `times` times.
    bool wait_for(const std::string& what, size_t times = 1, bool in_err = false) const {
        auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count_of(in_err ? err() : out(), what) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

   private:
    pid_t pid_ = -1;
    std::string out_path_;
    std::string err_path_;
};

class LinkE2e : public testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/varo-link-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/link.sock";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::unique_ptr<Child> start_sim(const std::string& name) {
        return std::make_unique<Child>(std::vector<std::string>{VARO_SIM_PATH, "--time", "realtime",
                                                                "--link", "unix:" + socket_},
                                       dir_ + "/" + name + ".log", dir_ + "/" + name + ".err");
    }

    std::unique_ptr<Child> start_link(const std::string& name,
                                      const std::vector<std::string>& args) {
        std::vector<std::string> argv{VARO_LINK_PATH, "--link", "unix:" + socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv, dir_ + "/" + name + ".out",
                                       dir_ + "/" + name + ".err");
    }

    std::string dir_;
    std::string socket_;
};

TEST_F(LinkE2e, StatusSyncsAndReportsRevisionChannelsAndHeartbeat) {
    std::unique_ptr<Child> sim = start_sim("sim");
    std::unique_ptr<Child> status = start_link("status", {"status"});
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
    std::unique_ptr<Child> sim = start_sim("sim");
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
        std::unique_ptr<Child> link = start_link(step.name, step.args);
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
    std::unique_ptr<Child> monitor = start_link("monitor", {"monitor"});
    std::unique_ptr<Child> first = start_sim("first");
    ASSERT_TRUE(monitor->wait_for("synced: revision " + std::string(version_get_githash(nullptr))))
        << monitor->out() << monitor->err() << "\nsimulator:\n"
        << first->out() << first->err();
    ASSERT_TRUE(monitor->wait_for("heartbeat 1")) << monitor->out();
    first->kill_now(SIGKILL);  // leaves its socket file behind, as a crash would
    ASSERT_TRUE(monitor->wait_for("link lost: ", 1, true)) << monitor->err();

    std::unique_ptr<Child> second = start_sim("second");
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
        Child child(c.argv, dir_ + "/case.out", dir_ + "/case.err");
        EXPECT_EQ(child.wait_exit(), c.status);
        EXPECT_NE(child.err().find(c.reason), std::string::npos) << child.err();
    }
}

}  // namespace
