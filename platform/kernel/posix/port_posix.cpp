// Posix port: the kernel's tasks are host threads, and exactly one of them (or the driver,
// which owns the processor while time stands still) runs at a time. Handing the processor
// over posts the next context's own semaphore and waits on one's own.
//
// The processor itself (time, interrupts, halting) is the simulated chip's (chip_port.h);
// this file only adapts host-thread contexts to it.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <chip/chip_port.h>

#include "../port.h"

namespace {

// ---------------------------------------------------------------- contexts
struct HostContext {
    sem_t sem;
    pthread_t thread{};
    KTaskStatic* task = nullptr;
    bool exit_requested = false;
    const uint8_t* stack_top = nullptr;  // where the task's own frames begin
};

// Stack use is measured on the host stack: the region below a task's first frame is painted
// at start and later scanned for the deepest overwritten byte.
constexpr size_t kPaintBytes = 128 * 1024;
constexpr uint8_t kPaint = 0xA5;

__attribute__((noinline)) void paint_stack() {
    uint8_t area[kPaintBytes];
    memset(area, kPaint, sizeof(area));
    __asm__ volatile("" : : "r"(area) : "memory");
}

__attribute__((no_sanitize_address)) size_t stack_used_bytes(const HostContext* ctx) {
    if (ctx == nullptr || ctx->stack_top == nullptr) return 0;
    const uint8_t* p = ctx->stack_top - kPaintBytes;
    while (p < ctx->stack_top && *p == kPaint) ++p;
    return static_cast<size_t>(ctx->stack_top - p);
}

constexpr size_t kHostStackBytes = 4u << 20;

HostContext driver_ctx;
HostContext reset_ctx;
thread_local HostContext* tls_ctx = nullptr;
std::atomic<HostContext*> cpu_owner{nullptr};
HostContext* resume_ctx = nullptr;  // resumed when the driver lets time run again
void (*reset_entry)(void) = nullptr;

void sem_wait_retry(sem_t* sem) {
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

// The host thread of an ended task waits for the next task instead of ending: starting a
// thread (its stack, the sanitizers' bookkeeping) costs far more than a task's own work.
struct SpareHostThread {
    sem_t wake;
    HostContext* ctx;
};
// Never destroyed: task threads may still park here while the process runs its exit handlers.
std::mutex& spare_threads_mutex = *new std::mutex;
std::vector<SpareHostThread*>& spare_threads = *new std::vector<SpareHostThread*>;
// Contexts of ended tasks, kept for the next ones: after the first tasks, starting and ending
// tasks allocates nothing on the host.
std::vector<HostContext*>& spare_contexts = *new std::vector<HostContext*>;
thread_local jmp_buf* task_base = nullptr;  // where a task thread parks when its task ends

HostContext* new_context() {
    HostContext* ctx = nullptr;
    {
        std::lock_guard<std::mutex> lock(spare_threads_mutex);
        if (!spare_contexts.empty()) {
            ctx = spare_contexts.back();
            spare_contexts.pop_back();
        }
    }
    if (ctx == nullptr) ctx = new HostContext();
    *ctx = HostContext{};
    sem_init(&ctx->sem, 0, 0);
    return ctx;
}

[[noreturn]] void exit_host_thread(HostContext* self) {
    sem_destroy(&self->sem);
    {
        std::lock_guard<std::mutex> lock(spare_threads_mutex);
        spare_contexts.push_back(self);
    }
    if (task_base != nullptr) longjmp(*task_base, 1);
    pthread_exit(nullptr);
}

// Parks the calling context until the processor is handed to it.
void wait_for_cpu(HostContext* self) {
    sem_wait_retry(&self->sem);
    if (self->exit_requested) exit_host_thread(self);
}

void hand_to(HostContext* next) {
    chip_scheduling_point();
    cpu_owner.store(next);
    sem_post(&next->sem);
}

HostContext* context_of(KTaskStatic* task) { return static_cast<HostContext*>(task->port); }

void* task_thread_main(void* arg) {
    SpareHostThread spare;
    sem_init(&spare.wake, 0, 0);
    spare.ctx = static_cast<HostContext*>(arg);
    tls_ctx = spare.ctx;
    chip_thread_started();
    jmp_buf base;
    if (setjmp(base) != 0) {
        // The task ended (exit_host_thread): wait for another one.
        {
            std::lock_guard<std::mutex> lock(spare_threads_mutex);
            spare_threads.push_back(&spare);
        }
        sem_wait_retry(&spare.wake);
    }
    task_base = &base;
    HostContext* ctx = spare.ctx;
    tls_ctx = ctx;
    ctx->stack_top = static_cast<const uint8_t*>(__builtin_frame_address(0));
    paint_stack();
    wait_for_cpu(ctx);
    k_core_task_entry(ctx->task);
}

void* reset_thread_main(void*) {
    tls_ctx = &reset_ctx;
    chip_thread_started();
    wait_for_cpu(&reset_ctx);
    reset_entry();
    // The reset path returned: nothing more runs on this context.
    for (;;) {
        resume_ctx = &reset_ctx;
        hand_to(&driver_ctx);
        wait_for_cpu(&reset_ctx);
    }
}

void start_host_thread(HostContext* ctx, void* (*main)(void*)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kHostStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&ctx->thread, &attr, main, ctx) != 0) {
        fprintf(stderr, "varo-sim: cannot create a host thread\n");
        abort();
    }
    pthread_attr_destroy(&attr);
}

