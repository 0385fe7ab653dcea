// Cortex-M4F port: task contexts on painted stacks, switches through SVC and PendSV,
// BASEPRI critical sections, the SysTick tick and a cycle counter built on SysTick.
#include "port_cortex_m4.h"

#include <stddef.h>

#include "../port.h"

namespace {

// ---------------------------------------------------------------- system registers
constexpr uintptr_t kIcsr = 0xE000ED04;
constexpr uintptr_t kShpr2 = 0xE000ED1C;
constexpr uintptr_t kShpr3 = 0xE000ED20;
constexpr uintptr_t kSystCsr = 0xE000E010;
constexpr uintptr_t kSystRvr = 0xE000E014;
constexpr uintptr_t kSystCvr = 0xE000E018;
constexpr uintptr_t kNvicIpr = 0xE000E400;
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uint32_t kIcsrPendStSet = 1u << 26;

inline volatile uint32_t& reg(uintptr_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}

inline uint32_t ipsr() {
    uint32_t value;
    __asm volatile("mrs %0, ipsr" : "=r"(value));
    return value & 0x1FFu;
}

inline uint32_t basepri() {
    uint32_t value;
    __asm volatile("mrs %0, basepri" : "=r"(value));
    return value;
}

inline void set_basepri(uint32_t value) {
    __asm volatile("msr basepri, %0\n\tisb" : : "r"(value) : "memory");
}

inline uint32_t primask() {
    uint32_t value;
    __asm volatile("mrs %0, primask" : "=r"(value));
    return value;
}

const uint32_t kCeiling = port_m4_priority(PORT_M4_KERNEL_CEILING_LEVEL);
constexpr uint32_t kPaintWord = 0xA5A5A5A5u;
constexpr uint32_t kExcReturnThreadPsp = 0xFFFFFFFDu;
constexpr uint32_t kXpsrThumb = 0x01000000u;

uint32_t core_clock_hz = 25000000u;
uint32_t systick_reload = 0;         // counts per tick, minus one
volatile uint64_t systick_base = 0;  // cycles at the last SysTick wrap
uint64_t ticks = 0;
bool started = false;
void (*point_hook)(void) = nullptr;

// A task that returns from its function (the core never lets one) lands here.
[[noreturn]] void task_returned() { k_app_assert_failed(); }

}  // namespace

// Whose context is on the processor, and the one the next svc 0 switches to.
extern "C" {
KTaskStatic* volatile port_m4_running = nullptr;
KTaskStatic* volatile port_m4_next = nullptr;

// svc 0: the running task's context is saved at sp; returns where the next one's is.
uint32_t* port_m4_switch_context(uint32_t* sp) {
    if (port_m4_running != nullptr) port_m4_running->port = sp;
    port_m4_running = port_m4_next;
    return static_cast<uint32_t*>(port_m4_running->port);
}

uint32_t* port_m4_first_context(void) {
    port_m4_running = port_m4_next;
    return static_cast<uint32_t*>(port_m4_running->port);
}

// PendSV made the interrupted task call this in thread mode.
void port_m4_preempted(void) { k_core_switch_if_needed(); }

void port_m4_systick_wrapped(void) { systick_base = systick_base + systick_reload + 1u; }

void port_m4_systick_tick(void) {
    if (started) k_core_tick_to(++ticks);
}

void port_m4_set_core_clock(uint32_t hz) { core_clock_hz = hz; }
uint32_t port_m4_core_clock_hz(void) { return core_clock_hz; }
uint64_t port_m4_cycle_count(void) { return port_cycles(); }
}

// ================================================================= port contract
void port_task_init(KTaskStatic* task) {
    uint32_t* stack = task->stack;
    const uint32_t words = task->stack_words;
    for (uint32_t i = 0; i < words; ++i) stack[i] = kPaintWord;
    // Full descending stack from the 8-byte aligned top.
    uintptr_t top = reinterpret_cast<uintptr_t>(stack + words) & ~uintptr_t{7};
    uint32_t* sp = reinterpret_cast<uint32_t*>(top) - 18;
    sp[0] = kCeiling;  // starts inside the core's critical section, as k_core_task_entry expects
    for (int i = 1; i <= 8; ++i) sp[i] = 0;  // r4-r11
    sp[9] = kExcReturnThreadPsp;
    sp[10] = reinterpret_cast<uintptr_t>(task);  // r0
    sp[11] = sp[12] = sp[13] = sp[14] = 0;       // r1-r3, r12
    sp[15] = reinterpret_cast<uintptr_t>(&task_returned);
    sp[16] = reinterpret_cast<uintptr_t>(&k_core_task_entry) & ~uintptr_t{1};
    sp[17] = kXpsrThumb;
    task->port = sp;
}

// Room a switch needs below the task's stack pointer: the svc's exception frame and the saved
// context, 8 + 10 words, or 26 + 26 with FPU state (CONTROL.FPCA set).
constexpr uint32_t kSwitchWords = 8 + 10;
constexpr uint32_t kSwitchWordsFpu = 26 + 26;
constexpr uint32_t kGuardWords = 4;  // painted words at the bottom that must stay untouched

static inline bool fpu_context_active() {
    uint32_t control;
    __asm volatile("mrs %0, control" : "=r"(control));
    return (control & 4u) != 0;
}

