// Input service (thread "InputSrv"): debounces the buttons and the selector switch by
// sampling their pins every 2 ms while any of them moves, takes encoder deltas from the
// decoder's interrupt, keeps the absolute state, and hands every event to local
// subscribers and to the host. Interrupts only raise an event or queue an entry.
#include "input_i.h"

#include <stdlib.h>

#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/hal/vemo_hal_qei.h>

#define TAG "Input"

const InputPin input_pins[INPUT_PIN_COUNT] = {
    {{VemoHalGpioDomainUulp, 1}, "Ok", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonOk}},
    {{VemoHalGpioDomainUulp, 3}, "Back", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonBack}},
    {{VemoHalGpioDomainUulp, 2}, "Start/Pause", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonStart}},
    {{VemoHalGpioDomainHp, 50}, "Switch Varo", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionVaro}},
    {{VemoHalGpioDomainUlp, 7}, "Switch Status", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionStatus}},
    {{VemoHalGpioDomainUulp, 0}, "Switch Off", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionOff}},
    {{VemoHalGpioDomainUlp, 6}, "Switch Apps", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionApps}},
    {{VemoHalGpioDomainHp, 51}, "Switch Settings", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionSettings}},
};

namespace {

bool pin_pressed(const InputPin* pin) { return !vemo_hal_gpio_read(pin->gpio); }

// Interrupts only queue; waiting is impossible there and the service thread is the queue's
// only reader, so a full queue loses the newest event. The count is logged by the thread.
void queue_event(Input* input, const InputCommonEvent& event) {
    if (vemo_message_queue_put(input->input_queue, &event, 0) != VemoStatusOk) {
        __atomic_fetch_add(&input->dropped_events, 1u, __ATOMIC_SEQ_CST);
    }
}

void input_send(Input* input, const InputKeyState& key, bool pressed) {
    const InputPin* pin = key.pin;
    InputCommonEvent event = {};
    if (pin->device == InputDeviceButton) {
        event.device = InputDeviceButton;
        event.button.button = static_cast<uint8_t>(pin->button);
        event.button.action = pressed ? InputActionPress : InputActionRelease;
        auto* state = static_cast<InputAbsoluteState*>(vemo_state_acquire(input->absolute_state));
        const uint8_t mask = static_cast<uint8_t>(1u << pin->button);
        state->buttons = pressed ? (state->buttons | mask) : (state->buttons & ~mask);
        vemo_state_release(input->absolute_state);
        vemo_log_print_format(VemoLogLevelDebug, TAG, "%s %s", pin->name,
                              pressed ? "pressed" : "released");
    } else {
        // A switch reports where it arrives; leaving a position says nothing new.
        if (!pressed) return;
        event.device = InputDeviceSwitch;
        event.switch_event.switch_position = static_cast<uint8_t>(pin->pos);
        auto* state = static_cast<InputAbsoluteState*>(vemo_state_acquire(input->absolute_state));
        state->switch_position = static_cast<uint8_t>(pin->pos);
        vemo_state_release(input->absolute_state);
        vemo_log_print_format(VemoLogLevelDebug, TAG, "%s", pin->name);
    }
    queue_event(input, event);
}

void pin_isr(void* context) {
    auto* input = static_cast<Input*>(context);
    vemo_event_loop_set_custom_event(input->event_loop, InputEventFlagActivity);
}

void encoder_isr(int16_t delta, void* context) {
    auto* input = static_cast<Input*>(context);
    InputCommonEvent event = {};
    event.device = InputDeviceEncoder;
    event.encoder_delta = delta;
    queue_event(input, event);
}

// One sample of every pin. A row reports its change only in a pass where no row before it
// is still counting, so simultaneous changes come out in table order.
void debounce_pass(void* context) {
    auto* input = static_cast<Input*>(context);
    bool changing = false;
    for (uint32_t i = 0; i < INPUT_PIN_COUNT; ++i) {
        InputKeyState& key = input->key_states[i];
        const bool pressed = pin_pressed(key.pin);
        if (pressed && key.debounce_count < INPUT_DEBOUNCE_SAMPLES) {
            key.debounce_count++;
            changing = true;
            continue;
        }
        if (!pressed && key.debounce_count > 0) {
            key.debounce_count--;
            changing = true;
            continue;
        }
        if (!changing && pressed != key.level) {
            key.level = pressed;
            input_send(input, key, pressed);
        }
    }
    if (!changing) {
        vemo_event_loop_timer_stop(input->debounce_timer);
        input->debounce_running = false;
    }
}

// Every link error is final: nothing waits for the host any more.
bool link_failed(Input* input) {
    const uint8_t status = __atomic_load_n(&input->intercom_status, __ATOMIC_SEQ_CST);
    return status != IntercomStatusOk && status != IntercomStatusUnknown;
}

// Sends what waits for the host, oldest first, until the host holds it off. The loop never
// waits for a host that has not taken channel 0: it tries again after a while.
void flush_to_host(Input* input) {
    while (input->host_queue_count != 0) {
        if (link_failed(input)) {
            input->host_queue_count = 0;
            return;
        }
        // Before the link is up the events wait; they leave once channel 0 is open.
        if (input->intercom_ch == nullptr) return;
        bool sent = false;
        if (intercom_channel_is_ready(input->intercom_ch)) {
            uint8_t frame[INPUT_EVENT_SIZE];
            input_event_pack(&input->host_queue[input->host_queue_head], frame);
            sent = intercom_tx(input->intercom_ch, frame, sizeof(frame), INPUT_TX_TIMEOUT_MS) ==
                   sizeof(frame);
        }
        if (!sent) {
            // A host that takes channel 0 late is served soon; one that never does costs
            // a wake-up a second.
            if (input->host_retry_ms < INPUT_HOST_RETRY_FIRST_MS) {
                input->host_retry_ms = INPUT_HOST_RETRY_FIRST_MS;
            }
            vemo_event_loop_timer_start(input->host_timer, vemo_ms_to_ticks(input->host_retry_ms));
            input->host_retry_ms = input->host_retry_ms * 2 > INPUT_HOST_RETRY_LAST_MS
                                       ? INPUT_HOST_RETRY_LAST_MS
                                       : input->host_retry_ms * 2;
            return;
        }
        input->host_retry_ms = INPUT_HOST_RETRY_FIRST_MS;
        input->host_queue_head = (input->host_queue_head + 1) % INPUT_HOST_QUEUE_LENGTH;
        input->host_queue_count--;
    }
}

void queue_for_host(Input* input, const InputCommonEvent& event) {
    if (link_failed(input)) return;
    if (input->host_queue_count == INPUT_HOST_QUEUE_LENGTH) {
        input->host_queue_head = (input->host_queue_head + 1) % INPUT_HOST_QUEUE_LENGTH;
        input->host_queue_count--;
        input->host_dropped++;
        vemo_log_print_format(VemoLogLevelWarn, TAG,
                              "Host has not taken the events, oldest dropped (%lu in all)",
                              static_cast<unsigned long>(input->host_dropped));
    }
    const uint32_t tail = (input->host_queue_head + input->host_queue_count) % INPUT_HOST_QUEUE_LENGTH;
    input->host_queue[tail] = event;
    input->host_queue_count++;
}

void host_timer_callback(void* context) { flush_to_host(static_cast<Input*>(context)); }

// Channel 0 opens from the loop, not before it runs: the controls are debounced and
// published locally while the link is down (the firmware-update gesture depends on it).
void open_channel(Input* input) {
    input->intercom_ch =
        intercom_channel_open(input->intercom, IntercomChannelIdInput, nullptr, nullptr);
    // What is held is reported once more now that the link is up, after what waited.
    for (uint32_t i = 0; i < INPUT_PIN_COUNT; ++i) {
        if (input->key_states[i].level) input_send(input, input->key_states[i], true);
    }
    flush_to_host(input);
}

void custom_event_callback(uint32_t events, void* context) {
    auto* input = static_cast<Input*>(context);
    if ((events & InputEventFlagSyncDone) && input->intercom_ch == nullptr) open_channel(input);
    if ((events & InputEventFlagActivity) && !input->debounce_running) {
        vemo_event_loop_timer_start(input->debounce_timer, vemo_ms_to_ticks(INPUT_DEBOUNCE_PERIOD_MS));
        input->debounce_running = true;
    }
}

void event_callback(void* object, void* context) {
    auto* input = static_cast<Input*>(context);
    InputCommonEvent event;
    if (vemo_message_queue_get(static_cast<VemoMessageQueue*>(object), &event, 0) != VemoStatusOk) {
        return;
    }
    const uint32_t dropped = __atomic_exchange_n(&input->dropped_events, 0u, __ATOMIC_SEQ_CST);
    if (dropped != 0) {
        vemo_log_print_format(VemoLogLevelWarn, TAG, "Input queue full, %lu events dropped",
                              static_cast<unsigned long>(dropped));
    }
    vemo_pubsub_publish(input->event_pubsub, &event);
    queue_for_host(input, event);
    flush_to_host(input);
}

}  // namespace

