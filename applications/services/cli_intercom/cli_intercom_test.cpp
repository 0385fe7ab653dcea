// Shell sessions over the Cli channel, driven by the in-process host peer in virtual time:
// the Intercom service and this service run on their own threads, the test body plays the
// host's terminal.
#include <algorithm>
#include <string>
#include <vector>

#include <cli/cli_command.h>
#include <gtest/gtest.h>
#include <board/sim_board.h>
#include <support/firmware_system.h>
#include <support/firmware_test.h>
#include <support/host_peer.h>
#include <vemo/core/kernel.h>
#include <vemo/core/memmgr.h>
#include <vemo/core/record.h>
#include <vemo/core/string.h>
#include <vemo/core/thread.h>

#include "cli_intercom_i.h"

namespace {

const auto kCrashed = testing::ExitedWithCode(SIM_EXIT_CRASH);
const std::string kPrompt = "\r\n917>: ";

// The host's end of the Cli channel: what it received, message by message.
struct HostTerminal {
    std::vector<std::vector<uint8_t>> messages;
    std::string screen;
    int disconnects = 0;
    HostPeer* peer = nullptr;

    void attach(HostPeer& p) {
        peer = &p;
        p.link().open_channel(IntercomChannelIdCli, [this](const uint8_t* data, size_t size) {
            messages.emplace_back(data, data + size);
            if (size > 0 && data[0] == 0x40) disconnects++;
            if (size > 0 && (data[0] >> 6) == CliIntercomMessageTypeData) {
                screen.append(reinterpret_cast<const char*>(data) + 1, size - 1);
            }
        });
    }
    void send(const std::vector<uint8_t>& message) {
        peer->link().send(IntercomChannelIdCli, message.data(), message.size());
    }
    void spawn() { send({0x00}); }
    void disconnect() { send({0x40}); }
    void type(const std::string& text) {
        for (size_t at = 0; at < text.size(); at += 63) {
            std::string piece = text.substr(at, 63);
            std::vector<uint8_t> message = {static_cast<uint8_t>(0x80 | piece.size())};
            message.insert(message.end(), piece.begin(), piece.end());
            send(message);
        }
    }
    std::string take() {
        std::string text = screen;
        screen.clear();
        return text;
    }
};

void out(const std::string& text) {
    vemo_thread_stdout_write(text.data(), text.size());
    vemo_thread_stdout_flush();
}

void cmd_show(PipeSide*, VemoString* args, void*) {
    out("[" + std::string(vemo_string_get_cstr(args)) + "]");
}

void cmd_lines(PipeSide*, VemoString*, void*) {
    for (int i = 0; i < 100; ++i) out("line " + std::to_string(i) + " of a long output\r\n");
}

// Reads its input slowly, 8 bytes at a time with a pause after each, and reports how much
// came.
void cmd_slow_reader(PipeSide* pipe, VemoString* args, void*) {
    const size_t expected = std::stoul(vemo_string_get_cstr(args));
    size_t got = 0;
    char bytes[8];
    while (got < expected) {
        const size_t n = pipe_receive(pipe, bytes, std::min(sizeof(bytes), expected - got));
        if (n == 0) break;
        got += n;
        vemo_delay_ms(1);
    }
    out("got " + std::to_string(got));
}

// Ignores its input until the session goes away.
void cmd_deaf(PipeSide* pipe, VemoString*, void*) {
    while (pipe_state(pipe) == PipeStateOpen) vemo_delay_ms(50);
}

// Busy for 300 ms whatever happens to the session.
void cmd_busy(PipeSide*, VemoString*, void*) { vemo_delay_ms(300); }

// Boots the link and this service (with a command registry of its own), spawned or not.
void start_services() {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "show", CliCommandFlagDefault, cmd_show, nullptr);
    cli_registry_add_command(registry, "lines", CliCommandFlagDefault, cmd_lines, nullptr);
    cli_registry_add_command(registry, "slow", CliCommandFlagDefault, cmd_slow_reader, nullptr);
    cli_registry_add_command(registry, "deaf", CliCommandFlagDefault, cmd_deaf, nullptr);
    cli_registry_add_command(registry, "busy", CliCommandFlagDefault, cmd_busy, nullptr);
    vemo_record_create("cli", registry);
    start_intercom_service();
    vemo_thread_start(vemo_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr));
    vemo_record_open(RECORD_CLI_INTERCOM);
}

