// Inputs found by the fuzz targets (fuzz/), replayed through the wire as the targets sent
// them, with the whole firmware booted. Each must leave the firmware running, the link up
// and the shell service ready for a new session. The memory faults behind them show in the
// sanitizer pass, whose heap tells AddressSanitizer where its blocks are.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <support/firmware_system.h>
#include <support/firmware_test.h>
#include <support/host_peer.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCli = 4;
const std::string kWelcome = "\033[38;2;255;130;0m\r\n\033[97mWelcome to VARO Bar";

// The host with a terminal on the Cli channel.
struct Host {
    HostPeer peer;
    std::string screen;

    Host() {
        peer.link().open_channel(kCli, [this](const uint8_t* data, size_t size) {
            if (size > 1 && data[0] >> 6 == 2) screen.append(data + 1, data + size);
        });
    }

    void send(const Bytes& message) { peer.link().send(kCli, message.data(), message.size()); }

    void boot() {
        peer.start();
        boot_firmware();
        run_for_ms(100);
        ASSERT_EQ(peer.link().state(), HostLinkState::Synced) << peer.link().error();
        ASSERT_TRUE(peer.link().channel_announced(kCli));
    }

    // Disconnect, then Spawn: the welcome shows that the old session is gone.
    void expect_new_session() {
        screen.clear();
        send({0x40});
        send({0x00});
        for (int i = 0; i < 100 && screen.find(kWelcome) == std::string::npos; ++i) run_for_ms(5);
        EXPECT_NE(screen.find(kWelcome), std::string::npos) << screen;
        EXPECT_EQ(peer.link().state(), HostLinkState::Synced) << peer.link().error();
    }
};

// Target "cli", input 86 74 6F 70 20 35 0D (one Data message, "top 5\r"). The host's
// Disconnect ended the session while `top` printed a snapshot; the session's transmit thread
// was freed meanwhile, and the rest of the snapshot read that thread's name from its freed
// record. The snapshot now holds copies of the names.
TEST(FuzzFindings, CliTopWhileTheSessionEnds) {
    Host host;
    host.boot();
    host.send({0x00});
    run_for_ms(50);
    host.send({0x86, 't', 'o', 'p', ' ', '5', '\r'});
    run_for_ms(30);
    host.expect_new_session();
}

}  // namespace
