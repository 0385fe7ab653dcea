// Pins, PWM and the encoder's decoder on the qemu board: simple stand-ins. The machine has
// no buttons, switch, encoder or RGB LED wired to the firmware: inputs rest at their idle
// levels (pulled up, the selector switch at its first position), edges never come, the PWM
// keeps its settings, and the decoder never moves.
#include <vemo/hal/vemo_hal_gpio.h>
#include <vemo/hal/vemo_hal_pwm.h>
#include <vemo/hal/vemo_hal_qei.h>

#include <kernel/kernel.h>
#include <vemo/core/check.h>

namespace {

constexpr uint8_t kPinCount[] = {64, 16, 8};  // HP, ULP, UULP
constexpr VemoHalGpioPin kSelectorFirstPosition = {VemoHalGpioDomainHp, 50};
constexpr uint32_t kPwmHz = 3000;

bool pin_is_valid(VemoHalGpioPin pin) {
    return pin.domain <= VemoHalGpioDomainUulp && pin.number < kPinCount[pin.domain];
}

struct Pwm {
    bool initialised;
    bool running;
    uint16_t period;
    uint16_t compare[3];
};

Pwm pwm;

}  // namespace

void vemo_hal_gpio_init(void) {}

bool vemo_hal_gpio_read(VemoHalGpioPin pin) {
    vemo_check(pin_is_valid(pin));
    return !(pin.domain == kSelectorFirstPosition.domain &&
             pin.number == kSelectorFirstPosition.number);
}

void vemo_hal_gpio_add_int_callback(VemoHalGpioPin pin, GpioCondition cond,
                                    VemoHalGpioIntCallback callback, void* context) {
    vemo_check(pin_is_valid(pin) && cond <= GpioConditionRiseFall && callback != nullptr);
    (void)context;  // no edge ever comes
}

void vemo_hal_pwm_init(void) {
    const uint32_t period = k_core_clock_hz() / kPwmHz;
    vemo_check(period > 0 && period <= UINT16_MAX);
    pwm = Pwm{};
    pwm.period = static_cast<uint16_t>(period);
    pwm.initialised = true;
}

void vemo_hal_pwm_start(void) {
    vemo_check(pwm.initialised);
    pwm.running = true;
}

void vemo_hal_pwm_stop(void) {
    vemo_check(pwm.initialised);
    pwm.running = false;
}

void vemo_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue) {
    vemo_check(pwm.initialised);
    const uint16_t duty[3] = {red, green, blue};
    for (int i = 0; i < 3; ++i) {
        pwm.compare[i] = static_cast<uint16_t>((static_cast<uint32_t>(duty[i]) * pwm.period) >> 16);
    }
}

void vemo_hal_qei_init(void) {}

void vemo_hal_qei_set_delta_pos_callback(VemoHalQeiDeltaPosCallback callback, void* context) {
    (void)callback;
    (void)context;
}
