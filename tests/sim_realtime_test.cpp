// varo-sim in realtime, as a person runs it: a run of --run-for MS lasts that long on the wall
// clock and answers the control commands all along, also once the firmware has nothing
// scheduled (no host: the link gives up after its 2 s).
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>

TEST(SimRealtime, RunForServesControlsUntilItsEnd) {
    // The command comes after the link gave up, when nothing is scheduled before the end.
    const std::string command = "(sleep 2.6; echo state) | " + std::string(VARO_SIM_PATH) +
                                " --time realtime --run-for 3500 --controls 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("Failed to sync with the other side"), std::string::npos) << output;
    EXPECT_NE(output.find("buttons: none, switch: varo, LED off"), std::string::npos) << output;
}