bool port_task_stack_overflowed(KTaskStatic* task) {
    if (task != port_m4_running || ipsr() != 0) return false;
    uint32_t psp;
    __asm volatile("mrs %0, psp" : "=r"(psp));
    const uint32_t* bottom = task->stack;
    const uint32_t room = fpu_context_active() ? kSwitchWordsFpu : kSwitchWords;
    bool overflowed = psp < reinterpret_cast<uintptr_t>(bottom + kGuardWords + room);
    for (uint32_t i = 0; i < kGuardWords; ++i) overflowed |= bottom[i] != kPaintWord;
    return overflowed;
}

void port_switch(KTaskStatic* from, KTaskStatic* to) {
    (void)from;
    if (to == port_m4_running) return;
    port_m4_next = to;
    __asm volatile("svc 0" : : : "memory");
}

void port_switch_and_exit(KTaskStatic* to) {
    // The deleted task's context is not kept.
    port_m4_running = nullptr;
    port_m4_next = to;
    __asm volatile("svc 0" : : : "memory");
    for (;;) {
    }
}

uint32_t port_task_stack_used_words(KTaskStatic* task) {
    const uint32_t* stack = task->stack;
    uint32_t untouched = 0;
    while (untouched < task->stack_words && stack[untouched] == kPaintWord) ++untouched;
    return task->stack_words - untouched;
}

void port_task_destroy(KTaskStatic* task) { task->port = nullptr; }

void port_start(KTaskStatic* first) {
    // SVC above everything (it switches inside critical sections), PendSV and SysTick below.
    reg(kShpr2) = static_cast<uint32_t>(port_m4_priority(0)) << 24;
    const uint32_t lowest = port_m4_priority(PORT_M4_LOWEST_LEVEL);
    reg(kShpr3) = (lowest << 24) | (lowest << 16);
    systick_reload = core_clock_hz / K_TICK_HZ - 1u;
    reg(kSystCsr) = 0;
    reg(kSystRvr) = systick_reload;
    reg(kSystCvr) = 0;
    reg(kSystCsr) = 0x7;  // processor clock, interrupt, enabled
    started = true;
    port_m4_running = nullptr;
    port_m4_next = first;
    __asm volatile("cpsie i\n\tisb\n\tsvc 0" : : : "memory");
    for (;;) {
    }
}

void port_idle_halt(void) { __asm volatile("dsb\n\twfi\n\tisb" : : : "memory"); }

uint64_t port_cycles(void) {
    if (systick_reload == 0) return 0;
    const uint32_t mask = primask();
    __asm volatile("cpsid i" : : : "memory");
    uint64_t base = systick_base;
    uint32_t value = reg(kSystCvr);
    if (reg(kIcsr) & kIcsrPendStSet) {
        // Wrapped, and the handler has not run yet.
        value = reg(kSystCvr);
        base += systick_reload + 1u;
    }
    if (!mask) __asm volatile("cpsie i" : : : "memory");
    return base + (systick_reload - value);
}

uint64_t port_cycles_polled(void) { return port_cycles(); }

void port_busy_wait_until(uint64_t target_cycle) {
    while (port_cycles() < target_cycle) {
    }
}


bool port_isr_may_call_kernel(void) {
    const uint32_t exception = ipsr();
    uint32_t priority;
    if (exception == 0) return true;
    if (exception >= 16) {
        priority = *reinterpret_cast<volatile uint8_t*>(kNvicIpr + exception - 16);
    } else if (exception == 11) {
        priority = reg(kShpr2) >> 24;
    } else if (exception == 14) {
        priority = (reg(kShpr3) >> 16) & 0xFFu;
    } else if (exception == 15) {
        priority = reg(kShpr3) >> 24;
    } else {
        return false;  // faults, NMI
    }
    return priority >= kCeiling;
}

bool port_irq_masked(void) { return primask() != 0 || basepri() != 0; }

// Test support: an interrupt pended at each point where a task enters the port.
static void reached_point() {
    if (point_hook && ipsr() == 0) point_hook();
}

void port_mask_kernel_irqs(bool masked) {
    if (masked) reached_point();
    set_basepri(masked ? kCeiling : 0u);
    if (!masked) reached_point();
}

uint32_t port_isr_mask_raise(void) {
    reached_point();
    const uint32_t previous = basepri();
    __asm volatile("msr basepri_max, %0\n\tisb" : : "r"(kCeiling) : "memory");
    return previous;
}

void port_isr_mask_restore(uint32_t previous) {
    set_basepri(previous);
    reached_point();
}

void port_irq_global(bool enabled) {
    if (enabled) {
        __asm volatile("cpsie i\n\tisb" : : : "memory");
    } else {
        __asm volatile("cpsid i" : : : "memory");
    }
}

void port_pend_switch(void) {
    if (started) reg(kIcsr) = kIcsrPendSvSet;
}

void port_deliver_interrupts(void) {
    // The interrupt controller delivers by itself once the mask is down.
    __asm volatile("isb" : : : "memory");
}

void port_scheduling_point(void) { reached_point(); }

void port_test_set_point_hook(void (*hook)(void)) { point_hook = hook; }

uint32_t k_core_clock_hz(void) { return core_clock_hz; }
