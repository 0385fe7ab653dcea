// Light presets of the status lights: small objects that produce one colour per step of
// their period. Instances are created, stepped and freed by the status lights thread only.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "../status_lights_messages.h"
#include "color.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void* (*alloc)(Color color);
    void (*free)(void* instance);
    // Writes the colour of this step and advances the preset.
    void (*run)(void* instance, Color* out);
    uint32_t period_ms;
    uint32_t repeat_count;     // steps before the preset ends by itself; 0 = never
    bool override_brightness;  // played at full brightness
} StatusLightsPresetBase;

// Indexed by StatusLightsPreset; Off has no object (null).
extern const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount];

// Name of a preset for log lines ("?" outside the table).
const char* status_lights_preset_name(uint32_t preset);

#ifdef __cplusplus
}
#endif
