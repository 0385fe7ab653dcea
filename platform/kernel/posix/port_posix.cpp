// Posix port: the kernel's tasks are fibers, each on a stack of its own, all on the host
// thread that booted the chip (the driver's). Exactly one context runs at a time; handing the
// processor over is a switch of stacks in user space, with no host system call.
//
// The processor itself (time, interrupts, halting) is the simulated chip's (chip_port.h);
// this file only adapts fiber contexts to it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <chip/chip_port.h>

#include "../port.h"

#if defined(__SANITIZE_ADDRESS__)
#define PORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PORT_ASAN 1
#endif
#endif
#if defined(PORT_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

// Other hosts switch with ucontext; PORT_FIBER_UCONTEXT selects that on x86-64 too (to test it).
#if !defined(__x86_64__) || defined(PORT_FIBER_UCONTEXT)
#include <ucontext.h>
#endif

namespace {

// ---------------------------------------------------------------- contexts
struct HostContext {
#if defined(__x86_64__) && !defined(PORT_FIBER_UCONTEXT)
    void* sp = nullptr;  // saved stack pointer while switched out
#else
    ucontext_t uc;
#endif
    uint8_t* stack = nullptr;  // lowest usable byte (above the guard page); null: the driver
    size_t stack_size = 0;
    KTaskStatic* task = nullptr;
    void (*entry)(HostContext*) = nullptr;
    const uint8_t* stack_top = nullptr;  // where the task's own frames begin
    // The sanitizer's view of the stack: where it is, and its fake frames while switched out.
    const void* asan_bottom = nullptr;
    size_t asan_size = 0;
    void* asan_fake_stack = nullptr;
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
    // Word by word up to the first touched word, then byte by byte within it.
    constexpr uint64_t kPaintWord = 0x0101010101010101ull * kPaint;
    const uint8_t* p = ctx->stack_top - kPaintBytes;
    while (p + 8 <= ctx->stack_top) {
        uint64_t word;
        memcpy(&word, p, 8);
        if (word != kPaintWord) break;
        p += 8;
    }
    while (p < ctx->stack_top && *p == kPaint) ++p;
    return static_cast<size_t>(ctx->stack_top - p);
}

// A task's frames take a few kilobytes on the host (tens with the sanitizers); the stack
// holds the painted region besides. Pages are committed as they are touched.
constexpr size_t kFiberStackBytes = 1u << 20;

HostContext driver_ctx;
HostContext* current = &driver_ctx;  // the context running on the fiber thread
thread_local bool fiber_thread = false;  // the host thread the contexts run on
std::atomic<HostContext*> cpu_owner{nullptr};  // read by the watchdog's thread
HostContext* resume_ctx = nullptr;  // resumed when the driver lets time run again
HostContext* switched_from = nullptr;
void (*reset_entry)(void) = nullptr;

// Contexts of ended tasks with their stacks, kept for the next tasks: after the first tasks,
// starting and ending tasks allocates nothing on the host.
std::vector<HostContext*>& spare_contexts = *new std::vector<HostContext*>;

#if defined(__x86_64__) && !defined(PORT_FIBER_UCONTEXT)
// Saves the callee-saved registers and the floating-point control words on the current stack,
// stores its pointer in *save_sp, and resumes the stack at next_sp the same way.
extern "C" void port_fiber_switch(void** save_sp, void* next_sp);
__asm__(
    ".text\n"
    ".globl port_fiber_switch\n"
    ".hidden port_fiber_switch\n"
    ".type port_fiber_switch,@function\n"
    "port_fiber_switch:\n"
    "    pushq %rbp\n"
    "    pushq %rbx\n"
    "    pushq %r12\n"
    "    pushq %r13\n"
    "    pushq %r14\n"
    "    pushq %r15\n"
    "    subq $8, %rsp\n"
    "    stmxcsr (%rsp)\n"
    "    fnstcw 4(%rsp)\n"
    "    movq %rsp, (%rdi)\n"
    "    movq %rsi, %rsp\n"
    "    ldmxcsr (%rsp)\n"
    "    fldcw 4(%rsp)\n"
    "    addq $8, %rsp\n"
    "    popq %r15\n"
    "    popq %r14\n"
    "    popq %r13\n"
    "    popq %r12\n"
    "    popq %rbx\n"
    "    popq %rbp\n"
    "    ret\n"
    ".size port_fiber_switch, .-port_fiber_switch\n");

// Calls fn with the stack pointer at top (16-aligned) and returns on the caller's stack. The
// frame pointer links the two stacks for debuggers and the sanitizers' unwinder.
extern "C" void port_call_on_stack(void (*fn)(void), void* top);
__asm__(
    ".text\n"
    ".globl port_call_on_stack\n"
    ".hidden port_call_on_stack\n"
    ".type port_call_on_stack,@function\n"
    "port_call_on_stack:\n"
    "    .cfi_startproc\n"
    "    pushq %rbp\n"
    "    .cfi_def_cfa_offset 16\n"
    "    .cfi_offset %rbp, -16\n"
    "    movq %rsp, %rbp\n"
    "    .cfi_def_cfa_register %rbp\n"
    "    movq %rsi, %rsp\n"
    "    callq *%rdi\n"
    "    movq %rbp, %rsp\n"
    "    popq %rbp\n"
    "    .cfi_def_cfa %rsp, 8\n"
    "    ret\n"
    "    .cfi_endproc\n"
    ".size port_call_on_stack, .-port_call_on_stack\n");
#endif

// Where every context starts: on its own stack, with current pointing at it.
[[noreturn]] void fiber_start() {
    HostContext* self = current;
#if defined(PORT_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &switched_from->asan_bottom, &switched_from->asan_size);
#endif
    self->stack_top = static_cast<const uint8_t*>(__builtin_frame_address(0));
    paint_stack();
    self->entry(self);
    abort();  // entries never return
}

// Hands the processor from `from` (the running context) to `to`; returns when a later switch
// comes back to `from`. An ending context never comes back.
void switch_context(HostContext* from, HostContext* to, bool from_ends = false) {
    chip_scheduling_point();
    switched_from = from;
    current = to;
    cpu_owner.store(to, std::memory_order_relaxed);
#if defined(PORT_ASAN)
    __sanitizer_start_switch_fiber(from_ends ? nullptr : &from->asan_fake_stack, to->asan_bottom,
                                   to->asan_size);
#else
    (void)from_ends;
#endif
#if defined(__x86_64__) && !defined(PORT_FIBER_UCONTEXT)
    port_fiber_switch(&from->sp, to->sp);
#else
    swapcontext(&from->uc, &to->uc);
#endif
#if defined(PORT_ASAN)
    // The driver's stack is the thread's own: the sanitizer tells its bounds on the way back.
    __sanitizer_finish_switch_fiber(from->asan_fake_stack, &switched_from->asan_bottom,
                                    &switched_from->asan_size);
#endif
}

// kFiberStackBytes of stack with a guard page below.
uint8_t* map_stack() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, kFiberStackBytes + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        fprintf(stderr, "varo-sim: cannot map a stack\n");
        abort();
    }
    mprotect(mapping, page, PROT_NONE);  // an overflow faults instead of corrupting
    uint8_t* stack = static_cast<uint8_t*>(mapping) + page;
