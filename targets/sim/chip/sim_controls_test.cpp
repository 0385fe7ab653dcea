// The simulated controls: pins and their edge interrupts, bounces, the switch, the LED
// reading, the text commands and the start options that hold buttons.
#include <gtest/gtest.h>

#include "sim_chip.h"
#include <vemo/core/kernel.h>
#include <vemo/hal/vemo_hal_gpio.h>
#include <vemo/hal/vemo_hal_pwm.h>
#include "sim_controls.h"
#include "sim_pwm.h"

#include <string>
#include <vector>

#include <program/sim_options.h>
#include "support/firmware_test.h"

namespace {

// These repeat the wiring from sim_controls.cpp, so the tests observe the pins through the HAL
// independently of the controls' own tables.
constexpr VemoHalGpioPin kStartPin = {VemoHalGpioDomainUulp, 2};
constexpr VemoHalGpioPin kOkPin = {VemoHalGpioDomainUulp, 1};
constexpr VemoHalGpioPin kStatusPin = {VemoHalGpioDomainUlp, 7};
constexpr VemoHalGpioPin kVaroPin = {VemoHalGpioDomainHp, 50};

// Edge callback: counts the edges into the int its context points to.
void count_edge(void* context) { ++*static_cast<int*>(context); }

}  // namespace

TEST(SimControls, PinsEdgesAndBounces) {
    run_in_firmware([] {
        // Buttons read high (pulled up) when released, and the switch starts with its Varo contact
        // low.
        EXPECT_TRUE(vemo_hal_gpio_read(kStartPin)) << "pulled up, not pressed";
        EXPECT_FALSE(vemo_hal_gpio_read(kVaroPin)) << "the switch rests at Varo";

        int start_edges = 0, ok_falls = 0, status_falls = 0;
        vemo_hal_gpio_add_int_callback(kStartPin, GpioConditionRiseFall, count_edge, &start_edges);
        vemo_hal_gpio_add_int_callback(kOkPin, GpioConditionFall, count_edge, &ok_falls);
        vemo_hal_gpio_add_int_callback(kStatusPin, GpioConditionFall, count_edge, &status_falls);

        sim_controls_press(SimButton::Start);
        EXPECT_FALSE(vemo_hal_gpio_read(kStartPin));
        EXPECT_TRUE(sim_controls_is_held(SimButton::Start));
        // A pend from firmware code is delivered at once, so the count has already changed by the
        // next line.
        EXPECT_EQ(start_edges, 1) << "taken at once from firmware code";
        sim_controls_release(SimButton::Start);
        EXPECT_EQ(start_edges, 2);

        // Three flips are made four, so the contact ends pressed; a fall-only pin sees the
        // three falls of the bounce.
        SimBounce bounce;
        // The flips become 4, at 1, 2, 3 and 4 ms (high, low, high, low); with the initial press,
        // the pin sees falls at 0, 2 and 4 ms.
        bounce.flips = 3;
        bounce.interval_us = 1000;
        sim_controls_press(SimButton::Ok, bounce);
        // The 10 ms delay lets the processor idle so that the scheduled bounce events run.
        vemo_delay_ms(10);
        EXPECT_TRUE(sim_controls_is_held(SimButton::Ok));
        EXPECT_EQ(ok_falls, 3);

        // Varo's contact rises and Status's falls, giving one fall on Status.
        sim_controls_set_switch(SimSwitch::Status);
        EXPECT_TRUE(vemo_hal_gpio_read(kVaroPin));
        EXPECT_FALSE(vemo_hal_gpio_read(kStatusPin));
        EXPECT_EQ(sim_controls_get_switch(), SimSwitch::Status);
        EXPECT_EQ(status_falls, 1);
        sim_controls_set_switch(SimSwitch::Status);
        EXPECT_EQ(status_falls, 1) << "already there";
    });
}

TEST(SimControls, LedFollowsThePwm) {
    run_in_firmware([] {
        vemo_hal_pwm_init();
        // After init the PWM has not started, so the LED reads dark.
        EXPECT_FALSE(sim_controls_led().lit);
        EXPECT_EQ(sim_controls_led_text(false), "LED off");
        vemo_hal_pwm_set_rgb(65535, 32768, 0);
        vemo_hal_pwm_start();
        const SimLed led = sim_controls_led();
        EXPECT_TRUE(led.lit);
        EXPECT_NEAR(led.duty[0], 1.0, 0.001);
        EXPECT_NEAR(led.duty[1], 0.5, 0.001);
        EXPECT_EQ(led.duty[2], 0.0);
        const SimPwmOutput pwm = sim_pwm_output();
        const std::string counts = std::to_string(pwm.compare[0]) + " " +
                                   std::to_string(pwm.compare[1]) + " 0 of " +
                                   std::to_string(pwm.period);
        // Full and half duty read back exactly as 65535 and 32768; the compare counts depend on
        // the PWM model's period.
        EXPECT_EQ(sim_controls_led_text(false),
                  "LED r 255 g 128 b 0, duty 65535 32768 0 (PWM " + counts + ")");
        EXPECT_NE(sim_controls_led_text(true).find("\033[48;2;255;128;0m"), std::string::npos);
        // A duty read back is the one written or one less (the PWM's count is coarser), and
        // gives the same count.
        for (uint16_t duty : {uint16_t{4}, uint16_t{261}, uint16_t{18183}, uint16_t{32900}, uint16_t{65535}}) {
            vemo_hal_pwm_set_rgb(duty, 0, 0);
            const SimPwmOutput out = sim_pwm_output();
            const uint16_t back = sim_controls_duty16(out.compare[0], out.period);
            EXPECT_TRUE(back == duty || back + 1 == duty) << duty << " read back as " << back;
            // The duty read back must reproduce the same compare count through the PWM's (d *
            // period) >> 16 conversion.
            EXPECT_EQ((static_cast<uint32_t>(back) * out.period) >> 16, out.compare[0]) << duty;
        }
        vemo_hal_pwm_stop();
        EXPECT_FALSE(sim_controls_led().lit);
    });
}