// Session tests: the host peer and its terminal on the wire, the link started, then body in
// firmware once the services are up.
HostPeer* peer = nullptr;
HostTerminal* host = nullptr;

void run_session(const std::function<void()>& body, uint64_t limit_ms = 600000) {
    static HostPeer the_peer;
    static HostTerminal the_host;
    peer = &the_peer;
    host = &the_host;
    host->attach(*peer);
    peer->start();
    run_in_firmware(
        [&body] {
            start_services();
            body();
        },
        limit_ms);
}

bool welcomed(const std::string& screen) {
    return screen.rfind("\033[38;2;255;130;0m\r\n\033[97mWelcome to VARO Bar ", 0) == 0 &&
           screen.size() > kPrompt.size() &&
           screen.compare(screen.size() - kPrompt.size(), kPrompt.size(), kPrompt) == 0;
}

}  // namespace

TEST(CliIntercomHeader, ConstructAndParse) {
    EXPECT_EQ(cli_intercom_construct_status(CliIntercomMessageTypeDisconnect, 0), 0x40);
    EXPECT_EQ(cli_intercom_construct_status(CliIntercomMessageTypeData, 2), 0x82);
    EXPECT_EQ(cli_intercom_construct_status(CliIntercomMessageTypeData, 63), 0xBF);
    struct Case {
        uint8_t byte;
        bool valid;
        CliIntercomMessageType type;
        uint8_t length;
    };
    const Case cases[] = {
        {0x00, true, CliIntercomMessageTypeSpawn, 0},
        {0x40, true, CliIntercomMessageTypeDisconnect, 0},
        {0x80, true, CliIntercomMessageTypeData, 0},
        {0xBF, true, CliIntercomMessageTypeData, 63},
        {0x01, false, CliIntercomMessageTypeSpawn, 1},
        {0x7F, false, CliIntercomMessageTypeDisconnect, 63},
        {0xC0, false, static_cast<CliIntercomMessageType>(3), 0},
    };
    for (const Case& c : cases) {
        CliIntercomMessageType type;
        uint8_t length;
        EXPECT_EQ(cli_intercom_parse_status(c.byte, &type, &length), c.valid) << int(c.byte);
        EXPECT_EQ(type, c.type) << int(c.byte);
        EXPECT_EQ(length, c.length) << int(c.byte);
    }
}

TEST(CliIntercomHeaderDeath, ConstructRefusesWhatThisSideNeverSends) {
    EXPECT_EXIT(
        run_in_firmware([] { cli_intercom_construct_status(CliIntercomMessageTypeSpawn, 0); }),
        kCrashed, "vemo_check failed");
    EXPECT_EXIT(
        run_in_firmware([] { cli_intercom_construct_status(CliIntercomMessageTypeData, 64); }),
        kCrashed, "vemo_check failed");
}

