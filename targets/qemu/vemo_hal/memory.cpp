// Memory regions of the qemu board: region 0, the heap, is what the linker script set
// aside (the chip's 205172 bytes). No other region, no pool.
#include <vemo/hal/vemo_hal_memory.h>

extern "C" uint8_t __heap_start[], __heap_end[];

namespace {

VemoHalMemoryRegion heap;  // filled on first use: the bounds are link-time symbols

}  // namespace

extern "C" const VemoHalMemoryRegion* vemo_hal_memory_get_region(uint32_t index) {
    if (index != 0) return nullptr;
    if (heap.start == nullptr) {
        heap.size_bytes = static_cast<size_t>(__heap_end - __heap_start);
        heap.start = __heap_start;
    }
    return &heap;
}

extern "C" VemoHalMemoryHeapTrackMode vemo_hal_memory_get_heap_track_mode(void) {
    return VemoHalMemoryHeapTrackModeNone;
}
