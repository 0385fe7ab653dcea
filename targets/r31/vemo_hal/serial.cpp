// Chip side of the serial driver on the r31 board: the UART registers, their clocks and pins.
#include <vemo/hal/vemo_hal_serial.h>

#include <vemo/core/check.h>

#include "r31_chip.h"

namespace {

using r31::BusClock;
using r31::Pin;
using r31::PinDomain;
using r31::PinMode;
using r31::PinPull;
using r31::PinSpeed;

// Numbers written by pin_configure into the pad's 4-bit function field.
constexpr uint8_t kAltUsart0 = 2;  // GpioAltFn2USART0_RX / _TX / CTS / RTS
constexpr uint8_t kAltUart1 = 6;
// Functions of the two internal HP pins, 72 and 75, through which UART1 reaches its ULP pads.
constexpr uint8_t kAltUart1RouteRx = 6;
constexpr uint8_t kAltUart1RouteTx = 9;
constexpr uint8_t kAltUlpUartHp = 9;
constexpr uint8_t kAltUlpUartUlp = 3;  // GpioAltFn3ULP_UART_RX / _TX

// Per port, one entry per VemoHalSerialPin; present marks the pins that exist and is checked by
// vemo_hal_serial_board_read_pin.
struct PortPins {
    Pin pins[VemoHalSerialPinMax];
    bool present[VemoHalSerialPinMax];
};

// Rows follow VemoHalSerialId: USART0 has four HP pins, UART1 two ULP pins and the ULP UART two HP
// pins. Power-up configures the ULP UART's pads by number, so its row is used only for reading
// pins.
constexpr PortPins kPins[VemoHalSerialIdMax] = {
    {{{PinDomain::Hp, 54}, {PinDomain::Hp, 55}, {PinDomain::Hp, 53}, {PinDomain::Hp, 56}},
     {true, true, true, true}},
    {{{PinDomain::Ulp, 11}, {PinDomain::Ulp, 8}, {}, {}}, {true, true, false, false}},
    {{{PinDomain::Hp, 9}, {PinDomain::Hp, 8}, {}, {}}, {true, true, false, false}},
};

// Selects the core clock for a UART's serial clock: source 1 into the select field, wait for
// the switch, then a divider of 0.
void select_core_clock(uint32_t select_shift, uint32_t done_bit, uint32_t divider_shift) {
    // Writes 1 into the 3-bit select field and spins on the done bit, so the divider is written
    // only after the switch. USART0, for example, uses select bits 0 to 2, done bit 10 and divider
    // bits 3 to 6.
    r31::set_field(r31::kM4ClockConfig, select_shift, 3, 1);
    while ((r31::reg(r31::kM4ClockStatus) & (1u << done_bit)) == 0) {
    }
    r31::set_field(r31::kM4ClockConfig, divider_shift, 4, 0);
}

// RX becomes an input with the given pull, TX a push-pull output; both are fast and take the same
// function.
void configure_rx_tx(Pin rx, Pin tx, PinPull rx_pull, uint8_t function) {
    r31::pin_configure(rx, PinMode::Input, rx_pull, PinSpeed::High, function);
    r31::pin_configure(tx, PinMode::OutputPushPull, PinPull::None, PinSpeed::High, function);
}

}  // namespace

// Raw access for the shared serial driver; the address is used as given.
uint32_t vemo_hal_serial_board_read(uintptr_t address) { return r31::reg(address); }

void vemo_hal_serial_board_write(uintptr_t address, uint32_t value) { r31::reg(address) = value; }

