// Status lights, input and the firmware-update gesture with the whole firmware booted: the
// simulated controls are driven as a person would, and the host side is read and written
// through the in-process host peer, in virtual time.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <support/firmware_system.h>
#include <support/firmware_test.h>
#include <support/host_peer.h>
#include <board/sim_board.h>

namespace {

using Bytes = std::vector<uint8_t>;

bool logged(const std::string& text) { return captured_log().find(text) != std::string::npos; }

size_t count_logged(const std::string& text) {
    const std::string log = captured_log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

// The host with channel 0 open, keeping the input events it receives.
struct Host {
    HostPeer peer;
    std::vector<Bytes> input_events;

    Host() {
        peer.link().open_channel(0, [this](const uint8_t* data, size_t size) {
            input_events.emplace_back(data, data + size);
        });
    }

    void lights(const Bytes& command) {
        peer.link().send(3, command.data(), command.size());
        run_for_ms(10);
    }
};

// Boots with the host present and waits until both device channels are up.
void boot_with(Host& host) {
    host.peer.start();
    boot_firmware();
    run_for_ms(100);
    ASSERT_EQ(host.peer.link().state(), HostLinkState::Synced) << host.peer.link().error();
    ASSERT_TRUE(host.peer.link().channel_announced(0));
    ASSERT_TRUE(host.peer.link().channel_announced(3));
}

// Boots with a host that never answers: the link never comes up.
void boot_without_host(HostPeer& peer) {
    peer.hold_rts(false);
    peer.start();
    boot_firmware();
}

uint8_t red() { return sim_controls_led().rgb[0]; }

}  // namespace

TEST(DeviceServices, HostPlaysPresetsOnTheLed) {
    Host host;
    boot_with(host);
    EXPECT_FALSE(sim_controls_led().lit);

    host.lights({0, 1, 0, 0, 255, 255});  // StaticColor red
    SimLed led = sim_controls_led();
    EXPECT_TRUE(led.lit);
    EXPECT_NEAR(led.duty[0], 1.0, 0.001);
    EXPECT_EQ(led.duty[1], 0.0);

    host.lights({1, 50, 0, 0, 0, 0});  // brightness 50 %
    EXPECT_NEAR(sim_controls_led().duty[0], 18183.0 / 65536.0, 0.001);

    // Malformed commands are refused without effect, and the link stays up.
    for (const Bytes& bad : {Bytes{0, 1, 0, 0, 255}, Bytes{9, 1, 0, 0, 0, 0}, Bytes{0, 6, 0, 0, 0, 0},
                             Bytes{1, 101, 0, 0, 0, 0}}) {
        host.lights(bad);
        EXPECT_NEAR(sim_controls_led().duty[0], 18183.0 / 65536.0, 0.001);
    }
    EXPECT_EQ(count_logged("Command refused"), 4u);
    EXPECT_EQ(host.peer.link().state(), HostLinkState::Synced);

    // A notification plays at full brightness, then leaves the LED dark for good.
    host.lights({0, 5, 0, 255, 0, 255});
    EXPECT_NEAR(sim_controls_led().duty[1], 1.0, 0.001);
    run_for_ms(3000);
    EXPECT_FALSE(sim_controls_led().lit);
    host.lights({1, 80, 0, 0, 0, 0});
    EXPECT_FALSE(sim_controls_led().lit);
}

TEST(DeviceServices, ControlsReachTheHost) {
    Host host;
    boot_with(host);
    // The switch position held at power-up: as read at power-up, and again once the link is up.
    EXPECT_EQ(host.input_events, (std::vector<Bytes>{{1, 0, 0, 0}, {1, 0, 0, 0}}));
    host.input_events.clear();

    sim_controls_press(SimButton::Back, SimBounce{4, 1000});
    run_for_ms(50);
    sim_controls_release(SimButton::Back);
    run_for_ms(50);
    sim_controls_set_switch(SimSwitch::Status);
    run_for_ms(50);
    sim_controls_set_switch(SimSwitch::Apps);
    run_for_ms(50);
    sim_controls_turn(3);
    run_for_ms(100);
    sim_controls_turn(-1);
    run_for_ms(100);
    EXPECT_EQ(host.input_events, (std::vector<Bytes>{
                                     {0, 0, 1, 0},        // Back pressed
                                     {0, 0, 1, 1},        // Back released
                                     {1, 0, 1, 0},        // switch at Status
                                     {1, 0, 3, 0},        // switch at Apps
                                     {2, 0, 1, 0},        // encoder +1 at once
                                     {2, 0, 2, 0},        // +2 after 10 ms
                                     {2, 0, 0xFF, 0xFF},  // -1
                                 }));
}

TEST(DeviceServices, ButtonHeldAtPowerUpIsReportedTwice) {
    sim_controls_press(SimButton::Start);
    Host host;
    boot_with(host);
    // Once at power-up while the link was down (kept for the host), once when it came up.
    EXPECT_EQ(count_logged("Start/Pause pressed"), 2u);
    EXPECT_EQ(host.input_events, (std::vector<Bytes>{{0, 0, 2, 0}, {1, 0, 0, 0},  // power-up
                                                     {0, 0, 2, 0}, {1, 0, 0, 0}}));  // link up
    // The link came up: the firmware-update gesture ends at once.
    EXPECT_TRUE(logged("Preset Blink, colour FFA500"));
    EXPECT_TRUE(logged("Preset Off"));
    EXPECT_FALSE(sim_controls_led().lit);
}

// A control held at power-up and released before the link is up: the host gets the press and
// the release in the order they happened, then what is held when the link came up.
TEST(DeviceServices, EventsBeforeTheLinkIsUpReachTheHostInOrder) {
    sim_controls_press(SimButton::Start);
    Host host;
    host.peer.hold_rts(false);  // silent at first: no presence yet
    host.peer.start();
    boot_firmware();
    run_for_ms(300);
    sim_controls_release(SimButton::Start);
    run_for_ms(100);
    EXPECT_TRUE(logged("Start/Pause released"));
    host.peer.release_rts();
    run_for_ms(1500);
    ASSERT_EQ(host.peer.link().state(), HostLinkState::Synced) << host.peer.link().error();
    EXPECT_EQ(host.input_events, (std::vector<Bytes>{{0, 0, 2, 0},   // Start at power-up
                                                     {1, 0, 0, 0},   // switch at power-up
                                                     {0, 0, 2, 1},   // Start released
                                                     {1, 0, 0, 0}}));  // link up: switch held
    // The gesture was released within 3 s: no red.
    EXPECT_FALSE(logged("Preset StaticColor"));
}

// A host that has not taken channel 0 holds nothing up: the controls are debounced, logged
// and published all along, and the host gets every event in order once it takes the channel.
TEST(DeviceServices, HostThatHasNotTakenTheInputChannelHoldsNothingUp) {
    HostPeer peer;
    std::vector<Bytes> events;
    peer.start();
    boot_firmware();
    run_for_ms(100);
    ASSERT_EQ(peer.link().state(), HostLinkState::Synced) << peer.link().error();
    for (int i = 0; i < 3; ++i) {
        sim_controls_press(SimButton::Ok);
        run_for_ms(50);
        sim_controls_release(SimButton::Ok);
        run_for_ms(50);
    }
    EXPECT_EQ(count_logged("Ok pressed"), 3u);
    EXPECT_EQ(count_logged("Ok released"), 3u);
    peer.link().open_channel(0, [&](const uint8_t* data, size_t size) { events.emplace_back(data, data + size); });
    run_for_ms(1500);  // the service tries again at most a second later
    std::vector<Bytes> expected = {{1, 0, 0, 0}, {1, 0, 0, 0}};  // switch: power-up, link up
    for (int i = 0; i < 3; ++i) {
        expected.push_back({0, 0, 0, 0});
        expected.push_back({0, 0, 0, 1});
    }
    EXPECT_EQ(events, expected);
}

// Events the host does not take pile up only to a bound: the oldest go, counted in the log.
TEST(DeviceServices, EventsTheHostDoesNotTakeAreBounded) {
    HostPeer peer;
    std::vector<Bytes> events;
    peer.start();
    boot_firmware();
    run_for_ms(100);
    for (int i = 0; i < 20; ++i) {  // 2 + 40 events for a queue of 32
        sim_controls_press(SimButton::Back);
        run_for_ms(40);
        sim_controls_release(SimButton::Back);
        run_for_ms(40);
    }
    EXPECT_TRUE(logged("oldest dropped (10 in all)"));
    peer.link().open_channel(0, [&](const uint8_t* data, size_t size) { events.emplace_back(data, data + size); });
    run_for_ms(1500);  // the service tries again at most a second later
    ASSERT_EQ(events.size(), 32u);
    // The newest 32: Back pressed and released 16 times, in order.
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i], (Bytes{0, 0, 1, static_cast<uint8_t>(i % 2)})) << i;
    }
}

