// Serial control: hands the serial ports out one holder at a time and keeps the log output on
// the configured port whenever nobody else holds it. Every change runs on the
// "SerialControlDriver" thread; callers block until their request is handled.
#include <stdlib.h>

#include <vemo/core/check.h>
#include <vemo/core/event_flag.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/thread.h>
#include <vemo/hal/vemo_hal_serial.h>

namespace {

// Requests that can wait in the queue at once. A ninth caller blocks in put until the thread takes
// one.
constexpr uint32_t kQueueLength = 8;
// Flag value the thread sets on a request's event flag once its handler has run.
constexpr uint32_t kApiLockDone = 1;
constexpr uint32_t kThreadStack = 512;
// Log rate that vemo_hal_serial_control_init sets for the ULP UART.
constexpr uint32_t kDefaultLogBaud = 230400;

// After init, only handlers on the control thread change these fields, so they need no lock.
struct VemoHalSerialControl {
    // One handle per port, at the index equal to its id. acquire hands out pointers into this
    // array, and release checks that it gets one of them back.
    VemoHalSerialHandle handles[VemoHalSerialIdMax];
    VemoMessageQueue* queue;
    VemoThread* thread;
    // VemoHalSerialIdMax here means no log port is configured.
    uint8_t log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    // Kept so the same handler can be removed when the log moves.
    VemoLogHandler log_handler;
    // The port now carrying the log, or null. It is powered by control but never marked in_use.
    VemoHalSerialHandle* log_serial;
};

#ifdef __arm__
// A 32-bit type plus three 4-byte pointers; the queue copies messages of this size.
static_assert(sizeof(VemoHalSerialControlMessage) == 16, "messages are 16 bytes on the chip");
#endif

// Null until init. request stops the system while it is null, and set_logging_config returns
// early.
VemoHalSerialControl* control = nullptr;

// Waits without limit until every byte is in the FIFO, so a log write blocks while the port is
// busy sending.
void log_write(const uint8_t* data, size_t size, void* context) {
    vemo_hal_serial_tx(static_cast<VemoHalSerialHandle*>(context), data, size, VemoWaitForever);
}

// Moves the log to handle, or takes it off for null. The handler is removed before the old port
// powers down and is added only after the new port is set up, so no log write reaches a port that
// is down. Passing the current log port re-powers it at the configured rate.
void set_log_handle(VemoHalSerialHandle* handle) {
    if (control->log_serial != nullptr) {
        vemo_log_remove_handler(control->log_handler);
        vemo_hal_serial_deinit(control->log_serial);
        control->log_serial = nullptr;
    }
    if (handle != nullptr) {
        vemo_hal_serial_init(handle, control->log_config_serial_baud_rate);
        control->log_handler = VemoLogHandler{log_write, handle};
        vemo_log_add_handler(control->log_handler);
        control->log_serial = handle;
    }
}

VemoHalSerialHandle* handle_of(uint8_t id) {
    vemo_check(id < VemoHalSerialIdMax);
    return &control->handles[id];
}

bool handle_stop(const VemoHalSerialControlMessage&) { return false; }

// A held port answers null. A free port that carries the log is taken off it first, which powers
// it down, so the new holder gets a port that is down and ready for vemo_hal_serial_init.
bool handle_acquire(const VemoHalSerialControlMessage& message) {
    VemoHalSerialHandle* handle = handle_of(*static_cast<const uint8_t*>(message.input));
    auto* output = static_cast<VemoHalSerialHandle**>(message.output);
    if (handle->in_use) {
        *output = nullptr;
        return true;
    }
    if (control->log_serial == handle) set_log_handle(nullptr);
    handle->in_use = true;
    *output = handle;
    return true;
}

bool handle_release(const VemoHalSerialControlMessage& message) {
    auto* handle = static_cast<VemoHalSerialHandle*>(const_cast<void*>(message.input));
    // Accepts only a pointer into the handles table whose port is held, so a foreign pointer or a
    // second release stops the system.
    vemo_check(handle == handle_of(handle->id) && handle->in_use);
    vemo_hal_serial_deinit(handle);
    handle->in_use = false;
    // Only the configured log port gets the log back; other ports stay down.
    if (handle->id == control->log_config_serial_id) set_log_handle(handle);
    return true;
}

bool handle_is_busy(const VemoHalSerialControlMessage& message) {
    *static_cast<bool*>(message.output) = handle_of(*static_cast<const uint8_t*>(message.input))->in_use;
    return true;
}

// The configuration is stored even when the port is held, and the log then stays off until that
// port is released. An id of VemoHalSerialIdMax leaves handle null and turns the log off.
bool handle_logging(const VemoHalSerialControlMessage& message) {
    const auto* input = static_cast<const VemoHalSerialControlMessageInputLogging*>(message.input);
    control->log_config_serial_id = input->id;
    control->log_config_serial_baud_rate = input->baud_rate;
    VemoHalSerialHandle* handle = nullptr;
    if (input->id < VemoHalSerialIdMax && !control->handles[input->id].in_use) {
        handle = &control->handles[input->id];
    }
    set_log_handle(handle);
    return true;
}

using Handler = bool (*)(const VemoHalSerialControlMessage&);
// Indexed by message type, so the order must match VemoHalSerialControlMessageType 0 to 4.
constexpr Handler kHandlers[] = {handle_stop, handle_acquire, handle_release, handle_is_busy,
                                 handle_logging};

int32_t serial_control_thread(void*) {
    bool running = true;
    // Runs until a stop has been handled and the queue is empty, so requests queued behind a stop
    // are still answered.
    while (running || vemo_message_queue_get_count(control->queue) != 0) {
        VemoHalSerialControlMessage message;
        vemo_check(vemo_message_queue_get(control->queue, &message, VemoWaitForever) ==
                   VemoStatusOk);
        vemo_check(message.type < sizeof(kHandlers) / sizeof(kHandlers[0]));
        if (!kHandlers[message.type](message)) running = false;
        // Set only after the handler has run, so the caller's output is written before the caller
        // wakes.
        if (message.api_lock) vemo_event_flag_set(message.api_lock, kApiLockDone);
    }
    return 0;
}

// input and output may point into the caller's stack. That is fine because the caller blocks until
// the flag is set. Each request allocates its own event flag and frees it after the wait.
void request(VemoHalSerialControlMessageType type, const void* input, void* output) {
    vemo_check(control != nullptr);
    VemoHalSerialControlMessage message = {};
    message.type = type;
    message.api_lock = vemo_event_flag_alloc();
    message.input = input;
    message.output = output;
    vemo_check(vemo_message_queue_put(control->queue, &message, VemoWaitForever) == VemoStatusOk);
    const uint32_t flags =
        vemo_event_flag_wait(message.api_lock, kApiLockDone, VemoFlagWaitAny, VemoWaitForever);
    vemo_check(!(flags & VemoFlagError));
    vemo_event_flag_free(message.api_lock);
}

}  // namespace

