// Intercom service: owns USART0 and moves one 1024-byte frame at a time each way by DMA.
// Threads: "IntercomSrv" (event loop: start-up handshake, status, transmit timer, starting
// DMA transmits), "IntercomRxSrv" (receive callbacks), "IntercomHeartbeatSrv", and every
// sender. The transmit slot serialises senders and guards tx_frame.
#include "intercom.h"

#include <stdlib.h>

#include <toolbox/precise_timer.h>
#include <version/version.h>
#include <vemo/core/check.h>
#include <vemo/core/event_flag.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/event_loop_timer.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/state.h>
#include <vemo/core/thread.h>
#include <vemo/hal/vemo_hal_serial.h>

#define TAG "Intercom"
#define TAG_SYNC "IntercomSync"
#define TAG_META "IntercomMeta"
#define TAG_CHANNEL "IntercomChannel"

namespace {

constexpr uint32_t kBaudRate = 11250000;
// One budget covers the whole start-up sequence. The presence wait and every handshake character
// share it, all measured from one start tick.
constexpr uint32_t kSyncBudgetMs = 2000;
constexpr uint32_t kPresenceThreshold = 9;  // presence once the net count of lows exceeds it
// How long the transmit timer lets one frame take before the status becomes ErrorTimeout.
constexpr uint32_t kTxTimeoutMs = 1000;
// The heartbeat thread sends a heartbeat meta frame this often.
constexpr uint32_t kHeartbeatPeriodMs = 5000;
// Meta frames are framed with channel id IntercomChannelIdMax, one past the last channel index, so
// they never take a channel's id.
constexpr uint32_t kChannelCount = IntercomChannelIdMax;

// Set on a channel's event flag when the other side's ChannelReady arrives. Waits use
// VemoFlagNoClear and nothing here clears it, so once ready a channel stays ready.
enum {
    IntercomChannelFlagReady = 1,
};

// These are bits, so several can be pending at once and handled in one callback call.
enum {
    IntercomCustomEventStatusChanged = 1,
    IntercomCustomEventFrameSent = 2,
    IntercomCustomEventDataAvailable = 4,
};

// Thread flags of the receive thread: either a whole frame is in rx_frame, or the status has
// turned to an error.
enum {
    IntercomRxThreadFlagFrameReceived = 1,
    IntercomRxThreadFlagErrorOccurred = 2,
};

// Indexed by IntercomChannelId, for logs and intercom_channel_get_name.
const char* const kChannelNames[kChannelCount] = {
    "Input",        "Wifi",      "WifiData", "StatusLights", "Cli",   "Ble",
    "CryptoBackup", "TlsCrypto", "Matter",   "SlInfo",       "Debug",
};

}  // namespace

// owner lets intercom_tx reach the instance and recover the channel id by pointer difference.
// opened makes a second open of the same channel fail its check.
struct IntercomChannel {
    Intercom* owner;
    VemoEventFlag* flags;
    // Written by the opener and read by the receive thread: context first, callback last.
    IntercomRxCallback rx_callback;
    void* rx_callback_context;
    bool opened;
};

// tx_frame is the single outgoing buffer, held by whoever owns tx_semaphore until the DMA
// completes. rx_frame is the DMA target, reused for each incoming frame.
struct Intercom {
    VemoEventLoop* event_loop;
    VemoSemaphore* tx_semaphore;
    VemoEventLoopTimer* tx_timer;
    VemoHalSerialHandle* serial;
    VemoState* state;
    IntercomChannel channels[kChannelCount];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;
    VemoThreadId service_thread;
    VemoThread* rx_thread;
    VemoThread* heartbeat_thread;
};

