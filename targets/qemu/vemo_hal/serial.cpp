// Serial ports of the qemu board. The shared driver speaks to the chip's 16550-style
// registers; here each port is a CMSDK UART behind a small translation of those registers:
// USART0 (the link) is CMSDK UART1, interrupt-driven; the ULP UART (the log) is UART0 and
// the chip's UART1 is UART2, both polled. The link has no RTS/CTS wires: the far side is
// always taken as present and ready, and QEMU holds back input the board has not read.
// Its receive and transmit "DMA" transfers (dma.cpp) are served by the UART's interrupts.
#include <vemo/hal/vemo_hal_serial.h>

#include <vemo/core/check.h>

#include "../cmsdk_uart.h"
#include "../qemu_board.h"
#include "qemu_link_uart.h"

namespace {

using namespace cmsdk_uart;

// 16550 bits the shared driver reads.
constexpr uint32_t kLcrDlab = 0x80;
constexpr uint32_t kUsrTfnf = 0x02, kUsrTfe = 0x04, kUsrRfne = 0x08;
constexpr uint32_t kLsrDataReady = 0x01, kLsrThrEmpty = 0x20, kLsrTxEmpty = 0x40;
constexpr uint32_t kIirFifosOn = 0xC0, kIirNoInterrupt = 0x01;
constexpr uint32_t kSrrRxReset = 0x02;

struct Port {
    uintptr_t chip_base;
    uintptr_t uart;
    bool link;
    bool powered;
    uint32_t lcr, ier, fcr, mcr, dll, dlh, dlf, sfe;
};

Port ports[] = {
    {VEMO_HAL_SERIAL_USART0_BASE, kQemuUart1, true, false, 0, 0, 0, 0, 0, 0, 0, 0},
    {VEMO_HAL_SERIAL_UART1_BASE, kQemuUart2, false, false, 0, 0, 0, 0, 0, 0, 0, 0},
    {VEMO_HAL_SERIAL_ULPUART_BASE, kQemuUart0, false, false, 0, 0, 0, 0, 0, 0, 0, 0},
};

Port* port_at(uintptr_t address, uint32_t* offset) {
    for (Port& p : ports) {
        if (address >= p.chip_base && address < p.chip_base + 0x100) {
            *offset = static_cast<uint32_t>(address - p.chip_base);
            return &p;
        }
    }
    return nullptr;
}

Port& port(VemoHalSerialId id) {
    vemo_check(id < VemoHalSerialIdMax);
    return ports[id];
}

bool tx_room(const Port& p) {
    if (p.link) return qemu_link_uart_tx_room();
    return (reg(p.uart, kState) & kStateTxFull) == 0;
}

bool rx_ready(const Port& p) {
    if (p.link) return qemu_link_uart_rx_available();
    return (reg(p.uart, kState) & kStateRxFull) != 0;
}

uint32_t read_status(const Port& p) {
    uint32_t usr = 0;
    if (tx_room(p)) usr |= kUsrTfnf | kUsrTfe;
    if (rx_ready(p)) usr |= kUsrRfne;
    return usr;
}

}  // namespace

uint32_t vemo_hal_serial_board_read(uintptr_t address) {
    uint32_t offset = 0;
    Port* p = port_at(address, &offset);
    vemo_check(p != nullptr);
    switch (offset) {
        case VemoHalSerialRegRbrThrDll:
            if (p->lcr & kLcrDlab) return p->dll;
            if (p->link) return qemu_link_uart_rx_byte();
            return rx_ready(*p) ? (reg(p->uart, kData) & 0xFFu) : 0;
        case VemoHalSerialRegIerDlh:
            return (p->lcr & kLcrDlab) ? p->dlh : p->ier;
        case VemoHalSerialRegIirFcr:
            return kIirFifosOn | kIirNoInterrupt;
        case VemoHalSerialRegLcr:
            return p->lcr;
        case VemoHalSerialRegMcr:
            return p->mcr;
        case VemoHalSerialRegLsr: {
            uint32_t lsr = 0;
            if (rx_ready(*p)) lsr |= kLsrDataReady;
            if (tx_room(*p)) lsr |= kLsrThrEmpty | kLsrTxEmpty;
            return lsr;
        }
        case VemoHalSerialRegUsr:
            return read_status(*p);
        case VemoHalSerialRegSfe:
            return p->sfe;
        case VemoHalSerialRegDlf:
            return p->dlf;
        default:
            return 0;
    }
}

void vemo_hal_serial_board_write(uintptr_t address, uint32_t value) {
    uint32_t offset = 0;
    Port* p = port_at(address, &offset);
    vemo_check(p != nullptr);
    switch (offset) {
        case VemoHalSerialRegRbrThrDll:
            if (p->lcr & kLcrDlab) {
                p->dll = value;
            } else if (p->link) {
                qemu_link_uart_tx_byte(static_cast<uint8_t>(value));
            } else {
                while (reg(p->uart, kState) & kStateTxFull) {
                }
                reg(p->uart, kData) = value & 0xFFu;
            }
            break;
        case VemoHalSerialRegIerDlh:
            if (p->lcr & kLcrDlab) p->dlh = value; else p->ier = value;
            break;
        case VemoHalSerialRegIirFcr:
            p->fcr = value;
            break;
        case VemoHalSerialRegLcr:
            p->lcr = value;
            break;
        case VemoHalSerialRegMcr:
            p->mcr = value;
            break;
        case VemoHalSerialRegSrr:
            if ((value & kSrrRxReset) && p->link) qemu_link_uart_rx_flush();
            break;
        case VemoHalSerialRegSfe:
            p->sfe = value;
            break;
        case VemoHalSerialRegDlf:
            p->dlf = value;
            break;
        default:
            break;  // DMASA and the rest: nothing to do without a DMA controller
    }
}

void vemo_hal_serial_board_power_up(VemoHalSerialId id) {
    Port& p = port(id);
    p.powered = true;
    // The wire's rate means nothing to QEMU; the UART only wants a divisor of 16 or more.
    reg(p.uart, kBaudDiv) = kQemuCoreClockHz / 115200u;
    if (p.link) {
        qemu_link_uart_start();
    } else {
        reg(p.uart, kCtrl) = kCtrlTxEnable | kCtrlRxEnable;
    }
}

void vemo_hal_serial_board_power_down(VemoHalSerialId id) {
    Port& p = port(id);
    p.powered = false;
    if (p.link) {
        qemu_link_uart_stop();
    } else if (p.uart != kQemuUart0) {
        // The log UART stays on: the crash report writes to it whatever the log port is.
        reg(p.uart, kCtrl) = 0;
    }
}

void vemo_hal_serial_board_set_flow_control_pins(VemoHalSerialId id,
                                                 VemoHalSerialHwFlowControl mode) {
    // No RTS/CTS wires on this board's UARTs.
    (void)id;
    (void)mode;
}

bool vemo_hal_serial_board_read_pin(VemoHalSerialId id, VemoHalSerialPin pin) {
    // Without flow-control wires both lines read asserted (low): the other side counts as
    // present and ready. Data lines idle high.
    if (id == VemoHalSerialIdUsart0 && (pin == VemoHalSerialPinCts || pin == VemoHalSerialPinRts)) {
        return false;
    }
    return true;
}
