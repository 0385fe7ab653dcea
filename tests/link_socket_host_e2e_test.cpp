// varo-sim's link socket as the host beside and between varo-link clients, with both as
// separate processes: a client killed while its shell runs does not block the next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"

TEST(LinkSocketHost, AClientKilledWithItsShellRunningDoesNotBlockTheNext) {
    char pattern[] = "/tmp/varo-socket-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string link = "unix:" + dir + "/link.sock";
    {
        ChildProcess sim({VARO_SIM_PATH, "--time", "realtime", "--link", link}, dir + "/sim.log");
        // A command that never ends, in a shell of its own; its client is then killed.
        ChildProcess first({VARO_LINK_PATH, "--link", link, "run", "log"}, dir + "/first.out");
        ASSERT_TRUE(sim.wait_for("ProtocolSpawn")) << sim.out() << first.out();
        first.kill_now(SIGKILL);
        for (const char* word : {"after", "again"}) {
            ChildProcess next({VARO_LINK_PATH, "--link", link, "run", std::string("echo ") + word},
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
