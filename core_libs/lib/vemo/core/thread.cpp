// Threads: allocation, start, the body that wraps every thread, the scrubber that reclaims
// finished ones on the Init thread, thread flags and line-buffered per-thread stdio.
#include <vemo/core/thread.h>

#include <stdlib.h>
#include <string.h>

#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/memmgr.h>
#include <vemo/core/memmgr_heap.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/string.h>
#include <vemo/hal/vemo_hal_memory.h>

// Log tag for the heap-balance report that vemo_thread_body writes when a traced thread's callback
// returns.
#define TAG "VemoThread"

namespace {

// Capacity of scrub_queue, counted in thread pointers; a finishing thread's put waits with
// VemoWaitForever while eight pointers are already queued.
constexpr uint32_t kScrubQueueLength = 8;
// Join checks the state every 2 ticks instead of blocking, because Stopped is written by
// vemo_thread_scrub on another thread.
constexpr uint32_t kJoinPollTicks = 2;
// Delay in milliseconds between the callback returning and reading the thread's traced heap
// balance.
constexpr uint32_t kHeapBalanceDelayMs = 33;
// Created once by vemo_thread_init. A finished thread posts its own pointer here and
// vemo_thread_scrub drains it, so init must run before any thread can finish.
VemoMessageQueue* scrub_queue = nullptr;

// Every state change goes through here so the optional state callback sees each one on the thread
// that makes it: Starting on the starter, Running and Stopping on the thread itself, Stopped on
// the scrubber.
void set_state(VemoThread* thread, VemoThreadState state) {
    thread->state = state;
    if (thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

// Returns a heap copy owned by the record, or null for null input, so names and appids can be left
// unset.
char* copy_text(const char* text) { return text ? strdup(text) : nullptr; }

// Guard shared by the setters, start and free: the record must exist and must not be started or
// still winding down.
void check_stopped(VemoThread* thread) {
    vemo_check(thread != nullptr);
    vemo_check(thread->state == VemoThreadStateStopped);
}

// Maps a kernel task to its record through the TLS slot; tasks never bound by vemo_thread_body, or
// already cleared by the scrubber, give null.
VemoThread* thread_of_task(KTaskHandle task) {
    if (task == nullptr) return nullptr;
    return static_cast<VemoThread*>(k_task_tls_get(task, VEMO_THREAD_TLS_SLOT));
}

// Used by the stdio functions, which act on the calling thread's own buffers and callbacks and
// have no record to use from an ISR or an unbound task.
VemoThread* current_or_crash() {
    VemoThread* thread = vemo_thread_get_current();
    vemo_check(thread != nullptr);
    return thread;
}

// Entry point given to the kernel for every thread. It binds the record to the task, runs the
// callback, reports the heap balance if traced, then queues itself for the scrubber and suspends.
// It never returns; the task is deleted later by vemo_thread_scrub on another thread.
void vemo_thread_body(void* argument) {
    VemoThread* thread = static_cast<VemoThread*>(argument);
    vemo_check(thread != nullptr);
    // A null task means the calling task; the slot must still be empty when the body is entered.
    vemo_check(k_task_tls_get(nullptr, VEMO_THREAD_TLS_SLOT) == nullptr);
    k_task_tls_set(nullptr, VEMO_THREAD_TLS_SLOT, thread);

    // vemo_thread_start set Starting before creating the task, so any other state here means the
    // record changed in between.
    vemo_check(thread->state == VemoThreadStateStarting);
    set_state(thread, VemoThreadStateRunning);
    if (thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(thread);

    // Kept in ret so vemo_thread_get_return_code can read it after join.
    thread->ret = thread->callback(thread->context);

    // Service records and stacks come from the pool and vemo_thread_free refuses them, so a
    // returning service thread is fatal.
    if (thread->is_service) vemo_crash("Service threads MUST NOT return");

    if (thread->heap_trace_enabled) {
        vemo_delay_ms(kHeapBalanceDelayMs);
        thread->heap_size = memmgr_heap_get_thread_memory(thread);
        const char* name = thread->name ? thread->name : "Thread";
        // A non-zero balance is logged at Error level and zero at Info.
        vemo_log_print_format(thread->heap_size ? VemoLogLevelError : VemoLogLevelInfo, TAG,
                              "%s allocation balance: %zu", name, thread->heap_size);
        memmgr_heap_disable_thread_trace(thread);
    }

    vemo_check(thread->state == VemoThreadStateRunning);
    // Any unfinished line is flushed while the thread is still current, since flush_output uses
    // this thread's own buffer and sink.
    vemo_thread_stdout_flush();
    set_state(thread, VemoThreadStateStopping);
    // The queue copies an item of pointer size from the address given, so the address of a local
    // holding the pointer is passed.
    VemoThread* self = thread;
    // Waits for room in the queue; after this the scrubber may delete this task at any moment.
    vemo_check(vemo_message_queue_put(scrub_queue, &self, VemoWaitForever) == VemoStatusOk);
    // Stops the task here until the scrubber deletes it; reaching the next line means it was
    // resumed, which is treated as fatal.
    k_task_suspend(nullptr);
    vemo_crash("You are doing it wrong");
}

// Sends the buffered partial output to the write callback, or to the log transport when none is
// set, then empties the buffer; an empty buffer is a no-op.
void flush_output(VemoThread* thread) {
    VemoString* pending = thread->output.buffer;
    size_t size = vemo_string_size(pending);
    if (size == 0) return;
    const char* data = vemo_string_get_cstr(pending);
    if (thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        vemo_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
    vemo_string_reset(pending);
}

}  // namespace

// ---------------------------------------------------------------- kernel's own tasks
extern "C" void k_app_get_idle_task_memory(KTaskStatic** tcb, uint32_t** stack,
                                           uint32_t* stack_words) {
    *tcb = static_cast<KTaskStatic*>(memmgr_alloc_from_pool(sizeof(KTaskStatic)));
    *stack = static_cast<uint32_t*>(memmgr_alloc_from_pool(2048));
    *stack_words = 512;
}

// Same as the idle task: a control block and a 2048-byte pool stack, reported as 512 words of 4
// bytes.
extern "C" void k_app_get_timer_task_memory(KTaskStatic** tcb, uint32_t** stack,
                                            uint32_t* stack_words) {
    *tcb = static_cast<KTaskStatic*>(memmgr_alloc_from_pool(sizeof(KTaskStatic)));
    *stack = static_cast<uint32_t*>(memmgr_alloc_from_pool(2048));
    *stack_words = 512;
}

// The kernel's assertion-failure and stack-overflow hooks both end in a crash.
extern "C" void k_app_assert_failed(void) { vemo_crash("FreeRTOS Assert"); }

extern "C" void k_app_stack_overflow(KTaskHandle) { vemo_crash("Stack overflow"); }

// ---------------------------------------------------------------- creation
void vemo_thread_init(void) {
    // Must be called only once; a second call fails this check.
    vemo_check(scrub_queue == nullptr);
    // Each item is one VemoThread pointer.
    scrub_queue = vemo_message_queue_alloc(kScrubQueueLength, sizeof(VemoThread*));
}

// Set-up shared by both allocation paths. The appid is "driver" before the scheduler starts, else
// the creator's appid, else "unknown". Heap tracing is on in All mode, copied from the creator in
// Tree mode, and off otherwise.
static void init_record(VemoThread* thread) {
    thread->output.buffer = vemo_string_alloc();
    thread->input.unread_buffer = vemo_string_alloc();
    thread->priority = VemoThreadPriorityNormal;

    VemoThread* creator = vemo_thread_get_current();
    // Checked first because vemo_thread_get_current returns null before the scheduler starts.
    if (k_scheduler_state() == KSchedulerNotStarted) {
        thread->appid = strdup("driver");
    } else if (creator && creator->appid) {
        thread->appid = strdup(creator->appid);
    } else {
        thread->appid = strdup("unknown");
    }
    switch (vemo_hal_memory_get_heap_track_mode()) {
        case VemoHalMemoryHeapTrackModeAll:
            thread->heap_trace_enabled = true;
            break;
        case VemoHalMemoryHeapTrackModeTree:
            // In Tree mode tracing passes from creator to created thread; with no creator it is
            // off.
            thread->heap_trace_enabled = creator ? creator->heap_trace_enabled : false;
            break;
        default:
            thread->heap_trace_enabled = false;
            break;
    }
}

// Record for an ordinary thread; stack, name, callback and context are set afterwards by the
// setters.
VemoThread* vemo_thread_alloc(void) {
    VemoThread* thread = static_cast<VemoThread*>(malloc(sizeof(VemoThread)));
    init_record(thread);
    return thread;
}

// Allocation plus name, stack, callback and context; the stack is malloc'd by
// vemo_thread_set_stack_size.
VemoThread* vemo_thread_alloc_ex(const char* name, uint32_t stack_size, VemoThreadCallback callback,
                                 void* context) {
    VemoThread* thread = vemo_thread_alloc();
    vemo_thread_set_name(thread, name);
    vemo_thread_set_stack_size(thread, stack_size);
    vemo_thread_set_callback(thread, callback);
    vemo_thread_set_context(thread, context);
    return thread;
}

// Service threads take record and stack from the pool, are zeroed first, and cannot be freed;
// vemo_thread_set_stack_size and vemo_thread_free both refuse them.
VemoThread* vemo_thread_alloc_service(const char* name, uint32_t stack_size,
                                      VemoThreadCallback callback, void* context) {
    // Size is in bytes, a multiple of 4, from 4 to VEMO_THREAD_STACK_SIZE_MAX; e.g. 4096 passes
    // and 4098 fails the alignment test.
    vemo_check(stack_size > 0 && stack_size <= VEMO_THREAD_STACK_SIZE_MAX && stack_size % 4 == 0);
    VemoThread* thread = static_cast<VemoThread*>(memmgr_alloc_from_pool(sizeof(VemoThread)));
    memset(thread, 0, sizeof(*thread));
    init_record(thread);
    thread->stack_buffer = static_cast<uint32_t*>(memmgr_alloc_from_pool(stack_size));
    thread->stack_size = stack_size;
    thread->is_service = true;
    vemo_thread_set_name(thread, name);
    vemo_thread_set_callback(thread, callback);
    vemo_thread_set_context(thread, context);
    return thread;
}

// Only a stopped, non-service thread can be freed: one that was joined or never started.
void vemo_thread_free(VemoThread* thread) {
    check_stopped(thread);
    vemo_check(!thread->is_service);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    vemo_string_free(thread->output.buffer);
    vemo_string_free(thread->input.unread_buffer);
    free(thread);
}

// The name is passed to the kernel at start, so it can change only while the thread is stopped.
void vemo_thread_set_name(VemoThread* thread, const char* name) {
    check_stopped(thread);
    free(thread->name);
    thread->name = copy_text(name);
}

void vemo_thread_set_appid(VemoThread* thread, const char* appid) {
    check_stopped(thread);
    free(thread->appid);
    thread->appid = copy_text(appid);
}

// Replaces any earlier stack buffer. Start passes stack_size / 4 words, e.g. 4096 bytes gives 1024
// words.
void vemo_thread_set_stack_size(VemoThread* thread, size_t stack_size) {
    check_stopped(thread);
    vemo_check(stack_size > 0 && stack_size <= VEMO_THREAD_STACK_SIZE_MAX && stack_size % 4 == 0);
    vemo_check(!thread->is_service);
    free(thread->stack_buffer);
    thread->stack_buffer = static_cast<uint32_t*>(malloc(stack_size));
    thread->stack_size = stack_size;
}

void vemo_thread_set_callback(VemoThread* thread, VemoThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

void vemo_thread_set_context(VemoThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

void vemo_thread_set_priority(VemoThread* thread, VemoThreadPriority priority) {
    check_stopped(thread);
    // Priority must be below the kernel's priority count.
    vemo_check(static_cast<uint32_t>(priority) < K_MAX_PRIORITIES);
    thread->priority = priority;
}

void vemo_thread_set_state_callback(VemoThread* thread, VemoThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

void vemo_thread_set_state_context(VemoThread* thread, void* context) {
    check_stopped(thread);
    thread->state_context = context;
}

// Unlike the other setters, the thread may also replace its own signal handler while it runs.
void vemo_thread_set_signal_callback(VemoThread* thread, VemoThreadSignalCallback callback,
                                     void* context) {
    vemo_check(thread != nullptr);
    vemo_check(thread->state == VemoThreadStateStopped || thread == vemo_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

VemoThreadSignalCallback vemo_thread_get_signal_callback(VemoThread* thread) {
    vemo_check(thread != nullptr);
    return thread->signal_callback;
}

// Calls the handler directly on the caller's thread, not on the target thread.
bool vemo_thread_signal(VemoThread* thread, uint32_t signal, void* arg) {
    vemo_check(thread != nullptr);
    if (thread->signal_callback == nullptr) return false;
    return thread->signal_callback(signal, arg, thread->signal_context);
}

// ---------------------------------------------------------------- running
void vemo_thread_start(VemoThread* thread) {
    // Start needs a stopped record with a callback and a stack. The state becomes Starting before
    // the task exists, so the body's check holds even if the new task runs at once.
    check_stopped(thread);
    vemo_check(thread->callback != nullptr);
    vemo_check(thread->stack_size > 0 && thread->stack_buffer != nullptr);
    set_state(thread, VemoThreadStateStarting);
    // The embedded container becomes the task control block and the record is the body's argument;
    // stack depth is given in 4-byte words.
    KTaskHandle task = k_task_create_static(vemo_thread_body, thread->name,
                                            static_cast<uint32_t>(thread->stack_size / 4), thread,
                                            thread->priority, thread->stack_buffer,
                                            &thread->container);
    // The handle must equal the container's address; that is what lets a VemoThread pointer serve
    // as its VemoThreadId.
    vemo_check(task == &thread->container);
}

// Polls until the scrubber marks the thread Stopped and always returns true. Service threads and
// the calling thread are refused, since neither reaches Stopped while being waited on.
bool vemo_thread_join(VemoThread* thread) {
    vemo_check(thread != nullptr);
    vemo_check(!thread->is_service);
    vemo_check(thread != vemo_thread_get_current());
    while (thread->state != VemoThreadStateStopped) vemo_delay_tick(kJoinPollTicks);
    return true;
}

VemoThreadState vemo_thread_get_state(VemoThread* thread) {
    vemo_check(thread != nullptr);
    return thread->state;
}

// The record pointer is the id because the container is its first member.
VemoThreadId vemo_thread_get_id(VemoThread* thread) {
    vemo_check(thread != nullptr);
    return thread;
}

int32_t vemo_thread_get_return_code(VemoThread* thread) {
    vemo_check(thread != nullptr);
    return thread->ret;
}

// Asks the kernel for the task's name, so it works for any task handle, with or without a record.
const char* vemo_thread_get_name(VemoThreadId thread_id) {
    if (thread_id == nullptr) return nullptr;
    return k_task_name(static_cast<KTaskHandle>(thread_id));
}

// Null in an ISR, before the scheduler starts, and for tasks with no bound record.
VemoThread* vemo_thread_get_current(void) {
    if (k_in_isr()) return nullptr;
    KTaskHandle task = k_task_current();
    if (task == nullptr || k_scheduler_state() == KSchedulerNotStarted) return nullptr;
    return thread_of_task(task);
}

// Returns the raw task handle, even for tasks with no VemoThread.
VemoThreadId vemo_thread_get_current_id(void) {
    if (k_scheduler_state() == KSchedulerNotStarted) return nullptr;
    return k_task_current();
}

// "system" covers ISRs, null ids and tasks with no record or no appid.
const char* vemo_thread_get_appid(VemoThreadId thread_id) {
    if (k_in_isr() || thread_id == nullptr) return "system";
    VemoThread* thread = thread_of_task(static_cast<KTaskHandle>(thread_id));
    if (thread == nullptr || thread->appid == nullptr) return "system";
    return thread->appid;
}

size_t vemo_thread_get_stack_space(VemoThreadId thread_id) {
    if (k_in_isr() || thread_id == nullptr) return 0;
    // The kernel reports the lowest free stack seen, in words; times 4 gives bytes, e.g. 100 words
    // gives 400.
    return static_cast<size_t>(k_task_stack_high_water(static_cast<KTaskHandle>(thread_id))) * 4;
}

void vemo_thread_suspend(VemoThreadId thread_id) {
    vemo_check(thread_id != nullptr);
    k_task_suspend(static_cast<KTaskHandle>(thread_id));
}

// Maps a kernel task state index to text; e.g. 5 gives "Invalid" and 6 or more gives "?".
const char* vemo_thread_state_name(uint32_t kernel_state) {
    static const char* const names[] = {"Running", "Ready", "Blocked", "Suspended", "Deleted",
                                        "Invalid"};
    return kernel_state < sizeof(names) / sizeof(names[0]) ? names[kernel_state] : "?";
}

// Runs forever on the Init thread. For each finished thread it deletes the task, clears its TLS
// slot, then sets Stopped last, so join and free only see Stopped once the kernel is done with the
// record.
void vemo_thread_scrub(void) {
    for (;;) {
        VemoThread* thread = nullptr;
        vemo_check(vemo_message_queue_get(scrub_queue, &thread, VemoWaitForever) == VemoStatusOk);
        k_task_delete(&thread->container);
        // The slot must still point at the record that was queued.
        vemo_check(k_task_tls_get(&thread->container, VEMO_THREAD_TLS_SLOT) == thread);
        k_task_tls_set(&thread->container, VEMO_THREAD_TLS_SLOT, nullptr);
        set_state(thread, VemoThreadStateStopped);
    }
}

// ---------------------------------------------------------------- flags
uint32_t vemo_thread_flags_set(VemoThreadId thread_id, uint32_t flags) {
    // Rejects a null id and any flags with the top bit set, the bit that marks every error code.
    if (thread_id == nullptr || (flags & VemoFlagError)) return VemoFlagErrorParameter;
    KTaskHandle task = static_cast<KTaskHandle>(thread_id);
    if (k_in_isr()) {
        bool switch_due = false;
        // Uses notification index 1. In an ISR the kernel reports whether a switch is due, and the
        // yield is requested on that result.
        uint32_t value = k_notify_from_isr(task, 1, flags, KNotifySetBits, &switch_due);
        k_yield_from_isr(switch_due);
        return value;
    }
    return k_notify(task, 1, flags, KNotifySetBits);
}

// Waits for any or all of flags on notification index 1. It returns the received bits; Timeout
// when a non-zero wait runs out; Resource when timeout is 0 and the bits are not there; ISR or
// Parameter for bad calls.
uint32_t vemo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if (k_in_isr()) return VemoFlagErrorISR;
    if (flags & VemoFlagError) return VemoFlagErrorParameter;
    // Unless NoClear is given, the waited-for bits are what the wait clears.
    uint32_t clear = (options & VemoFlagNoClear) ? 0 : flags;
    uint32_t received = 0;
    uint32_t start = vemo_get_tick();
    uint32_t remaining = timeout;
    for (;;) {
        uint32_t value = 0;
        if (!k_notify_wait(1, 0, clear, &value, remaining)) {
            return timeout ? VemoFlagErrorTimeout : VemoFlagErrorResource;
        }
        // Earlier bits are kept only if wanted. E.g. WaitAll for 0x3: first 0x1, then 0x6 gives
        // (0x1 & 0x3) | 0x6 = 0x7, which contains 0x3, so 0x7 is returned.
        received = (received & flags) | value;
        bool done = (options & VemoFlagWaitAll) ? (received & flags) == flags
                                                : (received & flags) != 0;
        if (done) return received;
        // A zero timeout makes one check only.
        if (timeout == 0) return VemoFlagErrorResource;
        if (timeout != VemoWaitForever) {
            uint32_t elapsed = vemo_get_tick() - start;
            // Remaining time comes from the start tick, so repeated partial wakeups cannot stretch
            // the total wait past timeout.
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
    }
}

// ---------------------------------------------------------------- stdio
void vemo_thread_set_stdout_callback(VemoThreadStdoutWriteCallback callback, void* context) {
    // Pending text goes out through the old sink before the new one takes over.
    VemoThread* thread = current_or_crash();
    flush_output(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void vemo_thread_set_stdin_callback(VemoThreadStdinReadCallback callback, void* context) {
    VemoThread* thread = current_or_crash();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

// Line-buffered output. Null or empty data only flushes. Data ending in a newline flushes the
// buffer, then is written directly. Other data is buffered byte by byte with a flush at each
// newline, e.g. "ab\ncd" sends "ab\n" and keeps "cd".
size_t vemo_thread_stdout_write(const char* data, size_t size) {
    VemoThread* thread = current_or_crash();
    if (data == nullptr || size == 0) {
        flush_output(thread);
        return 0;
    }
    if (data[size - 1] == '\n') {
        flush_output(thread);
        if (thread->output.write_callback) {
            thread->output.write_callback(data, size, thread->output.context);
        } else {
            vemo_log_tx(reinterpret_cast<const uint8_t*>(data), size);
        }
        return size;
    }
    for (size_t i = 0; i < size; ++i) {
        vemo_string_push_back(thread->output.buffer, data[i]);
        if (data[i] == '\n') flush_output(thread);
    }
    return size;
}

void vemo_thread_stdout_flush(void) { flush_output(current_or_crash()); }

// Bytes held in unread_buffer are served first, then the read callback, if set, fills the rest
// with the given timeout; with no callback only the held bytes are returned.
size_t vemo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    VemoThread* thread = current_or_crash();
    VemoString* unread = thread->input.unread_buffer;
    size_t taken = vemo_string_size(unread);
    if (taken > size) taken = size;
    if (taken > 0) {
        memcpy(buffer, vemo_string_get_cstr(unread), taken);
        vemo_string_right(unread, taken);
    }
    if (taken < size && thread->input.read_callback) {
        taken += thread->input.read_callback(buffer + taken, size - taken, timeout,
                                             thread->input.context);
    }
    return taken;
}
