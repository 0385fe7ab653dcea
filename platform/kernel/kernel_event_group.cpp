// Event groups: bits that tasks set, clear and wait for (any or all, clear on exit).
#include <string.h>

#include "kernel_core.h"

using namespace kcore;

namespace {
// A waiter's request rides in its event item's key, shifted left by kRequestShift.
constexpr uint64_t kWaitAll = 1ull << 32;
constexpr uint64_t kClearOnExit = 1ull << 33;
constexpr unsigned kRequestShift = 8;

bool group_satisfied(uint32_t value, uint32_t bits, bool all) {
    return all ? (value & bits) == bits : (value & bits) != 0;
}
}  // namespace

KEventGroupHandle k_event_group_create_static(KEventGroupStatic* group) {
    K_ASSERT(group);
    memset(group, 0, sizeof(*group));
    return group;
}

uint32_t k_event_group_set(KEventGroupHandle group, uint32_t bits) {
    K_ASSERT(group && (bits & ~K_EVENT_BITS_MASK) == 0);
    Critical critical;
    group->bits |= bits;
    uint32_t to_clear = 0;
    KListItem* it = group->waiters.head;
    while (it) {
        KListItem* next = it->next;
        KTaskStatic* t = owner_task(it);
        uint64_t request = t->event_item.key >> kRequestShift;
        uint32_t wanted = static_cast<uint32_t>(request & 0xFFFFFFFFu);
        if (group_satisfied(group->bits, wanted, (request & kWaitAll) != 0)) {
            t->wait_result = group->bits;
            if (request & kClearOnExit) to_clear |= wanted;
            list_remove(&t->state_item);
            wake(t, true);
        }
        it = next;
    }
    group->bits &= ~to_clear;
    if (!k_in_isr()) preempt_check();
    return group->bits;
}

uint32_t k_event_group_clear(KEventGroupHandle group, uint32_t bits) {
    K_ASSERT(group);
    Critical critical;
    uint32_t before = group->bits;
    group->bits &= ~bits;
    return before;
}

uint32_t k_event_group_get(KEventGroupHandle group) { return group->bits; }

uint32_t k_event_group_wait(KEventGroupHandle group, uint32_t bits, bool clear_on_exit,
                            bool wait_all, KTick timeout) {
    K_ASSERT(group && bits != 0 && (bits & ~K_EVENT_BITS_MASK) == 0);
    check_may_block(timeout);
    Critical critical;
    if (group_satisfied(group->bits, bits, wait_all)) {
        uint32_t value = group->bits;
        if (clear_on_exit) group->bits &= ~bits;
        return value;
    }
    if (timeout == 0 || !started) return group->bits;
    KTaskStatic* self = current_task;
    self->wait_result = 0;
    // Waiters are kept in arrival order.
    uint64_t request = bits | (wait_all ? kWaitAll : 0) | (clear_on_exit ? kClearOnExit : 0);
    self->event_item.key = request << kRequestShift;
    list_append(&group->waiters, &self->event_item);
    if (block_current(nullptr, timeout)) return self->wait_result;
    // Timed out; bits set since (in the same tick, before this task ran) still count, and
    // are consumed like any other success.
    uint32_t value = group->bits;
    if (clear_on_exit && group_satisfied(value, bits, wait_all)) group->bits &= ~bits;
    return value;
}

void k_event_group_delete(KEventGroupHandle group) { K_ASSERT(group && group->waiters.count == 0); }