void vemo_hal_serial_control_init(void) {
    vemo_check(control == nullptr);
    control = static_cast<VemoHalSerialControl*>(malloc(sizeof(VemoHalSerialControl)));
    // Ids are fixed here; handle_of and release rely on handles[id].id == id.
    for (uint8_t id = 0; id < VemoHalSerialIdMax; ++id) control->handles[id].id = id;
    control->queue = vemo_message_queue_alloc(kQueueLength, sizeof(VemoHalSerialControlMessage));
    control->thread =
        vemo_thread_alloc_ex("SerialControlDriver", kThreadStack, serial_control_thread, control);
    vemo_thread_set_priority(control->thread, VemoThreadPriorityHighest);
    // No log port is configured until the thread runs the logging request below. The thread is
    // started first because request blocks until the thread handles it.
    control->log_config_serial_id = VemoHalSerialIdMax;
    vemo_thread_start(control->thread);
    vemo_hal_serial_control_set_logging_config(VemoHalSerialIdUlpuart, kDefaultLogBaud);
}

VemoHalSerialHandle* vemo_hal_serial_control_acquire(VemoHalSerialId id) {
    vemo_check(static_cast<uint32_t>(id) < VemoHalSerialIdMax);
    const uint8_t input = static_cast<uint8_t>(id);
    VemoHalSerialHandle* handle = nullptr;
    request(VemoHalSerialControlMessageTypeAcquire, &input, &handle);
    return handle;
}

void vemo_hal_serial_control_release(VemoHalSerialHandle* handle) {
    vemo_check(handle != nullptr);
    request(VemoHalSerialControlMessageTypeRelease, handle, nullptr);
}

bool vemo_hal_serial_control_is_busy(VemoHalSerialId id) {
    vemo_check(static_cast<uint32_t>(id) < VemoHalSerialIdMax);
    const uint8_t input = static_cast<uint8_t>(id);
    bool busy = false;
    request(VemoHalSerialControlMessageTypeIsBusy, &input, &busy);
    return busy;
}

void vemo_hal_serial_control_set_logging_config(VemoHalSerialId id, uint32_t baud) {
    vemo_check(static_cast<uint32_t>(id) <= VemoHalSerialIdMax);
    vemo_check(baud >= VEMO_HAL_SERIAL_BAUD_MIN && baud <= VEMO_HAL_SERIAL_LOG_BAUD_MAX);
    // VemoHalSerialIdMax maps to port 0 only so the rate check gets a valid handle. These argument
    // checks run before the init check, so bad arguments stop the system even before init.
    VemoHalSerialHandle port = {static_cast<uint8_t>(id < VemoHalSerialIdMax ? id : 0), false};
    vemo_check(vemo_hal_serial_is_baud_rate_supported(&port, baud));
    if (control == nullptr) return;
    VemoHalSerialControlMessageInputLogging input = {static_cast<uint8_t>(id), baud};
    request(VemoHalSerialControlMessageTypeLogging, &input, nullptr);
}
