// Board-support operations of the r31 board: bus clocks, pads, pin interrupts, the interrupt
// controller and the motor-control PWM block. Register bases and field layouts here, unlike
// the serial ports' clock registers, are this board's assumptions until checked on the chip
// (this tree only compiles them).
#include "r31_chip.h"

namespace r31 {
namespace {

// Clock gates: one set and one clear register per domain, a bit per clock.
constexpr uintptr_t kClockEnableSet = 0x46000000;
constexpr uintptr_t kClockEnableClear = 0x46000004;
constexpr uintptr_t kUlpClockEnableSet = 0x24041400;
constexpr uintptr_t kUlpClockEnableClear = 0x24041404;

struct ClockGate {
    bool ulp;
    uint32_t bit;
};

ClockGate gate(BusClock clock) {
    switch (clock) {
        case BusClock::Usart1Pclk: return {false, 1u << 0};
        case BusClock::Usart1Sclk: return {false, 1u << 1};
        case BusClock::Usart2Pclk: return {false, 1u << 2};
        case BusClock::Usart2Sclk: return {false, 1u << 3};
        case BusClock::UlpPclkUart: return {true, 1u << 0};
        case BusClock::UlpSclkUart: return {true, 1u << 1};
        case BusClock::UlpssClk: return {true, 1u << 2};
    }
    return {false, 0};
}

// Pads and general-purpose I/O: one 16-byte block per pin in each domain.
constexpr uintptr_t kGpioBase[] = {0x46130000, 0x2404C000, 0x24048000};
constexpr uintptr_t kPinConfig = 0x0;  // direction, mode (function), pull, drive
constexpr uintptr_t kPinLevel = 0x4;
constexpr uint32_t kConfigOutput = 1u << 0;
constexpr uint32_t kConfigFunctionShift = 2;  // 4 bits
constexpr uint32_t kConfigPullShift = 6;      // 2 bits: none, up, down
constexpr uint32_t kConfigFastShift = 8;
constexpr uint32_t kConfigReceiverEnable = 1u << 9;
// Pin interrupt slots: one 4-byte control word each, after the pins; one status register.
constexpr uintptr_t kInterruptControl = 0x1000;
constexpr uintptr_t kInterruptStatus = 0x1080;

uintptr_t pin_block(Pin pin) {
    return kGpioBase[static_cast<uint8_t>(pin.domain)] + 16u * pin.number;
}

// Nested vectored interrupt controller (the core's).
constexpr uintptr_t kNvicIser = 0xE000E100;
constexpr uintptr_t kNvicIpr = 0xE000E400;
constexpr uint32_t kPriorityShift = 4;

// Motor-control PWM: one 32-byte block per channel.
constexpr uintptr_t kMcpwmBase = 0x47070000;
constexpr uintptr_t kMcpwmControl = 0x00;  // bit 0 run, bit 1 independent, bits 2-3 polarities
constexpr uintptr_t kMcpwmPeriod = 0x04;
constexpr uintptr_t kMcpwmDuty = 0x08;
constexpr uintptr_t kMcpwmCounter = 0x0C;
constexpr uint32_t kMcpwmRun = 1u << 0;
constexpr uint32_t kMcpwmIndependent = 1u << 1;
constexpr uint32_t kMcpwmPolaritiesHigh = 3u << 2;
constexpr BusClock kMcpwmClock = BusClock::Usart1Pclk;  // shares the peripheral clock gate

uintptr_t mcpwm(uint8_t channel, uintptr_t offset) { return kMcpwmBase + 32u * channel + offset; }

}  // namespace

void bus_clock_enable(BusClock clock) {
    const ClockGate g = gate(clock);
    reg(g.ulp ? kUlpClockEnableSet : kClockEnableSet) = g.bit;
}

void bus_clock_disable(BusClock clock) {
    const ClockGate g = gate(clock);
    reg(g.ulp ? kUlpClockEnableClear : kClockEnableClear) = g.bit;
}

void pin_configure(Pin pin, PinMode mode, PinPull pull, PinSpeed speed, uint8_t function) {
    uint32_t config = (static_cast<uint32_t>(function & 0xF) << kConfigFunctionShift) |
                      (static_cast<uint32_t>(pull) << kConfigPullShift) |
                      (static_cast<uint32_t>(speed == PinSpeed::High) << kConfigFastShift);
    if (mode == PinMode::OutputPushPull) {
        config |= kConfigOutput;
    } else {
        config |= kConfigReceiverEnable;
    }
    reg(pin_block(pin) + kPinConfig) = config;
}

bool pin_read(Pin pin) { return (reg(pin_block(pin) + kPinLevel) & 1u) != 0; }

void pin_interrupt_route(Pin pin, uint32_t slot, PinEdge edge) {
    const uintptr_t base = kGpioBase[static_cast<uint8_t>(pin.domain)];
    // pin number, edge selection, enable
    reg(base + kInterruptControl + 4u * slot) =
        pin.number | (static_cast<uint32_t>(edge) << 8) | (1u << 15);
}

bool pin_interrupt_pending(PinDomain domain, uint32_t slot) {
    return (reg(kGpioBase[static_cast<uint8_t>(domain)] + kInterruptStatus) & (1u << slot)) != 0;
}

void pin_interrupt_clear(PinDomain domain, uint32_t slot) {
    reg(kGpioBase[static_cast<uint8_t>(domain)] + kInterruptStatus) = 1u << slot;
}

void irq_enable(uint32_t irq, uint32_t preemption_level) {
    *reinterpret_cast<volatile uint8_t*>(kNvicIpr + irq) =
        static_cast<uint8_t>(preemption_level << kPriorityShift);
    reg(kNvicIser + 4u * (irq / 32u)) = 1u << (irq % 32u);
}

void mcpwm_enable_clock() { bus_clock_enable(kMcpwmClock); }

void mcpwm_configure_channel(uint8_t channel, uint16_t period) {
    reg(mcpwm(channel, kMcpwmControl)) = kMcpwmIndependent | kMcpwmPolaritiesHigh;
    reg(mcpwm(channel, kMcpwmPeriod)) = period;
    reg(mcpwm(channel, kMcpwmCounter)) = 0;
}

void mcpwm_set_duty(uint8_t channel, uint16_t counts) { reg(mcpwm(channel, kMcpwmDuty)) = counts; }

void mcpwm_start(uint8_t channel) { reg(mcpwm(channel, kMcpwmControl)) |= kMcpwmRun; }

void mcpwm_stop(uint8_t channel) {
    reg(mcpwm(channel, kMcpwmControl)) &= ~kMcpwmRun;
    reg(mcpwm(channel, kMcpwmCounter)) = 0;
}

}  // namespace r31