Input* input_alloc(void) {
    auto* input = static_cast<Input*>(malloc(sizeof(Input)));
    input->intercom_status = IntercomStatusUnknown;
    input->event_pubsub = vemo_pubsub_alloc();
    input->input_queue = vemo_message_queue_alloc(INPUT_QUEUE_LENGTH, sizeof(InputCommonEvent));
    input->event_loop = vemo_event_loop_alloc();
    input->debounce_timer = vemo_event_loop_timer_alloc(input->event_loop, debounce_pass,
                                                        VemoEventLoopTimerTypePeriodic, input);
    input->host_timer = vemo_event_loop_timer_alloc(input->event_loop, host_timer_callback,
                                                    VemoEventLoopTimerTypeOnce, input);
    input->key_states = static_cast<InputKeyState*>(malloc(sizeof(InputKeyState) * INPUT_PIN_COUNT));
    input->absolute_state = vemo_state_alloc(sizeof(InputAbsoluteState));

    for (uint32_t i = 0; i < INPUT_PIN_COUNT; ++i) {
        InputKeyState& key = input->key_states[i];
        key.pin = &input_pins[i];
        key.level = pin_pressed(key.pin);
        // A control held at start counts as settled, so its release is debounced too.
        key.debounce_count = key.level ? INPUT_DEBOUNCE_SAMPLES : 0;
        if (key.level) input_send(input, key, true);
        vemo_hal_gpio_add_int_callback(key.pin->gpio, key.pin->cond, pin_isr, input);
    }
    // Published only now, so that whoever opens "input" sees the controls held at start.
    vemo_record_create(RECORD_INPUT, input);
    vemo_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);
    return input;
}

