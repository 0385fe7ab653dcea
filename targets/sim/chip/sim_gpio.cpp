// The chip's pins: levels, and the pin interrupt unit that latches edges per pin and raises
// the pin's interrupt line.
#include "sim_gpio.h"

#include "sim_chip.h"

namespace {

// Pin counts per domain, indexed by the domain value; sim_gpio_pin_valid checks against these, so
// the 64-wide arrays below are used only up to each domain's count.
constexpr uint8_t kPinCount[] = {64, 16, 8};  // HP, ULP, UULP

// The selector switch rests at its first position when the board powers up.
constexpr VemoHalGpioPin kPowerUpLow[] = {{VemoHalGpioDomainHp, 50}};

// routed is set once sim_gpio_route_interrupt has configured the pin; request is the latched edge,
// cleared only by sim_gpio_take_request.
struct Route {
    bool routed;
    GpioCondition cond;
    uint32_t irq;
    bool request;
};

struct Pins {
    // Levels are kept as "low" so the zeroed arrays mean every pin starts high, as pulled up.
    bool low[3][64] = {};
    Route routes[3][64] = {};

    Pins() {
        for (const VemoHalGpioPin& pin : kPowerUpLow) low[pin.domain][pin.number] = true;
    }
};

// A function-local static, so the state is built on first use whatever order other statics start
// in.
Pins& pins() {
    static Pins state;
    return state;
}

}  // namespace

bool sim_gpio_pin_valid(VemoHalGpioPin pin) {
    return pin.domain <= VemoHalGpioDomainUulp && pin.number < kPinCount[pin.domain];
}

void sim_gpio_route_interrupt(VemoHalGpioPin pin, GpioCondition cond, uint32_t irq) {
    if (!sim_gpio_pin_valid(pin)) return;
    // Rerouting replaces the condition and line and drops any request still latched.
    pins().routes[pin.domain][pin.number] = Route{true, cond, irq, false};
}

bool sim_gpio_take_request(VemoHalGpioPin pin) {
    if (!sim_gpio_pin_valid(pin)) return false;
    Route& route = pins().routes[pin.domain][pin.number];
    const bool request = route.request;
    route.request = false;
    return request;
}

void sim_gpio_set_level(VemoHalGpioPin pin, bool high) {
    if (!sim_gpio_pin_valid(pin)) return;
    Pins& state = pins();
    const bool was_high = !state.low[pin.domain][pin.number];
    // Only a change of level is an edge; driving the level the pin already has raises nothing.
    if (was_high == high) return;
    state.low[pin.domain][pin.number] = !high;
    Route& route = state.routes[pin.domain][pin.number];
    if (!route.routed) return;
    // Example: with GpioConditionFall, a pin going from high to low gives high false, so the
    // request is latched and the line pended; a rise under the same condition is ignored.
    const bool wanted = route.cond == GpioConditionRiseFall ||
                        (route.cond == GpioConditionRise && high) ||
                        (route.cond == GpioConditionFall && !high);
    if (!wanted) return;
    route.request = true;
    sim_irq_pend(route.irq);
}

bool sim_gpio_level(VemoHalGpioPin pin) {
    return sim_gpio_pin_valid(pin) && !pins().low[pin.domain][pin.number];
}

bool sim_gpio_has_callback(VemoHalGpioPin pin) {
    return sim_gpio_pin_valid(pin) && pins().routes[pin.domain][pin.number].routed;
}
