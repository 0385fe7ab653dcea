// The link's UART on the qemu board (CMSDK UART1), interrupt-driven: received bytes go to
// the running receive transfer or, between transfers, to a small ring that polled reads
// take from; a transmit transfer is fed from the transmit interrupt. Transfers complete
// with their callback in the interrupt, as a DMA channel's would.
#pragma once

#include <stddef.h>
#include <stdint.h>

using QemuLinkUartCallback = void (*)(void* context);

void qemu_link_uart_start(void);
void qemu_link_uart_stop(void);
// Polled use (link start-up).
bool qemu_link_uart_rx_available(void);
uint8_t qemu_link_uart_rx_byte(void);  // 0 when nothing is there
void qemu_link_uart_rx_flush(void);
bool qemu_link_uart_tx_room(void);     // no transfer running and the UART takes a byte
void qemu_link_uart_tx_byte(uint8_t byte);
// Transfers; a new one replaces a running one of the same direction.
void qemu_link_uart_set_callbacks(QemuLinkUartCallback rx_done, void* rx_context,
                                  QemuLinkUartCallback tx_done, void* tx_context);
void qemu_link_uart_rx_transfer(uint8_t* buffer, uint32_t count);
void qemu_link_uart_tx_transfer(const uint8_t* buffer, uint32_t count);
