// Simulated pins of the chip: levels driven from outside (buttons, switch) and the pin
// interrupts they raise. Runs on the simulated timeline (events, firmware code, or the
// driver while time stands still); other host threads go through sim_post_external().
#pragma once

#include <vemo/hal/vemo_hal_gpio.h>

// Pins are high (pulled up) at power-up, except the selector switch's Varo position.
void sim_gpio_set_level(VemoHalGpioPin pin, bool high);
bool sim_gpio_level(VemoHalGpioPin pin);
// True when firmware has registered an interrupt callback on the pin.
bool sim_gpio_has_callback(VemoHalGpioPin pin);

// Pin interrupt unit, for the board's driver (gpio.cpp). A pin routed to an interrupt line
// raises it on the edges of `cond`; the request stays latched per pin until taken.
bool sim_gpio_pin_valid(VemoHalGpioPin pin);
void sim_gpio_route_interrupt(VemoHalGpioPin pin, GpioCondition cond, uint32_t irq);
// Reads and clears the pin's latched request.
bool sim_gpio_take_request(VemoHalGpioPin pin);
