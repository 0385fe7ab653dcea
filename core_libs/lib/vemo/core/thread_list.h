// Snapshots of every kernel task with CPU use between two snapshots (for `top`).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vemo/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    VemoThreadId thread;
    const char* app_id;
    const char* name;
    uint32_t priority;
    uint32_t stack_address;
    size_t heap;
    size_t stack_size;
    size_t stack_min_free;
    const char* state;
    float cpu;
    uint64_t counter_previous;
    uint64_t counter_current;
    uint32_t tick;
} VemoThreadListItem;

typedef struct VemoThreadList VemoThreadList;

VemoThreadList* vemo_thread_list_alloc(void);
void vemo_thread_list_free(VemoThreadList* list);
size_t vemo_thread_list_size(VemoThreadList* list);
VemoThreadListItem* vemo_thread_list_get_at(VemoThreadList* list, size_t position);
VemoThreadListItem* vemo_thread_list_get_or_insert(VemoThreadList* list, VemoThreadId thread);
void vemo_thread_list_process(VemoThreadList* list, uint64_t runtime, uint32_t tick);
float vemo_thread_list_get_isr_time(VemoThreadList* list);
bool vemo_thread_enumerate(VemoThreadList* list);

#ifdef __cplusplus
}
#endif
