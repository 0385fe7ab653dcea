// The service record of cli_intercom and its internal events, for the service and its tests.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <cli/cli_registry.h>
#include <cli/shell/cli_shell.h>
#include <containers/pipe.h>
#include <services/cli_intercom/cli_intercom.h>
#include <services/intercom/intercom.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/state.h>
#include <vemo/core/stream_buffer.h>
#include <vemo/core/thread.h>

#define CLI_INTERCOM_EVENT_QUEUE_LENGTH 4u
#define CLI_INTERCOM_RX_STREAM_SIZE 4096u
#define CLI_INTERCOM_PIPE_SIZE 1024u

typedef enum {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeIntercomDesync = 4,
} CliIntercomInternalEventType;

typedef struct {
    CliIntercomInternalEventType type;
} CliIntercomInternalEvent;

typedef struct {
    IntercomChannel* intercom_ch;
    CliRegistry* registry;
    VemoMessageQueue* msg_queue;
    VemoStreamBuffer* intercom_rx_stream;  // terminal bytes from the host
    VemoEventLoop* event_loop;
    CliShell* cli_shell;
    PipeSide* own_pipe;  // null while no shell is connected
    VemoThread* tx_thread;
    VemoSemaphore* tx_data_available;
    volatile bool tx_shutdown;
    // Set with tx_shutdown when the shell ended by itself: its last output still goes out.
    volatile bool tx_flush_on_shutdown;
    // Read by the receive callback: only a running shell may hold the host off.
    volatile bool shell_connected;
    VemoStateSub* intercom_status_sub;
    // Events that found the queue full (host messages, link or transmit failures).
    volatile uint32_t dropped_events;
} CliIntercom;

// Builds the service on the calling thread (which must then run its event loop); blocks
// until the link is up.
CliIntercom* cli_intercom_alloc(void);