// ---------------------------------------------------------------- test modes
// VARO_IRQ_EVERYWHERE set: pending interrupts are taken at every point where a task enters
// the port (mask and unmask, kernel entry and exit, scheduling points), as if they could
// arrive at any instruction. Tests may also run a hook at each of those points.
const bool deliver_everywhere = getenv("VARO_IRQ_EVERYWHERE") != nullptr;
void (*point_hook)(void) = nullptr;
bool reaching = false;  // a point's own deliveries do not count as further points

__attribute__((noinline)) void port_reached_watched() {
    if (reaching || tls_ctx == &driver_ctx || chip_in_event() || cpu_owner.load() != tls_ctx) return;
    reaching = true;
    if (point_hook && !chip_in_isr()) point_hook();
    if (deliver_everywhere) chip_deliver_interrupts();
    reaching = false;
}

// The common case (no test mode) costs one test of a flag.
inline void port_reached() {
    if (deliver_everywhere || point_hook != nullptr) port_reached_watched();
}

}  // namespace

// ================================================================= port contract
void port_task_init(KTaskStatic* task) {
    HostContext* ctx = new_context();
    ctx->task = task;
    task->port = ctx;
    SpareHostThread* spare = nullptr;
    {
        std::lock_guard<std::mutex> lock(spare_threads_mutex);
        if (!spare_threads.empty()) {
            spare = spare_threads.back();
            spare_threads.pop_back();
        }
    }
    if (spare == nullptr) {
        start_host_thread(ctx, task_thread_main);
        return;
    }
    spare->ctx = ctx;
    sem_post(&spare->wake);
}

void port_switch(KTaskStatic* from, KTaskStatic* to) {
    (void)from;
    HostContext* self = tls_ctx;
    HostContext* next = context_of(to);
    if (self == next) return;
    bool was_reaching = reaching;
    reaching = false;
    hand_to(next);
    wait_for_cpu(self);
    reaching = was_reaching;
}

void port_switch_and_exit(KTaskStatic* to) {
    HostContext* self = tls_ctx;
    self->task->port = nullptr;
    reaching = false;
    hand_to(context_of(to));
    exit_host_thread(self);
}

