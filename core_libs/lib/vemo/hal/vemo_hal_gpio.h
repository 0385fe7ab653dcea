// Board contract for general-purpose pins: reading a pin and an interrupt callback on its
// edges. Pins are named by power domain and number as on the chip (HP, ULP, UULP).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemoHalGpioDomainHp = 0,    // high-power domain pins
    VemoHalGpioDomainUlp = 1,   // ultra-low-power domain pins
    VemoHalGpioDomainUulp = 2,  // always-on domain pins
} VemoHalGpioDomain;

typedef struct {
    uint8_t domain;  // VemoHalGpioDomain
    uint8_t number;
} VemoHalGpioPin;

// Edge that raises a pin's interrupt.
typedef enum {
    GpioConditionRise = 0,
    GpioConditionFall = 1,
    GpioConditionRiseFall = 2,
} GpioCondition;

// Runs in interrupt context (kernel-masked priority: may raise events, must not block).
typedef void (*VemoHalGpioIntCallback)(void* context);

// Board set-up of the pin resources (on the Init thread).
void vemo_hal_gpio_init(void);

// Level of an input pin, true when high. Any context.
bool vemo_hal_gpio_read(VemoHalGpioPin pin);

// Makes the pin an input and calls callback on each edge matching cond. Threads only;
// one callback per pin, a pin the board cannot route or a second callback stops the system.
void vemo_hal_gpio_add_int_callback(VemoHalGpioPin pin, GpioCondition cond,
                                    VemoHalGpioIntCallback callback, void* context);

#ifdef __cplusplus
}
#endif
