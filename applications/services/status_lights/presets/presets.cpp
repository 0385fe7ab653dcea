// The five light presets (static colour, fade, rainbow, blink, notification) and their
// table. Stepped by the status lights thread from its preset timer.
#include "presets.h"

#include <stdlib.h>

namespace {

constexpr Color kBlack = {0, 0, 0, 255};

// ---- StaticColor: the colour given at start, every step
struct StaticColor {
    Color color;
};

void* static_color_alloc(Color color) {
    auto* preset = static_cast<StaticColor*>(malloc(sizeof(StaticColor)));
    preset->color = color;
    return preset;
}

void static_color_run(void* instance, Color* out) { *out = static_cast<StaticColor*>(instance)->color; }

// ---- Fade: a triangle from 1 up to 128 and down to 0 over 256 steps, on the colour's
// strong channels (128 or more) only
struct Fade {
    uint8_t tick;
    Color color;
};

void* fade_alloc(Color color) {
    auto* preset = static_cast<Fade*>(malloc(sizeof(Fade)));
    preset->tick = 0;
    preset->color = color;
    return preset;
}

void fade_run(void* instance, Color* out) {
    auto* preset = static_cast<Fade*>(instance);
    const uint8_t t = preset->tick++;
    const uint8_t level = t < 128 ? static_cast<uint8_t>(t + 1) : static_cast<uint8_t>(255 - t);
    out->r = preset->color.r >= 128 ? level : 0;
    out->g = preset->color.g >= 128 ? level : 0;
    out->b = preset->color.b >= 128 ? level : 0;
    out->a = preset->color.a;
}

// ---- RainbowGradient: one hue step per period at a fixed low value; the colour is unused
struct Rainbow {
    ColorHsv color;
};

void* rainbow_alloc(Color) {
    auto* preset = static_cast<Rainbow*>(malloc(sizeof(Rainbow)));
    preset->color = ColorHsv{0, 255, 16, 255};
    return preset;
}

void rainbow_run(void* instance, Color* out) {
    auto* preset = static_cast<Rainbow*>(instance);
    preset->color.h++;
    *out = color_hsv_to_rgb(preset->color);
}

// ---- Blink and Notification: the colour, then dark, alternating
struct Blink {
    Color color;
    bool is_on;
};

void* blink_alloc(Color color) {
    auto* preset = static_cast<Blink*>(malloc(sizeof(Blink)));
    preset->color = color;
    preset->is_on = false;
    return preset;
}

void blink_run(void* instance, Color* out) {
    auto* preset = static_cast<Blink*>(instance);
    *out = preset->is_on ? kBlack : preset->color;
    preset->is_on = !preset->is_on;
}

void preset_free(void* instance) { free(instance); }

constexpr StatusLightsPresetBase kStaticColor = {static_color_alloc, preset_free, static_color_run,
                                                 1000, 0, false};
constexpr StatusLightsPresetBase kFade = {fade_alloc, preset_free, fade_run, 10, 0, false};
constexpr StatusLightsPresetBase kRainbow = {rainbow_alloc, preset_free, rainbow_run, 16, 0, false};
constexpr StatusLightsPresetBase kBlink = {blink_alloc, preset_free, blink_run, 500, 0, false};
constexpr StatusLightsPresetBase kNotification = {blink_alloc, preset_free, blink_run, 500, 6, true};

constexpr const char* kPresetNames[StatusLightsPresetsCount] = {
    "Off", "StaticColor", "Fade", "RainbowGradient", "Blink", "Notification"};

}  // namespace

const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount] = {
    nullptr, &kStaticColor, &kFade, &kRainbow, &kBlink, &kNotification,
};

const char* status_lights_preset_name(uint32_t preset) {
    return preset < StatusLightsPresetsCount ? kPresetNames[preset] : "?";
}
