// Board contract for the rotary encoder's quadrature decoder (QEI): counts the encoder's
// edges and reports motion as signed deltas from its interrupt.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Called in the encoder interrupt (kernel-masked priority: may queue, must not block).
typedef void (*VemoHalQeiDeltaPosCallback)(int16_t delta, void* context);

// Sets up the decoder and its interrupt; threads only, once. The encoder reports as soon
// as it moves: the count since rest at once, then every 10 ms in motion the count since
// the last report (never zero); when motion ends the position returns to 0.
void vemo_hal_qei_init(void);
// Where deltas go; null drops them. Threads only.
void vemo_hal_qei_set_delta_pos_callback(VemoHalQeiDeltaPosCallback callback, void* context);

#ifdef __cplusplus
}
#endif
