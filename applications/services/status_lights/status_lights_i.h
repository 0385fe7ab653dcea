// Inside of the status lights service, for its own sources and tests.
#pragma once

#include <vemo/core/event_loop.h>
#include <vemo/core/event_loop_timer.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/state.h>

#include <services/intercom/intercom.h>

#include "presets/presets.h"
#include "status_lights.h"

typedef enum {
    StatusLightsEventSyncDone = (1 << 0),
    StatusLightsEventIntercomError = (1 << 1),
} StatusLightsEvent;

#define STATUS_LIGHTS_COMMAND_QUEUE_LENGTH 8u

struct StatusLights {
    VemoEventLoop* event_loop;
    VemoMessageQueue* command_queue;
    VemoEventLoopTimer* timer;
    Intercom* intercom;
    VemoStateSub* intercom_status_sub;
    IntercomChannel* intercom_channel;
    void* preset_instance;                      // null when nothing plays
    const StatusLightsPresetBase* preset_api;   // of the playing preset
    Color active_color;                         // last colour produced
    float brightness;                           // 0.0 to 1.0
    uint32_t repeat_counter;
};

// Everything but the link: loop, queue, timer. On the thread that will run the loop.
StatusLights* status_lights_alloc_detached(void);
// Watches the link status: the channel opens once the link is up, a link error darkens.
void status_lights_attach_intercom(StatusLights* instance, Intercom* intercom);
// The full service: detached part, the link, the record.
StatusLights* status_lights_alloc(void);

// Receive callback of channel 3 (Intercom receive thread): checks and queues one command.
void status_lights_intercom_rx_callback(const uint8_t* data, size_t size, void* context);
// Subscriber of the link status (one-byte IntercomStatus).
void status_lights_intercom_status_callback(const void* item, void* context);
