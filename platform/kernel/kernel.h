// Our small real-time kernel: the operations the runtime relies on, nothing more.
// Portable core (kernel_*.cpp, settings in kernel_config.h) plus one port per processor
// (posix/ for the simulator).
// Only the runtime (core_libs/lib/vemo/core) calls this header directly.
//
// Conventions:
//  - Every object is created statically in caller memory; the kernel never allocates.
//  - Times are ticks of 1 ms; K_WAIT_FOREVER waits without limit.
//  - Calls ending in _from_isr are for interrupt context (or a task with interrupts masked):
//    they never block and report through *switch_due whether a higher-priority task became
//    ready; the caller passes that to k_yield_from_isr() before leaving the handler. Only
//    interrupts at or below the kernel's ceiling (those its critical sections hold off) may
//    call the kernel.
//  - Every other call is for task context (or before the scheduler starts, where it
//    must not block). A call that may wait must not be made with the scheduler suspended
//    when its time limit is not 0. A broken rule fails a kernel assertion ("FreeRTOS Assert").
#pragma once

#include <stddef.h>
#include <stdbool.h>
#include <stdint.h>

#include <kernel/kernel_config.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t KTick;
#define K_WAIT_FOREVER 0xFFFFFFFFu

// ---- intrusive list used by every kernel object (storage only; opaque to callers)
typedef struct KListItem {
    struct KListItem* next;
    struct KListItem* prev;
    struct KList* list;
    uint64_t key;
    void* owner;
} KListItem;

typedef struct KList {
    KListItem* head;
    KListItem* tail;
    uint32_t count;
} KList;

// ---- tasks
typedef enum {
    KTaskStateRunning = 0,
    KTaskStateReady = 1,
    KTaskStateBlocked = 2,
    KTaskStateSuspended = 3,
    KTaskStateDeleted = 4,
    KTaskStateInvalid = 5,
} KTaskState;

typedef void (*KTaskFunction)(void* parameter);

// Task control block. Its address is the task handle.
typedef struct KTaskStatic {
    KListItem state_item;  // ready / delayed / suspended list
    KListItem event_item;  // waiters list of the object the task blocks on
    KListItem all_item;    // list of every task, for snapshots
    char name[K_TASK_NAME_LEN];
    uint32_t priority;  // effective: raised while it holds a mutex a higher task waits for
    KTaskState state;
    KTaskFunction entry;
    void* parameter;
    uint32_t* stack;
    uint32_t stack_words;
    void* tls[K_TLS_SLOTS];
    uint32_t notify_value[K_NOTIFY_INDEXES];
    uint8_t notify_state[K_NOTIFY_INDEXES];
    uint8_t wait_index;        // notification index being waited on
    uint8_t woken_by_event;    // set when an object (not a time-out) ended the last block
    uint8_t suspended_blocked; // suspended while blocked without limit
    uint8_t base_priority;     // as created
    uint8_t mutexes_held;      // a raised priority drops back when the last one is given
    uint32_t wait_result;      // event group value that ended the last wait
    uint64_t runtime;          // processor cycles spent running
    uint32_t task_number;
    void* port;                // port-private data (the fiber on the simulator)
} KTaskStatic;

typedef KTaskStatic* KTaskHandle;

typedef enum {
    KSchedulerNotStarted = 0,
    KSchedulerRunning = 1,
    KSchedulerSuspended = 2,
} KSchedulerState;

typedef struct {
    KTaskHandle handle;
    const char* name;
    KTaskState state;
    uint32_t current_priority;
    uint64_t runtime;
    uint32_t* stack_base;
    uint32_t stack_words;
    uint32_t stack_high_water_words;
} KTaskStatus;

// Scheduler. k_start returns only if the scheduler could not start (or the simulator ends).
void k_start(void);
KSchedulerState k_scheduler_state(void);
// Suspending the scheduler is inline: the heap does it around every allocation and free.
// Returns true when resuming caused a context switch.
static inline void k_suspend_all(void);
static inline bool k_resume_all(void);
void k_yield(void);
void k_yield_from_isr(bool switch_due);

