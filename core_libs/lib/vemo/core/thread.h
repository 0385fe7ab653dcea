// Threads: the firmware's unit of execution, its life cycle, flags and per-thread stdio.
// A VemoThread embeds its kernel task, so a thread pointer is also its VemoThreadId.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <kernel/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

// For threads made by this module the id is the VemoThread pointer, which is also its kernel task
// handle.
typedef void* VemoThreadId;
typedef struct VemoThread VemoThread;
typedef struct VemoString VemoString;

// The cycle is Stopped, Starting, Running, Stopping, then Stopped again; the last step is made by
// vemo_thread_scrub.
typedef enum {
    VemoThreadStateStopped = 0,
    VemoThreadStateStopping = 1,
    VemoThreadStateStarting = 2,
    VemoThreadStateRunning = 3,
} VemoThreadState;

// Values are kernel priorities; vemo_thread_set_priority needs them below the kernel's priority
// count.
typedef enum {
    VemoThreadPriorityIdle = 0,
    VemoThreadPriorityInit = 4,
    VemoThreadPriorityLowest = 14,
    VemoThreadPriorityLow = 15,
    VemoThreadPriorityNormal = 16,
    VemoThreadPriorityHigh = 17,
    VemoThreadPriorityHighest = 18,
    VemoThreadPriorityIsr = 31,
} VemoThreadPriority;

// The result becomes the thread's return code; a service thread must never return.
typedef int32_t (*VemoThreadCallback)(void* context);
typedef void (*VemoThreadStateCallback)(VemoThread* thread, VemoThreadState state, void* context);
// Its result is passed back through vemo_thread_signal.
typedef bool (*VemoThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*VemoThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
// Returns the number of bytes placed in buffer.
typedef size_t (*VemoThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout,
                                              void* context);

// buffer holds the unfinished line until a newline or a flush sends it to write_callback or the
// log transport.
typedef struct {
    VemoThreadStdoutWriteCallback write_callback;
    VemoString* buffer;
    void* context;
} VemoThreadStdout;

// unread_buffer is read before read_callback is called.
typedef struct {
    VemoThreadStdinReadCallback read_callback;
    VemoString* unread_buffer;
    void* context;
} VemoThreadStdin;

struct VemoThread {
    KTaskStatic container;  // first: the record doubles as the kernel task
    uint32_t* stack_buffer;
    // Volatile because join polls it while other threads write it.
    volatile VemoThreadState state;
    int32_t ret;
    VemoThreadCallback callback;
    void* context;
    VemoThreadStateCallback state_callback;
    void* state_context;
    VemoThreadSignalCallback signal_callback;
    void* signal_context;
    // name and appid are heap copies owned by the record and released by vemo_thread_free.
    char* name;
    char* appid;
    VemoThreadPriority priority;
    size_t stack_size;
    // Traced heap balance read when the callback returns.
    size_t heap_size;
    VemoThreadStdout output;
    VemoThreadStdin input;
    // Set only by vemo_thread_alloc_service; it blocks free, join, stack changes and returning
    // from the callback.
    bool is_service;
    bool heap_trace_enabled;
};

// Thread flags
#define VemoFlagWaitAny 0x0u
// WaitAll needs every requested bit; WaitAny (0) needs at least one.
#define VemoFlagWaitAll 0x1u
#define VemoFlagNoClear 0x2u
// Every error code has this bit, so flags passed in must not.
#define VemoFlagError 0x80000000u
#define VemoFlagErrorUnknown 0xFFFFFFFFu
#define VemoFlagErrorTimeout 0xFFFFFFFEu
#define VemoFlagErrorResource 0xFFFFFFFDu
#define VemoFlagErrorParameter 0xFFFFFFFCu
#define VemoFlagErrorISR 0xFFFFFFFAu

// Kernel thread-local slot holding the VemoThread of a task.
#define VEMO_THREAD_TLS_SLOT 2u
// Largest stack in bytes, itself a multiple of 4.
#define VEMO_THREAD_STACK_SIZE_MAX 0x3FFFCu

// Creation and set-up (setters need VemoThreadStateStopped)
VemoThread* vemo_thread_alloc(void);
VemoThread* vemo_thread_alloc_ex(const char* name, uint32_t stack_size, VemoThreadCallback callback,
                                 void* context);
VemoThread* vemo_thread_alloc_service(const char* name, uint32_t stack_size,
                                      VemoThreadCallback callback, void* context);
void vemo_thread_free(VemoThread* thread);
void vemo_thread_set_name(VemoThread* thread, const char* name);
void vemo_thread_set_appid(VemoThread* thread, const char* appid);
void vemo_thread_set_stack_size(VemoThread* thread, size_t stack_size);
void vemo_thread_set_callback(VemoThread* thread, VemoThreadCallback callback);
void vemo_thread_set_context(VemoThread* thread, void* context);
void vemo_thread_set_priority(VemoThread* thread, VemoThreadPriority priority);
void vemo_thread_set_state_callback(VemoThread* thread, VemoThreadStateCallback callback);
void vemo_thread_set_state_context(VemoThread* thread, void* context);
void vemo_thread_set_signal_callback(VemoThread* thread, VemoThreadSignalCallback callback,
                                     void* context);
VemoThreadSignalCallback vemo_thread_get_signal_callback(VemoThread* thread);
// Calls the thread's signal handler; false when it has none or the handler declines.
bool vemo_thread_signal(VemoThread* thread, uint32_t signal, void* arg);

// Running
void vemo_thread_start(VemoThread* thread);
// Waits by polling until the thread is Stopped.
bool vemo_thread_join(VemoThread* thread);
VemoThreadState vemo_thread_get_state(VemoThread* thread);
VemoThreadId vemo_thread_get_id(VemoThread* thread);
int32_t vemo_thread_get_return_code(VemoThread* thread);
const char* vemo_thread_get_name(VemoThreadId thread_id);
// Null in an ISR, before the scheduler starts, or on a task with no VemoThread.
VemoThread* vemo_thread_get_current(void);
VemoThreadId vemo_thread_get_current_id(void);
const char* vemo_thread_get_appid(VemoThreadId thread_id);
size_t vemo_thread_get_stack_space(VemoThreadId thread_id);
void vemo_thread_suspend(VemoThreadId thread_id);
const char* vemo_thread_state_name(uint32_t kernel_state);

// Thread flags
uint32_t vemo_thread_flags_set(VemoThreadId thread_id, uint32_t flags);
// Timeout is in ticks; 0 only checks and VemoWaitForever never times out.
uint32_t vemo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// Standard input and output of the calling thread
void vemo_thread_set_stdout_callback(VemoThreadStdoutWriteCallback callback, void* context);
void vemo_thread_set_stdin_callback(VemoThreadStdinReadCallback callback, void* context);
size_t vemo_thread_stdout_write(const char* data, size_t size);
void vemo_thread_stdout_flush(void);
size_t vemo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);

// Life cycle plumbing (Init thread)
void vemo_thread_init(void);
// Never returns; needs vemo_thread_init to have run first.
[[noreturn]] void vemo_thread_scrub(void);

#ifdef __cplusplus
}
#endif
