// The firmware cross-built for the Cortex-M4F, booted under QEMU's mps2-an386 as a user runs
// it: the log UART on QEMU's standard output, the link's UART on a Unix socket that varo-link
// reaches with its plain byte-stream transport. Skipped with a message when QEMU or the ELF
// (build-m4, scripts/test.sh builds it) is not there, or the ELF is of another revision.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <version/version.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

constexpr auto kGuard = ChildProcess::kGuard;
constexpr uint32_t kHeapBudget = 205172;

std::string find_in_path(const std::string& program) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::filesystem::path candidate = std::filesystem::path(dir) / program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// VARO_M4_ELF, or build-m4 beside this file's tree (a relative __FILE__ is relative to the
// build directory, where the test executable lives).
std::string m4_elf_path() {
    if (const char* env = getenv("VARO_M4_ELF")) return env;
    std::filesystem::path source(__FILE__);
    if (source.is_relative()) {
        source = std::filesystem::read_symlink("/proc/self/exe").parent_path() / source;
    }
    return (source.parent_path().parent_path() / "build-m4" / "varo-firmware-m4.elf")
        .lexically_normal()
        .string();
}

class M4Qemu : public testing::Test {
   protected:
    void SetUp() override {
        const char* boot = getenv("VARO_M4_QEMU");
        if (boot != nullptr && std::string(boot) == "0") {
            GTEST_SKIP() << "booting under QEMU is off (VARO_M4_QEMU=0)";
        }
        qemu_ = find_in_path("qemu-system-arm");
        if (qemu_.empty()) GTEST_SKIP() << "qemu-system-arm is not installed (scripts/setup.sh --m4)";
        elf_ = m4_elf_path();
        if (access(elf_.c_str(), R_OK) != 0) {
            GTEST_SKIP() << "no Cortex-M4 firmware at " << elf_
                         << " (build it: scripts/run-m4.sh, or scripts/test.sh)";
        }
        char pattern[] = "/tmp/varo-m4-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/link.sock";
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Boots the ELF; extra arguments go to QEMU. With a link, QEMU waits for varo-link.
    std::unique_ptr<ChildProcess> boot(bool link, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{qemu_, "-M", "mps2-an386", "-nographic", "-monitor", "none"};
        if (link) {
            argv.insert(argv.end(), {"-chardev", "socket,id=link,path=" + socket_ + ",server=on,wait=on",
                                     "-serial", "stdio", "-serial", "chardev:link"});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"-kernel", elf_});
        const std::string name = dir_ + "/qemu" + std::to_string(++boots_);
        auto child =
            std::make_unique<ChildProcess>(argv, name + ".out", ChildProcess::Options{name + ".err"});
        if (link) {
            auto deadline = std::chrono::steady_clock::now() + kGuard;
            while (!std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return child;
    }

    std::unique_ptr<ChildProcess> link(const std::vector<std::string>& args,
                                       const std::string& name) {
        std::vector<std::string> argv{VARO_LINK_PATH, "--link", "raw-unix:" + socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, dir_ + "/" + name + ".out",
                                              ChildProcess::Options{dir_ + "/" + name + ".err"});
    }

    // The link syncs only between builds of one revision: an ELF of another is not ours.
    bool same_revision(const std::string& log) {
        std::smatch m;
        if (!std::regex_search(log, m, std::regex("Git Commit:\\s+([0-9a-f]+)"))) return false;
        return m[1] == version_get_githash(nullptr);
    }

    std::string qemu_;
    std::string elf_;
    std::string dir_;
    std::string socket_;
    int boots_ = 0;
};

TEST_F(M4Qemu, BootsToStartupCompleteOnTheLogUart) {
    std::unique_ptr<ChildProcess> qemu = boot(false);
    ASSERT_TRUE(qemu->wait_for("Startup complete")) << qemu->out() << qemu->err();
    const std::string log = qemu->out();
    const size_t banner = log.find("Firmware version:");
    const size_t mode = log.find("Boot mode 0");
    const size_t complete = log.find("Startup complete");
    ASSERT_NE(banner, std::string::npos) << log;
    ASSERT_NE(mode, std::string::npos) << log;
    EXPECT_LT(banner, mode);
    EXPECT_LT(mode, complete);
    EXPECT_EQ(log.find("[CRASH]"), std::string::npos) << log;
}

TEST_F(M4Qemu, ShellCommandsOverTheRawTransport) {
    struct Case {
        const char* command;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"echo m4", {"m4\n"}},
        {"free", {"Total heap size: " + std::to_string(kHeapBudget), "Free heap size: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::unique_ptr<ChildProcess> qemu = boot(true);
        std::unique_ptr<ChildProcess> run = link({"run", c.command}, "run");
        const int status = run->wait_exit();
        if (!same_revision(qemu->out())) GTEST_SKIP() << elf_ << " is of another revision: rebuild it";
        ASSERT_EQ(status, 0) << run->out() << run->err() << "\nQEMU:\n" << qemu->out();
        for (const std::string& text : c.expected) EXPECT_NE(run->out().find(text), std::string::npos) << run->out();
        qemu->kill_now(SIGKILL);
        std::filesystem::remove(socket_);
    }
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Run-time shares come from the cycle counter: between two snapshots some thread ran.
TEST_F(M4Qemu, TopShowsRunTimeSharesFromTheCycleCounter) {
    std::unique_ptr<ChildProcess> qemu = boot(true);
    std::unique_ptr<ChildProcess> top = link({"run", "top 300"}, "top");
    // The second snapshot is the first with shares; the third's start shows it complete.
    bool complete = false;
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!complete && std::chrono::steady_clock::now() < deadline) {
        complete = count_of(top->out(), "Threads:") >= 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!same_revision(qemu->out())) GTEST_SKIP() << elf_ << " is of another revision: rebuild it";
    ASSERT_TRUE(complete) << top->out() << top->err() << "\nQEMU:\n" << qemu->out();
    top->signal(SIGINT);
    top->wait_exit();
    const std::string out = top->out();
    const size_t second = out.find("Threads:", out.find("Threads:") + 1);
    const std::string snapshot = out.substr(second, out.find("Threads:", second + 1) - second);
    // Each row ends with the share: idle takes most of a quiet machine.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(snapshot, m, std::regex("\\(-_-\\)[^\\r\\n]* ([0-9]+\\.[0-9])\\x1b")))
        << snapshot;
    EXPECT_GT(std::stod(m[1]), 10.0) << snapshot;
}

// A deliberate fault (requested through QEMU's loader) gives the crash report with the
// registers the fault stacked: the faulting code loaded r1 to r11 with 0x11111111 to
// 0xbbbbbbbb.
TEST_F(M4Qemu, FaultGivesCrashReportWithStackedRegisters) {
    struct Case {
        const char* request;
        const char* r0;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"0xFA170001", "f0000000",
         {"Bus fault:", " - precise data access", " -- at 0xf0000000", "BusFault"}},
        {"0xFA170002", "12345678", {"Usage fault", " - division by zero", "UsageFault"}},
        {"0xFA170003", "badc0de", {"Usage fault", " - undefined instruction", "UsageFault"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::unique_ptr<ChildProcess> qemu = boot(
            false, {"-device", std::string("loader,addr=0x20300000,data=") + c.request + ",data-len=4"});
        ASSERT_TRUE(qemu->wait_for("System halted")) << qemu->out() << qemu->err();
        const std::string log = qemu->out();
        for (const std::string& text : c.expected) EXPECT_NE(log.find(text), std::string::npos) << log;
        EXPECT_NE(log.find("[CRASH][FaultTest] "), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("\tr0 : ") + c.r0 + "\r\n"), std::string::npos) << log;
        const char* digits = "123456789ab";
        for (int r = 1; r <= 11; ++r) {
            const std::string value(8, digits[r - 1]);
            EXPECT_NE(log.find("\tr" + std::to_string(r) + " : " + value + "\r\n"), std::string::npos)
                << "r" << r << "\n" << log;
        }
        EXPECT_NE(log.find("\tlr : "), std::string::npos) << log;
        EXPECT_NE(log.find("stack watermark: "), std::string::npos) << log;
        qemu->kill_now(SIGKILL);
    }
}

// A thread that runs past the bottom of its stack stops the system at its next switch, with
// the report naming it, instead of writing over whatever lies below.
TEST_F(M4Qemu, StackOverflowStopsTheSystemNamingTheThread) {
    std::unique_ptr<ChildProcess> qemu =
        boot(false, {"-device", "loader,addr=0x20300000,data=0xFA170004,data-len=4"});
    ASSERT_TRUE(qemu->wait_for("System halted")) << qemu->out() << qemu->err();
    const std::string log = qemu->out();
    EXPECT_NE(log.find("[CRASH][FaultTest] Stack overflow"), std::string::npos) << log;
    qemu->kill_now(SIGKILL);
}

// The kernel's own tests (platform/kernel/*_test.cpp) on this port: one image, every test in
// one boot; tests of a stopping system are skipped there (no processes to fork). They are
// written for code that takes no time between ticks, as on the simulator: QEMU counts
// instructions at 1 ns each (-icount), so a tick is a million instructions, every run alike.
TEST_F(M4Qemu, KernelTestsPassOnThePort) {
    const std::string image =
        (std::filesystem::path(elf_).parent_path() / "varo-kernel-tests-m4.elf").string();
    if (access(image.c_str(), R_OK) != 0) GTEST_SKIP() << "no kernel test image at " << image;
    const std::string name = dir_ + "/kernel-tests";
    ChildProcess qemu({qemu_, "-M", "mps2-an386", "-nographic", "-monitor", "none",
                       "-semihosting-config", "enable=on,target=native", "-icount",
                       "shift=0,sleep=off", "-kernel", image},
                      name + ".out", ChildProcess::Options{name + ".err"});
    const int status = qemu.wait_exit();
    const std::string out = qemu.out();
    EXPECT_EQ(status, 0) << out << qemu.err();
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << out;
}

}  // namespace