// True in an interrupt handler (inline: the heap asks on every call).
static inline bool k_in_isr(void);
// True when interrupts are masked (critical section, raised mask or disabled).
bool k_irq_masked(void);
// Nestable critical section for tasks: interrupts that call the kernel are held off.
void k_enter_critical(void);
void k_exit_critical(void);
// Interrupt-side mask (like raising BASEPRI): returns the previous level to restore.
uint32_t k_isr_mask_raise(void);
void k_isr_mask_restore(uint32_t previous);
// Before the scheduler: plain global interrupt disable/enable.
void k_irq_disable(void);
void k_irq_enable(void);

// Tasks
KTaskHandle k_task_create_static(KTaskFunction entry, const char* name, uint32_t stack_words,
                                 void* parameter, uint32_t priority, uint32_t* stack,
                                 KTaskStatic* tcb);
void k_task_delete(KTaskHandle task);  // null deletes the caller
void k_task_suspend(KTaskHandle task); // null suspends the caller
void k_task_resume(KTaskHandle task);
KTaskHandle k_task_current(void);      // null before the scheduler created any task
KTaskHandle k_task_idle(void);
KTaskHandle k_task_timer(void);
const char* k_task_name(KTaskHandle task);
KTaskState k_task_state(KTaskHandle task);
uint32_t k_task_priority(KTaskHandle task);
uint32_t k_task_stack_high_water(KTaskHandle task);  // words, smallest free ever seen
uint32_t k_task_count(void);
// Fills up to max entries; returns the number filled and the total run time in cycles.
uint32_t k_task_snapshot(KTaskStatus* out, uint32_t max, uint64_t* total_runtime);
void* k_task_tls_get(KTaskHandle task, uint32_t slot);
void k_task_tls_set(KTaskHandle task, uint32_t slot, void* value);

// Task notifications (index 0 stream buffers, 1 thread flags, 2 event loops)
typedef enum {
    KNotifyNoAction = 0,
    KNotifySetBits = 1,
} KNotifyAction;
// Returns the notification value after the action.
uint32_t k_notify(KTaskHandle task, uint32_t index, uint32_t bits, KNotifyAction action);
uint32_t k_notify_from_isr(KTaskHandle task, uint32_t index, uint32_t bits, KNotifyAction action,
                           bool* switch_due);
// Waits for a notification on the caller's index: clears bits_clear_on_entry when nothing is
// pending, and bits_clear_on_exit when one arrived. Returns true when one arrived.
bool k_notify_wait(uint32_t index, uint32_t bits_clear_on_entry, uint32_t bits_clear_on_exit,
                   uint32_t* value, KTick timeout);
// Clears the pending state; returns true if one was pending.
bool k_notify_clear_state(KTaskHandle task, uint32_t index);
// Clears bits; returns the value before.
uint32_t k_notify_clear_bits(KTaskHandle task, uint32_t index, uint32_t bits);

// Queues (also semaphores and mutexes, as in many small kernels)
typedef enum {
    KQueueTypeQueue = 0,
    KQueueTypeCountingSemaphore = 1,
    KQueueTypeBinarySemaphore = 2,
    KQueueTypeMutex = 3,
    KQueueTypeRecursiveMutex = 4,
} KQueueType;

typedef struct KQueueStatic {
    uint8_t type;  // KQueueType: tells normal from recursive mutexes
    uint8_t* storage;
    uint32_t length;
    uint32_t item_size;
    uint32_t count;
    uint32_t head;  // index of the oldest item
    KList send_waiters;
    KList receive_waiters;
    KTaskHandle holder;  // mutexes
    uint32_t recursion;  // recursive mutexes
} KQueueStatic;
typedef KQueueStatic* KQueueHandle;

KQueueHandle k_queue_create_static(uint32_t length, uint32_t item_size, uint8_t* storage,
                                   KQueueStatic* queue);
bool k_queue_send(KQueueHandle queue, const void* item, KTick timeout);
bool k_queue_send_from_isr(KQueueHandle queue, const void* item, bool* switch_due);
bool k_queue_receive(KQueueHandle queue, void* item, KTick timeout);
bool k_queue_receive_from_isr(KQueueHandle queue, void* item, bool* switch_due);
uint32_t k_queue_messages_waiting(KQueueHandle queue);  // also from interrupts
uint32_t k_queue_spaces(KQueueHandle queue);            // also from interrupts
void k_queue_reset(KQueueHandle queue);
void k_queue_delete(KQueueHandle queue);