// Typed before the Spawn, kept until the shell starts; long output leaves in messages of
// 1 to 63 bytes; exit is answered with Disconnect and a new Spawn gives a fresh shell.
TEST(CliIntercomSession, EarlyBytesOutputExitAndRespawn) {
    run_session([] {
        host->type("show early\r");
        vemo_delay_ms(20);
        EXPECT_TRUE(host->messages.empty());
        host->spawn();
        vemo_delay_ms(50);
        std::string screen = host->take();
        EXPECT_TRUE(welcomed(screen.substr(0, screen.find("show early")))) << screen;
        EXPECT_NE(screen.find("show early\r\n[early]" + kPrompt), std::string::npos) << screen;

        host->messages.clear();
        host->type("lines\r");
        vemo_delay_ms(100);
        screen = host->take();
        EXPECT_NE(screen.find("line 0 of a long output\r\n"), std::string::npos);
        EXPECT_NE(screen.find("line 99 of a long output\r\n" + kPrompt), std::string::npos);
        for (const auto& m : host->messages) {
            ASSERT_GE(m.size(), 2u);
            EXPECT_EQ(m[0] >> 6, CliIntercomMessageTypeData);
            EXPECT_EQ(m.size(), 1u + (m[0] & 0x3F));
        }

        host->type("exit\r");
        vemo_delay_ms(50);
        EXPECT_EQ(host->disconnects, 1);
        EXPECT_EQ(host->take(), "exit\r\n");
        EXPECT_EQ(host->messages.back(), std::vector<uint8_t>{0x40});

        host->spawn();
        vemo_delay_ms(50);
        EXPECT_TRUE(welcomed(host->take()));
        host->type("show again\r");
        vemo_delay_ms(50);
        EXPECT_EQ(host->take(), "show again\r\n[again]" + kPrompt);
    });
}

// A whole session (commands, completion, history, both ways of ending) gives back every
// byte of heap it took.
TEST(CliIntercomSession, LeavesNoMemoryBehind) {
    run_session([] {
        vemo_delay_ms(20);
        const size_t before = memmgr_get_free_heap();
        for (const char* ending : std::initializer_list<const char*>{"exit\r", "\x04", nullptr}) {
            host->spawn();
            host->type("show 1\rlines\rhelp\rsh\t\t\r\x03\033[A\033[A\rnope\r");
            vemo_delay_ms(200);
            if (ending) {
                host->type(ending);
            } else {
                host->disconnect();
            }
            vemo_delay_ms(200);
            EXPECT_EQ(memmgr_get_free_heap(), before) << (ending ? ending : "host disconnect");
        }
        EXPECT_EQ(host->disconnects, 3);
    });
}

// The host's Disconnect is answered with Disconnect; host bytes still pending are dropped and
// the running command notices the broken pipe before the teardown completes.
TEST(CliIntercomSession, HostDisconnectDropsPendingBytes) {
    run_session([] {
        host->spawn();
        host->type("deaf\r");
        vemo_delay_ms(50);
        host->take();
        // The deaf command reads nothing: 1024 bytes fill the pipe, the rest waits.
        host->type(std::string(3000, 'z'));
        vemo_delay_ms(50);
        host->disconnect();
        vemo_delay_ms(200);
        EXPECT_EQ(host->disconnects, 1);
        EXPECT_EQ(host->messages.back(), std::vector<uint8_t>{0x40});
        host->take();

        host->spawn();
        vemo_delay_ms(50);
        const std::string screen = host->take();
        EXPECT_TRUE(welcomed(screen)) << screen;
        EXPECT_EQ(screen.find('z'), std::string::npos);
    });
    const std::string log = captured_log();
    EXPECT_NE(log.find("[D][CliIntercom] \033[0mProtocolDisconnect"), std::string::npos);
}

// A slow reader holds the host off through the link's flow control; nothing is lost.
TEST(CliIntercomSession, FlowControlTowardsASlowCommand) {
    run_session(
        [] {
            host->spawn();
            host->type("slow 9000\r");
            vemo_delay_ms(50);
            host->take();
            host->type(std::string(9000, 'q'));
            vemo_delay_ms(4000);
            EXPECT_EQ(host->take(), "got 9000" + kPrompt);
        },
        10000);
}

