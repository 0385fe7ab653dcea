// Light presets and the HSV conversion: colours step by step, and the preset table.
#include <gtest/gtest.h>

#include <services/status_lights/presets/color.h>
#include <services/status_lights/presets/presets.h>

#include <vector>

#include "support/firmware_test.h"

namespace {

struct Rgb {
    uint8_t r, g, b, a;
    bool operator==(const Rgb&) const = default;
};

Rgb rgb(Color c) { return {c.r, c.g, c.b, c.a}; }

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

// Steps a preset `count` times and returns the colours it produced.
std::vector<Rgb> steps(StatusLightsPreset preset, Color color, int count) {
    const StatusLightsPresetBase* api = status_lights_preset_list[preset];
    void* instance = api->alloc(color);
    std::vector<Rgb> out;
    for (int i = 0; i < count; ++i) {
        Color c{};
        api->run(instance, &c);
        out.push_back(rgb(c));
    }
    api->free(instance);
    return out;
}

}  // namespace

TEST(ColorHsv, ReferencePoints) {
    struct Case {
        ColorHsv hsv;
        Rgb expected;
    };
    const Case cases[] = {
        {{0, 0, 77, 9}, {77, 77, 77, 9}},        // no saturation: grey, alpha copied
        {{0, 255, 255, 255}, {255, 0, 0, 255}},  // region 0 start: red
        {{43, 255, 255, 255}, {254, 255, 0, 255}},
        {{85, 255, 255, 255}, {3, 255, 0, 255}},  // end of region 1
        {{128, 255, 255, 255}, {0, 255, 252, 255}},
        {{171, 255, 255, 255}, {0, 3, 255, 255}},
        {{255, 255, 255, 1}, {255, 0, 15, 1}},   // region 5
        {{0, 128, 200, 255}, {200, 100, 99, 255}},  // half saturation
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rgb(color_hsv_to_rgb(c.hsv)), c.expected)
            << "h " << int(c.hsv.h) << " s " << int(c.hsv.s) << " v " << int(c.hsv.v);
    }
}

TEST(PresetTable, PeriodsRepeatsAndBrightness) {
    EXPECT_EQ(status_lights_preset_list[StatusLightsPresetOff], nullptr);
    struct Case {
        StatusLightsPreset preset;
        uint32_t period_ms;
        uint32_t repeat_count;
        bool override_brightness;
    };
    const Case cases[] = {
        {StatusLightsPresetStaticColor, 1000, 0, false}, {StatusLightsPresetFade, 10, 0, false},
        {StatusLightsPresetRainbowGradient, 16, 0, false}, {StatusLightsPresetBlink, 500, 0, false},
        {StatusLightsPresetNotification, 500, 6, true},
    };
    for (const Case& c : cases) {
        const StatusLightsPresetBase* api = status_lights_preset_list[c.preset];
        ASSERT_NE(api, nullptr) << status_lights_preset_name(c.preset);
        EXPECT_EQ(api->period_ms, c.period_ms) << status_lights_preset_name(c.preset);
        EXPECT_EQ(api->repeat_count, c.repeat_count) << status_lights_preset_name(c.preset);
        EXPECT_EQ(api->override_brightness, c.override_brightness) << status_lights_preset_name(c.preset);
    }
}

TEST(Presets, StepByStep) {
    run_in_firmware([] {
        // Static colour: the same colour every step.
        for (const Rgb& c : steps(StatusLightsPresetStaticColor, {10, 20, 30, 40}, 3)) {
            EXPECT_EQ(c, (Rgb{30, 20, 10, 40}));
        }

        // Fade: a triangle 1..128..0 over 256 steps on the strong channels only.
        const std::vector<Rgb> fade = steps(StatusLightsPresetFade, {200, 127, 128, 7}, 258);
        const struct {
            int step;  // 1-based
            uint8_t level;
        } fade_points[] = {{1, 1}, {2, 2}, {128, 128}, {129, 127}, {255, 1}, {256, 0}, {257, 1}};
        for (const auto& point : fade_points) {
            EXPECT_EQ(fade[point.step - 1], (Rgb{point.level, 0, point.level, 7})) << "step " << point.step;
        }

        // Rainbow: hue advances one step per period at value 16; the colour is ignored.
        const std::vector<Rgb> rainbow = steps(StatusLightsPresetRainbowGradient, {255, 255, 255, 255}, 257);
        for (size_t i = 0; i < rainbow.size(); ++i) {
            ColorHsv hsv{static_cast<uint8_t>(i + 1), 255, 16, 255};
            EXPECT_EQ(rainbow[i], rgb(color_hsv_to_rgb(hsv))) << "step " << i + 1;
        }
        EXPECT_EQ(rainbow[255], (Rgb{16, 0, 0, 255}));  // a full cycle is back at red

        // Blink and Notification: colour first, then opaque black, alternating.
        for (StatusLightsPreset preset : {StatusLightsPresetBlink, StatusLightsPresetNotification}) {
            const std::vector<Rgb> blink = steps(preset, {1, 2, 3, 4}, 4);
            EXPECT_EQ(blink, (std::vector<Rgb>{{3, 2, 1, 4}, {0, 0, 0, 255}, {3, 2, 1, 4}, {0, 0, 0, 255}}))
                << status_lights_preset_name(preset);
        }
    });
}
