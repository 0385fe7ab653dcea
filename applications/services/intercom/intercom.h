// Intercom: the link to the host over USART0, eleven channels multiplexed in fixed-size frames.
// Other services open the record "intercom", open their channel with a receive callback and
// send with intercom_tx; every link error is final and published through intercom_get_state.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "intercom_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INTERCOM "intercom"

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;
typedef struct VemoState VemoState;

// Held in the service's VemoState as one byte (uint8_t).
typedef enum {
    IntercomStatusOk = 0,
    IntercomStatusUnknown = 1,
    IntercomStatusErrorSync = 2,
    IntercomStatusErrorFraming = 3,
    IntercomStatusErrorTimeout = 4,
} IntercomStatus;

// Called in the receive thread "IntercomRxSrv" with a frame's payload (0 to 1019 bytes). data
// is valid only during the call: copy what you keep and return quickly, the next frame is not
// received before.
typedef void (*IntercomRxCallback)(const uint8_t* data, size_t size, void* context);

// Service entry (thread "IntercomSrv"); never returns.
int32_t intercom_srv(void* context);

// Stores the callback (both may be null for a send-only channel) and announces the channel to
// the host. Blocks until the link is up, forever when it never comes up. channel_id 0 to 10,
// each channel once.
IntercomChannel* intercom_channel_open(Intercom* instance, IntercomChannelId channel_id,
                                       IntercomRxCallback callback, void* context);

// Frames size bytes (in pieces of at most 1019) for the channel and hands them to the link;
// data may be reused on return. Waits up to timeout_ms (VemoWaitForever: no limit) for the host
// to have announced the channel and for the transmit slot. Returns the bytes handed over: less
// than size when the time ran out, 0 when the host never announced the channel in time.
size_t intercom_tx(IntercomChannel* channel, const uint8_t* data, size_t size, uint32_t timeout_ms);

// Whether the host has announced the channel, without waiting. Any thread.
bool intercom_channel_is_ready(IntercomChannel* channel);

// The link status (one byte, IntercomStatus). Subscribers are called at once and on every
// change, in the changing thread with the state locked: only raise an event or flag there.
VemoState* intercom_get_state(Intercom* instance);

// Name of channel 0 to 10, as used in log lines.
const char* intercom_channel_get_name(IntercomChannelId channel_id);

#ifdef __cplusplus
}
#endif
