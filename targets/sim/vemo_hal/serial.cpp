// Simulator side of the serial driver: register access goes to the simulated UART blocks,
// clocks and pins need nothing but the power gate, and USART0's flow-control pins are the
// wire's lines (active low). Called from firmware threads and the DMA interrupt.
#include <vemo/hal/vemo_hal_serial.h>

#include <vemo/core/check.h>

#include <chip/sim_uart.h>
#include <chip/sim_wire.h>

namespace {

SimUart& port(VemoHalSerialId id) {
    switch (id) {
        case VemoHalSerialIdUsart0:
            return sim_uart_usart0();
        case VemoHalSerialIdUart1:
            return sim_uart_uart1();
        case VemoHalSerialIdUlpuart:
            return sim_uart_ulpuart();
        default:
            vemo_crash("No such serial port");
    }
}

}  // namespace

uint32_t vemo_hal_serial_board_read(uintptr_t address) {
    uint32_t offset = 0;
    SimUart* uart = sim_uart_at(address, &offset);
    vemo_check(uart != nullptr);
    return uart->read(offset);
}

void vemo_hal_serial_board_write(uintptr_t address, uint32_t value) {
    uint32_t offset = 0;
    SimUart* uart = sim_uart_at(address, &offset);
    vemo_check(uart != nullptr);
    uart->write(offset, value);
}

void vemo_hal_serial_board_power_up(VemoHalSerialId id) { port(id).power(true); }

void vemo_hal_serial_board_power_down(VemoHalSerialId id) { port(id).power(false); }

void vemo_hal_serial_board_set_flow_control_pins(VemoHalSerialId id,
                                                 VemoHalSerialHwFlowControl mode) {
    // The simulated USART0 always has its RTS and CTS routed to the wire.
    (void)id;
    (void)mode;
}

bool vemo_hal_serial_board_read_pin(VemoHalSerialId id, VemoHalSerialPin pin) {
    if (id == VemoHalSerialIdUsart0) {
        if (pin == VemoHalSerialPinCts) return !sim_wire_far_rts();
        if (pin == VemoHalSerialPinRts) return !sim_uart_usart0().rts_asserted();
    }
    // Data lines idle high between bytes.
    return true;
}
