// Snapshots of every kernel task with CPU use between two snapshots (for `top`).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vemo/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEMO_THREAD_LIST_TEXT_SIZE 32u

typedef struct {
    VemoThreadId thread;
    // Copies, cut to fit: a thread may end, and its record go, while a snapshot is in use.
    char app_id[VEMO_THREAD_LIST_TEXT_SIZE];
    char name[VEMO_THREAD_LIST_TEXT_SIZE];
    uint32_t priority;
    uint32_t stack_address;
    size_t heap;
    size_t stack_size;
    size_t stack_min_free;
    const char* state;  // static text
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
