// Deliberate faults on request (qemu_fault_trigger.h).
#include "qemu_fault_trigger.h"

#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>

namespace {

// Request words the loader may place at kQemuFaultTriggerAddress; only these four start the fault
// thread.
constexpr uint32_t kRequestBus = 0xFA170001u;
constexpr uint32_t kRequestDivide = 0xFA170002u;
constexpr uint32_t kRequestUndefined = 0xFA170003u;
constexpr uint32_t kRequestStackOverflow = 0xFA170004u;

bool known(uint32_t value) {
    return value == kRequestBus || value == kRequestDivide || value == kRequestUndefined ||
           value == kRequestStackOverflow;
}

// Written once by qemu_fault_trigger_start before the thread exists, then only read by
// fault_thread.
uint32_t request;

// Loads recognisable values into r1-r11, then faults with the chosen instruction; r0 holds
// the address read (bus) or the dividend (division).
__attribute__((naked, noinline)) void fault_bus(void) {
    // Naked, so no compiler prologue touches the registers before the loads. .ltorg places the
    // ldr= literals right after the code, and "b ." holds the core if the load does not fault.
    __asm volatile(
        "ldr r0, =0xF0000000\n\t"
        "ldr r1, =0x11111111\n\t ldr r2, =0x22222222\n\t ldr r3, =0x33333333\n\t"
        "ldr r4, =0x44444444\n\t ldr r5, =0x55555555\n\t ldr r6, =0x66666666\n\t"
        "ldr r7, =0x77777777\n\t ldr r8, =0x88888888\n\t ldr r9, =0x99999999\n\t"
        "ldr r10, =0xaaaaaaaa\n\t ldr r11, =0xbbbbbbbb\n\t"
        "ldr r0, [r0]\n\t"
        "b .\n\t"
        ".ltorg");
}

// This faults only because vemo_hal_interrupt_init sets the divide-by-zero trap in CCR; without
// that trap, udiv gives 0 and the code spins on "b .".
__attribute__((naked, noinline)) void fault_divide(void) {
    __asm volatile(
        "ldr r0, =0x12345678\n\t"
        "ldr r1, =0x11111111\n\t ldr r2, =0x22222222\n\t ldr r3, =0x33333333\n\t"
        "ldr r4, =0x44444444\n\t ldr r5, =0x55555555\n\t ldr r6, =0x66666666\n\t"
        "ldr r7, =0x77777777\n\t ldr r8, =0x88888888\n\t ldr r9, =0x99999999\n\t"
        "ldr r10, =0xaaaaaaaa\n\t ldr r11, =0xbbbbbbbb\n\t"
        "movs r12, #0\n\t"
        "udiv r12, r0, r12\n\t"
        "b .\n\t"
        ".ltorg");
}

__attribute__((naked, noinline)) void fault_undefined(void) {
    __asm volatile(
        "ldr r0, =0x0badc0de\n\t"
        "ldr r1, =0x11111111\n\t ldr r2, =0x22222222\n\t ldr r3, =0x33333333\n\t"
        "ldr r4, =0x44444444\n\t ldr r5, =0x55555555\n\t ldr r6, =0x66666666\n\t"
        "ldr r7, =0x77777777\n\t ldr r8, =0x88888888\n\t ldr r9, =0x99999999\n\t"
        "ldr r10, =0xaaaaaaaa\n\t ldr r11, =0xbbbbbbbb\n\t"
        "udf #0\n\t"
        "b .\n\t"
        ".ltorg");
}

// Goes deeper, 64 bytes of stack a level, until less than kStackLeftBytes were ever left,
// then waits there: the wait's own frames run past the bottom, and its switch finds it.
constexpr size_t kStackLeftBytes = 96;

// The volatile 16-word array makes each level take at least 64 bytes of stack. Adding frame[0]
// after the recursive call keeps it from becoming a tail call, so the frames pile up.
__attribute__((noinline)) uint32_t deep(uint32_t level) {
    volatile uint32_t frame[16];
    frame[0] = level;
    if (vemo_thread_get_stack_space(vemo_thread_get_current_id()) < kStackLeftBytes) {
        vemo_delay_tick(1);
        return frame[0];
    }
    return deep(level + 1) + frame[0];
}

int32_t fault_thread(void*) {
    // Waits 1000 ticks first. fault_bus, fault_divide and fault_undefined either fault or spin, so
    // they never return to the checks that follow.
    vemo_delay_tick(1000);
    if (request == kRequestBus) fault_bus();
    if (request == kRequestDivide) fault_divide();
    if (request == kRequestUndefined) fault_undefined();
    if (request == kRequestStackOverflow) deep(0);
    return 0;
}

}  // namespace

void qemu_fault_trigger_start(void) {
    // Volatile read of the word that QEMU's loader wrote. RAM holding no request has some other
    // value, which known() turns away.
    request = *reinterpret_cast<volatile uint32_t*>(kQemuFaultTriggerAddress);
    if (!known(request)) return;
    // 1024 bytes of stack, which deep() works through when the stack-overflow request is given.
    VemoThread* thread = vemo_thread_alloc_ex("FaultTest", 1024, fault_thread, nullptr);
    vemo_thread_start(thread);
}