// Malformed messages, a Spawn while a shell runs and data before any Spawn beyond the buffer
// change nothing; the link stays up and the session works.
TEST(CliIntercomSession, HostileMessagesAreRefused) {
    run_session([] {
        peer->send_raw(host_frame_bytes(IntercomChannelIdCli, {}));
        host->send({0x01});
        host->send({0x41});
        host->send({0xC0});
        host->send({0x00, 'x'});
        host->send({0x82, 'a'});
        host->send({0x81, 'a', 'b'});
        vemo_delay_ms(20);
        EXPECT_TRUE(host->messages.empty());
        // Far more than the receive buffer holds, with no shell to read it.
        host->type(std::string(6000, 'w'));
        vemo_delay_ms(50);

        host->spawn();
        vemo_delay_ms(300);
        std::string screen = host->take();
        ASSERT_TRUE(welcomed(screen.substr(0, screen.find(kPrompt) + kPrompt.size())));
        // The receive buffer kept 4096 of them; the line takes 2048, the rest rings the bell.
        screen = screen.substr(screen.find(kPrompt) + kPrompt.size());
        EXPECT_EQ(screen, std::string(2048, 'w') + std::string(4096 - 2048, '\a'));

        host->type(
            "\x03"
            "show ok");
        host->spawn();
        vemo_delay_ms(50);
        host->type("\r");
        vemo_delay_ms(50);
        screen = host->take();
        EXPECT_NE(screen.find("show ok\r\n[ok]" + kPrompt), std::string::npos) << screen;
        EXPECT_EQ(host->disconnects, 0);
    });
    const std::string log = captured_log();
    EXPECT_NE(log.find("[W][CliIntercom] \033[0mMalformed message refused: header 0x00, 0 bytes"),
              std::string::npos)
        << log;
    for (const char* refused : {"0x01, 1 bytes", "0x41, 1 bytes", "0xC0, 1 bytes", "0x00, 2 bytes",
                                "0x82, 2 bytes", "0x81, 3 bytes"}) {
        EXPECT_NE(log.find(std::string("Malformed message refused: header ") + refused),
                  std::string::npos)
            << refused;
    }
    EXPECT_NE(log.find("[W][CliIntercom] \033[0mSpawn refused: a shell is running"),
              std::string::npos);
}

// While a teardown waits for a busy command, a burst of host messages overflows the event
// queue: the overflow is dropped and counted, what was queued is handled in order, and the
// next Disconnect and Spawn give a new session at once.
TEST(CliIntercomSession, EventQueueOverflowRecovers) {
    run_session([] {
        host->spawn();
        host->type("busy\r");
        vemo_delay_ms(50);
        host->disconnect();
        for (int i = 0; i < 5; ++i) {
            host->disconnect();
            host->spawn();
        }
        vemo_delay_ms(2000);
        auto* cli = static_cast<CliIntercom*>(vemo_record_open(RECORD_CLI_INTERCOM));
        EXPECT_EQ(cli->dropped_events, 10u - CLI_INTERCOM_EVENT_QUEUE_LENGTH);
        EXPECT_EQ(vemo_message_queue_get_count(cli->msg_queue), 0u);

        host->take();
        host->disconnect();
        host->spawn();
        vemo_delay_ms(300);
        const std::string screen = host->take();
        EXPECT_TRUE(welcomed(screen)) << screen;
        host->type("show back\r");
        vemo_delay_ms(50);
        EXPECT_EQ(host->take(), "show back\r\n[back]" + kPrompt);
    });
    const std::string log = captured_log();
    EXPECT_NE(log.find("[W][CliIntercom] \033[0mEvent queue full, host message 0 dropped (6 in all)"),
              std::string::npos)
        << log;
}

// A link that fails takes the session down, running command included.
TEST(CliIntercomSession, LinkFailureTearsTheShellDown) {
    run_session([] {
        host->spawn();
        host->type("deaf\r");
        vemo_delay_ms(50);
        // The host stops reading: the next heartbeat cannot leave and the link fails.
        peer->hold_rts(false);
        vemo_delay_ms(7000);
        auto* cli = static_cast<CliIntercom*>(vemo_record_open(RECORD_CLI_INTERCOM));
        EXPECT_EQ(cli->cli_shell, nullptr);
        EXPECT_EQ(cli->own_pipe, nullptr);
        EXPECT_EQ(cli->tx_thread, nullptr);
    });
    const std::string log = captured_log();
    EXPECT_NE(log.find("[W][CliIntercom] \033[0mIntercom lost sync, signaling death"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[D][CliShell] \033[0mStopped"), std::string::npos);
}