KQueueHandle k_semaphore_create_counting_static(uint32_t max, uint32_t initial,
                                                KQueueStatic* queue);
KQueueHandle k_semaphore_create_binary_static(KQueueStatic* queue);  // starts empty
bool k_semaphore_take(KQueueHandle sem, KTick timeout);
bool k_semaphore_take_from_isr(KQueueHandle sem, bool* switch_due);
bool k_semaphore_give(KQueueHandle sem);
bool k_semaphore_give_from_isr(KQueueHandle sem, bool* switch_due);

KQueueHandle k_mutex_create_static(KQueueStatic* queue);
KQueueHandle k_mutex_create_recursive_static(KQueueStatic* queue);
// While a task waits for a mutex, its holder runs at least at the waiter's priority, until
// it gives its last mutex (or the waiters give up).
bool k_mutex_take(KQueueHandle mutex, KTick timeout);  // either kind; recursive kinds nest
bool k_mutex_give(KQueueHandle mutex);                 // false when the caller is not the holder
KTaskHandle k_mutex_holder(KQueueHandle mutex);        // also from interrupts

// Stream buffers
typedef struct KStreamBufferStatic {
    uint8_t* storage;  // size + 1 bytes
    uint32_t size;     // capacity in bytes
    uint32_t trigger;
    uint32_t head;
    uint32_t tail;
    KTaskHandle waiting_reader;
    KTaskHandle waiting_writer;
} KStreamBufferStatic;
typedef KStreamBufferStatic* KStreamBufferHandle;

KStreamBufferHandle k_stream_buffer_create_static(uint32_t size, uint32_t trigger,
                                                  uint8_t* storage, KStreamBufferStatic* sb);
size_t k_stream_buffer_send(KStreamBufferHandle sb, const void* data, size_t length,
                            KTick timeout);
size_t k_stream_buffer_send_from_isr(KStreamBufferHandle sb, const void* data, size_t length,
                                     bool* switch_due);
size_t k_stream_buffer_receive(KStreamBufferHandle sb, void* data, size_t length, KTick timeout);
size_t k_stream_buffer_receive_from_isr(KStreamBufferHandle sb, void* data, size_t length,
                                        bool* switch_due);
size_t k_stream_buffer_bytes_available(KStreamBufferHandle sb);
size_t k_stream_buffer_spaces_available(KStreamBufferHandle sb);
bool k_stream_buffer_reset(KStreamBufferHandle sb);  // false when a task is blocked on it
void k_stream_buffer_delete(KStreamBufferHandle sb);

// Event groups (K_EVENT_BITS_MASK: 24 usable bits)
typedef struct KEventGroupStatic {
    uint32_t bits;
    KList waiters;
} KEventGroupStatic;
typedef KEventGroupStatic* KEventGroupHandle;

KEventGroupHandle k_event_group_create_static(KEventGroupStatic* group);
uint32_t k_event_group_set(KEventGroupHandle group, uint32_t bits);    // value after setting
uint32_t k_event_group_clear(KEventGroupHandle group, uint32_t bits);  // value before clearing
uint32_t k_event_group_get(KEventGroupHandle group);
// Returns the value when the wait ended (satisfied or not), before clearing on exit.
uint32_t k_event_group_wait(KEventGroupHandle group, uint32_t bits, bool clear_on_exit,
                            bool wait_all, KTick timeout);
void k_event_group_delete(KEventGroupHandle group);

// Software timers, run by the timer task "TimersSrv"
typedef struct KTimerStatic* KTimerHandle;
typedef void (*KTimerCallback)(KTimerHandle timer);
typedef struct KTimerStatic {
    KListItem item;
    char name[K_TASK_NAME_LEN];
    KTick period;
    bool auto_reload;
    bool active;
    void* id;
    KTimerCallback callback;
} KTimerStatic;

KTimerHandle k_timer_create_static(const char* name, KTick period, bool auto_reload, void* id,
                                   KTimerCallback callback, KTimerStatic* timer);
