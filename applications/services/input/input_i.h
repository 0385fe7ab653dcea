// Inside of the input service, for its own sources and tests.
#pragma once

#include <vemo/core/event_loop.h>
#include <vemo/core/event_loop_timer.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/pubsub.h>
#include <vemo/core/state.h>
#include <vemo/hal/vemo_hal_gpio.h>

#include <services/intercom/intercom.h>

#include "input.h"

#define INPUT_PIN_COUNT 8u
#define INPUT_QUEUE_LENGTH 32u
#define INPUT_DEBOUNCE_PERIOD_MS 2u
#define INPUT_DEBOUNCE_SAMPLES 10u
#define INPUT_TX_TIMEOUT_MS 100u
// Events waiting for the host (channel 0 not yet open or not yet announced by the host).
#define INPUT_HOST_QUEUE_LENGTH 32u
// While the host does not take them, tries again after 10 ms, doubling up to 1 s.
#define INPUT_HOST_RETRY_FIRST_MS 10u
#define INPUT_HOST_RETRY_LAST_MS 1000u

typedef enum {
    InputEventFlagActivity = (1 << 0),
    InputEventFlagSyncDone = (1 << 1),  // the link is up: open channel 0
} InputEventFlag;

typedef struct {
    VemoHalGpioPin gpio;
    const char* name;
    GpioCondition cond;
    InputDevice device;
    union {
        InputButton button;
        InputSwitchPosition pos;
    };
} InputPin;

// Board wiring of the controls, active low, in the order the debounce pass visits them.
extern const InputPin input_pins[INPUT_PIN_COUNT];

typedef struct {
    const InputPin* pin;
    uint16_t debounce_count;  // 0 (settled released) to 10 (settled pressed)
    bool level;               // last reported: true = pressed
} InputKeyState;

struct Input {
    VemoPubSub* event_pubsub;
    VemoEventLoop* event_loop;
    VemoMessageQueue* input_queue;
    VemoEventLoopTimer* debounce_timer;
    bool debounce_running;
    InputKeyState* key_states;
    VemoState* absolute_state;  // InputAbsoluteState
    Intercom* intercom;
    IntercomChannel* intercom_ch;  // null until the link is up
    VemoStateSub* intercom_status_sub;
    uint8_t intercom_status;  // IntercomStatus; atomic, written by the status subscriber
    uint32_t dropped_events;  // atomic: events lost to a full queue, not yet logged
    // Events for the host in the order they happened, sent as soon as the host takes them;
    // when full the oldest goes. Service thread only.
    InputCommonEvent host_queue[INPUT_HOST_QUEUE_LENGTH];
    uint32_t host_queue_head;
    uint32_t host_queue_count;
    uint32_t host_dropped;          // events the host never got, in all
    VemoEventLoopTimer* host_timer;  // one-shot: try the host again
    uint32_t host_retry_ms;          // the next wait before trying again
};

// Creates the service's objects, reads the pins (reporting what is held) and hooks their
// interrupts, then publishes the records. On the thread that will run the loop.
Input* input_alloc(void);
// Watches the link status; once the link is up the loop opens channel 0 and reports what
// is held once more, for the host.
void input_attach_intercom(Input* instance, Intercom* intercom);
// Debounce and event handling on the loop, and the encoder.
void input_start(Input* instance);

// Subscriber of the link status (one-byte IntercomStatus).
void input_intercom_status_callback(const void* item, void* context);
