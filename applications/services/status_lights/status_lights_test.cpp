// Status lights service: duties on the simulated PWM for each preset and brightness, the
// end of a notification, Off, link errors and refused host commands, in virtual time.
#include <gtest/gtest.h>

#include <board/sim_board.h>
#include <services/status_lights/status_lights_i.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/thread.h>
#include <vemo/hal/vemo_hal_interrupt.h>
#include <vemo/hal/vemo_hal_pwm.h>

#include <string>
#include <vector>

#include "support/firmware_test.h"

namespace {

// Colour members come in blue, green, red, alpha order (Color{10, 20, 30, 40} reads back with r =
// 30), so this lights the red channel: lit(65535, 0, 0).
constexpr Color kRed = {0, 0, 255, 255};
constexpr Color kGreen = {0, 255, 0, 255};
constexpr Color kWhite = {255, 255, 255, 255};

// One snapshot of the simulated PWM, its running flag and three compare registers, so a whole LED
// state compares in one EXPECT_EQ.
struct Counts {
    bool running;
    uint16_t r, g, b;
    bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << (c.running ? "running " : "stopped ") << c.r << "/" << c.g << "/" << c.b;
}

Counts led() {
    SimPwmOutput pwm = sim_pwm_output();
    return {pwm.running, pwm.compare[0], pwm.compare[1], pwm.compare[2]};
}

// Compare counts of a 16-bit duty at the board's 3 kHz period.
uint16_t counts(uint16_t duty) {
    // duty * period >> 16: 65535 gives period - 1 and 0 gives 0.
    return static_cast<uint16_t>((static_cast<uint32_t>(duty) * sim_pwm_output().period) >> 16);
}

// Expected state of a running PWM. lit(0, 0, 0) is a running PWM with every channel at zero, which
// is how a blink's dark step looks, unlike dark().
Counts lit(uint16_t r, uint16_t g, uint16_t b) { return {true, counts(r), counts(g), counts(b)}; }

bool dark() { return !sim_pwm_output().running; }

// status_lights_alloc_detached must run on the thread that runs the loop, so the service is built
// here and its pointer handed back through context.
int32_t lights_thread(void* context) {
    auto** out = static_cast<StatusLights**>(context);
    StatusLights* lights = status_lights_alloc_detached();
    *out = lights;
    vemo_event_loop_run(lights->event_loop);
    return 0;
}

// The service without the link, on a thread of its own, as the board starts it.
StatusLights* start_lights() {
    vemo_hal_interrupt_init();
    vemo_hal_pwm_init();
    StatusLights* lights = nullptr;
    vemo_thread_start(vemo_thread_alloc_ex("StatusLightsSrv", 1024, lights_thread, &lights));
    while (lights == nullptr) vemo_delay_ms(1);
    return lights;
}

// What the host sends on channel 3.
void host_sends(StatusLights* lights, std::vector<uint8_t> frame) {
    // Called on the test thread in place of the Intercom receive thread. The 1 ms delay lets the
    // lights thread take the queued command before the test reads the LED.
    status_lights_intercom_rx_callback(frame.data(), frame.size(), lights);
    vemo_delay_ms(1);
}

void host_brightness(StatusLights* lights, uint8_t percent) {
    // Frame: id, percent, then four colour bytes that SetBrightness ignores.
    host_sends(lights, {StatusLightsCommandIdSetBrightness, percent, 0, 0, 0, 0});
}

void host_preset(StatusLights* lights, uint8_t preset, Color c) {
    // Colour bytes follow Color's member order, because the receive callback copies the frame
    // straight into the command.
    host_sends(lights, {StatusLightsCommandIdRunPreset, preset, c.b, c.g, c.r, c.a});
}

}  // namespace

TEST(StatusLightsDuty, GammaCurve) {
    struct Case {
        uint8_t channel;
        float brightness;
        uint16_t duty;
    };
    const Case cases[] = {
        {255, 1.0f, 65535},   // 255 * 257 + 4.5 clamps to the top
        {255, 0.5f, 18183},   // 255 * (0.5^1.85 * 257) + 4.5
        {255, 0.0f, 4},       // a lit channel never goes below 4
        {1, 1.0f, 261},
        {128, 1.0f, 32900},
        {0, 1.0f, 0},         // an unlit channel stays off
        {0, 0.0f, 0},
        {255, 1.5f, 65535},   // brightness is clamped to 0.0-1.0
        {255, -0.5f, 4},
    };
    for (const Case& c : cases) {
        const int duty = status_lights_duty(c.channel, c.brightness);
        // The tolerance of 1 covers float rounding in powf.
        EXPECT_NEAR(duty, c.duty, 1) << "channel " << int(c.channel) << " brightness " << c.brightness;
    }
}