#if defined(PORT_ASAN)
    // Host objects a parked task still points at are alive.
    __lsan_register_root_region(stack, kFiberStackBytes);
#endif
    return stack;
}

// ---------------------------------------------------------------- the main stack
// Handlers and peripheral models run here, as the core runs exceptions on its main stack.
uint8_t* main_stack = nullptr;
bool on_main_stack = false;
void (*main_stack_call)(void) = nullptr;
#if defined(PORT_ASAN)
const void* main_stack_caller_bottom = nullptr;
size_t main_stack_caller_size = 0;
#endif

void main_stack_entry() {
#if defined(PORT_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &main_stack_caller_bottom, &main_stack_caller_size);
#endif
    main_stack_call();
#if defined(PORT_ASAN)
    __sanitizer_start_switch_fiber(nullptr, main_stack_caller_bottom, main_stack_caller_size);
#endif
}

// A context that starts at entry on a stack of its own (reused from an ended task when one
// is spare).
HostContext* new_context(void (*entry)(HostContext*)) {
    HostContext* ctx;
    if (!spare_contexts.empty()) {
        ctx = spare_contexts.back();
        spare_contexts.pop_back();
    } else {
        ctx = new HostContext();
        ctx->stack = map_stack();
        ctx->stack_size = kFiberStackBytes;
    }
#if defined(PORT_ASAN)
    // An ended task's frames are still poisoned.
    __asan_unpoison_memory_region(ctx->stack, ctx->stack_size);
    ctx->asan_bottom = ctx->stack;
    ctx->asan_size = ctx->stack_size;
    ctx->asan_fake_stack = nullptr;
#endif
    ctx->task = nullptr;
    ctx->entry = entry;
    ctx->stack_top = nullptr;
#if defined(__x86_64__) && !defined(PORT_FIBER_UCONTEXT)
    // The frame port_fiber_switch resumes: six registers, the control words, then a return
    // into fiber_start with the stack aligned as after a call.
    auto* sp = reinterpret_cast<uint64_t*>(
        reinterpret_cast<uintptr_t>(ctx->stack + ctx->stack_size) & ~static_cast<uintptr_t>(15));
    *--sp = 0;
    *--sp = reinterpret_cast<uint64_t>(&fiber_start);
    for (int i = 0; i < 6; ++i) *--sp = 0;
    *--sp = 0x1F80ull | (0x037Full << 32);  // MXCSR and x87 control word at reset
    ctx->sp = sp;
#else
    getcontext(&ctx->uc);
    ctx->uc.uc_stack.ss_sp = ctx->stack;
    ctx->uc.uc_stack.ss_size = ctx->stack_size;
    ctx->uc.uc_link = nullptr;
    makecontext(&ctx->uc, reinterpret_cast<void (*)()>(&fiber_start), 0);
#endif
    return ctx;
}

