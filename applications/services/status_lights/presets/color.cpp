// HSV to RGB for the rainbow preset; runs in the status lights thread.
#include "color.h"

Color color_hsv_to_rgb(ColorHsv hsv) {
    Color rgb = {hsv.v, hsv.v, hsv.v, hsv.a};
    if (hsv.s == 0) return rgb;

    const uint32_t v = hsv.v;
    const uint32_t s = hsv.s;
    // The 256 hue steps fall into regions of 43; h = 255 gives region 5, the default case.
    const uint32_t region = hsv.h / 43u;
    // The position within the region, scaled by 6: h = 50 gives region 1 and remainder (50 - 43) *
    // 6 = 42.
    const uint32_t remainder = (hsv.h - region * 43u) * 6u;
    // Shifting by 8 divides by 256, not 255, so results come out slightly low: v = 200, s = 100
    // gives p = 121.
    const uint8_t p = static_cast<uint8_t>((v * (255u - s)) >> 8);
    const uint8_t q = static_cast<uint8_t>((v * (255u - ((s * remainder) >> 8))) >> 8);
    const uint8_t t = static_cast<uint8_t>((v * (255u - ((s * (255u - remainder)) >> 8))) >> 8);
    const uint8_t value = hsv.v;

    switch (region) {
        case 0: rgb.r = value; rgb.g = t; rgb.b = p; break;
        case 1: rgb.r = q; rgb.g = value; rgb.b = p; break;
        case 2: rgb.r = p; rgb.g = value; rgb.b = t; break;
        case 3: rgb.r = p; rgb.g = q; rgb.b = value; break;
        case 4: rgb.r = t; rgb.g = p; rgb.b = value; break;
        default: rgb.r = value; rgb.g = p; rgb.b = q; break;
    }
    return rgb;
}
