// Pins of the r31 board: levels and pin interrupts. HP pins use the eight EGPIO pin
// interrupts (IRQ 52 to 59, one pin each), ULP pins share ULP_EGPIO_PIN (IRQ 18) and UULP
// pins share NPSS_TO_MCU_GPIO_INTR (IRQ 21); callbacks run in those interrupts.
#include <vemo/hal/vemo_hal_gpio.h>

#include <stddef.h>

#include <vemo/core/check.h>

#include "r31_chip.h"

namespace {

// Indexed by the domain value (Hp 0, Ulp 1, Uulp 2), so valid() rejects, for example, ULP pin 16
// or UUPL pin 8 while accepting HP pin 63.
constexpr uint8_t kPinCount[] = {64, 16, 8};  // HP, ULP, UULP
constexpr uint32_t kHpPinIrqFirst = 52;
constexpr uint32_t kHpPinIrqCount = 8;
constexpr uint32_t kPinIrqLevel = 10;  // normal device level, below the kernel's ceiling
constexpr size_t kMaxCallbacks = 16;

struct PinCallback {
    VemoHalGpioPin pin;
    VemoHalGpioIntCallback callback;
    void* context;
    // For an HP pin the slot also picks its interrupt (IRQ 52 + slot); for ULP and UULP pins it is
    // the bit the shared handler tests in the domain's status register.
    uint32_t slot;  // pin interrupt number of its domain
};

PinCallback callbacks[kMaxCallbacks];
size_t callback_count;
// Each registration takes the next slot of its domain in order, so the third HP pin registered
// gets slot 2 and IRQ 54.
uint32_t hp_slots_used;
uint32_t ulp_slots_used;
uint32_t uulp_slots_used;

// The domain is checked first, so kPinCount is indexed only with 0 to 2.
bool valid(VemoHalGpioPin pin) {
    return pin.domain <= VemoHalGpioDomainUulp && pin.number < kPinCount[pin.domain];
}

// Casts the domain number unchanged, so the HAL's domain values must stay equal to
// r31::PinDomain's.
r31::Pin chip_pin(VemoHalGpioPin pin) {
    return {static_cast<r31::PinDomain>(pin.domain), pin.number};
}

// Clears the slot's status bit, then runs each stored callback with the same domain and slot.
void dispatch(uint8_t domain, uint32_t slot) {
    r31::pin_interrupt_clear(static_cast<r31::PinDomain>(domain), slot);
    for (size_t i = 0; i < callback_count; ++i) {
        if (callbacks[i].pin.domain == domain && callbacks[i].slot == slot) {
            callbacks[i].callback(callbacks[i].context);
        }
    }
}

}  // namespace

// Each of the eight HP interrupts hands its own slot here, so no status scan is needed.
extern "C" void r31_hp_pin_irq(uint32_t slot) { dispatch(VemoHalGpioDomainHp, slot); }
extern "C" void r31_ulp_pin_irq(void) {
    // The shared line is scanned over the slots handed out so far, so several pins pending at once
    // are all served in one entry.
    for (uint32_t slot = 0; slot < ulp_slots_used; ++slot) {
        if (r31::pin_interrupt_pending(r31::PinDomain::Ulp, slot)) dispatch(VemoHalGpioDomainUlp, slot);
    }
}
extern "C" void r31_uulp_pin_irq(void) {
    for (uint32_t slot = 0; slot < uulp_slots_used; ++slot) {
        if (r31::pin_interrupt_pending(r31::PinDomain::Uulp, slot)) dispatch(VemoHalGpioDomainUulp, slot);
    }
}

void vemo_hal_gpio_init(void) {}

bool vemo_hal_gpio_read(VemoHalGpioPin pin) {
    vemo_check(valid(pin));
    return r31::pin_read(chip_pin(pin));
}

void vemo_hal_gpio_add_int_callback(VemoHalGpioPin pin, GpioCondition cond,
                                    VemoHalGpioIntCallback callback, void* context) {
    vemo_check(valid(pin) && cond <= GpioConditionRiseFall && callback != nullptr);
    vemo_check(callback_count < kMaxCallbacks);
    // One callback per pin: registering the same pin again fails the check.
    for (size_t i = 0; i < callback_count; ++i) {
        vemo_check(!(callbacks[i].pin.domain == pin.domain && callbacks[i].pin.number == pin.number));
    }
    uint32_t slot = 0;
    uint32_t irq = 0;
    switch (pin.domain) {
        case VemoHalGpioDomainHp:
            // HP pins are limited to eight because each slot has its own interrupt, IRQ 52 to 59.
            vemo_check(hp_slots_used < kHpPinIrqCount);
            slot = hp_slots_used++;
            irq = kHpPinIrqFirst + slot;
            break;
        case VemoHalGpioDomainUlp:
            slot = ulp_slots_used++;
            irq = r31::kIrqUlpPin;
            break;
        default:
            slot = uulp_slots_used++;
            irq = r31::kIrqUulpPin;
            break;
    }
    r31::pin_configure(chip_pin(pin), r31::PinMode::Input, r31::PinPull::Up, r31::PinSpeed::Low, 0);
    // Stored before the pin is routed and its interrupt enabled, so dispatch can find it if the
    // pin fires at once.
    callbacks[callback_count++] = {pin, callback, context, slot};
    r31::pin_interrupt_route(chip_pin(pin), slot, static_cast<r31::PinEdge>(cond));
    r31::irq_enable(irq, kPinIrqLevel);
}
