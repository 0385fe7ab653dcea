// Colours of the status LED: RGB as carried on the host link, and HSV for the rainbow.
// Plain data and one pure conversion: usable from any thread and from host tools.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Byte order on the link and in memory: b, g, r, a (0xAARRGGBB as a little-endian word).
// Alpha is carried along and never used for output.
typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

typedef struct {
    uint8_t h;
    uint8_t s;
    uint8_t v;
    uint8_t a;
} ColorHsv;

// 8-bit integer HSV to RGB: six hue regions of 43 steps; alpha copied.
Color color_hsv_to_rgb(ColorHsv hsv);

#ifdef __cplusplus
}
static_assert(sizeof(Color) == 4, "Color is four bytes on the link");
#endif