uint32_t port_task_stack_used_words(KTaskStatic* task) {
    // A 64-bit host needs about twice the bytes of the 32-bit core for the same frames.
    uint32_t host_bytes = static_cast<uint32_t>(stack_used_bytes(context_of(task)));
    return (host_bytes / 2 + 3) / 4;
}

// Host stacks are sized for the host; overflow shows in the sanitizer builds instead.
bool port_task_stack_overflowed(KTaskStatic*) { return false; }

void port_task_destroy(KTaskStatic* task) {
    HostContext* ctx = context_of(task);
    if (ctx == nullptr) return;
    task->port = nullptr;
    ctx->exit_requested = true;
    sem_post(&ctx->sem);
}

void port_start(KTaskStatic* first) {
    chip_start_ticks();
    hand_to(context_of(first));
    wait_for_cpu(tls_ctx);  // the reset context is never resumed
}

void port_idle_halt(void) { chip_halt_idle(); }
uint64_t port_cycles(void) { return chip_cycles(); }
uint64_t port_cycles_polled(void) { return chip_cycles_polled(); }
void port_busy_wait_until(uint64_t target_cycle) { chip_busy_wait_until(target_cycle); }
bool port_in_isr(void) { return chip_in_isr(); }
bool port_isr_may_call_kernel(void) { return chip_isr_may_call_kernel(); }
bool port_irq_masked(void) { return chip_irq_masked(); }

void port_mask_kernel_irqs(bool masked) {
    if (masked) port_reached();
    chip_mask_kernel_irqs(masked);
    if (!masked) port_reached();
}

uint32_t port_isr_mask_raise(void) {
    port_reached();
    return chip_isr_mask_raise();
}

void port_isr_mask_restore(uint32_t previous) {
    chip_isr_mask_restore(previous);
    port_reached();
}

void port_irq_global(bool enabled) { chip_irq_global(enabled); }

void port_pend_switch(void) {
    // Taken on return to thread mode (the chip's delivery ends with the switch check).
}

// Its callers look for a switch right after.
void port_deliver_interrupts(void) { chip_deliver_pending_interrupts(); }

void port_scheduling_point(void) {
    chip_scheduling_point();
    port_reached();
}

void port_test_set_point_hook(void (*hook)(void)) { point_hook = hook; }

// ================================================================= chip_port.h
void chip_port_boot(void (*entry)(void)) {
    reset_entry = entry;
    sem_init(&driver_ctx.sem, 0, 0);
    sem_init(&reset_ctx.sem, 0, 0);
    tls_ctx = &driver_ctx;
    cpu_owner.store(&driver_ctx);
    resume_ctx = &reset_ctx;
    start_host_thread(&reset_ctx, reset_thread_main);
}

void chip_port_run_firmware(void) {
    hand_to(resume_ctx);
    sem_wait_retry(&driver_ctx.sem);
}

void chip_port_yield_to_driver(void) {
    HostContext* self = tls_ctx;
    resume_ctx = self;
    hand_to(&driver_ctx);
    wait_for_cpu(self);
}

bool chip_port_on_driver(void) { return tls_ctx == &driver_ctx; }
bool chip_port_owns_processor(void) { return cpu_owner.load() == tls_ctx; }

const char* chip_port_running_task(void) {
    HostContext* owner = cpu_owner.load();
    if (owner == nullptr || owner == &driver_ctx) return nullptr;
    KTaskStatic* task = owner->task;
    return task ? task->name : "main";
}

bool chip_port_scheduler_started(void) { return k_core_started(); }
void chip_port_systick(uint64_t tick) { k_core_tick_to(tick); }
uint64_t chip_port_tick_count(void) { return k_core_tick64(); }
uint64_t chip_port_next_tick_needed(void) { return k_core_next_tick_needed(); }
bool chip_port_other_ready(void) { return k_core_other_ready(); }
void chip_port_return_to_thread(void) { k_core_switch_if_needed(); }

uint32_t k_core_clock_hz(void) { return chip_core_clock_hz(); }
