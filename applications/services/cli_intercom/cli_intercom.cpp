// Shell sessions over the Intercom channel Cli. The service thread handles the host's
// Spawn and Disconnect and feeds host bytes into the shell's pipe; a transmit worker per
// session ("CliIntercomTx") sends the shell's output; the Intercom receive thread only
// queues events and buffers terminal bytes.
#include "cli_intercom_i.h"

#include <stdlib.h>

#include <services/cli_si917/cli_si917.h>
#include <vemo/core/check.h>
#include <vemo/core/critical.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>

namespace {

constexpr const char* TAG = "CliIntercom";
constexpr uint32_t kTxStackSize = 1024;
// The transmit thread wakes at least this often to see tx_shutdown even when no data arrives.
constexpr uint32_t kTxWaitMs = 100;
// Longest wait for one Data message; after that the session is ended.
constexpr uint32_t kTxDataTimeoutMs = 2000;
// Bounds the final flush and the Disconnect message at shutdown, so disconnect does not hang on a
// dead link.
constexpr uint32_t kTxDisconnectTimeoutMs = 100;
// Host bytes moved into the pipe per step: two messages' worth, a small stack buffer.
constexpr size_t kRxChunk = 126;

// Never blocks. Several threads post events, so the drop counter is updated in a critical section.
bool post_event(CliIntercom* cli, CliIntercomInternalEventType type) {
    CliIntercomInternalEvent event = {type};
    if (vemo_message_queue_put(cli->msg_queue, &event, 0) == VemoStatusOk) return true;
    // Posted from the receive, status and transmit threads.
    uint32_t dropped;
    {
        vemo::CriticalSection critical;
        dropped = cli->dropped_events + 1;
        cli->dropped_events = dropped;
    }
    VEMO_LOG_W(TAG, "Event queue full, host message %d dropped (%lu in all)",
               static_cast<int>(type), static_cast<unsigned long>(dropped));
    return false;
}

// ---- Intercom receive thread

void intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    CliIntercomMessageType type;
    uint8_t length = 0;
    // The status byte announces the payload length, and the message must be exactly one byte
    // longer; a Data status for 5 bytes needs 6 bytes in all.
    if (size == 0 || !cli_intercom_parse_status(data[0], &type, &length) || size != 1u + length) {
        VEMO_LOG_W(TAG, "Malformed message refused: header 0x%02X, %zu bytes",
                   size ? static_cast<unsigned>(data[0]) : 0u, size);
        return;
    }
    switch (type) {
        case CliIntercomMessageTypeSpawn:
            post_event(cli, CliIntercomInternalEventTypeProtocolSpawn);
            break;
        case CliIntercomMessageTypeDisconnect:
            post_event(cli, CliIntercomInternalEventTypeProtocolDisconnect);
            break;
        case CliIntercomMessageTypeData:
            // A running shell holds the host off through flow control; with no shell, bytes
            // that do not fit are dropped, or the link would stall with nobody to drain it.
            if (length > 0) {
                vemo_stream_buffer_send(cli->intercom_rx_stream, data + 1, length,
                                        cli->shell_connected ? VemoWaitForever : 0);
            }
            break;
    }
}

// Called in the thread that changes the link status, with the status locked.
void intercom_status_callback(const void* item, void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    const uint8_t status = *static_cast<const uint8_t*>(item);
    // Every status from ErrorSync upward counts as a lost link.
    if (status >= IntercomStatusErrorSync) {
        VEMO_LOG_W(TAG, "Intercom lost sync, signaling death");
        post_event(cli, CliIntercomInternalEventTypeIntercomDesync);
    }
}

bool cli_intercom_send_protocol(CliIntercom* cli, const uint8_t* data, size_t size,
                                uint32_t timeout) {
    // A timeout of 0 means wait forever.
    return intercom_tx(cli->intercom_ch, data, size, timeout ? timeout : VemoWaitForever) == size;
}

// ---- transmit worker

// One Data message of what the pipe holds (at most 63 bytes); false when the link refused it.
bool send_pending(CliIntercom* cli, uint32_t timeout) {
    // True with nothing to send, so an empty pipe never counts as a failure.
    uint8_t message[1 + CLI_INTERCOM_PAYLOAD_SIZE_MAX];
    size_t length = pipe_bytes_available(cli->own_pipe);
    if (length > CLI_INTERCOM_PAYLOAD_SIZE_MAX) length = CLI_INTERCOM_PAYLOAD_SIZE_MAX;
    length = pipe_receive(cli->own_pipe, message + 1, length);
    if (length == 0) return true;
    message[0] =
        cli_intercom_construct_status(CliIntercomMessageTypeData, static_cast<uint8_t>(length));
    return cli_intercom_send_protocol(cli, message, 1 + length, timeout);
}