TEST(DeviceServices, EventsWhileTheLinkIsDownStayLocal) {
    HostPeer peer;
    boot_without_host(peer);
    run_for_ms(300);
    sim_controls_press(SimButton::Ok);
    run_for_ms(100);
    EXPECT_TRUE(logged("Ok pressed"));
    run_for_ms(2000);
    EXPECT_TRUE(logged("Failed to sync with the other side"));
    sim_controls_release(SimButton::Ok);
    sim_controls_turn(2);
    run_for_ms(100);
    EXPECT_TRUE(logged("Ok released"));
    EXPECT_EQ(sim_wire_bytes_to_far_end(), 0u);
}

TEST(DeviceServices, GestureReleasedBeforeTheLinkIsUpEndsDark) {
    sim_controls_press(SimButton::Start);
    HostPeer peer;
    boot_without_host(peer);
    run_for_ms(100);
    EXPECT_EQ(red(), 255) << "orange blink";
    EXPECT_EQ(sim_controls_led().rgb[2], 0);
    run_for_ms(900);
    sim_controls_release(SimButton::Start);
    run_for_ms(50);
    EXPECT_TRUE(logged("Preset Off"));
    EXPECT_FALSE(sim_controls_led().lit);
    run_for_ms(5000);
    EXPECT_FALSE(sim_controls_led().lit);
    EXPECT_FALSE(logged("Preset StaticColor"));
}

