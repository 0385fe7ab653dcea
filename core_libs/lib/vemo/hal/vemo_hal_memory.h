// Board contract for memory: the regions a board hands to the runtime (region 0 is the heap)
// and how the board wants heap use of threads accounted.
// Both calls are plain reads of board constants: any context, before and after the scheduler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void* start;
    size_t size_bytes;
} VemoHalMemoryRegion;

// The board's memory region `index`, or null when the board has no such region.
// Region 0 is the heap. The region stays valid (and unused by the board) until reset.
const VemoHalMemoryRegion* vemo_hal_memory_get_region(uint32_t index);

typedef enum {
    VemoHalMemoryHeapTrackModeNone = 0,  // no thread is traced
    VemoHalMemoryHeapTrackModeMain = 1,  // no thread is traced automatically either
    VemoHalMemoryHeapTrackModeTree = 2,  // a new thread copies its creator's setting
    VemoHalMemoryHeapTrackModeAll = 3,   // every thread is traced
} VemoHalMemoryHeapTrackMode;

VemoHalMemoryHeapTrackMode vemo_hal_memory_get_heap_track_mode(void);

#ifdef __cplusplus
}
#endif
