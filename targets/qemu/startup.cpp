// Reset path and vector table of the qemu board (mps2-an386: Cortex-M4F, CMSDK peripherals).
#include <stdint.h>
#include <string.h>

#include <kernel/cortex_m4/port_cortex_m4.h>
#include <vemo/vemo_main.h>

#include "qemu_board.h"

extern "C" {
extern uint32_t __data_start[], __data_end[], __data_load[], __bss_start[], __bss_end[];
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

[[noreturn]] void qemu_reset_handler(void);
void qemu_fault_entry(void);  // faults.S
void qemu_systick_handler(void);
}

namespace {

constexpr uintptr_t kCpacr = 0xE000ED88;
constexpr uintptr_t kVtor = 0xE000ED08;

using Handler = void (*)(void);

}  // namespace

// Exceptions 1 to 15, then the board's device interrupts.
extern "C" __attribute__((section(".vectors"), used))
const Handler qemu_vectors[16 + kQemuIrqCount] = {
    reinterpret_cast<Handler>(__main_stack_top),
    qemu_reset_handler,
    qemu_fault_entry,  // NMI
    qemu_fault_entry,  // HardFault
    qemu_fault_entry,  // MemManage
    qemu_fault_entry,  // BusFault
    qemu_fault_entry,  // UsageFault
    nullptr, nullptr, nullptr, nullptr,
    port_m4_svc_handler,
    qemu_fault_entry,  // DebugMonitor
    nullptr,
    port_m4_pendsv_handler,
    qemu_systick_handler,
    qemu_unexpected_handler,  // IRQ 0
    qemu_unexpected_handler,  // IRQ 1
    qemu_link_uart_rx_irq,  // IRQ 2
    qemu_link_uart_tx_irq,  // IRQ 3
    qemu_unexpected_handler,  // IRQ 4
    qemu_unexpected_handler,  // IRQ 5
    qemu_unexpected_handler,  // IRQ 6
    qemu_unexpected_handler,  // IRQ 7
    qemu_unexpected_handler,  // IRQ 8
    qemu_unexpected_handler,  // IRQ 9
    qemu_unexpected_handler,  // IRQ 10
    qemu_unexpected_handler,  // IRQ 11
    qemu_unexpected_handler,  // IRQ 12
    qemu_unexpected_handler,  // IRQ 13
    qemu_unexpected_handler,  // IRQ 14
    qemu_unexpected_handler,  // IRQ 15
    qemu_unexpected_handler,  // IRQ 16
    qemu_unexpected_handler,  // IRQ 17
    qemu_unexpected_handler,  // IRQ 18
    qemu_unexpected_handler,  // IRQ 19
    qemu_unexpected_handler,  // IRQ 20
    qemu_unexpected_handler,  // IRQ 21
    qemu_unexpected_handler,  // IRQ 22
    qemu_unexpected_handler,  // IRQ 23
    qemu_slot0_irq,  // IRQ 24
    qemu_slot1_irq,  // IRQ 25
    qemu_slot2_irq,  // IRQ 26
    qemu_slot3_irq,  // IRQ 27
    qemu_slot4_irq,  // IRQ 28
    qemu_unexpected_handler,  // IRQ 29
    qemu_unexpected_handler,  // IRQ 30
    qemu_unexpected_handler,  // IRQ 31
};

// The main stack is painted below the reset path's frames, so its deepest use (handlers
// after the scheduler starts) can be read from memory (scripts/m4-report.py).
__attribute__((naked)) static void paint_main_stack(void) {
    __asm volatile(
        "ldr r0, =__main_stack_bottom\n\t"
        "sub r1, sp, #64\n\t"
        "ldr r2, =0xA5A5A5A5\n\t"
        "1: cmp r0, r1\n\t"
        "bhs 2f\n\t"
        "str r2, [r0], #4\n\t"
        "b 1b\n\t"
        "2: bx lr\n\t"
        ".ltorg");
}

void qemu_reset_handler(void) {
    paint_main_stack();
    // FPU: full access for CP10 and CP11 before any code may use it.
    *reinterpret_cast<volatile uint32_t*>(kCpacr) |= 0xFu << 20;
    __asm volatile("dsb\n\tisb" : : : "memory");
    *reinterpret_cast<volatile uint32_t*>(kVtor) = reinterpret_cast<uintptr_t>(qemu_vectors);
    memcpy(__data_start, __data_load,
           static_cast<size_t>(reinterpret_cast<uint8_t*>(__data_end) -
                               reinterpret_cast<uint8_t*>(__data_start)));
    memset(__bss_start, 0,
           static_cast<size_t>(reinterpret_cast<uint8_t*>(__bss_end) -
                               reinterpret_cast<uint8_t*>(__bss_start)));
    for (auto** f = __preinit_array_start; f != __preinit_array_end; ++f) (**f)();
    for (auto** f = __init_array_start; f != __init_array_end; ++f) (**f)();
    qemu_board_early();
    vemo_main();
}
