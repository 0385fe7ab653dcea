// Observable state: a fixed-size value under a lock. Subscribers are called with the value
// each time a writer releases it, and once at once when they subscribe; callbacks run on the
// calling thread with the lock held and must not touch the same state.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemoState VemoState;
typedef struct VemoStateSub VemoStateSub;

typedef void (*VemoStateCallback)(const void* item, void* context);

// The value starts as item_size zero bytes.
VemoState* vemo_state_alloc(size_t item_size);
// Every subscription must be gone.
void vemo_state_free(VemoState* state);
size_t vemo_state_get_item_size(VemoState* state);
// Locks the state and returns the value to change in place; vemo_state_release must follow.
void* vemo_state_acquire(VemoState* state);
// Calls every subscriber, oldest first, then unlocks.
void vemo_state_release(VemoState* state);
void vemo_state_get(VemoState* state, void* item_out);
VemoStateSub* vemo_state_subscribe(VemoState* state, VemoStateCallback callback, void* context);
void vemo_state_unsubscribe(VemoStateSub* sub);

#ifdef __cplusplus
}
#endif