TEST(StatusLights, StaticColourFollowsBrightness) {
    run_in_firmware([] {
        StatusLights* lights = start_lights();
        EXPECT_TRUE(dark());

        // A record caller uses the same queue as the host; the 1 ms delay lets the loop thread
        // play it.
        status_lights_run_preset(lights, StatusLightsPresetStaticColor, kRed);
        vemo_delay_ms(1);
        EXPECT_EQ(led(), lit(65535, 0, 0));

        host_brightness(lights, 50);
        EXPECT_EQ(led(), lit(status_lights_duty(255, 0.5f), 0, 0));
        EXPECT_NEAR(status_lights_duty(255, 0.5f), 18183, 1);

        // Brightness 0 still leaves a running PWM at duty 4, the floor for a lit channel, not a
        // dark LED.
        host_brightness(lights, 0);
        EXPECT_EQ(led(), lit(4, 0, 0));

        // Back to 100 before the white preset, so all three channels reach 65535.
        host_brightness(lights, 100);
        host_preset(lights, StatusLightsPresetStaticColor, kWhite);
        EXPECT_EQ(led(), lit(65535, 65535, 65535));
    });
}

TEST(StatusLights, NotificationEndsDarkAndStaysDark) {
    run_in_firmware([] {
        StatusLights* lights = start_lights();
        // A blink at 10 % plays for 700 ms first. This shows that the notification neither takes
        // the 10 % nor hands back to the blink.
        host_brightness(lights, 10);
        host_preset(lights, StatusLightsPresetBlink, kGreen);
        vemo_delay_ms(700);

        // Played at full brightness whatever the setting: colour, dark, ... every 500 ms.
        const uint32_t start = vemo_get_tick();
        // Steps come at 0, 500, 1000, 1500, 2000 and 2500 ms. Each timeline point sits 100 ms
        // after a step, except 2450, just before the sixth.
        host_preset(lights, StatusLightsPresetNotification, kGreen);
        const Counts on = lit(0, 65535, 0);
        const Counts off = lit(0, 0, 0);
        const struct {
            uint32_t at_ms;
            Counts expected;
        } timeline[] = {{100, on}, {600, off}, {1100, on}, {1600, off}, {2100, on}, {2450, on}};
        for (const auto& point : timeline) {
            // Waiting until start plus the offset, not for a fixed time, keeps the delays of
            // host_sends and the checks from adding up.
            vemo_delay_ms(start + point.at_ms - vemo_get_tick());
            EXPECT_EQ(led(), point.expected) << "at " << point.at_ms << " ms";
        }
        // The sixth step (dark) ends it: the PWM stops.
        vemo_delay_ms(start + 2600 - vemo_get_tick());
        EXPECT_TRUE(dark());
        // Still dark 400 ms later: the timer no longer steps.
        vemo_delay_ms(start + 3000 - vemo_get_tick());
        EXPECT_TRUE(dark());
        EXPECT_EQ(lights->preset_instance, nullptr);

        // The blink before it is not resumed, and brightness alone does not relight.
        vemo_delay_ms(2000);
        // set_brightness redraws only while a preset plays, so with preset_instance null the LED
        // stays dark.
        host_brightness(lights, 80);
        vemo_delay_ms(1000);
        EXPECT_TRUE(dark());

        host_preset(lights, StatusLightsPresetStaticColor, kGreen);
        // The new preset uses the 80 % stored while the LED was dark.
        EXPECT_EQ(led(), lit(0, status_lights_duty(255, 0.8f), 0));
    });
}

// A new brightness shows at once, also while a notification plays at full brightness; the
// notification's next step is at full brightness again.
TEST(StatusLights, BrightnessDuringANotificationShowsAtOnce) {
    run_in_firmware([] {
        StatusLights* lights = start_lights();
        const uint32_t start = vemo_get_tick();
        host_preset(lights, StatusLightsPresetNotification, kRed);
        EXPECT_EQ(led(), lit(65535, 0, 0));
        host_brightness(lights, 10);
        // The redraw uses the stored 10 % at once even though Notification overrides brightness.
        // The dark step comes at 500 ms and the colour step at 1000 ms, which draws at full
        // brightness again.
        EXPECT_EQ(led(), lit(status_lights_duty(255, 0.1f), 0, 0));
        vemo_delay_ms(start + 600 - vemo_get_tick());
        EXPECT_EQ(led(), lit(0, 0, 0));
        vemo_delay_ms(start + 1100 - vemo_get_tick());
        EXPECT_EQ(led(), lit(65535, 0, 0));
    });
}

