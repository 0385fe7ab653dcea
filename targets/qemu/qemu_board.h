// The qemu board (QEMU's mps2-an386): what its own files share.
#pragma once

#include <stdint.h>

// Device interrupt lines of the machine that this board uses.
constexpr uint32_t kQemuIrqCount = 32;
constexpr uint32_t kQemuIrqLinkUartRx = 2;  // CMSDK UART1
constexpr uint32_t kQemuIrqLinkUartTx = 3;
constexpr uint32_t kQemuIrqSlotBase = 24;   // the five registrable slots: free lines 24 to 28

// The core and peripheral clock of the machine.
constexpr uint32_t kQemuCoreClockHz = 25000000;

// CMSDK APB UARTs: UART0 is the log (QEMU's first serial port), UART1 the link to the host,
// UART2 stands in for the chip's UART1.
constexpr uintptr_t kQemuUart0 = 0x40004000;
constexpr uintptr_t kQemuUart1 = 0x40005000;
constexpr uintptr_t kQemuUart2 = 0x40006000;

extern "C" {
// Board set-up before the runtime: clocks, the log UART, the cycle counter's clock.
void qemu_board_early(void);

void qemu_link_uart_rx_irq(void);
void qemu_link_uart_tx_irq(void);
void qemu_slot0_irq(void);
void qemu_slot1_irq(void);
void qemu_slot2_irq(void);
void qemu_slot3_irq(void);
void qemu_slot4_irq(void);
void qemu_unexpected_handler(void);
void qemu_systick_handler(void);

// Interrupt controller of the board.
void qemu_nvic_enable(uint32_t irq, uint32_t level);
void qemu_nvic_disable(uint32_t irq);
void qemu_nvic_pend(uint32_t irq);
void qemu_nvic_clear_pending(uint32_t irq);

// Writes to the log UART by polling (any context, also the crash path).
void qemu_log_uart_write(const uint8_t* data, uint32_t size);
}
