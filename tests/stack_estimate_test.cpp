// The simulator's stack watermark as `top` shows it after boot with a host connected: the
// threads that first call into the host's C library (Init prints the banner,
// SerialControlDriver starts the log port, IntercomSrv starts a thread, idle waits on the
// clock) keep room on their stacks, as they do on the Cortex-M4 (536, 232, 1648 and 1832
// bytes there): neither the dynamic linker's resolver nor interrupt handlers and peripheral
// models count in a task's measure.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <regex>
#include <string>

namespace {

std::string run_script(const std::string& script) {
    std::string command = "sh -c '" + script + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

TEST(StackEstimate, StartupThreadsKeepRoomAfterBoot) {
#ifdef VARO_SANITIZE
    GTEST_SKIP() << "the sanitizers' own stack use counts in this build";
#endif
    char pattern[] = "/tmp/varo-stack-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string socket = dir + "/link.sock";
    const std::string top = run_script(
        std::string(VARO_SIM_PATH) + " --time realtime --link unix:" + socket + " >" + dir +
        "/sim.log 2>&1 & sim=$!; " + VARO_LINK_PATH + " --link unix:" + socket +
        " run \"top 0\"; kill $sim; wait $sim; rm -rf " + dir);
    struct Case {
        const char* thread;  // as a regular expression
        unsigned long min_left;
    };
    const Case cases[] = {
        {"Init", 1},
        {"SerialControlDriver", 1},
        {"IntercomSrv", 1024},
        {"\\(-_-\\)", 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        std::smatch m;
        // ... Stack start, Stack, Stack Min
        const std::regex row(std::string(" ") + c.thread + " +\\w+ +\\d+ +0x[0-9a-f]+ +(\\d+) +(\\d+) ");
        ASSERT_TRUE(std::regex_search(top, m, row)) << top;
        EXPECT_GE(std::stoul(m[2]), c.min_left) << top;
        EXPECT_LT(std::stoul(m[2]), std::stoul(m[1])) << top;
    }
}

}  // namespace
