// Memory regions of the simulated board. Region 0, the firmware heap, is a static array of the
// host: twice the chip's 205172 bytes, because records holding pointers are about twice as
// large on a 64-bit host (stacks keep the sizes the Parts give). No other region, no pool.
#include <vemo/hal/vemo_hal_memory.h>

namespace {

constexpr size_t kSimHeapBytes = 2 * 205172;

alignas(8) uint8_t sim_heap[kSimHeapBytes];

const VemoHalMemoryRegion sim_regions[] = {
    {sim_heap, sizeof(sim_heap)},
};

}  // namespace

extern "C" const VemoHalMemoryRegion* vemo_hal_memory_get_region(uint32_t index) {
    if (index >= sizeof(sim_regions) / sizeof(sim_regions[0])) {
        return nullptr;
    }
    return &sim_regions[index];
}

extern "C" VemoHalMemoryHeapTrackMode vemo_hal_memory_get_heap_track_mode(void) {
    return VemoHalMemoryHeapTrackModeNone;
}
