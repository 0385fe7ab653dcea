// Input: the device's three buttons, five-position selector switch and rotary encoder,
// debounced into events for local subscribers ("input_events") and for the host
// (Intercom channel 0). The record "input" gives the current absolute state.
#pragma once

#include <stdint.h>

#include "input_messages.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INPUT "input"
// A VemoPubSub of InputCommonEvent; subscribers run in the input service's thread.
#define RECORD_INPUT_EVENTS "input_events"

typedef struct Input Input;

// Service entry (thread "InputSrv"); never returns.
int32_t input_srv(void* context);
// The service without the link (no host reports): publishes the records and runs the loop.
int32_t input_srv_local(void* context);

// Buttons held and switch position, read under the state's lock. Any thread.
InputAbsoluteState input_get_absolute_state(Input* instance);

#ifdef __cplusplus
}
#endif