HostContext* context_of(KTaskStatic* task) { return static_cast<HostContext*>(task->port); }

void task_entry(HostContext* self) { k_core_task_entry(self->task); }

void reset_main(HostContext* self) {
    reset_entry();
    // The reset path returned: nothing more runs on this context.
    for (;;) {
        resume_ctx = self;
        switch_context(self, &driver_ctx);
    }
}

// ---------------------------------------------------------------- test modes
// VARO_IRQ_EVERYWHERE set: pending interrupts are taken at every point where a task enters
// the port (mask and unmask, kernel entry and exit, scheduling points), as if they could
// arrive at any instruction. Tests may also run a hook at each of those points.
const bool deliver_everywhere = getenv("VARO_IRQ_EVERYWHERE") != nullptr;
void (*point_hook)(void) = nullptr;
bool reaching = false;  // a point's own deliveries do not count as further points

__attribute__((noinline)) void port_reached_watched() {
    if (reaching || !fiber_thread || current == &driver_ctx || chip_in_event()) return;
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
    HostContext* ctx = new_context(task_entry);
    ctx->task = task;
    task->port = ctx;
}

void port_switch(KTaskStatic* from, KTaskStatic* to) {
    (void)from;
    HostContext* self = current;
    HostContext* next = context_of(to);
    if (self == next) return;
    bool was_reaching = reaching;
    reaching = false;
    switch_context(self, next);
    reaching = was_reaching;
}

void port_switch_and_exit(KTaskStatic* to) {
    HostContext* self = current;
    self->task->port = nullptr;
    reaching = false;
    // Its stack is reused only by a later task, after this switch has left it.
    spare_contexts.push_back(self);
    switch_context(self, context_of(to), true);
    abort();  // never resumed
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
    spare_contexts.push_back(ctx);  // parked, and never resumed
}

void port_start(KTaskStatic* first) {
    chip_start_ticks();
    switch_context(current, context_of(first), true);  // the reset context is never resumed
    abort();
}

void port_idle_halt(void) { chip_halt_idle(); }
uint64_t port_cycles(void) { return chip_cycles(); }
uint64_t port_cycles_polled(void) { return chip_cycles_polled(); }
void port_busy_wait_until(uint64_t target_cycle) { chip_busy_wait_until(target_cycle); }
const uint32_t* const k_port_running_handlers = &chip_active_exception_count;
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
    fiber_thread = true;
    current = &driver_ctx;
    cpu_owner.store(&driver_ctx);
    resume_ctx = new_context(reset_main);
    main_stack = map_stack();
    chip_thread_started();
}

void chip_port_on_main_stack(void (*fn)(void)) {
    if (on_main_stack || main_stack == nullptr) {
        fn();
        return;
    }
    on_main_stack = true;
    main_stack_call = fn;
#if defined(PORT_ASAN)
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, main_stack, kFiberStackBytes);
#endif
#if defined(__x86_64__) && !defined(PORT_FIBER_UCONTEXT)
    port_call_on_stack(&main_stack_entry, main_stack + kFiberStackBytes);
#else
    static ucontext_t caller, callee;
    getcontext(&callee);
    callee.uc_stack.ss_sp = main_stack;
    callee.uc_stack.ss_size = kFiberStackBytes;
    callee.uc_link = &caller;  // back here when the entry returns
    makecontext(&callee, &main_stack_entry, 0);
    swapcontext(&caller, &callee);
#endif
#if defined(PORT_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    on_main_stack = false;
}

void chip_port_run_firmware(void) { switch_context(&driver_ctx, resume_ctx); }

void chip_port_yield_to_driver(void) {
    HostContext* self = current;
    resume_ctx = self;
    switch_context(self, &driver_ctx);
}

bool chip_port_on_driver(void) { return fiber_thread && current == &driver_ctx; }
// On the fiber thread the running context owns the processor; no other thread ever does.
bool chip_port_owns_processor(void) { return fiber_thread; }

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
