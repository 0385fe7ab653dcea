// Messages of the status lights: the 6-byte command that the host sends on Intercom
// channel 3 and that other services queue through the record. All fields are bytes, so
// the in-memory layout is the wire layout on every target.
#pragma once

#include <stdint.h>

#include "presets/color.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
    StatusLightsPresetNotification = 5,
    StatusLightsPresetsCount = 6,
} StatusLightsPreset;

typedef enum {
    StatusLightsCommandIdRunPreset = 0,
    StatusLightsCommandIdSetBrightness = 1,
} StatusLightsCommandId;

#define STATUS_LIGHTS_BRIGHTNESS_MAX 100u

typedef struct {
    uint8_t id;  // StatusLightsCommandId
    union {
        uint8_t preset;      // RunPreset: StatusLightsPreset
        uint8_t brightness;  // SetBrightness: percent, 0 to 100
    };
    Color color;  // RunPreset only
} StatusLightsCommand;

#ifdef __cplusplus
}
static_assert(sizeof(StatusLightsCommand) == 6, "StatusLightsCommand is six bytes on the link");
#endif
