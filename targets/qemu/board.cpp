// Board basics of the qemu board: clocks, the interrupt controller, the tick handler and the
// log UART's polled output.
#include <kernel/cortex_m4/port_cortex_m4.h>
#include <kernel/kernel.h>
#include <vemo/hal/vemo_hal_interrupt.h>

#include "cmsdk_uart.h"
#include "qemu_board.h"

namespace {

constexpr uintptr_t kNvicIser = 0xE000E100;
constexpr uintptr_t kNvicIcer = 0xE000E180;
constexpr uintptr_t kNvicIspr = 0xE000E200;
constexpr uintptr_t kNvicIcpr = 0xE000E280;
constexpr uintptr_t kNvicIpr = 0xE000E400;

volatile uint32_t& word(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

}  // namespace

void qemu_nvic_enable(uint32_t irq, uint32_t level) {
    *reinterpret_cast<volatile uint8_t*>(kNvicIpr + irq) = port_m4_priority(level);
    word(kNvicIser + 4 * (irq / 32)) = 1u << (irq % 32);
}

void qemu_nvic_disable(uint32_t irq) { word(kNvicIcer + 4 * (irq / 32)) = 1u << (irq % 32); }

void qemu_nvic_pend(uint32_t irq) { word(kNvicIspr + 4 * (irq / 32)) = 1u << (irq % 32); }

void qemu_nvic_clear_pending(uint32_t irq) { word(kNvicIcpr + 4 * (irq / 32)) = 1u << (irq % 32); }

void qemu_log_uart_write(const uint8_t* data, uint32_t size) {
    using namespace cmsdk_uart;
    for (uint32_t i = 0; i < size; ++i) {
        while (reg(kQemuUart0, kState) & kStateTxFull) {
        }
        reg(kQemuUart0, kData) = data[i];
    }
}

void qemu_board_early(void) {
    using namespace cmsdk_uart;
    port_m4_set_core_clock(kQemuCoreClockHz);
    // The log UART is on from reset, so that a crash at any point can be reported.
    reg(kQemuUart0, kBaudDiv) = kQemuCoreClockHz / 115200u;
    reg(kQemuUart0, kCtrl) = kCtrlTxEnable | kCtrlRxEnable;
}

void qemu_systick_handler(void) {
    port_m4_systick_wrapped();
    const uint32_t start = k_cycle_count();
    port_m4_systick_tick();
    vemo_hal_interrupt_account_time(start);
}

void qemu_unexpected_handler(void) {
    // Device interrupts nobody uses have empty handlers.
}
