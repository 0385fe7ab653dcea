// The command shell with the whole firmware booted, used as the host uses it: Spawn, key
// bytes and Disconnect on the Cli channel through the in-process host peer, screen bytes
// back, all in virtual time.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <support/firmware_system.h>
#include <support/firmware_test.h>
#include <support/host_peer.h>
#include <vemo/core/log.h>

namespace {

constexpr uint8_t kCli = 4;
const std::string kPrompt = "\r\n917>: ";
const std::string kUp = "\033[A";

// The host's terminal on the Cli channel.
struct Host {
    HostPeer peer;
    std::string screen;
    std::vector<std::vector<uint8_t>> messages;

    Host() {
        peer.link().open_channel(kCli, [this](const uint8_t* data, size_t size) {
            messages.emplace_back(data, data + size);
            if (size > 0 && data[0] >> 6 == 2) {
                screen.append(reinterpret_cast<const char*>(data) + 1, size - 1);
            }
        });
    }

    void send(const std::vector<uint8_t>& message) {
        peer.link().send(kCli, message.data(), message.size());
    }
    // Sends the keys, lets the firmware work and returns what appeared on the screen.
    std::string type(const std::string& keys, uint64_t settle_ms = 20) {
        for (size_t at = 0; at < keys.size(); at += 63) {
            const std::string piece = keys.substr(at, 63);
            std::vector<uint8_t> message = {static_cast<uint8_t>(0x80 | piece.size())};
            message.insert(message.end(), piece.begin(), piece.end());
            send(message);
        }
        run_for_ms(settle_ms);
        return take();
    }
    std::string take() {
        std::string text;
        text.swap(screen);
        return text;
    }
    // Opens a session and returns its welcome text.
    std::string spawn() {
        send({0x00});
        run_for_ms(50);
        return take();
    }
    size_t disconnects() const {
        size_t n = 0;
        for (const auto& m : messages) n += m == std::vector<uint8_t>{0x40};
        return n;
    }
};

void boot_with(Host& host) {
    host.peer.start();
    boot_firmware();
    run_for_ms(100);
    ASSERT_EQ(host.peer.link().state(), HostLinkState::Synced) << host.peer.link().error();
    ASSERT_TRUE(host.peer.link().channel_announced(kCli));
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(Shell, WelcomeHistoryAndUnknownCommand) {
    Host host;
    boot_with(host);
    const std::string welcome = host.spawn();
    EXPECT_EQ(welcome.rfind("\033[38;2;255;130;0m\r\n\033[97mWelcome to VARO Bar \033[93m917", 0),
              0u);
    EXPECT_NE(welcome.find("\r\n\r\n\033[0mFirmware version: "), std::string::npos);
    EXPECT_TRUE(ends_with(welcome, kPrompt)) << welcome;

    EXPECT_EQ(host.type("frobnicate now\r"),
              "frobnicate now\r\n\033[31mcould not find command `frobnicate`, try `help`\033[0m" +
                  kPrompt);

    // Repeated commands keep one entry, the most recent first.
    host.type("echo a\recho b\recho a\r");
    EXPECT_EQ(host.type(kUp), "\033[1G917>: echo a\033[0K");
    EXPECT_EQ(host.type(kUp), "\033[1G917>: echo b\033[0K");
    EXPECT_EQ(host.type(kUp), "\033[1G917>: frobnicate now\033[0K");
    EXPECT_EQ(host.type(kUp), "");
    host.type("\x03");

    // Ten distinct commands later only the last nine are there.
    for (int i = 0; i < 10; ++i) host.type("echo " + std::to_string(i) + "\r");
    std::string shown;
    for (int i = 0; i < 9; ++i) shown = host.type(kUp);
    EXPECT_EQ(shown, "\033[1G917>: echo 1\033[0K");
    EXPECT_EQ(host.type(kUp), "");
}

TEST(Shell, TabCompletesOneMatchAndListsSeveral) {
    Host host;
    boot_with(host);
    host.spawn();
    EXPECT_EQ(host.type("upt\t"), "upt\033[7Guptime\033[0K");
    EXPECT_EQ(host.type("\x03"), "^C" + kPrompt);

    const std::string list = host.type("fr\t");
    EXPECT_EQ(list.rfind("fr\n\r", 0), 0u) << list;
    EXPECT_NE(list.find("free                          "), std::string::npos);
    EXPECT_NE(list.find("free_blocks                   "), std::string::npos);
    EXPECT_TRUE(ends_with(list, "\033[0J\033[1A\033[9G")) << list;
    const size_t inverted = list.find("\033[7m");
    ASSERT_NE(inverted, std::string::npos);
    std::string selected = list.substr(inverted + 4, 30);
    selected = selected.substr(0, selected.find(' '));
    // Enter takes the selected name and closes the list; a second Enter runs it.
    EXPECT_EQ(host.type("\r"), "\033[7G" + selected + "\033[0K\033[" +
                                   std::to_string(7 + selected.size()) + "G\033[0J\033[" +
                                   std::to_string(7 + selected.size()) + "G");
    EXPECT_NE(host.type("\r", 50).find(selected == "free" ? "Free heap size: " : "\r\nA "),
              std::string::npos);
}

TEST(Shell, CtrlCCtrlDAndExit) {
    Host host;
    boot_with(host);
    host.spawn();
    EXPECT_EQ(host.type("echo never\x03"), "echo never^C" + kPrompt);
    EXPECT_EQ(host.type("\r"), kPrompt);

    // exit ends the session: the firmware says Disconnect; a new Spawn is a fresh shell.
    EXPECT_EQ(host.type("exit\r"), "exit\r\n");
    EXPECT_EQ(host.disconnects(), 1u);
    EXPECT_EQ(host.messages.back(), std::vector<uint8_t>{0x40});
    const std::string again = host.spawn();
    EXPECT_EQ(again.rfind("\033[38;2;255;130;0m", 0), 0u);
    EXPECT_EQ(host.type(kUp), "");  // fresh history

    EXPECT_EQ(host.type("ec\x04"), "ec^D");
    EXPECT_EQ(host.disconnects(), 2u);
    EXPECT_EQ(host.type("echo gone\r"), "");
}

// An hour of firmware time with the link up (the host peer polls every millisecond, so a
// whole day takes over a minute of wall time; the day is covered by the command's own test).
TEST(Shell, UptimeAfterADayAnHourAMinuteAndASecond) {
    Host host;
    boot_with(host);
    host.spawn();
    run_for_ms(90061ull * 1000u - firmware_now_ms());
    EXPECT_EQ(host.type("uptime\r"), "uptime\r\nUptime: 01d 01h 01m 01s" + kPrompt);
    EXPECT_EQ(host.peer.link().state(), HostLinkState::Synced);
}

TEST(Shell, TopZeroAndEcho) {
    Host host;
    boot_with(host);
    host.spawn();
    const std::string top = host.type("top 0\r", 50);
    EXPECT_EQ(top.rfind("top 0\r\nThreads: ", 0), 0u) << top;
    EXPECT_EQ(top.find("\033[1;1H"), std::string::npos);
    for (const char* thread :
         {"CliIntercomSrv", "IntercomSrv", "CliIntercomTx", "CliShell", "top"}) {
        EXPECT_NE(top.find(std::string(" ") + thread + " "), std::string::npos) << thread;
    }
    EXPECT_TRUE(ends_with(top, "\033[0J" + kPrompt));
    EXPECT_EQ(host.type("echo\r"), "echo\r\n\r\n" + kPrompt);
}

TEST(Shell, LogStreamsAndCtrlCRestoresTheLevel) {
    Host host;
    boot_with(host);
    host.spawn();
    vemo_log_set_level(VemoLogLevelInfo);
    EXPECT_EQ(host.type("log debug\r"),
              "log debug\r\nCurrent log level: debug\r\nUse <log ?> to list available log "
              "levels\r\nPress CTRL+C to stop...\r\n");
    EXPECT_EQ(vemo_log_get_level(), VemoLogLevelDebug);
    // Something worth a log line: a second Spawn while this session runs.
    host.send({0x00});
    run_for_ms(20);
    EXPECT_NE(host.take().find("[W][CliIntercom] \033[0mSpawn refused: a shell is running\r\n"),
              std::string::npos);
    EXPECT_EQ(host.type("\x03", 200), kPrompt);
    EXPECT_EQ(vemo_log_get_level(), VemoLogLevelInfo);
}
