// The frame of Intercom channel 9: one device property, coprocessor to host, 259 bytes.
// All fields are bytes, so the in-memory layout is the wire layout on every target.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SL_INFO_TEXT_MAX 128u
#define SL_INFO_FRAME_SIZE 259u

typedef struct {
    char key[SL_INFO_TEXT_MAX + 1];    // NUL-terminated; longer keys are cut
    char value[SL_INFO_TEXT_MAX + 1];  // NUL-terminated; longer values are cut
    uint8_t is_last;                   // 1 on the last property of the listing
} SlInfoIntercomFrame;

#ifdef __cplusplus
}
static_assert(sizeof(SlInfoIntercomFrame) == SL_INFO_FRAME_SIZE, "frame is 259 bytes");
#endif
