// Inside of the start-up firmware-update hook, for its own source and tests.
#pragma once

#include <vemo/core/pubsub.h>
#include <vemo/core/state.h>
#include <vemo/core/thread.h>

#include <services/input/input.h>
#include <services/intercom/intercom.h>
#include <services/status_lights/status_lights.h>

#include "startup_dfu_hook.h"

// The button of the gesture (board constants).
static const InputButton dfu_boot_button = InputButtonStart;
static const InputButtonMask dfu_boot_button_mask = InputButtonMaskStart;

#define STARTUP_DFU_HOOK_WARN_MS 3000u

typedef enum {
    StartupDfuHookFlagButtonRelease = (1 << 0),
    StartupDfuHookFlagIntercomSync = (1 << 1),
    StartupDfuHookFlagAny = StartupDfuHookFlagButtonRelease | StartupDfuHookFlagIntercomSync,
} StartupDfuHookFlag;

typedef enum {
    StartupDfuHookStateDfuWarn = 0,
    StartupDfuHookStateDfuEnter = 1,
    StartupDfuHookStateAbort = 2,
    StartupDfuHookStateExit = 3,
} StartupDfuHookState;

typedef struct {
    Input* input;
    Intercom* intercom;
    StatusLights* status_lights;
    VemoPubSub* input_events;
    VemoPubSubSubscription* input_events_subscription;
    VemoStateSub* intercom_state_subscription;
    VemoThreadId thread;
} StartupDfuHook;

// Everything after opening the records: subscriptions, the check, the state machine and
// the unsubscriptions. intercom_state is the link's one-byte IntercomStatus. On the hook
// thread.
void startup_dfu_hook_run(StartupDfuHook* hook, VemoState* intercom_state);
