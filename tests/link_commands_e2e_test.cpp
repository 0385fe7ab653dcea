// varo-link's channel commands against a live varo-sim, as separate processes: run prints a
// command's output and exits with its result, shell works in a real pseudo-terminal and gives
// the terminal back on every way out, lights reach the LED and input events arrive decoded.
// The coprocessor syncs only once per run, so every case starts its own simulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kGuard = std::chrono::seconds(30);  // failure guard only
const std::string kPrompt = "917>: ";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// A child process, killed and reaped at the end unless it exited.
class Process {
   public:
    ~Process() { stop(SIGKILL); }

    void stop(int signal_number) {
        if (pid_ <= 0) return;
        kill(pid_, signal_number);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void signal(int signal_number) { kill(pid_, signal_number); }
    pid_t pid() const { return pid_; }

    // The exit status, or -1 when it did not exit within the guard (it is killed then).
    int wait_exit() {
        int status = 0;
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
            stop(SIGKILL);
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

   protected:
    pid_t pid_ = -1;
};

// Standard output and error in files; standard input a pipe when asked for.
class FileProcess : public Process {
   public:
    FileProcess(const std::vector<std::string>& argv, const std::string& stem, bool with_stdin)
        : out_path_(stem + ".out"), err_path_(stem + ".err") {
        int input[2] = {-1, -1};
        if (with_stdin && pipe2(input, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            if (with_stdin) dup2(input[0], 0);
            exec_child(argv);
        }
        if (with_stdin) {
            close(input[0]);
            stdin_ = input[1];
        }
    }
    ~FileProcess() {
        if (stdin_ >= 0) close(stdin_);
    }

    void type(const std::string& text) {
        ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }
    bool wait_for_out(const std::string& what) const {
        return eventually([&] { return out().find(what) != std::string::npos; });
    }

   private:
    std::string out_path_;
    std::string err_path_;
    int stdin_ = -1;
};

// On a pseudo-terminal that is its controlling terminal, as in a terminal window. This side
// keeps the terminal's own end open, so its mode can be read after the child is gone.
class PtyProcess : public Process {
   public:
    explicit PtyProcess(const std::vector<std::string>& argv) {
        if (openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0) return;
        tcgetattr(terminal_, &initial_mode_);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(terminal_, TIOCSCTTY, 0);
            dup2(terminal_, 0);
            dup2(terminal_, 1);
            dup2(terminal_, 2);
            close(master_);
            close(terminal_);
            exec_child(argv);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyProcess() {
        stop(SIGKILL);
        close(master_);
        close(terminal_);
    }

    void type(const std::string& keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Everything the child wrote to the terminal so far.
    const std::string& screen() {
        char buffer[4096];
        ssize_t got;
        while ((got = read(master_, buffer, sizeof(buffer))) > 0)
            screen_.append(buffer, static_cast<size_t>(got));
        return screen_;
    }
    bool wait_for(const std::string& what, size_t from = 0) {
        return eventually([&] { return screen().find(what, from) != std::string::npos; });
    }
    termios mode() const {
        termios now{};
        tcgetattr(terminal_, &now);
        return now;
    }
    const termios& initial_mode() const { return initial_mode_; }

   private:
    int master_ = -1;
    int terminal_ = -1;
    termios initial_mode_{};
    std::string screen_;
};

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME] && a.c_cc[VINTR] == b.c_cc[VINTR];
}

class LinkCommandsE2e : public testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/varo-commands-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A fresh simulator on its own socket; with controls, its standard input takes them.
    std::unique_ptr<FileProcess> start_sim(const std::string& name, bool controls = false) {
        socket_ = dir_ + "/" + name + ".sock";
        std::vector<std::string> argv{VARO_SIM_PATH, "--time", "realtime", "--link",
                                      "unix:" + socket_};
        if (controls) argv.push_back("--controls");
        return std::make_unique<FileProcess>(argv, dir_ + "/" + name, controls);
    }
    std::vector<std::string> link_argv(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{VARO_LINK_PATH, "--link", "unix:" + socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    std::unique_ptr<FileProcess> start_link(const std::string& name,
                                            const std::vector<std::string>& args) {
        return std::make_unique<FileProcess>(link_argv(args), dir_ + "/" + name, false);
    }

    std::string dir_;
    std::string socket_;
};

TEST_F(LinkCommandsE2e, RunPrintsTheOutputAndExitsWithTheCommandsResult) {
    struct Case {
        std::string line;
        int status;
        std::string out;  // all of standard output, or its start when `whole` is false
        bool whole;
    };
    const Case cases[] = {
        {"echo hello", 0, "hello\n", true},
        // as long as the shell's line takes
        {"echo " + std::string(2043, 'k'), 0, std::string(2043, 'k') + "\n", true},
        {"frobnicate now", 2, "\033[31mcould not find command `frobnicate`, try `help`", false},
        {"echo RET: 1", 2, "RET: 1\n", true},
        {"echo RET: 0", 0, "RET: 0\n", true},
    };
    // One simulator for all: each run joins the link the first one synced.
    std::unique_ptr<FileProcess> sim = start_sim("sim");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        std::unique_ptr<FileProcess> run = start_link("run", {"run", c.line});
        EXPECT_EQ(run->wait_exit(), c.status) << run->err() << "\nsimulator:\n" << sim->err();
        const std::string out = run->out();
        if (c.whole) {
            EXPECT_EQ(out, c.out);
        } else {
            EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        }
        EXPECT_EQ(out.find("Welcome"), std::string::npos);
        EXPECT_EQ(out.find(kPrompt), std::string::npos);
    }
}

TEST_F(LinkCommandsE2e, ShellRunsACommandInARealTerminalAndLeavesWithTheExitKey) {
    std::unique_ptr<FileProcess> sim = start_sim("sim");
    PtyProcess shell(link_argv({"shell"}));
    ASSERT_TRUE(shell.wait_for("Ctrl+]")) << shell.screen();
    ASSERT_TRUE(shell.wait_for("Welcome to VARO Bar")) << shell.screen() << sim->err();
    ASSERT_TRUE(shell.wait_for(kPrompt)) << shell.screen();
    const termios raw = shell.mode();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);

    // Keys go over as typed; the coprocessor's shell echoes and answers.
    const size_t before = shell.screen().size();
    shell.type("echo hello\r");
    ASSERT_TRUE(shell.wait_for("echo hello\r\nhello\r\n\r\n" + kPrompt, before)) << shell.screen();

    shell.type("\x1d");
    EXPECT_EQ(shell.wait_exit(), 0) << shell.screen();
    EXPECT_TRUE(same_mode(shell.mode(), shell.initial_mode()));
    EXPECT_TRUE(shell.wait_for("left the shell")) << shell.screen();
}

TEST_F(LinkCommandsE2e, ShellGivesTheTerminalBackWhateverEndsIt) {
    struct Case {
        const char* name;
        std::function<void(PtyProcess&, FileProcess&)> end;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"the shell's exit command", [](PtyProcess& shell, FileProcess&) { shell.type("exit\r"); },
         0, "the coprocessor closed the shell"},
        {"a killed simulator", [](PtyProcess&, FileProcess& sim) { sim.stop(SIGKILL); }, 1,
         "link lost: "},
        {"SIGTERM", [](PtyProcess& shell, FileProcess&) { shell.signal(SIGTERM); }, 128 + SIGTERM,
         "stopped by signal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FileProcess> sim = start_sim("sim");
        PtyProcess shell(link_argv({"shell"}));
        ASSERT_TRUE(shell.wait_for(kPrompt)) << shell.screen() << sim->err();
        c.end(shell, *sim);
        EXPECT_EQ(shell.wait_exit(), c.status) << shell.screen();
        EXPECT_TRUE(same_mode(shell.mode(), shell.initial_mode()));
        EXPECT_TRUE(shell.wait_for(c.message)) << shell.screen();
    }
}

TEST_F(LinkCommandsE2e, LightsReachTheLedAndOutOfRangeValuesAreRefused) {
    std::unique_ptr<FileProcess> sim = start_sim("sim", true);
    std::unique_ptr<FileProcess> refused = start_link("refused", {"lights", "brightness", "101"});
    EXPECT_EQ(refused->wait_exit(), 64);
    EXPECT_NE(refused->err().find("brightness must be a whole number from 0 to 100"),
              std::string::npos)
        << refused->err();

    std::unique_ptr<FileProcess> lights =
        start_link("lights", {"lights", "preset", "static", "FF8000"});
    ASSERT_EQ(lights->wait_exit(), 0) << lights->err() << "\nsimulator:\n" << sim->err();
    // The preset plays at once; the LED's levels come from the PWM duties.
    bool lit = eventually([&] {
        sim->type("led\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sim->out().find("LED r 255 g 128 b 0") != std::string::npos;
    });
    EXPECT_TRUE(lit) << sim->out();
}

TEST_F(LinkCommandsE2e, InputFollowPrintsEachEventDecoded) {
    socket_ = dir_ + "/sim.sock";
    // There first, as a user's session would be, and waiting for the simulator.
    std::unique_ptr<FileProcess> input = start_link("input", {"input", "--follow"});
    std::unique_ptr<FileProcess> sim = start_sim("sim", true);
    ASSERT_TRUE(input->wait_for_out("switch varo\n")) << input->out() << input->err();
    sim->type("press ok\n");
    ASSERT_TRUE(input->wait_for_out("button ok press\n")) << input->out();
    sim->type("switch apps\n");
    EXPECT_TRUE(input->wait_for_out("switch apps\n")) << input->out();
    sim->type("turn -3\n");
    EXPECT_TRUE(input->wait_for_out("encoder -")) << input->out();
}

}  // namespace

namespace {

// Stops the simulator's process for a while, as a busy machine or a debugger would.
void pause_process(pid_t pid, std::chrono::milliseconds how_long) {
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(how_long);
    kill(pid, SIGCONT);
}

}  // namespace

// A simulator that stands still for 150 ms or 2 s is no lost link: the tools that follow the
// link say nothing would break it, and the firmware's link stays up (a later command works).
TEST_F(LinkCommandsE2e, FollowingToolsKeepTheLinkAcrossPausesOfTheSimulator) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* synced;  // in standard output once the tool is up
        const char* after;   // in standard output after the pauses
    };
    const Case cases[] = {
        {"monitor", {"monitor"}, "heartbeat 1\n", "heartbeat 2\n"},
        {"input", {"input", "--follow"}, "switch varo\n", "button ok press\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        socket_ = dir_ + "/" + c.name + ".sock";
        std::unique_ptr<FileProcess> tool = start_link(c.name, c.args);
        std::unique_ptr<FileProcess> sim = start_sim(c.name, true);
        ASSERT_TRUE(tool->wait_for_out(c.synced)) << tool->out() << tool->err() << sim->err();
        for (auto pause : {std::chrono::milliseconds(150), std::chrono::milliseconds(2000)}) {
            pause_process(sim->pid(), pause);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        sim->type("press ok\n");
        EXPECT_TRUE(tool->wait_for_out(c.after)) << tool->out() << tool->err();
        tool->stop(SIGTERM);
        EXPECT_EQ(tool->err().find("link lost"), std::string::npos) << tool->err();
        EXPECT_EQ(tool->err().find("sync failed"), std::string::npos) << tool->err();

        std::unique_ptr<FileProcess> run = start_link("run", {"run", "echo alive"});
        EXPECT_EQ(run->wait_exit(), 0) << run->err() << "\nsimulator:\n" << sim->err();
        EXPECT_EQ(run->out(), "alive\n");
        EXPECT_EQ(sim->out().find("Corrupt frame received"), std::string::npos) << sim->out();
        EXPECT_EQ(sim->out().find("Unrecoverable error"), std::string::npos) << sim->out();
    }
}

// A command that does not end streams until stopped; Ctrl+C reaches the shell as its
// interrupt key, and either way the shell session ends, so the next command gets a shell.
TEST_F(LinkCommandsE2e, RunOfACommandThatDoesNotEndStopsCleanlyOnASignal) {
    std::unique_ptr<FileProcess> sim = start_sim("sim");
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        std::unique_ptr<FileProcess> top =
            start_link("top" + std::to_string(signal_number), {"run", "top"});
        ASSERT_TRUE(top->wait_for_out("CliShell")) << top->out() << top->err() << sim->err();
        top->signal(signal_number);
        EXPECT_EQ(top->wait_exit(), 128 + signal_number) << top->err();
        std::unique_ptr<FileProcess> next =
            start_link("next" + std::to_string(signal_number), {"run", "echo next"});
        EXPECT_EQ(next->wait_exit(), 0) << next->err() << "\nsimulator:\n" << sim->err();
        EXPECT_EQ(next->out(), "next\n");
    }
}

// A socket that is not there yet: one line, after a moment, says what the tool waits for;
// the simulator that then appears is synced with.
TEST_F(LinkCommandsE2e, WaitingForASocketIsSaidOnce) {
    socket_ = dir_ + "/late.sock";
    std::unique_ptr<FileProcess> status = start_link("status", {"--timeout", "30000", "status"});
    ASSERT_TRUE(eventually([&] { return status->err().find("waiting for unix:") != std::string::npos; }))
        << status->err();
    std::unique_ptr<FileProcess> sim = start_sim("late");
    EXPECT_EQ(status->wait_exit(), 0) << status->err() << sim->err();
    const std::string err = status->err();
    EXPECT_EQ(err.find("waiting for unix:"), err.rfind("waiting for unix:")) << err;
    EXPECT_NE(err.find(socket_), std::string::npos) << err;
}

// wifi answers at once with the station's state, says when a secured network needs a
// passphrase, and reports the association that a connect made.
TEST_F(LinkCommandsE2e, WifiStatusAnswersAtOnceAndConnectKnowsTheNetworksSecurity) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;  // in standard output, or in standard error when it fails
    };
    const Case cases[] = {
        {{"wifi", "status"}, 0, "state disconnected"},
        {{"wifi", "connect", "VaroLab"}, 64, "VaroLab is secured (wpa2): give --passphrase"},
        {{"wifi", "connect", "VaroLab", "--passphrase", "short"}, 64, "8 to 63"},
        {{"wifi", "connect", "VaroLab", "--passphrase", "varo-lab-2024"}, 0, "connected"},
        {{"wifi", "status"}, 0, "state connected, bssid"},
        {{"wifi", "status", "--json"}, 0, "\"state\":\"connected\""},
    };
    std::unique_ptr<FileProcess> sim = start_sim("sim");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::unique_ptr<FileProcess> wifi = start_link("wifi", c.args);
        EXPECT_EQ(wifi->wait_exit(), c.status) << wifi->err() << "\nsimulator:\n" << sim->err();
        const std::string text = c.status == 0 ? wifi->out() : wifi->err();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

