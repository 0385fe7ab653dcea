// Result of runtime calls. A failed blocking call reports Timeout when it had a time limit
// and Resource when it was asked not to wait.
#pragma once

#include <stdint.h>

typedef enum {
    VemoStatusOk = 0,
    VemoStatusError = -1,
    VemoStatusErrorTimeout = -2,
    VemoStatusErrorResource = -3,
    VemoStatusErrorParameter = -4,
    VemoStatusErrorNoMemory = -5,
    VemoStatusErrorISR = -6,
    VemoStatusReserved = 0x7FFFFFFF,
} VemoStatus;

#ifdef __cplusplus
static_assert(sizeof(VemoStatus) == sizeof(int32_t), "VemoStatus is a 32-bit value");
#endif
