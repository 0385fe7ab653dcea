// Register access and board-support operations of the SiWx917 for the r31 board's chip
// support. Addresses the serial driver's description gives are used as given; the blocks it
// leaves to board support (bus clocks, pad multiplexing, the µDMA controller, the motor-
// control PWM) are reached through the few operations below, each in one place.
#pragma once

#include <stdint.h>

namespace r31 {

inline volatile uint32_t& reg(uintptr_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}

inline void set_field(uintptr_t address, uint32_t shift, uint32_t width, uint32_t value) {
    const uint32_t mask = ((1u << width) - 1u) << shift;
    reg(address) = (reg(address) & ~mask) | ((value << shift) & mask);
}

// Clock registers of the serial ports.
constexpr uintptr_t kM4ClockConfig = 0x4600001C;   // serial clock select and divider
constexpr uintptr_t kM4ClockStatus = 0x46000058;   // clock switch done bits
constexpr uintptr_t kM4ClockConfig2 = 0x46000024;  // ULP UART clock gating field (bits 25-30)
constexpr uintptr_t kUlpClockConfig = 0x24041420;  // ULP UART clock select (bits 1-4)

// Bus clocks a peripheral needs (peripheral clock and serial clock).
enum class BusClock {
    Usart1Pclk,  // USART0's
    Usart1Sclk,
    Usart2Pclk,  // UART1's
    Usart2Sclk,
    UlpPclkUart,
    UlpSclkUart,
    UlpssClk,
};
void bus_clock_enable(BusClock clock);
void bus_clock_disable(BusClock clock);

// Pads.
enum class PinDomain : uint8_t { Hp = 0, Ulp = 1, Uulp = 2 };
struct Pin {
    PinDomain domain;
    uint8_t number;
};
enum class PinMode : uint8_t { Input, OutputPushPull };
enum class PinPull : uint8_t { None, Up, Down };
enum class PinSpeed : uint8_t { Low, High };
// Alternate function numbers of the pad multiplexer (0: plain GPIO).
void pin_configure(Pin pin, PinMode mode, PinPull pull, PinSpeed speed, uint8_t function);
bool pin_read(Pin pin);
// Pin interrupts: a pin is routed to one interrupt slot of its domain.
enum class PinEdge : uint8_t { Rise = 0, Fall = 1, Both = 2 };
void pin_interrupt_route(Pin pin, uint32_t slot, PinEdge edge);
bool pin_interrupt_pending(PinDomain domain, uint32_t slot);
void pin_interrupt_clear(PinDomain domain, uint32_t slot);

// µDMA controller 0 (PL230 register layout).
constexpr uintptr_t kUdma0Base = 0x44030000;

// Motor-control PWM block.
void mcpwm_enable_clock();
void mcpwm_configure_channel(uint8_t channel, uint16_t period);
void mcpwm_set_duty(uint8_t channel, uint16_t counts);
void mcpwm_start(uint8_t channel);
void mcpwm_stop(uint8_t channel);

// Device interrupts of the chip used here (exception number - 16).
constexpr uint32_t kIrqUlpPin = 18;
constexpr uint32_t kIrqUulpPin = 21;
constexpr uint32_t kIrqUdma0 = 33;
constexpr uint32_t kIrqMcpwm = 48;
void irq_enable(uint32_t irq, uint32_t preemption_level);

}  // namespace r31
