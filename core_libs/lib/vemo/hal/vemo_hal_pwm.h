// Board contract for the status LED's PWM: three channels (red, green, blue) at 3 kHz,
// driven by 16-bit duty values. Threads only; one user (the status lights service).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Board set-up of the PWM block (on the Init thread): period, modes, channels stopped.
void vemo_hal_pwm_init(void);
// Channels run and their pins take the PWM function.
void vemo_hal_pwm_start(void);
// Pins become inputs with pull-down (LED dark), channels stop, counters reset.
void vemo_hal_pwm_stop(void);
// Duty of each channel as a fraction of 65536: 0 is off, 65535 is (almost) always on.
void vemo_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue);

#ifdef __cplusplus
}
#endif