// Commands go through the timer task's 32-entry queue; false when not queued in time.
bool k_timer_start(KTimerHandle timer, KTick wait);
bool k_timer_stop(KTimerHandle timer, KTick wait);
bool k_timer_change_period(KTimerHandle timer, KTick period, KTick wait);
bool k_timer_delete(KTimerHandle timer, KTick wait);
bool k_timer_is_active(KTimerHandle timer);
void* k_timer_get_id(KTimerHandle timer);
typedef void (*KPendedFunction)(void* parameter1, uint32_t parameter2);
bool k_timer_pend_function_call(KPendedFunction function, void* parameter1, uint32_t parameter2,
                                KTick wait);
bool k_timer_pend_function_call_from_isr(KPendedFunction function, void* parameter1,
                                         uint32_t parameter2, bool* switch_due);

// Time
KTick k_tick_count(void);  // also from interrupts
void k_delay(KTick ticks);
typedef struct {
    uint64_t entered_tick;
} KTimeOut;
void k_timeout_set(KTimeOut* timeout);
// Returns true when the time is up; otherwise lowers *remaining by the elapsed ticks.
bool k_timeout_check(KTimeOut* timeout, KTick* remaining);

// Processor cycle counter (run-time clock) and its frequency. Reading it is polling: on the
// simulator each read lets a little time pass, so loops spinning on it end.
uint32_t k_cycle_count(void);
uint64_t k_cycle_count64(void);
uint32_t k_core_clock_hz(void);
// Spins (interrupts still run) until the 64-bit cycle counter reaches target.
void k_busy_wait_until(uint64_t target_cycle);

// What the runtime supplies to the kernel.
// Memory of the idle and timer tasks (control block and stack of 512 words).
void k_app_get_idle_task_memory(KTaskStatic** tcb, uint32_t** stack, uint32_t* stack_words);
void k_app_get_timer_task_memory(KTaskStatic** tcb, uint32_t** stack, uint32_t* stack_words);
// A failed kernel assertion: never returns.
[[noreturn]] void k_app_assert_failed(void);
// A port that can see it found task's stack overflowed (at a switch away from it): never returns.
[[noreturn]] void k_app_stack_overflow(KTaskHandle task);

// ---- scheduler suspension, inline (kernel state: change it through these calls only)
// The count needs no critical section: no switch happens while it is above zero, so whatever
// runs between a task's read and write of it (an interrupt, another task) leaves it as it
// found it. The barriers keep the compiler from moving kernel accesses across it.
typedef struct KSchedulerLock {
    bool started;
    uint32_t suspend_nesting;
    bool switch_pending;  // a switch was asked for while suspended (or from an interrupt)
} KSchedulerLock;
extern KSchedulerLock k_scheduler_lock;
// Out of line: a resume without a suspension (nothing before the start, else a kernel
// assertion), and the switch a resume owes.
bool k_resume_all_unbalanced(void);
bool k_resume_all_switch(void);

static inline void k_suspend_all(void) {
    if (!k_scheduler_lock.started) return;
    ++k_scheduler_lock.suspend_nesting;
    __asm__ volatile("" : : : "memory");
}

static inline bool k_resume_all(void) {
    __asm__ volatile("" : : : "memory");
    const uint32_t nesting = k_scheduler_lock.suspend_nesting;
    if (nesting == 0) return k_resume_all_unbalanced();
    k_scheduler_lock.suspend_nesting = nesting - 1;
    __asm__ volatile("" : : : "memory");
    // A switch asked for from here on is pended by whoever asks (the count is zero now).
    if (nesting > 1 || !k_scheduler_lock.switch_pending) return false;
    return k_resume_all_switch();
}

// ---- interrupt state, inline. The Cortex-M4 reads IPSR; a port on another processor points
// the kernel at the count of running handlers that its processor keeps.
#if defined(__ARM_ARCH_7EM__)
static inline bool k_in_isr(void) {
    uint32_t ipsr;
    __asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
    return ipsr != 0;
}
#else
extern const uint32_t* const k_port_running_handlers;
static inline bool k_in_isr(void) { return *k_port_running_handlers != 0; }
#endif

#ifdef __cplusplus
}
#endif
