// Thread list for `top`: one item per kernel task, refreshed from kernel snapshots.
#include <vemo/core/thread_list.h>

#include <stdlib.h>
#include <string.h>

#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/memmgr_heap.h>
#include <vemo/hal/vemo_hal_interrupt.h>

namespace {

// Copies at most 31 characters and always writes a terminator, so a longer text is cut and a null
// source gives an empty string. Example: a 40-character name keeps its first 31 characters, with
// the terminator at index 31.
void copy_text(char (&to)[VEMO_THREAD_LIST_TEXT_SIZE], const char* from) {
    size_t length = from ? strnlen(from, sizeof(to) - 1) : 0;
    memcpy(to, from ? from : "", length);
    to[length] = '\0';
}

}  // namespace

// The list owns the items and the pointer array; count is the used part of capacity. Each
// previous/current pair holds the last two readings of total runtime or interrupt time, and
// process and get_isr_time use their differences.
struct VemoThreadList {
    VemoThreadListItem** items;  // insertion order
    size_t count;
    size_t capacity;
    uint64_t runtime_previous;
    uint64_t runtime_current;
    uint64_t isr_previous;
    uint64_t isr_current;
};

VemoThreadList* vemo_thread_list_alloc(void) {
    return static_cast<VemoThreadList*>(malloc(sizeof(VemoThreadList)));
}

// Frees each item, then the pointer array, then the list, so any item pointer got from get_at is
// invalid afterwards.
void vemo_thread_list_free(VemoThreadList* list) {
    vemo_check(list != nullptr);
    for (size_t i = 0; i < list->count; ++i) free(list->items[i]);
    free(list->items);
    free(list);
}

size_t vemo_thread_list_size(VemoThreadList* list) {
    vemo_check(list != nullptr);
    return list->count;
}

VemoThreadListItem* vemo_thread_list_get_at(VemoThreadList* list, size_t position) {
    vemo_check(list != nullptr && position < list->count);
    return list->items[position];
}

// A linear search by thread id finds an existing item. Otherwise a new item is appended with only
// its thread set, and the caller fills the rest. Capacity goes 16, 32, 64, so the 17th insert
// reallocates. Only the pointer array moves, so item pointers handed out earlier stay valid.
VemoThreadListItem* vemo_thread_list_get_or_insert(VemoThreadList* list, VemoThreadId thread) {
    vemo_check(list != nullptr);
    for (size_t i = 0; i < list->count; ++i) {
        if (list->items[i]->thread == thread) return list->items[i];
    }
    if (list->count == list->capacity) {
        list->capacity = list->capacity ? list->capacity * 2 : 16;
        list->items = static_cast<VemoThreadListItem**>(
            realloc(list->items, list->capacity * sizeof(VemoThreadListItem*)));
    }
    VemoThreadListItem* item = static_cast<VemoThreadListItem*>(malloc(sizeof(VemoThreadListItem)));
    item->thread = thread;
    list->items[list->count++] = item;
    return item;
}

void vemo_thread_list_process(VemoThreadList* list, uint64_t runtime, uint32_t tick) {
    vemo_check(list != nullptr);
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = vemo_hal_interrupt_get_time_in_isr_total();
    size_t kept = 0;
    for (size_t i = 0; i < list->count; ++i) {
        VemoThreadListItem* item = list->items[i];
        // Enumerate stamps every task it saw with this snapshot's tick, so an item that still
        // holds an older tick was missing from it. Compacting in place with kept keeps insertion
        // order for the survivors.
        if (item->tick != tick) {  // the task ended since the previous snapshot
            free(item);
            continue;
        }
        uint64_t counter_delta = item->counter_current - item->counter_previous;
        uint64_t runtime_delta = list->runtime_current - list->runtime_previous;
        item->cpu = 0.0f;
        // CPU is the task's counter growth over total runtime growth, in percent. Example: 500
        // over 1000 gives 50. It stays 0 when either counter reading is zero, when nothing
        // changed, or when the result is above 200.
        if (counter_delta != 0 && item->counter_previous != 0 && item->counter_current != 0 &&
            runtime_delta != 0) {
            float cpu = static_cast<float>(counter_delta) / static_cast<float>(runtime_delta) * 100.0f;
            if (cpu <= 200.0f) item->cpu = cpu;
        }
        list->items[kept++] = item;
    }
    list->count = kept;
}

// Returns interrupt time as a fraction of runtime between the last two process calls, not as a
// percent. Gives 0 when no runtime passed.
float vemo_thread_list_get_isr_time(VemoThreadList* list) {
    vemo_check(list != nullptr);
    uint64_t runtime_delta = list->runtime_current - list->runtime_previous;
    if (runtime_delta == 0) return 0.0f;
    return static_cast<float>(static_cast<uint32_t>(list->isr_current - list->isr_previous)) /
           static_cast<float>(runtime_delta);
}

// Suspends the scheduler so no task starts or ends between counting, snapshotting and updating
// items. Process also runs before the resume. Always returns true.
bool vemo_thread_enumerate(VemoThreadList* list) {
    vemo_check(list != nullptr);
    vemo_check(!vemo_kernel_is_irq_or_masked());
    k_suspend_all();
    uint32_t tick = vemo_get_tick();
    uint32_t count = k_task_count();
    KTaskStatus* status = static_cast<KTaskStatus*>(malloc(count * sizeof(KTaskStatus)));
    uint64_t total = 0;
    // The snapshot may fill fewer entries than counted, and only those are used. total receives
    // the overall runtime that process compares against.
    count = k_task_snapshot(status, count, &total);
    for (uint32_t i = 0; i < count; ++i) {
        const KTaskStatus& s = status[i];
        VemoThreadListItem* item = vemo_thread_list_get_or_insert(list, s.handle);
        copy_text(item->app_id, vemo_thread_get_appid(s.handle));
        copy_text(item->name, s.name);
        item->priority = s.current_priority;
        item->stack_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s.stack_base));
        size_t heap = memmgr_heap_get_thread_memory(s.handle);
        // A SIZE_MAX answer from the heap query is shown as 0.
        item->heap = heap == SIZE_MAX ? 0 : heap;
        // The kernel counts stack in 4-byte words, e.g. 256 words give 1024 bytes.
        item->stack_size = static_cast<size_t>(s.stack_words) * 4;
        item->stack_min_free = static_cast<size_t>(s.stack_high_water_words) * 4;
        item->state = vemo_thread_state_name(s.state);
        // Shifts the counters so process can take this task's difference since the previous
        // snapshot.
        item->counter_previous = item->counter_current;
        item->counter_current = s.runtime;
        item->tick = tick;
    }
    free(status);
    vemo_thread_list_process(list, total, tick);
    k_resume_all();
    return true;
}
