// Messages of the input service: the 4-byte event that goes to the host on Intercom
// channel 0 and to local subscribers of "input_events". The encoder delta is a
// little-endian int16 on the link: pack and unpack with the helpers below.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
} InputDevice;

typedef enum {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
} InputButton;

typedef enum {
    InputButtonMaskOk = 1,
    InputButtonMaskBack = 2,
    InputButtonMaskStart = 4,
} InputButtonMask;

typedef enum {
    InputActionPress = 0,
    InputActionRelease = 1,
} InputAction;

typedef enum {
    InputSwitchPositionVaro = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
} InputSwitchPosition;

typedef struct {
    uint8_t button;  // InputButton
    uint8_t action;  // InputAction
} InputButtonEvent;

typedef struct {
    uint8_t switch_position;  // InputSwitchPosition
    uint8_t reserved;
} InputSwitchEvent;

typedef struct {
    uint8_t device;  // InputDevice
    uint8_t reserved;
    union {
        InputButtonEvent button;
        InputSwitchEvent switch_event;
        int16_t encoder_delta;
    };
} InputCommonEvent;

#define INPUT_EVENT_SIZE 4u

// Which buttons are held (InputButtonMask bits) and where the switch stands.
typedef struct {
    uint8_t buttons;
    uint8_t switch_position;
} InputAbsoluteState;

static inline void input_event_pack(const InputCommonEvent* event, uint8_t out[INPUT_EVENT_SIZE]) {
    out[0] = event->device;
    out[1] = 0;
    if (event->device == InputDeviceEncoder) {
        const uint16_t delta = (uint16_t)event->encoder_delta;
        out[2] = (uint8_t)(delta & 0xFFu);
        out[3] = (uint8_t)(delta >> 8);
    } else if (event->device == InputDeviceButton) {
        out[2] = event->button.button;
        out[3] = event->button.action;
    } else {
        out[2] = event->switch_event.switch_position;
        out[3] = 0;
    }
}

static inline void input_event_unpack(const uint8_t in[INPUT_EVENT_SIZE], InputCommonEvent* event) {
    event->device = in[0];
    event->reserved = in[1];
    if (in[0] == InputDeviceEncoder) {
        event->encoder_delta = (int16_t)(uint16_t)(in[2] | ((uint16_t)in[3] << 8));
    } else {
        event->button.button = in[2];
        event->button.action = in[3];
    }
}

#ifdef __cplusplus
}
static_assert(sizeof(InputCommonEvent) == INPUT_EVENT_SIZE, "InputCommonEvent is four bytes");
static_assert(sizeof(InputAbsoluteState) == 2, "InputAbsoluteState is two bytes");
#endif