namespace {

// Copies the one-byte status out of the state.
IntercomStatus intercom_get_status(Intercom* instance) {
    uint8_t status = 0;
    vemo_state_get(instance->state, &status);
    return static_cast<IntercomStatus>(status);
}

// Writing through acquire/release notifies the state's subscribers, which is how a status change
// reaches the loop and the receive thread.
void intercom_set_status(Intercom* instance, IntercomStatus status) {
    auto* item = static_cast<uint8_t*>(vemo_state_acquire(instance->state));
    *item = static_cast<uint8_t>(status);
    vemo_state_release(instance->state);
}

// Loops in case the thread is ever resumed, so it suspends again at once.
[[noreturn]] void suspend_for_good() {
    for (;;) vemo_thread_suspend(vemo_thread_get_current_id());
}

// Milliseconds left of a budget that started at start_tick (0 once spent).
uint32_t remaining_ms(uint32_t start_tick, uint32_t budget_ms) {
    // Unsigned subtraction survives tick wrap: a start of 0xFFFFFFF0 and a current tick of 0x10
    // give elapsed 0x20, which is 32.
    const uint32_t elapsed = vemo_get_tick() - start_tick;
    return elapsed >= budget_ms ? 0 : budget_ms - elapsed;
}

// ---------------------------------------------------------------- start-up sequence

bool intercom_wait_presence(Intercom* instance, uint32_t start_tick) {
    // count is the net number of low samples, taken once per tick: a low adds one, and a high
    // takes one back but never below zero. With 12 lows and 2 highs it reaches 10 and presence is
    // found; a line that never stays low fails once the 2 s budget is spent.
    uint32_t count = 0;
    while (remaining_ms(start_tick, kSyncBudgetMs) > 0) {
        // CTS low: the other side asserts its RTS.
        if (!vemo_hal_serial_get_pin_state(instance->serial, VemoHalSerialPinCts)) {
            ++count;
        } else if (count > 0) {
            --count;
        }
        if (count > kPresenceThreshold) return true;
        vemo_delay_tick(1);
    }
    vemo_log_print_format(VemoLogLevelError, TAG_SYNC, "No presence signal from the other side");
    return false;
}

bool intercom_handshake_char(Intercom* instance, uint32_t start_tick, uint8_t c) {
    // Sends c and waits for it to leave the wire, each step limited to what is left of the shared
    // budget. A send that does not take the byte fails.
    if (vemo_hal_serial_tx(instance->serial, &c, 1, remaining_ms(start_tick, kSyncBudgetMs)) != 1) {
        return false;
    }
    if (!vemo_hal_serial_tx_wait_complete(instance->serial,
                                          remaining_ms(start_tick, kSyncBudgetMs))) {
        return false;
    }
    const uint32_t left = remaining_ms(start_tick, kSyncBudgetMs);
    if (left == 0) return false;
    // Polls without sleeping until the same character comes back or the rest of the budget runs
    // out.
    const PreciseTimer timer = precise_timer_create(left * 1000u);
    for (;;) {
        // Anything else on the line is discarded: only the same character counts.
        if (vemo_hal_serial_rx_available(instance->serial)) {
            if (vemo_hal_serial_rx(instance->serial) == c) return true;
            continue;
        }
        if (precise_timer_is_expired(timer)) return false;
    }
}

bool intercom_sync_serial(Intercom* instance) {
    // One start tick serves the whole sequence, so presence plus every character must fit in 2 s
    // together.
    const uint32_t start_tick = vemo_get_tick();
    if (!intercom_wait_presence(instance, start_tick)) return false;
    // Both ends exchange the source revision, so the link only comes up between equal builds.
    const char* control = version_get_githash(version_get());
    for (const char* p = control; *p; ++p) {
        // Each character must echo back before the next is sent; the first one that does not fails
        // the whole sync.
        if (!intercom_handshake_char(instance, start_tick, static_cast<uint8_t>(*p))) {
            vemo_log_print_format(VemoLogLevelError, TAG_SYNC,
                                  "Handshake failure, possible version mismatch");
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- transmit

size_t intercom_tx_internal(Intercom* instance, uint8_t channel_id, const uint8_t* data,
                            size_t size, uint32_t timeout) {
    // Takes the transmit slot, or gives up after timeout and returns 0. The slot starts taken and
    // is first released in intercom_begin_operation, so no frame is built before the link is up.
    if (vemo_semaphore_acquire(instance->tx_semaphore, timeout) != VemoStatusOk) return 0;
    // The slot stays taken until the DMA reports the frame sent.
    const size_t framed = intercom_build_frame(&instance->tx_frame, channel_id, data, size);
    // The loop, not the sender, starts the DMA.
    vemo_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventDataAvailable);
    return framed;
}

void intercom_meta_send(Intercom* instance, IntercomMetaFrameType type, uint8_t channel_id) {
    IntercomMetaFrame meta;
    meta.type = static_cast<uint8_t>(type);
    meta.channel_ready.channel_id = channel_id;
    // Waits for the slot without limit, so the caller blocks until the link is operating and any
    // earlier frame is sent. A meta frame that did not fit whole crashes the check.
    const size_t framed = intercom_tx_internal(instance, IntercomChannelIdMax,
                                               reinterpret_cast<const uint8_t*>(&meta),
                                               sizeof(meta), VemoWaitForever);
    vemo_check(framed == sizeof(meta));
}

void intercom_meta_activate_channel(Intercom* instance, IntercomChannelId channel_id) {
    intercom_meta_send(instance, IntercomMetaFrameTypeChannelReady, static_cast<uint8_t>(channel_id));
}

void intercom_meta_send_heartbeat(Intercom* instance) {
    intercom_meta_send(instance, IntercomMetaFrameTypeHeartbeat, 0);
}

bool intercom_channel_wait_until_ready(IntercomChannel* channel, uint32_t timeout) {
    // VemoFlagNoClear leaves the ready flag in place for every later sender. The result is false
    // when the wait reports an error or the bit is missing.
    const uint32_t flags = vemo_event_flag_wait(channel->flags, IntercomChannelFlagReady,
                                                VemoFlagWaitAny | VemoFlagNoClear, timeout);
    return !(flags & VemoFlagError) && (flags & IntercomChannelFlagReady);
}

// Setting the status wakes the loop, which logs the timeout and suspends the service.
void intercom_tx_timer_callback(void* context) {
    // The frame has waited a whole second for the other side's RTS.
    intercom_set_status(static_cast<Intercom*>(context), IntercomStatusErrorTimeout);
}

void intercom_serial_tx_callback(VemoHalSerialHandle*, VemoHalSerialTxEvent event, void* context) {
    // Only completion matters here: the loop then stops the transmit timer and frees the slot.
    if (event == VemoHalSerialTxEventComplete) {
        vemo_event_loop_set_custom_event(static_cast<Intercom*>(context)->event_loop,
                                         IntercomCustomEventFrameSent);
    }
}

// ---------------------------------------------------------------- receive

void intercom_serial_rx_callback(VemoHalSerialHandle*, VemoHalSerialRxEvent event, void* context) {
    // context is the receive thread's id, given when the callback was set.
    if (event == VemoHalSerialRxEventData) {
        vemo_thread_flags_set(context, IntercomRxThreadFlagFrameReceived);
    }
}

void intercom_rx_status_callback(const void* item, void* context) {
    // Any status other than Ok stops the receive thread, which wakes and suspends itself.
    if (*static_cast<const uint8_t*>(item) != IntercomStatusOk) {
        vemo_thread_flags_set(context, IntercomRxThreadFlagErrorOccurred);
    }
}

void intercom_channel_mark_as_ready(IntercomChannel* channel, uint8_t channel_id) {
    // Wakes any intercom_tx waiting on this channel.
    vemo_event_flag_set(channel->flags, IntercomChannelFlagReady);
    vemo_log_print_format(VemoLogLevelDebug, TAG_META, "OTHER side ready: %s",
                          kChannelNames[channel_id]);
}

void intercom_channel_call_callback(IntercomChannel* channel, const uint8_t* data, size_t size) {
    // The acquire load pairs with the release store in intercom_channel_open, so a non-null
    // callback is seen with its context already written.
    const IntercomRxCallback callback = __atomic_load_n(&channel->rx_callback, __ATOMIC_ACQUIRE);
    // Data for a channel not opened on this side is dropped with a warning, not treated as a
    // protocol error.
    if (callback == nullptr) {
        vemo_log_print_format(VemoLogLevelWarn, TAG_CHANNEL,
                              "Receive callback is NOT set, but other side is sending data");
        return;
    }
    callback(data, size, channel->rx_callback_context);
}

// Acts on a frame that may be acted on. A frame that breaks the protocol never is: false,
// after saying why.
bool intercom_process_frame(Intercom* instance, const IntercomFrame* frame) {
    const uint16_t size = intercom_frame_get_data_size(frame);
    switch (intercom_frame_classify(frame)) {
        case IntercomFrameKindChannel:
            intercom_channel_call_callback(&instance->channels[frame->channel_id], frame->data,
                                           size);
            return true;
        case IntercomFrameKindChannelReady:
            intercom_channel_mark_as_ready(&instance->channels[frame->data[1]], frame->data[1]);
            return true;
        // A heartbeat carries nothing to act on.
        case IntercomFrameKindHeartbeat:
            return true;
        // No log here; the receive thread dumps the frame.
        case IntercomFrameKindCorrupt:
            return false;
        case IntercomFrameKindUnknownChannel:
            vemo_log_print_format(VemoLogLevelError, TAG, "Frame for unknown channel %u refused",
                                  frame->channel_id);
            return false;
        case IntercomFrameKindMetaBadSize:
            vemo_log_print_format(VemoLogLevelError, TAG, "Meta frame of %u bytes refused",
                                  static_cast<unsigned>(size));
            return false;
        case IntercomFrameKindMetaBadType:
            vemo_log_print_format(VemoLogLevelError, TAG, "Meta frame of unknown type %u refused",
                                  frame->data[0]);
            return false;
        case IntercomFrameKindMetaBadChannel:
            vemo_log_print_format(VemoLogLevelError, TAG,
                                  "ChannelReady for unknown channel %u refused", frame->data[1]);
            return false;
    }
    // Any kind not listed above is refused too.
    return false;
}

int32_t intercom_rx_thread(void* context) {
    auto* instance = static_cast<Intercom*>(context);
    // Registers with its own thread id so the serial callback flags this thread.
    vemo_hal_serial_set_rx_callback(instance->serial, intercom_serial_rx_callback,
                                    vemo_thread_get_current_id());
    for (;;) {
        // Armed for one whole frame. The frame is processed before the DMA is armed again, so
        // rx_frame is not overwritten meanwhile.
        vemo_hal_serial_dma_rx_start(instance->serial, reinterpret_cast<uint8_t*>(&instance->rx_frame),
                                     sizeof(instance->rx_frame));
        const uint32_t flags = vemo_thread_flags_wait(
            IntercomRxThreadFlagFrameReceived | IntercomRxThreadFlagErrorOccurred, VemoFlagWaitAny,
            VemoWaitForever);
        vemo_check(!(flags & VemoFlagError));
        // The status was already set by whoever reported the error; this thread just stops.
        if (flags & IntercomRxThreadFlagErrorOccurred) suspend_for_good();
        if (!intercom_process_frame(instance, &instance->rx_frame)) {
            // ErrorFraming wakes the loop, which logs it and suspends the service; the frame is
            // dumped before this thread stops.
            intercom_set_status(instance, IntercomStatusErrorFraming);
            intercom_dump_frame(&instance->rx_frame);
            suspend_for_good();
        }
    }
}

int32_t intercom_heartbeat_thread(void* context) {
    auto* instance = static_cast<Intercom*>(context);
    for (;;) {
        // The first heartbeat goes at once. Sending waits for the slot, so the period is 5 s plus
        // that wait.
        intercom_meta_send_heartbeat(instance);
        vemo_delay_tick(vemo_ms_to_ticks(kHeartbeatPeriodMs));
    }
}

// ---------------------------------------------------------------- service

void intercom_begin_operation(Intercom* instance) {
    // The transmit callback and DMA are set up before any thread can send.
    vemo_hal_serial_set_tx_callback(instance->serial, intercom_serial_tx_callback, instance);
    vemo_hal_serial_dma_init(instance->serial);

    instance->rx_thread = vemo_thread_alloc_ex("IntercomRxSrv", 2048, intercom_rx_thread, instance);
    // Subscribed before the thread starts, so any error status from then on reaches it.
    vemo_state_subscribe(instance->state, intercom_rx_status_callback, instance->rx_thread);
    vemo_thread_start(instance->rx_thread);

    instance->heartbeat_thread =
        vemo_thread_alloc_ex("IntercomHeartbeatSrv", 768, intercom_heartbeat_thread, instance);
    // Its first heartbeat blocks until the slot is released below.
    vemo_thread_start(instance->heartbeat_thread);

    // The slot was created taken. Releasing it last opens the link to every sender waiting since
    // start-up, channel opens and heartbeats included.
    vemo_check(vemo_semaphore_release(instance->tx_semaphore) == VemoStatusOk);
}

void intercom_handle_status(Intercom* instance) {
    // Handles the current status, not the one that raised the event. Unknown runs the handshake on
    // the loop thread (up to 2 s) and writes Ok or ErrorSync, which raises another status event.
    // Ok begins operation, and each error status logs and suspends the loop thread for good.
    switch (intercom_get_status(instance)) {
        case IntercomStatusUnknown:
            intercom_set_status(instance, intercom_sync_serial(instance) ? IntercomStatusOk
                                                                         : IntercomStatusErrorSync);
            return;
        case IntercomStatusOk:
            intercom_begin_operation(instance);
            return;
        case IntercomStatusErrorSync:
            vemo_log_print_format(VemoLogLevelError, TAG, "Failed to sync with the other side");
            break;
        case IntercomStatusErrorFraming:
            vemo_log_print_format(VemoLogLevelError, TAG, "Corrupt frame received");
            break;
        case IntercomStatusErrorTimeout:
            vemo_log_print_format(VemoLogLevelError, TAG, "Other side is not responding");
            break;
        default:
            vemo_crash("Invalid IntercomStatus value");
    }
    vemo_log_print_format(VemoLogLevelError, TAG,
                          "Unrecoverable error encountered. Suspending service...");
    suspend_for_good();
}

void intercom_custom_event_callback(uint32_t events, void* context) {
    auto* instance = static_cast<Intercom*>(context);
    // Order within one call: status first, then a finished frame frees the slot, then a newly
    // built frame starts.
    if (events & IntercomCustomEventStatusChanged) intercom_handle_status(instance);
    if (events & IntercomCustomEventFrameSent) {
        vemo_event_loop_timer_stop(instance->tx_timer);
        vemo_check(vemo_semaphore_release(instance->tx_semaphore) == VemoStatusOk);
    }
    if (events & IntercomCustomEventDataAvailable) {
        // The timer starts before the DMA, so the 1 s covers the whole frame, including waits for
        // the other side's RTS. The full frame buffer is sent every time.
        vemo_event_loop_timer_start(instance->tx_timer, vemo_ms_to_ticks(kTxTimeoutMs));
        vemo_hal_serial_dma_tx(instance->serial, reinterpret_cast<const uint8_t*>(&instance->tx_frame),
                               sizeof(instance->tx_frame));
    }
}

void intercom_status_callback(const void*, void* context) {
    // Every change of the status state becomes an event handled on the loop thread.
    vemo_event_loop_set_custom_event(static_cast<Intercom*>(context)->event_loop,
                                     IntercomCustomEventStatusChanged);
}

Intercom* intercom_alloc() {
    // Runs on the thread that will run the loop; service_thread records it.
    auto* instance = static_cast<Intercom*>(malloc(sizeof(Intercom)));
    instance->service_thread = vemo_thread_get_current_id();
    instance->event_loop = vemo_event_loop_alloc();
    // One slot, created taken: senders block until intercom_begin_operation releases it.
    instance->tx_semaphore = vemo_semaphore_alloc(1, 0);
    instance->tx_timer = vemo_event_loop_timer_alloc(instance->event_loop, intercom_tx_timer_callback,
                                                     VemoEventLoopTimerTypeOnce, instance);

    instance->serial = vemo_hal_serial_control_acquire(VemoHalSerialIdUsart0);
    vemo_check(instance->serial != nullptr);
    instance->state = vemo_state_alloc(sizeof(uint8_t));

    vemo_event_loop_set_custom_event_callback(instance->event_loop, intercom_custom_event_callback,
                                              instance);

    vemo_hal_serial_init(instance->serial, kBaudRate);
    // With RTS/CTS flow control the other side's RTS gates this side's transmit, which the
    // transmit timer watches.
    vemo_hal_serial_set_hw_flow_control(instance->serial, VemoHalSerialHwFlowControlRtsCts);

    for (IntercomChannel& channel : instance->channels) {
        channel.owner = instance;
        channel.flags = vemo_event_flag_alloc();
    }

    // The status starts Unknown, and handling Unknown runs the start-up handshake.
    intercom_set_status(instance, IntercomStatusUnknown);
    vemo_state_subscribe(instance->state, intercom_status_callback, instance);

    // Published last, so users of RECORD_INTERCOM find the loop, serial port and channels already
    // set up.
    vemo_record_create(RECORD_INTERCOM, instance);
    return instance;
}

}  // namespace

int32_t intercom_srv(void*) {
    Intercom* instance = intercom_alloc();
    // The loop is meant to run for good; a return is a crash.
    vemo_event_loop_run(instance->event_loop);
    vemo_crash("Intercom event loop stopped");
}

IntercomChannel* intercom_channel_open(Intercom* instance, IntercomChannelId channel_id,
                                       IntercomRxCallback callback, void* context) {
    // Each channel can be opened once.
    vemo_check(instance != nullptr);
    vemo_check(static_cast<uint32_t>(channel_id) < kChannelCount);
    IntercomChannel* channel = &instance->channels[channel_id];
    vemo_check(!channel->opened);
    channel->opened = true;
    channel->rx_callback_context = context;
    __atomic_store_n(&channel->rx_callback, callback, __ATOMIC_RELEASE);
    // Blocks until the slot is free, so this call waits while the link is not yet up. Data for
    // this channel can only be expected after the other side sees ChannelReady.
    intercom_meta_activate_channel(instance, channel_id);
    vemo_log_print_format(VemoLogLevelDebug, TAG_META, "THIS side ready: %s",
                          kChannelNames[channel_id]);
    return channel;
}

// Peeks at the ready flag without waiting.
bool intercom_channel_is_ready(IntercomChannel* channel) {
    vemo_check(channel);
    return (vemo_event_flag_get(channel->flags) & IntercomChannelFlagReady) != 0;
}

// Waits up to timeout_ms for the other side's ChannelReady, then frames the data piece by piece.
// It returns the bytes handed to frames: 0 if the channel never became ready, and less than size
// if the slot was not got in time. The last frame may still be on its way when it returns.
size_t intercom_tx(IntercomChannel* channel, const uint8_t* data, size_t size, uint32_t timeout_ms) {
    vemo_check(channel != nullptr && data != nullptr && size != 0);
    const uint32_t timeout = vemo_ms_to_ticks(timeout_ms);
    const uint32_t start = vemo_get_tick();
    if (!intercom_channel_wait_until_ready(channel, timeout)) return 0;
    // The channel id comes from the channel's position in owner->channels.
    const uint8_t channel_id = static_cast<uint8_t>(channel - channel->owner->channels);
    size_t sent = 0;
    while (sent < size) {
        // Whatever is left of the caller's limit; never wraps round into a long wait.
        const uint32_t left = timeout == VemoWaitForever ? VemoWaitForever : remaining_ms(start, timeout);
        const size_t framed =
            intercom_tx_internal(channel->owner, channel_id, data + sent, size - sent, left);
        // No slot before the limit: what was framed so far is returned.
        if (framed == 0) break;
        sent += framed;
    }
    return sent;
}

// The one-byte IntercomStatus state; subscribers such as the input service watch it.
VemoState* intercom_get_state(Intercom* instance) {
    vemo_check(instance != nullptr);
    return instance->state;
}

const char* intercom_channel_get_name(IntercomChannelId channel_id) {
    // Out-of-range ids fail the check instead of reading past the table.
    vemo_check(static_cast<uint32_t>(channel_id) < kChannelCount);
    return kChannelNames[channel_id];
}
