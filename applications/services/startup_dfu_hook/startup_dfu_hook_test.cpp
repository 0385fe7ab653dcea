// Start-up firmware-update hook: the status light over time for each way the gesture can
// go, with the real input and status lights services and a stand-in link status.
#include <gtest/gtest.h>

#include <services/input/input.h>
#include <services/startup_dfu_hook/startup_dfu_hook_i.h>
#include <services/status_lights/status_lights.h>
#include <vemo/core/kernel.h>
#include <vemo/core/record.h>
#include <vemo/core/thread.h>
#include <vemo/hal/vemo_hal_gpio.h>
#include <vemo/hal/vemo_hal_interrupt.h>
#include <vemo/hal/vemo_hal_pwm.h>
#include <board/sim_board.h>

#include <string>

#include "support/firmware_test.h"

namespace {

// Shared by the test body and the hook thread. hook_done is set only after startup_dfu_hook_run
// has returned.
struct Board {
    StatusLights* lights = nullptr;
    Input* input = nullptr;
    VemoState* link = nullptr;  // stands in for the link's status
    StartupDfuHook hook = {};
    bool hook_done = false;
};

Board board;

int32_t hook_thread(void*) {
    startup_dfu_hook_run(&board.hook, board.link);
    board.hook_done = true;
    return 0;
}

// The one-byte state is written between acquire and release, the path by which the hook's
// subscription hears of a change.
void set_link(IntercomStatus status) {
    *static_cast<uint8_t*>(vemo_state_acquire(board.link)) = status;
    vemo_state_release(board.link);
}

// Boots the services the hook uses, then the hook; returns the tick the hook started at.
uint32_t boot(IntercomStatus link_status) {
    // The HAL is brought up before the lights and input services start. The link value is set
    // before the hook thread exists.
    vemo_hal_interrupt_init();
    vemo_hal_gpio_init();
    vemo_hal_pwm_init();
    board.link = vemo_state_alloc(1);
    set_link(link_status);
    vemo_thread_start(vemo_thread_alloc_ex("StatusLightsSrv", 1024, status_lights_srv_local, nullptr));
    vemo_thread_start(vemo_thread_alloc_ex("InputSrv", 1024, input_srv_local, nullptr));
    board.lights = static_cast<StatusLights*>(vemo_record_open(RECORD_STATUS_LIGHTS));
    board.input = static_cast<Input*>(vemo_record_open(RECORD_INPUT));
    board.hook.input = board.input;
    board.hook.status_lights = board.lights;
    board.hook.input_events = static_cast<VemoPubSub*>(vemo_record_open(RECORD_INPUT_EVENTS));
    // Taken just before the hook thread starts, so the tests' offsets count from the start of the
    // gesture.
    const uint32_t start = vemo_get_tick();
    vemo_thread_start(vemo_thread_alloc_ex("Hook thread", 1024, hook_thread, nullptr));
    return start;
}

void wait_until(uint32_t tick) {
    // Sleeps only while the tick is still ahead; a tick already passed returns at once.
    if (tick > vemo_get_tick()) vemo_delay_ms(tick - vemo_get_tick());
}

// What the LED shows, from the PWM's compare registers.
std::string led() {
    const SimPwmOutput pwm = sim_pwm_output();
    // "dark" means the PWM is stopped, unlike "black", where it runs at zero duty.
    if (!pwm.running) return "dark";
    // Scales each compare value to 0..255 with rounding: compare 500 with period 1000 gives
    // (127500 + 500) / 1000 = 128.
    auto level = [&](int i) { return (pwm.compare[i] * 255u + pwm.period / 2) / pwm.period; };
    if (level(0) == 0 && level(1) == 0 && level(2) == 0) return "black";
    if (level(0) == 255 && level(1) == 0 && level(2) == 0) return "red";
    // Orange 255/165/0 through the gamma curve at full brightness.
    if (level(0) == 255 && pwm.compare[1] == (uint32_t(status_lights_duty(165, 1.0f)) * pwm.period >> 16) &&
        level(2) == 0) {
        return "orange";
    }
    return "other";
}

// The red state asks for the StaticColor preset, so this log line tells whether the hook reached
// red.
bool red_was_requested() { return captured_log().find("Preset StaticColor") != std::string::npos; }

}  // namespace

TEST(StartupDfuHook, StartNotHeldLeavesTheLightAlone) {
    run_in_firmware([] {
        boot(IntercomStatusUnknown);
        // With Start not held, the hook finishes within 10 ms without subscribing or touching the
        // light.
        vemo_delay_ms(10);
        EXPECT_TRUE(board.hook_done);
        EXPECT_EQ(board.hook.input_events_subscription, nullptr);
        vemo_delay_ms(5000);
        EXPECT_EQ(led(), "dark");
        EXPECT_EQ(captured_log().find("[StatusLights]"), std::string::npos);
    });
}

TEST(StartupDfuHook, ReleasedWithinThreeSecondsBlinksThenGoesOff) {
    sim_controls_press(SimButton::Start);
    run_in_firmware([] {
        const uint32_t start = boot(IntercomStatusUnknown);
        wait_until(start + 100);
        EXPECT_EQ(led(), "orange");
        wait_until(start + 600);
        EXPECT_EQ(led(), "black");  // the blink's dark half
        wait_until(start + 1000);
        sim_controls_release(SimButton::Start);
        // The 50 ms leave room for the input service's debounce before the release event arrives.
        vemo_delay_ms(50);  // debounced
        EXPECT_TRUE(board.hook_done);
        EXPECT_EQ(led(), "dark");
        vemo_delay_ms(5000);
        EXPECT_EQ(led(), "dark");
        EXPECT_FALSE(red_was_requested());
    });
}

TEST(StartupDfuHook, HeldThreeSecondsTurnsRedUntilTheLinkIsUp) {
    sim_controls_press(SimButton::Start);
    run_in_firmware([] {
        const uint32_t start = boot(IntercomStatusUnknown);
        wait_until(start + 2100);
        EXPECT_EQ(led(), "orange");
        wait_until(start + 2990);
        // At 2990 ms, 10 ms before the timeout, the blink is in a dark half and red has not yet
        // been asked for.
        EXPECT_EQ(led(), "black");
        EXPECT_FALSE(red_was_requested());
        wait_until(start + 3010);
        EXPECT_EQ(led(), "red");

        // Releasing the button now changes nothing; only the link does.
        sim_controls_release(SimButton::Start);
        wait_until(start + 20000);
        EXPECT_EQ(led(), "red");
        EXPECT_FALSE(board.hook_done);

        set_link(IntercomStatusOk);
        vemo_delay_ms(5);
        EXPECT_EQ(led(), "dark");
        EXPECT_TRUE(board.hook_done);
    });
}

TEST(StartupDfuHook, LinkAlreadyUpEndsTheGestureAtOnce) {
    sim_controls_press(SimButton::Start);
    run_in_firmware([] {
        boot(IntercomStatusOk);
        // With the link already up, the gesture goes from blink to off within 5 ms, as the log
        // order checked below shows.
        vemo_delay_ms(5);
        EXPECT_TRUE(board.hook_done);
        EXPECT_EQ(led(), "dark");
        const std::string log = captured_log();
        const size_t blink = log.find("Preset Blink, colour FFA500");
        ASSERT_NE(blink, std::string::npos) << log;
        EXPECT_NE(log.find("Preset Off", blink), std::string::npos) << log;
        EXPECT_FALSE(red_was_requested());
    });
}