// Several clients share one simulator: a shell stays open while other commands run on their
// own channels; a second claim on the shell's channel is refused naming its owner; once the
// shell's client is killed, its channel is free for the next.
TEST_F(LinkCommandsE2e, ClientsShareTheLinkEachOnItsOwnChannels) {
    std::unique_ptr<FileProcess> sim = start_sim("sim", true);
    PtyProcess shell(link_argv({"shell"}));
    ASSERT_TRUE(shell.wait_for(kPrompt)) << shell.screen() << sim->err();
    std::unique_ptr<FileProcess> input = start_link("input", {"input", "--follow"});
    ASSERT_TRUE(eventually([&] { return input->err().find("synced") != std::string::npos; })) << input->err();

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;  // in standard output, or in standard error when it fails
    };
    const Case cases[] = {
        {{"wifi", "scan"}, 0, "VaroLab"},
        {{"lights", "preset", "static", "00FF00"}, 0, ""},
        {{"info"}, 0, ""},
        {{"run", "echo other"}, 1, "channel Cli is in use by pid " + std::to_string(shell.pid()) + " (varo-link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::unique_ptr<FileProcess> tool = start_link(c.args[0], c.args);
        EXPECT_EQ(tool->wait_exit(), c.status) << tool->err() << "\nsimulator:\n" << sim->err();
        const std::string text = c.status == 0 ? tool->out() : tool->err();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    // The others came and went; the shell and the follower are still served.
    const size_t before = shell.screen().size();
    shell.type("echo still here\r");
    EXPECT_TRUE(shell.wait_for("still here\r\n\r\n" + kPrompt, before)) << shell.screen();
    sim->type("press ok\n");
    EXPECT_TRUE(input->wait_for_out("button ok press\n")) << input->out();

    shell.stop(SIGKILL);
    std::unique_ptr<FileProcess> run = start_link("run", {"run", "echo after"});
    EXPECT_EQ(run->wait_exit(), 0) << run->err() << "\nsimulator:\n" << sim->err();
    EXPECT_EQ(run->out(), "after\n");
}
