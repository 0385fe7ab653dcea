// The pin contract on the simulated board: reads and interrupt callbacks over the chip's
// pins (chip/sim_gpio.h). HP pins use the eight EGPIO pin interrupts (IRQ 52 to 59, one pin
// each), ULP pins share ULP_EGPIO_PIN (IRQ 18) and UULP pins share NPSS_TO_MCU_GPIO_INTR
// (IRQ 21). Callbacks run in those interrupts.
#include <vemo/hal/vemo_hal_gpio.h>

#include <stddef.h>

#include <vemo/core/check.h>
#include <vemo/hal/vemo_hal_clock.h>
#include <vemo/hal/vemo_hal_interrupt.h>

#include <chip/sim_chip.h>
#include <chip/sim_gpio.h>

namespace {

constexpr uint32_t kHpPinIrqFirst = 52;
constexpr uint32_t kHpPinIrqCount = 8;
constexpr uint32_t kUlpPinIrq = 18;
constexpr uint32_t kUulpPinIrq = 21;
// Normal device priority, below the kernel's mask: callbacks may use the kernel.
constexpr uint8_t kPinIrqPriority = 10;
constexpr size_t kMaxCallbacks = 32;

struct PinCallback {
    VemoHalGpioPin pin;
    GpioCondition cond;
    VemoHalGpioIntCallback callback;
    void* context;
    uint32_t irq;
};

struct Pins {
    PinCallback callbacks[kMaxCallbacks] = {};
    size_t callback_count = 0;
    uint32_t hp_irqs_used = 0;
};

Pins& pins() {
    static Pins state;
    return state;
}

bool pin_is_valid(VemoHalGpioPin pin) { return sim_gpio_pin_valid(pin); }

bool same_pin(VemoHalGpioPin a, VemoHalGpioPin b) {
    return a.domain == b.domain && a.number == b.number;
}

PinCallback* find_callback(VemoHalGpioPin pin) {
    Pins& state = pins();
    for (size_t i = 0; i < state.callback_count; ++i) {
        if (same_pin(state.callbacks[i].pin, pin)) return &state.callbacks[i];
    }
    return nullptr;
}

void dispatch(uint32_t irq) {
    const uint32_t start = vemo_hal_cycle_count();
    Pins& state = pins();
    for (size_t i = 0; i < state.callback_count; ++i) {
        PinCallback& entry = state.callbacks[i];
        if (entry.irq != irq || !sim_gpio_take_request(entry.pin)) continue;
        entry.callback(entry.context);
    }
    vemo_hal_interrupt_account_time(start);
}

template <uint32_t irq>
void pin_irq_handler(void) {
    dispatch(irq);
}

constexpr SimIrqHandler kHpPinHandlers[kHpPinIrqCount] = {
    pin_irq_handler<kHpPinIrqFirst + 0>, pin_irq_handler<kHpPinIrqFirst + 1>,
    pin_irq_handler<kHpPinIrqFirst + 2>, pin_irq_handler<kHpPinIrqFirst + 3>,
    pin_irq_handler<kHpPinIrqFirst + 4>, pin_irq_handler<kHpPinIrqFirst + 5>,
    pin_irq_handler<kHpPinIrqFirst + 6>, pin_irq_handler<kHpPinIrqFirst + 7>,
};

}  // namespace

void vemo_hal_gpio_init(void) {
    // Pulls and input modes of the board's pins are fixed in the simulated board.
    pins();
}

bool vemo_hal_gpio_read(VemoHalGpioPin pin) {
    vemo_check(pin_is_valid(pin));
    return sim_gpio_level(pin);
}

void vemo_hal_gpio_add_int_callback(VemoHalGpioPin pin, GpioCondition cond,
                                    VemoHalGpioIntCallback callback, void* context) {
    vemo_check(pin_is_valid(pin));
    vemo_check(cond <= GpioConditionRiseFall);
    vemo_check(callback != nullptr);
    vemo_check(find_callback(pin) == nullptr);
    Pins& state = pins();
    vemo_check(state.callback_count < kMaxCallbacks);

    uint32_t irq = kUulpPinIrq;
    SimIrqHandler handler = pin_irq_handler<kUulpPinIrq>;
    if (pin.domain == VemoHalGpioDomainUlp) {
        irq = kUlpPinIrq;
        handler = pin_irq_handler<kUlpPinIrq>;
    } else if (pin.domain == VemoHalGpioDomainHp) {
        // Each HP pin needs one of the eight pin interrupts of its own.
        vemo_check(state.hp_irqs_used < kHpPinIrqCount);
        irq = kHpPinIrqFirst + state.hp_irqs_used;
        handler = kHpPinHandlers[state.hp_irqs_used];
        state.hp_irqs_used++;
    }
    // Complete before the line is enabled: an edge may be taken at once.
    state.callbacks[state.callback_count++] = PinCallback{pin, cond, callback, context, irq};
    sim_gpio_route_interrupt(pin, cond, irq);
    sim_irq_set_handler(irq, handler);
    sim_irq_set_priority(irq, kPinIrqPriority);
    sim_irq_enable(irq);
}