// Clocks are gated on first, then the serial clock source is chosen, and the pads are set up last.
void vemo_hal_serial_board_power_up(VemoHalSerialId id) {
    switch (id) {
        case VemoHalSerialIdUsart0:
            r31::bus_clock_enable(BusClock::Usart1Pclk);
            r31::bus_clock_enable(BusClock::Usart1Sclk);
            select_core_clock(0, 10, 3);
            configure_rx_tx(kPins[id].pins[VemoHalSerialPinRx], kPins[id].pins[VemoHalSerialPinTx],
                            PinPull::Up, kAltUsart0);
            break;
        case VemoHalSerialIdUart1:
            r31::bus_clock_enable(BusClock::Usart2Pclk);
            r31::bus_clock_enable(BusClock::Usart2Sclk);
            // UART1 uses select bits 7 to 9, done bit 11 and divider bits 10 to 13.
            select_core_clock(7, 11, 10);
            configure_rx_tx(kPins[id].pins[VemoHalSerialPinRx], kPins[id].pins[VemoHalSerialPinTx],
                            PinPull::Up, kAltUart1);
            // The ULP pads reach the UART through two internal HP pins.
            r31::pin_configure({PinDomain::Hp, 72}, PinMode::Input, PinPull::None, PinSpeed::High,
                               kAltUart1RouteRx);
            r31::pin_configure({PinDomain::Hp, 75}, PinMode::OutputPushPull, PinPull::None,
                               PinSpeed::High, kAltUart1RouteTx);
            break;
        case VemoHalSerialIdUlpuart:
            r31::bus_clock_enable(BusClock::UlpPclkUart);
            r31::bus_clock_enable(BusClock::UlpSclkUart);
            r31::bus_clock_enable(BusClock::UlpssClk);
            // Writes 6 into the ULP UART select field (bits 1 to 4) and clears the gating field
            // (bits 25 to 30).
            r31::set_field(r31::kUlpClockConfig, 1, 4, 6);
            r31::set_field(r31::kM4ClockConfig2, 25, 6, 0);
            // Both pad pairs are set up: HP 8 and 9 with function 9, and ULP 2 and 3 with function
            // 3.
            r31::pin_configure({PinDomain::Hp, 8}, PinMode::Input, PinPull::Up, PinSpeed::High,
                               kAltUlpUartHp);
            r31::pin_configure({PinDomain::Hp, 9}, PinMode::OutputPushPull, PinPull::None,
                               PinSpeed::High, kAltUlpUartHp);
            r31::pin_configure({PinDomain::Ulp, 2}, PinMode::Input, PinPull::None, PinSpeed::High,
                               kAltUlpUartUlp);
            r31::pin_configure({PinDomain::Ulp, 3}, PinMode::OutputPushPull, PinPull::None,
                               PinSpeed::High, kAltUlpUartUlp);
            break;
        default:
            vemo_crash("No such serial port");
    }
}

// Only the clocks are gated off, and the pads keep their configuration. The ULP clocks are turned
// off in the reverse of their enable order.
void vemo_hal_serial_board_power_down(VemoHalSerialId id) {
    switch (id) {
        case VemoHalSerialIdUsart0:
            r31::bus_clock_disable(BusClock::Usart1Pclk);
            r31::bus_clock_disable(BusClock::Usart1Sclk);
            break;
        case VemoHalSerialIdUart1:
            r31::bus_clock_disable(BusClock::Usart2Pclk);
            r31::bus_clock_disable(BusClock::Usart2Sclk);
            break;
        case VemoHalSerialIdUlpuart:
            r31::bus_clock_disable(BusClock::UlpssClk);
            r31::bus_clock_disable(BusClock::UlpSclkUart);
            r31::bus_clock_disable(BusClock::UlpPclkUart);
            break;
        default:
            vemo_crash("No such serial port");
    }
}

void vemo_hal_serial_board_set_flow_control_pins(VemoHalSerialId id,
                                                 VemoHalSerialHwFlowControl mode) {
    // Only USART0 has CTS and RTS pins; any other port returns without change.
    if (id != VemoHalSerialIdUsart0) return;
    const Pin cts = kPins[id].pins[VemoHalSerialPinCts];
    const Pin rts = kPins[id].pins[VemoHalSerialPinRts];
    if (mode == VemoHalSerialHwFlowControlRtsCts) {
        r31::pin_configure(cts, PinMode::Input, PinPull::Up, PinSpeed::High, kAltUsart0);
        r31::pin_configure(rts, PinMode::OutputPushPull, PinPull::None, PinSpeed::High, kAltUsart0);
    } else {
        // Without RTS/CTS both pads go back to plain GPIO inputs with no pull.
        r31::pin_configure(cts, PinMode::Input, PinPull::None, PinSpeed::Low, 0);
        r31::pin_configure(rts, PinMode::Input, PinPull::None, PinSpeed::Low, 0);
    }
}

bool vemo_hal_serial_board_read_pin(VemoHalSerialId id, VemoHalSerialPin pin) {
    // A pin must exist on that port, so asking for UART1's CTS fails the check because its present
    // flag is false.
    vemo_check(id < VemoHalSerialIdMax && pin < VemoHalSerialPinMax && kPins[id].present[pin]);
    return r31::pin_read(kPins[id].pins[pin]);
}