TEST(DeviceServices, GestureHeldWithTheHostSilentEndsRed) {
    sim_controls_press(SimButton::Start);
    HostPeer peer;
    boot_without_host(peer);
    run_for_ms(100);
    EXPECT_EQ(red(), 255);
    EXPECT_TRUE(sim_controls_led().lit);
    // The link's start-up fails at 2 s (which darkens the blink); at 3 s the gesture is
    // confirmed, and red stays since the link never comes up.
    run_for_ms(3000);
    const SimLed led = sim_controls_led();
    EXPECT_TRUE(led.lit);
    EXPECT_EQ(led.rgb[0], 255);
    EXPECT_EQ(led.rgb[1], 0);
    run_for_ms(10000);
    EXPECT_EQ(red(), 255);
    EXPECT_FALSE(logged("Preset Off"));
}

TEST(DeviceServices, LinkErrorTurnsTheLedOff) {
    Host host;
    boot_with(host);
    host.lights({0, 3, 0, 0, 0, 255});  // RainbowGradient
    EXPECT_TRUE(sim_controls_led().lit);
    host.peer.hold_rts(false);  // the host stops reading
    run_for_ms(7000);
    EXPECT_TRUE(logged("Other side is not responding"));
    EXPECT_FALSE(sim_controls_led().lit);
}

TEST(DeviceServices, HoldOptionOfVaroSimShowsTheGesture) {
    const std::string command =
        std::string(VARO_SIM_PATH) + " --time virtual --run-for 1500 --hold start:1000 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    size_t at = 0;
    for (const char* line : {"Start/Pause pressed", "Preset Blink, colour FFA500",
                             "Start/Pause released", "Preset Off"}) {
        at = output.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << output;
    }
}