TEST(StatusLights, OffStopsAFade) {
    run_in_firmware([] {
        StatusLights* lights = start_lights();
        host_preset(lights, StatusLightsPresetFade, kWhite);
        // The fade steps every 10 ms and rises from level 1 to 128. After 200 ms it is still
        // rising, so five more steps change the duties.
        vemo_delay_ms(200);
        const Counts during = led();
        vemo_delay_ms(50);
        EXPECT_NE(led(), during);  // the fade moves every 10 ms

        // Off with a colour that goes unused.
        host_preset(lights, StatusLightsPresetOff, kWhite);
        EXPECT_TRUE(dark());
        EXPECT_EQ(lights->preset_instance, nullptr);

        // Nothing steps any more: with the outputs forced on, the registers stay put.
        vemo_hal_pwm_start();
        const Counts after = led();
        vemo_delay_ms(500);
        EXPECT_EQ(led(), after);
    });
}

TEST(StatusLights, LinkErrorsDarkenTheLed) {
    run_in_firmware([] {
        StatusLights* lights = start_lights();
        // A one-byte state of its own carries the link status, with the service's status callback
        // subscribed directly and no Intercom object.
        VemoState* link = vemo_state_alloc(1);
        auto set_link = [&](IntercomStatus status) {
            *static_cast<uint8_t*>(vemo_state_acquire(link)) = status;
            vemo_state_release(link);
            // 20 ms covers the status callback, the custom event and its handling on the loop
            // thread.
            vemo_delay_ms(20);
        };
        set_link(IntercomStatusUnknown);
        vemo_state_subscribe(link, status_lights_intercom_status_callback, lights);

        for (IntercomStatus error :
             {IntercomStatusErrorSync, IntercomStatusErrorFraming, IntercomStatusErrorTimeout}) {
            // Each round starts a new preset, since the previous error freed the last one.
            host_preset(lights, StatusLightsPresetRainbowGradient, kWhite);
            set_link(IntercomStatusUnknown);
            // Unknown falls into the callback's default branch.
            EXPECT_FALSE(dark()) << "Unknown changes nothing";
            set_link(error);
            EXPECT_TRUE(dark()) << "status " << int(error);
            EXPECT_EQ(lights->preset_instance, nullptr);
        }
    });
}

TEST(StatusLights, MalformedHostCommandsChangeNothing) {
    run_in_firmware([] {
        StatusLights* lights = start_lights();
        // A known LED state to compare against after each refused frame.
        host_preset(lights, StatusLightsPresetStaticColor, kGreen);
        const Counts before = led();

        const struct {
            std::vector<uint8_t> frame;
            const char* log;
        } cases[] = {
            {{}, "Command refused: 0 bytes, expected 6"},
            {{0, 1, 0, 0, 255}, "Command refused: 5 bytes, expected 6"},
            {{0, 1, 0, 0, 255, 255, 0}, "Command refused: 7 bytes, expected 6"},
            {{2, 1, 0, 0, 255, 255}, "Command refused: id 2 unknown"},
            {{255, 0, 0, 0, 0, 0}, "Command refused: id 255 unknown"},
            {{0, 6, 0, 0, 255, 255}, "Command refused: preset 6 unknown"},
            {{0, 255, 0, 0, 255, 255}, "Command refused: preset 255 unknown"},
            {{1, 101, 0, 0, 0, 0}, "Command refused: brightness 101 above 100"},
        };
        for (const auto& c : cases) {
            host_sends(lights, c.frame);
            EXPECT_NE(captured_log().find(c.log), std::string::npos) << c.log;
            EXPECT_EQ(led(), before) << c.log;
        }
        // No refused frame reached the queue.
        EXPECT_EQ(vemo_message_queue_get_count(lights->command_queue), 0u);

        // The edges of the ranges are accepted.
        host_sends(lights, {1, 100, 9, 9, 9, 9});
        host_preset(lights, StatusLightsPresetNotification, kRed);
        EXPECT_EQ(led(), lit(65535, 0, 0));
    });
}

using StatusLightsDeathTest = testing::Test;

// The out-of-range preset fails the vemo_check in status_lights_run_preset on the caller's thread,
// before anything is queued, and the simulator exits with its crash code.
TEST_F(StatusLightsDeathTest, RecordCallerPresetOutsideTableStops) {
    EXPECT_EXIT(run_in_firmware([] {
                    StatusLights* lights = start_lights();
                    status_lights_run_preset(lights, StatusLightsPresetsCount, kRed);
                }),
                testing::ExitedWithCode(SIM_EXIT_CRASH), "vemo_check failed");
}