int32_t tx_thread(void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    while (!cli->tx_shutdown) {
        vemo_semaphore_acquire(cli->tx_data_available, vemo_ms_to_ticks(kTxWaitMs));
        while (!cli->tx_shutdown && pipe_bytes_available(cli->own_pipe) > 0) {
            // A failure while shutting down posts nothing, since disconnect is already in
            // progress. After a failure the thread ends without sending Disconnect, and disconnect
            // later joins it.
            if (!send_pending(cli, kTxDataTimeoutMs) && !cli->tx_shutdown) {
                VEMO_LOG_E(TAG, "TX failed, disconnecting");
                post_event(cli, CliIntercomInternalEventTypeProtocolDisconnect);
                return 0;
            }
        }
    }
    // The flush stops at the first failed send; Disconnect is tried in any case.
    if (cli->tx_flush_on_shutdown) {
        while (pipe_bytes_available(cli->own_pipe) > 0 &&
               send_pending(cli, kTxDisconnectTimeoutMs)) {
        }
    }
    const uint8_t disconnect = cli_intercom_construct_status(CliIntercomMessageTypeDisconnect, 0);
    cli_intercom_send_protocol(cli, &disconnect, 1, kTxDisconnectTimeoutMs);
    return 0;
}

// ---- service thread

// Host to shell: as much as the pipe takes now; the rest follows on its space-freed edge.
void move_host_bytes(CliIntercom* cli) {
    // For example, with 300 bytes buffered and 200 bytes of room, 126 and then 74 move. The
    // remaining 100 wait for the pipe's space-freed edge.
    uint8_t chunk[kRxChunk];
    // With no shell there is no pipe, and host bytes stay in the stream buffer.
    while (cli->own_pipe) {
        size_t length = vemo_stream_buffer_bytes_available(cli->intercom_rx_stream);
        const size_t room = pipe_spaces_available(cli->own_pipe);
        if (length > room) length = room;
        if (length > sizeof(chunk)) length = sizeof(chunk);
        if (length == 0) break;
        length = vemo_stream_buffer_receive(cli->intercom_rx_stream, chunk, length, 0);
        pipe_send(cli->own_pipe, chunk, length);
    }
}

void on_rx_stream(void* object, void* context) {
    (void)object;
    move_host_bytes(static_cast<CliIntercom*>(context));
}

void on_pipe_data(PipeSide*, void* context) {
    // Wakes the transmit thread at once rather than after kTxWaitMs.
    vemo_semaphore_release(static_cast<CliIntercom*>(context)->tx_data_available);
}

void on_pipe_space(PipeSide*, void* context) {
    move_host_bytes(static_cast<CliIntercom*>(context));
}

// The transmit thread is stopped first because it reads own_pipe; only then is the pipe freed.
// Each step checks its own pointer, so a second Disconnect or a Desync after the shell has ended
// does nothing more than the drain.
void disconnect(CliIntercom* cli, bool flush_output) {
    if (cli->tx_thread) {
        cli->tx_flush_on_shutdown = flush_output;
        cli->tx_shutdown = true;
        vemo_semaphore_release(cli->tx_data_available);
        vemo_thread_join(cli->tx_thread);
        vemo_thread_free(cli->tx_thread);
        cli->tx_thread = nullptr;
    }
    if (cli->own_pipe) {
        pipe_detach_from_event_loop(cli->own_pipe);
        pipe_free(cli->own_pipe);
        cli->own_pipe = nullptr;
    }
    // Pending host bytes belong to the session that ended. Reading (rather than a reset)
    // also frees a receive thread that waits for room.
    cli->shell_connected = false;
    uint8_t discard[64];
    while (vemo_stream_buffer_receive(cli->intercom_rx_stream, discard, sizeof(discard), 0) > 0) {
    }
    if (cli->cli_shell) {
        cli_shell_join(cli->cli_shell);
        cli_shell_free(cli->cli_shell);
        cli->cli_shell = nullptr;
    }
}

void on_pipe_broken(PipeSide*, void* context) {
    // The shell ended (exit, Ctrl+D): tell the host after its last output.
    disconnect(static_cast<CliIntercom*>(context), true);
}

