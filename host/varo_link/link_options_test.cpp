// varo-link's command line: the two ways to reach the coprocessor, the defaults, and the
// refusals (exit 64) of everything else.
#include "link_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_command.h"

namespace {

struct Parsed {
    bool run;
    int status;
    LinkOptions options;
};

Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "varo-link");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    Parsed parsed{false, -1, {}};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    parsed.run = link_options_parse(static_cast<int>(argv.size()), argv.data(), &parsed.options,
                                    &parsed.status);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return parsed;
}

TEST(LinkOptions, AcceptsASocketOrAPortWithTheirDefaults) {
    Parsed socket = parse({"--link", "unix:/tmp/varo.sock", "status"});
    ASSERT_TRUE(socket.run);
    EXPECT_EQ(socket.options.socket_path, "/tmp/varo.sock");
    EXPECT_EQ(socket.options.port, "");
    EXPECT_EQ(socket.options.timeout_ms, 10000u);
    EXPECT_EQ(socket.options.command, "status");

    Parsed port = parse({"--port", "/dev/ttyUSB0", "--timeout", "2500", "monitor"});
    ASSERT_TRUE(port.run);
    EXPECT_EQ(port.options.port, "/dev/ttyUSB0");
    EXPECT_EQ(port.options.baud, 11250000u);
    EXPECT_EQ(port.options.timeout_ms, 2500u);
    EXPECT_EQ(port.options.command, "monitor");

    Parsed slow = parse({"--baud", "3000000", "--port", "/dev/ttyACM1", "status", "extra"});
    ASSERT_TRUE(slow.run);
    EXPECT_EQ(slow.options.baud, 3000000u);
    EXPECT_EQ(slow.options.command_args, std::vector<std::string>{"extra"});
}

TEST(LinkOptions, RefusesWhatCannotRun) {
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"status"},
        {"--link", "unix:/tmp/a", "--port", "/dev/ttyS0", "status"},
        {"--link", "/tmp/a", "status"},
        {"--link", "unix:", "status"},
        {"--link", "unix:/tmp/a"},
        {"--link", "unix:/tmp/a", "dance"},
        {"--link", "unix:/tmp/a", "--baud", "115200", "status"},
        {"--port", "/dev/ttyS0", "--baud", "0", "status"},
        {"--port", "/dev/ttyS0", "--baud", "-9600", "status"},
        {"--port", "/dev/ttyS0", "--baud", "99999999999", "status"},
        {"--port", "/dev/ttyS0", "--timeout", "0", "status"},
        {"--port", "/dev/ttyS0", "--timeout", "5s", "status"},
        {"--port"},
        {"--verbose", "--port", "/dev/ttyS0", "status"},
    };
    for (const std::vector<std::string>& words : refused) {
        std::string line;
        for (const std::string& w : words) line += w + " ";
        Parsed parsed = parse(words);
        EXPECT_FALSE(parsed.run) << line;
        EXPECT_EQ(parsed.status, kLinkExitUsage) << line;
    }
}

TEST(LinkOptions, HelpListsEveryOptionWithItsDefaultAndEveryCommand) {
    testing::internal::CaptureStdout();
    LinkOptions options;
    int status = -1;
    char name[] = "varo-link";
    char help[] = "--help";
    char* argv[] = {name, help};
    EXPECT_FALSE(link_options_parse(2, argv, &options, &status));
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, kLinkExitOk);
    for (const char* expected :
         {"--link", "--port", "--baud", "default: 11250000", "--timeout", "default: 10000"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    for (const LinkCommand& command : link_commands()) {
        EXPECT_NE(text.find(command.name), std::string::npos) << command.name;
    }
}

}  // namespace
