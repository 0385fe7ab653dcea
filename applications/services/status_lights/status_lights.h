// Status lights: the RGB status LED, playing light presets at a global brightness.
// The host sends commands on Intercom channel 3; services on this side queue presets
// through the record "status_lights".
#pragma once

#include <stdint.h>

#include "status_lights_messages.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_LIGHTS "status_lights"

typedef struct StatusLights StatusLights;

// Service entry (thread "StatusLightsSrv"); never returns.
int32_t status_lights_srv(void* context);
// The service without the link (no host commands): publishes the record and runs the loop.
int32_t status_lights_srv_local(void* context);

// Gamma-corrected 16-bit duty of one 8-bit channel at a brightness of 0.0 to 1.0.
uint16_t status_lights_duty(uint8_t channel, float brightness);

// Queues a preset, waiting without limit for room in the command queue. Any thread;
// a preset outside the table stops the system.
void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color);

#ifdef __cplusplus
}
#endif
