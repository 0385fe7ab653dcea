// varo-link's command line: the two ways to reach the coprocessor, the defaults, and the
// refusals (exit 64) of everything else.
#include "link_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link_command.h"

namespace {

// run and status are link_options_parse's results. out and err are what it printed while the
// streams were captured.
struct Parsed {
    bool run;
    int status;
    LinkOptions options;
    std::string out;
    std::string err;
};

// argv points into words, so words must not be resized after argv is built; "varo-link" is
// inserted first for that reason. argv has no trailing null because argc is passed.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "varo-link");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // status starts at -1 because link_options_parse sets exit_status only when it returns false;
    // on success it stays -1.
    Parsed parsed{false, -1, {}, "", ""};
    // Both streams are captured because help goes to stdout and refusals go to stderr.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    parsed.run = link_options_parse(static_cast<int>(argv.size()), argv.data(), &parsed.options,
                                    &parsed.status);
    parsed.out = testing::internal::GetCapturedStdout();
    parsed.err = testing::internal::GetCapturedStderr();
    return parsed;
}

// The first case checks the timeout default of 10000 and the second the baud default of 11250000;
// these are also the values --help must show.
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

    // --baud may come before --port. run keeps its trailing words in command_args, and run is
    // non-null only because the subcommand's callback stored it.
    Parsed slow = parse({"--baud", "3000000", "--port", "/dev/ttyACM1", "run", "echo", "hi"});
    ASSERT_TRUE(slow.run);
    EXPECT_EQ(slow.options.baud, 3000000u);
    EXPECT_EQ(slow.options.command, "run");
    EXPECT_EQ(slow.options.command_args, (std::vector<std::string>{"echo", "hi"}));
    EXPECT_NE(slow.options.run, nullptr);

    // The link's options may follow the command too.
    Parsed after = parse({"input", "--follow", "--link", "unix:/tmp/v.sock", "--timeout", "5"});
    ASSERT_TRUE(after.run) << after.err;
    EXPECT_EQ(after.options.command, "input");
    EXPECT_TRUE(after.options.follow);
    EXPECT_EQ(after.options.socket_path, "/tmp/v.sock");
    EXPECT_EQ(after.options.timeout_ms, 5u);
}

TEST(LinkOptions, PlainByteStreamsAndPortsWithoutFlowControl) {
    struct Case {
        std::vector<std::string> words;
        const char* raw_link;
        const char* socket_path;
        bool flow_none;
    };
    const Case cases[] = {
        {{"--link", "tcp:127.0.0.1:4444", "status"}, "tcp:127.0.0.1:4444", "", false},
        {{"status", "--link", "raw-unix:/tmp/qemu.sock"}, "raw-unix:/tmp/qemu.sock", "", false},
        {{"--link", "unix:/tmp/tcp:1", "status"}, "", "/tmp/tcp:1", false},
        {{"--port", "/dev/pts/3", "--flow", "none", "status"}, "", "", true},
        {{"--port", "/dev/ttyUSB0", "--flow", "rtscts", "status"}, "", "", false},
    };
    for (const Case& c : cases) {
        // Traced by the second word, which for most cases is the link or port value.
        SCOPED_TRACE(c.words[1]);
        Parsed parsed = parse(c.words);
        ASSERT_TRUE(parsed.run) << parsed.err;
        EXPECT_EQ(parsed.options.raw_link, c.raw_link);
        EXPECT_EQ(parsed.options.socket_path, c.socket_path);
        EXPECT_EQ(parsed.options.flow_none, c.flow_none);
    }
    // These are refused in turn by excludes (raw link plus --port), needs (--flow without --port),
    // and the validator's errors for an empty raw-unix path and a tcp link with no port.
    const std::vector<std::vector<std::string>> refused = {
        {"--link", "tcp:127.0.0.1:4444", "--port", "/dev/ttyS0", "status"},
        {"--link", "raw-unix:/tmp/a", "--flow", "none", "status"},
        {"--link", "raw-unix:", "status"},
        {"--link", "tcp:host", "status"},
    };
    for (const auto& words : refused) {
        Parsed parsed = parse(words);
        EXPECT_FALSE(parsed.run) << words[1];
        EXPECT_EQ(parsed.status, kLinkExitUsage) << words[1];
    }
}

TEST(LinkOptions, ServeAndCaptureTakeTheirOwnOptions) {
    // serve's --listen keeps its "unix:" prefix: link_options_parse strips it only from --link's
    // value.
    Parsed serve = parse({"--link", "tcp:127.0.0.1:4444", "serve", "--listen", "unix:/tmp/s.sock"});
    ASSERT_TRUE(serve.run) << serve.err;
    EXPECT_EQ(serve.options.command, "serve");
    EXPECT_EQ(serve.options.listen, "unix:/tmp/s.sock");
    EXPECT_EQ(serve.options.raw_link, "tcp:127.0.0.1:4444");

    Parsed capture = parse({"--link", "unix:/tmp/s.sock", "capture", "-w", "/tmp/l.pcapng", "--channel", "4",
                            "--channel", "11", "--capture-secrets"});
    ASSERT_TRUE(capture.run) << capture.err;
    EXPECT_EQ(capture.options.capture_path, "/tmp/l.pcapng");
    EXPECT_EQ(capture.options.capture_channels, (std::vector<unsigned>{4, 11}));
    EXPECT_TRUE(capture.options.capture_secrets);
    // Without capture's options, the secrets flag stays false and the channel list stays empty.
    Parsed plain = parse({"--link", "unix:/tmp/s.sock", "capture"});
    ASSERT_TRUE(plain.run) << plain.err;
    EXPECT_FALSE(plain.options.capture_secrets);
    EXPECT_TRUE(plain.options.capture_channels.empty());
}

