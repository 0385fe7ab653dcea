// Matter service "MatterSrv": makes the coprocessor a Matter node (an On/Off light on
// endpoint 1 with Identify) and bridges it to the host on the Matter channel (8). Initialises
// the stack, then runs its event loop for good. Frames from the host arrive on the Intercom
// receive thread and only ever reach the stack as work queued to the loop.
// Log tag "MatterSrv".
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "matter_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

// Service entry; never returns (suspends itself when start-up fails).
int32_t matter_srv(void* context);

// Receive callback of the Matter channel (Intercom receive thread).
void matter_handle_frame(const uint8_t* data, size_t size, void* ctx);

// Inserts "-" after groups of 4, 3, 4, 3, 4 digits (11 digits: 13 characters; 21: 26).
// buf_size at least 27; an empty code is left alone.
void matter_hyphenate_manual_code(char* buffer, size_t buf_size);

#ifdef __cplusplus
}
#endif