void input_attach_intercom(Input* instance, Intercom* intercom) {
    vemo_check(instance);
    vemo_check(intercom);
    instance->intercom = intercom;
    instance->intercom_status_sub =
        vemo_state_subscribe(intercom_get_state(intercom), input_intercom_status_callback, instance);
}

void input_start(Input* instance) {
    vemo_check(instance);
    vemo_event_loop_set_custom_event_callback(instance->event_loop, custom_event_callback, instance);
    vemo_event_loop_subscribe_message_queue(instance->event_loop, instance->input_queue,
                                            VemoEventLoopEventIn, event_callback, instance);
    vemo_hal_qei_set_delta_pos_callback(encoder_isr, instance);
    vemo_hal_qei_init();
}

void input_intercom_status_callback(const void* item, void* context) {
    auto* input = static_cast<Input*>(context);
    const uint8_t status = *static_cast<const uint8_t*>(item);
    __atomic_store_n(&input->intercom_status, status, __ATOMIC_SEQ_CST);
    if (status == IntercomStatusOk) {
        vemo_event_loop_set_custom_event(input->event_loop, InputEventFlagSyncDone);
    }
}

InputAbsoluteState input_get_absolute_state(Input* instance) {
    vemo_check(instance);
    InputAbsoluteState state;
    vemo_state_get(instance->absolute_state, &state);
    return state;
}

int32_t input_srv(void*) {
    Input* input = input_alloc();
    input_attach_intercom(input, static_cast<Intercom*>(vemo_record_open(RECORD_INTERCOM)));
    input_start(input);
    vemo_event_loop_run(input->event_loop);
    vemo_crash("InputSrv event loop stopped");
}

int32_t input_srv_local(void*) {
    Input* input = input_alloc();
    input_start(input);
    vemo_event_loop_run(input->event_loop);
    vemo_crash("InputSrv event loop stopped");
}