// Refusals cover: no link or no command, both links, a path without unix:, an empty unix: path, an
// unknown command, --baud without --port, out-of-range or malformed numbers, an unknown option,
// extra words, commands missing their required arguments, two commands, and capture channels or -w
// outside what capture accepts. Each must exit 64.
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
        {"--port", "/dev/ttyS0", "status", "extra"},
        {"--port", "/dev/ttyS0", "run"},
        {"--port", "/dev/ttyS0", "lights", "preset"},
        {"--port", "/dev/ttyS0", "status", "monitor"},
        {"--port", "/dev/ttyS0", "serve"},
        {"--port", "/dev/ttyS0", "serve", "--listen"},
        {"--link", "unix:/tmp/a", "capture", "--channel", "12"},
        {"--link", "unix:/tmp/a", "capture", "--channel", "-1"},
        {"--link", "unix:/tmp/a", "capture", "-w"},
    };
    for (const std::vector<std::string>& words : refused) {
        std::string line;
        for (const std::string& w : words) line += w + " ";
        Parsed parsed = parse(words);
        EXPECT_FALSE(parsed.run) << line;
        EXPECT_EQ(parsed.status, kLinkExitUsage) << line;
    }
}

// argv is built by hand to show that a bare --help stops before any link is required, with status
// 0.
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
    // Every row of link_commands() must show up in the top-level help, so a new row needs no
    // change here.
    for (const LinkCommand& command : link_commands()) {
        EXPECT_NE(text.find(command.name), std::string::npos) << command.name;
    }
}

// A command's --help needs no way to the coprocessor, and says what the command does.
TEST(LinkOptions, CommandHelpNeedsNoLink) {
    const struct {
        const char* command;
        const char* says;
    } cases[] = {
        {"run", "that ends"},
        {"run", "Ctrl+C"},
        {"lights", "brightness N"},
        {"input", "--follow"},
        {"shell", "exit 1 when the link is lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // No link is given: help is caught before the missing-link check, so the exit is 0 and
        // stderr stays empty.
        Parsed parsed = parse({c.command, "--help"});
        EXPECT_FALSE(parsed.run);
        EXPECT_EQ(parsed.status, kLinkExitOk);
        EXPECT_NE(parsed.out.find(c.says), std::string::npos) << parsed.out;
        EXPECT_EQ(parsed.err, "");
    }
}

// `help COMMAND` is the command's --help, wherever the link's options stand.
TEST(LinkOptions, HelpWordGivesTheCommandsHelp) {
    const struct {
        std::vector<std::string> words;
        int status;
        const char* says;  // on standard output, or on standard error when refused
    } cases[] = {
        {{"help", "wifi"}, kLinkExitOk, "scan"},
        {{"help", "wifi", "connect"}, kLinkExitOk, "--passphrase"},
        {{"--link", "unix:/tmp/a", "help", "wifi"}, kLinkExitOk, "disconnect"},
        {{"help"}, kLinkExitOk, "--timeout"},
        {{"help", "nosuch"}, kLinkExitUsage, "nosuch"},
    };
    for (const auto& c : cases) {
        // Traced by the last word, which tells apart the cases that share "help wifi".
        SCOPED_TRACE(c.words.back());
        Parsed parsed = parse(c.words);
        EXPECT_FALSE(parsed.run);
        EXPECT_EQ(parsed.status, c.status) << parsed.err;
        // Help text goes to stdout; the unknown-command refusal goes to stderr.
        const std::string& text = c.status == kLinkExitOk ? parsed.out : parsed.err;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

// A bad value is named in one line, not buried under the usage.
TEST(LinkOptions, BadValueGivesItsReasonInOneLine) {
    const struct {
        std::vector<std::string> words;
        const char* reason;
    } cases[] = {
        {{"--link", "/tmp/a", "status"}, "give unix:PATH, tcp:HOST:PORT or raw-unix:PATH, not `/tmp/a`"},
        {{"--link", "tcp:localhost:0", "status"}, "TCP port must be 1 to 65535"},
        {{"--port", "/dev/ttyS0", "--flow", "xon", "status"}, "--flow"},
        {{"--port", "/dev/ttyS0", "--timeout", "0", "status"}, "--timeout"},
        {{"status"}, "give one of --link unix:PATH and --port DEVICE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Parsed parsed = parse(c.words);
        EXPECT_EQ(parsed.status, kLinkExitUsage);
        // Every refusal starts with the tool's name, whether it comes from the validator, CLI11,
        // or the checks after parsing.
        EXPECT_EQ(parsed.err.rfind("varo-link: ", 0), 0u) << parsed.err;
        EXPECT_NE(parsed.err.substr(0, parsed.err.find('\n')).find(c.reason), std::string::npos)
            << parsed.err;
        EXPECT_EQ(parsed.err.find("Commands"), std::string::npos) << parsed.err;
        // At most two newlines: the reason's line and the usage line, so no full help is printed
        // after an error.
        EXPECT_LE(std::count(parsed.err.begin(), parsed.err.end(), '\n'), 2) << parsed.err;
    }
}

}  // namespace
