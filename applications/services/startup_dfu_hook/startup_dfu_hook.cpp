// Start-up hook of the firmware-update gesture: when Start is held at power-up it shows
// an orange blink, then solid red after 3 s, and turns the light off when the button is
// released or the link to the host is up. Runs once on its hook thread; its callbacks run
// in the input thread and in the thread that changes the link status, and only set flags.
#include "startup_dfu_hook_i.h"

#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>

namespace {

// Colors are stored b, g, r, a, so this is red 255, green 165, blue 0; kRed is likewise red 255
// only.
constexpr Color kOrange = {0, 165, 255, 255};
constexpr Color kRed = {0, 0, 255, 255};
constexpr Color kBlack = {0, 0, 0, 255};

// Runs in the input thread. Only the release of the gesture's button sets a flag; presses and
// other buttons are ignored.
void input_event_callback(const void* message, void* context) {
    const auto* event = static_cast<const InputCommonEvent*>(message);
    auto* hook = static_cast<StartupDfuHook*>(context);
    if (event->device == InputDeviceButton && event->button.button == dfu_boot_button &&
        event->button.action == InputActionRelease) {
        vemo_thread_flags_set(hook->thread, StartupDfuHookFlagButtonRelease);
    }
}

// Runs in the thread that changes the link status. item is the one-byte IntercomStatus, and only
// the Ok value wakes the hook.
void intercom_status_callback(const void* item, void* context) {
    auto* hook = static_cast<StartupDfuHook*>(context);
    if (*static_cast<const uint8_t*>(item) == IntercomStatusOk) {
        vemo_thread_flags_set(hook->thread, StartupDfuHookFlagIntercomSync);
    }
}

// Sets the light for the given state, waits where that state needs to, and returns the next state.
// The loop in startup_dfu_hook_run calls it until Exit.
StartupDfuHookState step(StartupDfuHook* hook, StartupDfuHookState state) {
    switch (state) {
        case StartupDfuHookStateDfuWarn: {
            status_lights_run_preset(hook->status_lights, StatusLightsPresetBlink, kOrange);
            const uint32_t flags = vemo_thread_flags_wait(StartupDfuHookFlagAny, VemoFlagWaitAny,
                                                          STARTUP_DFU_HOOK_WARN_MS);
            // A 3000 ms timeout with the button still held moves on to red. Either flag, the
            // release or the link coming up, ends the gesture.
            if (flags == VemoFlagErrorTimeout) return StartupDfuHookStateDfuEnter;
            vemo_check((flags & VemoFlagError) == 0);
            return StartupDfuHookStateAbort;
        }
        case StartupDfuHookStateDfuEnter: {
            status_lights_run_preset(hook->status_lights, StatusLightsPresetStaticColor, kRed);
            // In red only the link wakes the hook. A release sets its flag, but this wait does not
            // look at it.
            const uint32_t flags = vemo_thread_flags_wait(StartupDfuHookFlagIntercomSync,
                                                          VemoFlagWaitAny, VemoWaitForever);
            vemo_check((flags & VemoFlagError) == 0);
            return StartupDfuHookStateAbort;
        }
        case StartupDfuHookStateAbort:
            status_lights_run_preset(hook->status_lights, StatusLightsPresetOff, kBlack);
            return StartupDfuHookStateExit;
        default:
            vemo_crash("Invalid StartupDfuHookState value");
    }
}

}  // namespace

void startup_dfu_hook_run(StartupDfuHook* hook, VemoState* intercom_state) {
    vemo_check(hook);
    vemo_check(intercom_state);
    // The id is stored before subscribing, because the callbacks signal this thread as soon as the
    // subscriptions exist.
    hook->thread = vemo_thread_get_current_id();
    hook->input_events_subscription =
        vemo_pubsub_subscribe(hook->input_events, input_event_callback, hook);
    hook->intercom_state_subscription =
        vemo_state_subscribe(intercom_state, intercom_status_callback, hook);

    // Only a button held at this one check starts the gesture. Otherwise the hook unsubscribes and
    // returns without touching the light.
    if (input_get_absolute_state(hook->input).buttons & dfu_boot_button_mask) {
        StartupDfuHookState state = StartupDfuHookStateDfuWarn;
        while (state != StartupDfuHookStateExit) state = step(hook, state);
    }

    vemo_pubsub_unsubscribe(hook->input_events, hook->input_events_subscription);
    vemo_state_unsubscribe(hook->intercom_state_subscription);
    // Clearing the handles leaves null subscriptions as the mark of a finished run.
    hook->input_events_subscription = nullptr;
    hook->intercom_state_subscription = nullptr;
}

void startup_dfu_hook_on_system_start(void) {
    // Zeroed here; startup_dfu_hook_run fills in the thread and the subscriptions.
    StartupDfuHook hook = {};
    hook.input = static_cast<Input*>(vemo_record_open(RECORD_INPUT));
    hook.intercom = static_cast<Intercom*>(vemo_record_open(RECORD_INTERCOM));
    hook.status_lights = static_cast<StatusLights*>(vemo_record_open(RECORD_STATUS_LIGHTS));
    hook.input_events = static_cast<VemoPubSub*>(vemo_record_open(RECORD_INPUT_EVENTS));

    startup_dfu_hook_run(&hook, intercom_get_state(hook.intercom));

    // Records are closed in the reverse order of opening.
    vemo_record_close(RECORD_INPUT_EVENTS);
    vemo_record_close(RECORD_STATUS_LIGHTS);
    vemo_record_close(RECORD_INTERCOM);
    vemo_record_close(RECORD_INPUT);
}