TEST(SimControls, TextCommands) {
    run_in_firmware([] {
        const struct {
            const char* line;
            const char* reply;
        } cases[] = {
            {"press start", "ok"},
            {"PRESS Back 4", "ok"},
            {"switch apps", "ok"},
            {"turn +3", "ok"},
            {"turn -2", "ok"},
            {"", ""},
            {"press", "error: unknown button ''"},
            {"press middle", "error: unknown button 'middle'"},
            {"press ok many", "error: bounces must be 0 to 1000"},
            {"switch sideways", "error: switch takes one of varo status off apps settings"},
            {"turn 0", "error: turn takes a count, -100000 to 100000, not 0"},
            {"turn 3x", "error: turn takes a count, -100000 to 100000, not 0"},
            {"led now", "error: led takes no arguments"},
            {"press ok 1 2", "error: too many arguments (try help)"},
            {"jump", "error: unknown command 'jump' (try help)"},
        };
        // The commands change the controls in order: Start held, Back pressed with 4 bounces,
        // switch at Apps, then 3 edges forward and 2 back.
        for (const auto& c : cases) EXPECT_EQ(sim_controls_command(c.line), c.reply) << c.line;
        // 20 ms covers Back's bounces (last at 2 ms) and the five encoder edges (the last at 8
        // ms).
        vemo_delay_ms(20);
        // The PWM never started in this test, so the LED reads off; held buttons are listed in Ok,
        // Back, Start order.
        EXPECT_EQ(sim_controls_command("state"), "buttons: back start, switch: apps, LED off");
        EXPECT_EQ(sim_controls_command("release start"), "ok");
        EXPECT_EQ(sim_controls_command("led"), "LED off");
        // rfind with position 0 checks that the reply starts with "commands:".
        EXPECT_EQ(sim_controls_command("help").rfind("commands:", 0), 0u);
    });
}

// --hold takes a button name with an optional positive millisecond count after a colon; an empty,
// zero or negative count, or an unknown name, is rejected.
TEST(SimControlsOptions, HoldAndControls) {
    const struct {
        std::vector<const char*> args;
        bool ok;
        size_t holds;
    } cases[] = {
        {{"--hold", "start"}, true, 1},
        {{"--hold", "start:1000", "--hold", "OK"}, true, 2},
        {{"--controls"}, true, 0},
        {{"--hold", "start:"}, false, 0},
        {{"--hold", "start:0"}, false, 0},
        {{"--hold", "start:-3"}, false, 0},
        {{"--hold", "middle"}, false, 0},
        {{"--hold"}, false, 0},
    };
    for (const auto& c : cases) {
        // argv[0] is the program name; the option arguments follow it.
        std::vector<char*> argv = {const_cast<char*>("varo-sim")};
        for (const char* arg : c.args) argv.push_back(const_cast<char*>(arg));
        SimOptions options;
        int status = 0;
        // Captures stderr so that usage messages from failing cases stay out of the test output.
        testing::internal::CaptureStderr();
        const bool ok = sim_options_parse(static_cast<int>(argv.size()), argv.data(), &options, &status);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.args[0] << (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(options.holds.size(), c.holds);
        if (!ok) {
            // A failed parse reports the usage exit status.
            EXPECT_EQ(status, kSimExitUsage);
        }
    }
    SimOptions options;
    int status = 0;
    char* argv[] = {const_cast<char*>("varo-sim"), const_cast<char*>("--hold"),
                    const_cast<char*>("back:250"), const_cast<char*>("--controls")};
    // Checks one full parse: Back held with release after 250 ms, and the control interface
    // switched on.
    ASSERT_TRUE(sim_options_parse(4, argv, &options, &status));
    ASSERT_EQ(options.holds.size(), 1u);
    EXPECT_EQ(options.holds[0].button, SimButton::Back);
    EXPECT_EQ(options.holds[0].release_after_ms, 250u);
    EXPECT_TRUE(options.controls);
}
