// Link UART of the qemu board: see qemu_link_uart.h.
#include "qemu_link_uart.h"

#include <kernel/cortex_m4/port_cortex_m4.h>
#include <vemo/core/critical.h>

#include "../cmsdk_uart.h"
#include "../qemu_board.h"

namespace {

using namespace cmsdk_uart;

// Below the kernel's ceiling: the completion callbacks signal threads.
constexpr uint32_t kLinkIrqLevel = PORT_M4_KERNEL_CEILING_LEVEL + 1;
constexpr uint32_t kRingBytes = 256;

struct LinkUart {
    uint8_t ring[kRingBytes];
    uint32_t ring_head;  // written by the receive interrupt
    uint32_t ring_tail;  // read by the owner
    bool ring_stalled;   // ring full: the byte waits in the UART, QEMU holds the rest back
    uint8_t* rx_buffer;
    uint32_t rx_count;
    uint32_t rx_done;
    bool rx_active;
    bool rx_complete;  // finished from the ring: reported by the interrupt
    const uint8_t* tx_buffer;
    uint32_t tx_count;
    uint32_t tx_done;
    bool tx_active;
    QemuLinkUartCallback rx_callback;
    void* rx_context;
    QemuLinkUartCallback tx_callback;
    void* tx_context;
};

LinkUart link;

volatile uint32_t& uart(uintptr_t offset) { return reg(kQemuUart1, offset); }

// The owner changes shared state with the kernel's interrupts masked, which holds off the
// link's interrupts (below the ceiling) and thread switches alike. Turning the two lines off
// in the NVIC did not: a thread switched in could turn them back on under another's change.
using Masked = vemo::CriticalSection;

void set_lines(bool on) {
    if (on) {
        qemu_nvic_enable(kQemuIrqLinkUartRx, kLinkIrqLevel);
        qemu_nvic_enable(kQemuIrqLinkUartTx, kLinkIrqLevel);
    } else {
        qemu_nvic_disable(kQemuIrqLinkUartRx);
        qemu_nvic_disable(kQemuIrqLinkUartTx);
    }
}

uint32_t ring_used() { return link.ring_head - link.ring_tail; }

void set_control() {
    uint32_t ctrl = kCtrlTxEnable | kCtrlRxEnable;
    if (!link.ring_stalled) ctrl |= kCtrlRxIntEnable;
    if (link.tx_active) ctrl |= kCtrlTxIntEnable;
    uart(kCtrl) = ctrl;
}

// Moves bytes from the ring into the running receive transfer.
void drain_ring_into_transfer() {
    while (link.rx_active && ring_used() > 0) {
        link.rx_buffer[link.rx_done++] = link.ring[link.ring_tail % kRingBytes];
        link.ring_tail = link.ring_tail + 1;
        if (link.rx_done == link.rx_count) {
            link.rx_active = false;
            link.rx_complete = true;
        }
    }
}

void receive_pending_bytes() {
    while (uart(kState) & kStateRxFull) {
        if (link.rx_active) {
            link.rx_buffer[link.rx_done++] = static_cast<uint8_t>(uart(kData));
            if (link.rx_done == link.rx_count) {
                link.rx_active = false;
                link.rx_complete = true;
            }
        } else if (ring_used() < kRingBytes) {
            link.ring[link.ring_head % kRingBytes] = static_cast<uint8_t>(uart(kData));
            link.ring_head = link.ring_head + 1;
        } else {
            link.ring_stalled = true;
            break;
        }
    }
}

void feed_transmitter() {
    while (link.tx_active && !(uart(kState) & kStateTxFull)) {
        if (link.tx_done == link.tx_count) {
            link.tx_active = false;
            break;
        }
        uart(kData) = link.tx_buffer[link.tx_done++];
    }
}

}  // namespace

extern "C" void qemu_link_uart_rx_irq(void) {
    uart(kIntStatus) = kIntRx;
    receive_pending_bytes();
    set_control();
    if (link.rx_complete) {
        link.rx_complete = false;
        if (link.rx_callback) link.rx_callback(link.rx_context);
    }
}

extern "C" void qemu_link_uart_tx_irq(void) {
    uart(kIntStatus) = kIntTx;
    const bool was_active = link.tx_active;
    feed_transmitter();
    // Finished once the last byte is in the UART and the one before it has left.
    if (was_active && !link.tx_active) {
        set_control();
        if (link.tx_callback) link.tx_callback(link.tx_context);
    } else {
        set_control();
    }
}

void qemu_link_uart_start(void) {
    {
        Masked masked;
        link.ring_head = link.ring_tail = 0;
        link.ring_stalled = false;
        link.rx_active = link.tx_active = link.rx_complete = false;
        uart(kIntStatus) = kIntRx | kIntTx;
        set_control();
        set_lines(true);
    }
    // A byte that arrived before the interrupt was on.
    qemu_nvic_pend(kQemuIrqLinkUartRx);
}

void qemu_link_uart_stop(void) {
    Masked masked;
    link.rx_active = link.tx_active = false;
    uart(kCtrl) = 0;
    set_lines(false);
}

bool qemu_link_uart_rx_available(void) {
    Masked masked;
    return ring_used() > 0;
}

uint8_t qemu_link_uart_rx_byte(void) {
    Masked masked;
    if (ring_used() == 0) return 0;
    const uint8_t byte = link.ring[link.ring_tail % kRingBytes];
    link.ring_tail = link.ring_tail + 1;
    if (link.ring_stalled) {
        link.ring_stalled = false;
        set_control();
        qemu_nvic_pend(kQemuIrqLinkUartRx);
    }
    return byte;
}

void qemu_link_uart_rx_flush(void) {
    Masked masked;
    link.ring_tail = link.ring_head;
    if (link.ring_stalled) {
        link.ring_stalled = false;
        set_control();
        qemu_nvic_pend(kQemuIrqLinkUartRx);
    }
}

bool qemu_link_uart_tx_room(void) {
    return !link.tx_active && !(uart(kState) & kStateTxFull);
}

void qemu_link_uart_tx_byte(uint8_t byte) {
    while (!qemu_link_uart_tx_room()) {
    }
    uart(kData) = byte;
}

void qemu_link_uart_set_callbacks(QemuLinkUartCallback rx_done, void* rx_context,
                                  QemuLinkUartCallback tx_done, void* tx_context) {
    Masked masked;
    if (rx_done) {
        link.rx_callback = rx_done;
        link.rx_context = rx_context;
    }
    if (tx_done) {
        link.tx_callback = tx_done;
        link.tx_context = tx_context;
    }
}

void qemu_link_uart_rx_transfer(uint8_t* buffer, uint32_t count) {
    Masked masked;
    link.rx_buffer = buffer;
    link.rx_count = count;
    link.rx_done = 0;
    link.rx_complete = false;
    link.rx_active = count > 0;
    drain_ring_into_transfer();
    if (link.ring_stalled) {
        link.ring_stalled = false;
        set_control();
    }
    // Bytes waiting in the UART, and a transfer finished from the ring, are the interrupt's.
    qemu_nvic_pend(kQemuIrqLinkUartRx);
}

void qemu_link_uart_tx_transfer(const uint8_t* buffer, uint32_t count) {
    Masked masked;
    link.tx_buffer = buffer;
    link.tx_count = count;
    link.tx_done = 0;
    link.tx_active = count > 0;
    uart(kIntStatus) = kIntTx;
    set_control();
    qemu_nvic_pend(kQemuIrqLinkUartTx);
}
