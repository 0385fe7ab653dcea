// Observable state. Every lock is taken with a 5000 ms limit: a stuck writer or a subscriber
// touching its own state ends in a crash report rather than a silent deadlock.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/mutex.h>
#include <vemo/core/state.h>

// A subscription knows its state, so unsubscribe needs only this pointer.
struct VemoStateSub {
    VemoState* state;
    VemoStateCallback callback;
    void* context;
    // Doubly linked, so unsubscribe unlinks in constant time without walking the list.
    VemoStateSub* prev;
    VemoStateSub* next;
};

struct VemoState {
    VemoMutex* mutex;
    struct {
        // oldest is where release starts its walk; newest is where subscribe appends.
        VemoStateSub* oldest;
        VemoStateSub* newest;
    } sub_list;
    size_t item_size;
    uint8_t* item;  // item_size bytes right after the record
};

namespace {

constexpr uint32_t kLockTimeoutMs = 5000;

void state_lock(VemoState* state) {
    // A timed-out acquire fails this check and crashes instead of returning to the caller.
    vemo_check(vemo_mutex_acquire(state->mutex, vemo_ms_to_ticks(kLockTimeoutMs)) == VemoStatusOk);
}

void state_unlock(VemoState* state) {
    vemo_check(vemo_mutex_release(state->mutex) == VemoStatusOk);
}

}  // namespace

VemoState* vemo_state_alloc(size_t item_size) {
    // Rejects zero, and any size for which the header plus the value would not fit below
    // UINT32_MAX.
    vemo_check(item_size != 0 && item_size < UINT32_MAX - sizeof(VemoState));
    auto* state = static_cast<VemoState*>(malloc(sizeof(VemoState) + item_size));
    state->mutex = vemo_mutex_alloc(VemoMutexTypeNormal);
    state->item_size = item_size;
    // The value shares one allocation with the header, so a single free releases both.
    state->item = reinterpret_cast<uint8_t*>(state + 1);
    return state;
}

void vemo_state_free(VemoState* state) {
    vemo_check(state);
    vemo_check(state->sub_list.oldest == nullptr);
    vemo_mutex_free(state->mutex);
    free(state);
}

size_t vemo_state_get_item_size(VemoState* state) {
    vemo_check(state);
    return state->item_size;
}

void* vemo_state_acquire(VemoState* state) {
    vemo_check(state);
    // The lock stays held on return, and release must then be called on this same thread.
    state_lock(state);
    return state->item;
}

void vemo_state_release(VemoState* state) {
    vemo_check(state);
    // Only the thread that acquired the state may release it; a release without an acquire stops
    // here.
    vemo_check(vemo_mutex_get_owner(state->mutex) == vemo_thread_get_current_id());
    // Subscribers run with the lock still held, so each one sees the value just written and no
    // other writer can change it during the walk.
    for (VemoStateSub* sub = state->sub_list.oldest; sub; sub = sub->next) {
        sub->callback(state->item, sub->context);
    }
    state_unlock(state);
}

void vemo_state_get(VemoState* state, void* item_out) {
    vemo_check(state);
    vemo_check(item_out);
    state_lock(state);
    // The copy is made under the lock, so the caller never sees a half-written value.
    memcpy(item_out, state->item, state->item_size);
    state_unlock(state);
}

VemoStateSub* vemo_state_subscribe(VemoState* state, VemoStateCallback callback, void* context) {
    vemo_check(state);
    vemo_check(callback);
    auto* sub = static_cast<VemoStateSub*>(malloc(sizeof(VemoStateSub)));
    sub->state = state;
    sub->callback = callback;
    sub->context = context;

    state_lock(state);
    sub->prev = state->sub_list.newest;
    if (sub->prev) {
        sub->prev->next = sub;
    } else {
        state->sub_list.oldest = sub;
    }
    state->sub_list.newest = sub;
    // The new subscriber gets the current value at once, under the lock, so no release can slip in
    // between subscribing and this first call.
    callback(state->item, context);
    state_unlock(state);
    return sub;
}

void vemo_state_unsubscribe(VemoStateSub* sub) {
    vemo_check(sub);
    VemoState* state = sub->state;
    vemo_check(state);

    state_lock(state);
    // A missing prev or next means this subscription is at the oldest or newest end, so the list's
    // end pointer moves instead.
    if (sub->prev) {
        sub->prev->next = sub->next;
    } else {
        state->sub_list.oldest = sub->next;
    }
    if (sub->next) {
        sub->next->prev = sub->prev;
    } else {
        state->sub_list.newest = sub->prev;
    }
    state_unlock(state);
    // Freed after the unlock; it is already unlinked, so no release can reach it.
    free(sub);
}
