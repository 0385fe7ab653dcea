// varo-sim's link socket as the host beside and between varo-link clients, with both as
// separate processes: a client killed while its shell runs does not block the next one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A child process with standard output and error in files; killed and reaped at the end.
class Child {
   public:
    Child(const std::vector<std::string>& argv, const std::string& out_path)
        : out_path_(out_path) {
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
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

    bool wait_for(const std::string& what) const {
        auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

   private:
    pid_t pid_ = -1;
    std::string out_path_;
};

}  // namespace

TEST(LinkSocketHost, AClientKilledWithItsShellRunningDoesNotBlockTheNext) {
    char pattern[] = "/tmp/varo-socket-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string link = "unix:" + dir + "/link.sock";
    {
        Child sim({VARO_SIM_PATH, "--time", "realtime", "--link", link}, dir + "/sim.log");
        // A command that never ends, in a shell of its own; its client is then killed.
        Child first({VARO_LINK_PATH, "--link", link, "run", "log"}, dir + "/first.out");
        ASSERT_TRUE(sim.wait_for("ProtocolSpawn")) << sim.out() << first.out();
        first.kill_now(SIGKILL);
        for (const char* word : {"after", "again"}) {
            Child next({VARO_LINK_PATH, "--link", link, "run", std::string("echo ") + word},
                       dir + "/" + word + ".out");
            EXPECT_EQ(next.wait_exit(), 0) << next.out() << "\nsimulator:\n" << sim.out();
            EXPECT_NE(next.out().find(std::string(word) + "\n"), std::string::npos) << next.out();
        }
        EXPECT_NE(sim.out().find("the client left its shell running; disconnecting it"),
                  std::string::npos)
            << sim.out();
        // The notes stay whole lines between the firmware's.
        const std::string log = sim.out();
        for (size_t at = log.find("varo-sim: "); at != std::string::npos; at = log.find("varo-sim: ", at + 1)) {
            EXPECT_TRUE(at == 0 || log[at - 1] == '\n') << log.substr(at > 80 ? at - 80 : 0, 160);
        }
    }
    std::filesystem::remove_all(dir);
}