// One shell at a time. Host bytes that arrived before Spawn are moved in once the pipe exists.
// shell_connected is set last, so until then data beyond the buffer's room is dropped rather than
// waited for.
void spawn(CliIntercom* cli) {
    if (cli->cli_shell) {
        VEMO_LOG_W(TAG, "Spawn refused: a shell is running");
        return;
    }
    VEMO_LOG_D(TAG, "ProtocolSpawn");
    PipeSideBundle pipe = pipe_alloc(CLI_INTERCOM_PIPE_SIZE, 1);
    cli->own_pipe = pipe.alices_side;
    pipe_attach_to_event_loop(cli->own_pipe, cli->event_loop);
    pipe_set_callback_context(cli->own_pipe, cli);
    pipe_set_data_arrived_callback(cli->own_pipe, on_pipe_data, VemoEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(cli->own_pipe, on_pipe_space, VemoEventLoopEventFlagEdge);
    pipe_set_broken_callback(cli->own_pipe, on_pipe_broken, VemoEventLoopEventFlagEdge);

    cli->tx_shutdown = false;
    cli->tx_flush_on_shutdown = false;
    cli->tx_thread = vemo_thread_alloc_ex("CliIntercomTx", kTxStackSize, tx_thread, cli);
    vemo_thread_start(cli->tx_thread);
    move_host_bytes(cli);
    vemo_semaphore_release(cli->tx_data_available);

    cli->cli_shell =
        cli_shell_alloc(cli_main_motd, nullptr, pipe.bobs_side, cli->registry, nullptr);
    // The shell frees Bob's side on exit; the service frees Alice's side in disconnect.
    cli_shell_free_pipe_on_exit(cli->cli_shell);
    cli_shell_set_prompt(cli->cli_shell, "917");
    cli_shell_start(cli->cli_shell);
    cli->shell_connected = true;
}

void on_event(void* object, void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    CliIntercomInternalEvent event;
    // One event per call; the loop calls again while the queue still has entries.
    if (vemo_message_queue_get(static_cast<VemoMessageQueue*>(object), &event, 0) != VemoStatusOk) {
        return;
    }
    switch (event.type) {
        case CliIntercomInternalEventTypeProtocolSpawn:
            spawn(cli);
            break;
        case CliIntercomInternalEventTypeProtocolDisconnect:
            VEMO_LOG_D(TAG, "ProtocolDisconnect");
            disconnect(cli, false);
            break;
        case CliIntercomInternalEventTypeIntercomDesync:
            disconnect(cli, false);
            break;
    }
}

}  // namespace

// The type goes in the top two bits and the length in the bits below. Only Disconnect and Data are
// built here; Spawn is only received.
uint8_t cli_intercom_construct_status(CliIntercomMessageType type, uint8_t length) {
    vemo_check(type == CliIntercomMessageTypeDisconnect || type == CliIntercomMessageTypeData);
    vemo_check(length <= CLI_INTERCOM_PAYLOAD_SIZE_MAX);
    return static_cast<uint8_t>(type << 6 | length);
}

bool cli_intercom_parse_status(uint8_t byte, CliIntercomMessageType* type, uint8_t* length) {
    vemo_check(type);
    vemo_check(length);
    const uint8_t raw_type = byte >> 6;
    *type = static_cast<CliIntercomMessageType>(raw_type);
    *length = byte & CLI_INTERCOM_PAYLOAD_SIZE_MAX;
    // byte >> 6 gives 0 to 3. Spawn and Disconnect must carry length 0, Data may carry any length
    // up to the maximum, and any other top-bit value is refused.
    switch (raw_type) {
        case CliIntercomMessageTypeSpawn:
        case CliIntercomMessageTypeDisconnect:
            return *length == 0;
        case CliIntercomMessageTypeData:
            return true;
        default:
            return false;
    }
}

CliIntercom* cli_intercom_alloc(void) {
    auto* cli = static_cast<CliIntercom*>(malloc(sizeof(CliIntercom)));
    cli->registry = static_cast<CliRegistry*>(vemo_record_open("cli"));
    Intercom* intercom = static_cast<Intercom*>(vemo_record_open(RECORD_INTERCOM));

    // Everything the receive callback touches exists before the channel opens.
    cli->event_loop = vemo_event_loop_alloc();
    cli->msg_queue =
        vemo_message_queue_alloc(CLI_INTERCOM_EVENT_QUEUE_LENGTH, sizeof(CliIntercomInternalEvent));
    vemo_event_loop_subscribe_message_queue(cli->event_loop, cli->msg_queue, VemoEventLoopEventIn,
                                            on_event, cli);
    cli->intercom_rx_stream = vemo_stream_buffer_alloc(CLI_INTERCOM_RX_STREAM_SIZE, 1);
    vemo_event_loop_subscribe_stream_buffer(cli->event_loop, cli->intercom_rx_stream,
                                            VemoEventLoopEventIn | VemoEventLoopEventFlagEdge,
                                            on_rx_stream, cli);
    cli->tx_data_available = vemo_semaphore_alloc(1, 0);

    // The channel opens only after everything its receive callback uses exists.
    cli->intercom_ch =
        intercom_channel_open(intercom, IntercomChannelIdCli, intercom_rx_callback, cli);
    // Subscribed after the channel is open, so a desync event always has a channel to report on.
    cli->intercom_status_sub =
        vemo_state_subscribe(intercom_get_state(intercom), intercom_status_callback, cli);
    vemo_record_create(RECORD_CLI_INTERCOM, cli);
    return cli;
}

// Runs the event loop, which takes every host event and pipe edge; it returns only if the loop
// stops.
int32_t cli_intercom_srv(void* context) {
    (void)context;
    CliIntercom* cli = cli_intercom_alloc();
    vemo_event_loop_run(cli->event_loop);
    return 0;
}
