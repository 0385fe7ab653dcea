// The heap allocator: first fit over a free list kept in address order, coalescing
// neighbours on free. Runs in the calling thread with the scheduler suspended around every list
// and counter update; interrupts may not use it. Also keeps the per-thread accounting.
//
// Block headers are 8 bytes on every board: the next-free link is stored as a 32-bit offset
// from the heap's base instead of a pointer, so a 64-bit host lays out blocks exactly as the
// chip does (same header, same rounding, same split rule).
#include "memmgr_heap.h"

#include <kernel/kernel.h>
#include <stdio.h>
#include <string.h>
#include <vemo/core/check.h>
#include <vemo/hal/vemo_hal_memory.h>

// VARO_HEAP_POISON (sanitizer and fuzz builds): AddressSanitizer is told the heap's layout.
// Headers of allocated blocks and free space are poisoned, so firmware code that strays out of
// its block or uses one after freeing it is caught; the functions that read headers are exempt.
// A block's rounding slack (up to 7 bytes) stays open: realloc copies whole payloads.
#if defined(VARO_HEAP_POISON)
extern "C" void __asan_poison_memory_region(void const volatile* address, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* address, size_t size);
#define HEAP_POISON(address, size) __asan_poison_memory_region((address), (size))
#define HEAP_UNPOISON(address, size) __asan_unpoison_memory_region((address), (size))
#define HEAP_READS_HEADERS __attribute__((no_sanitize_address))
#else
#define HEAP_POISON(address, size) ((void)(address), (void)(size))
#define HEAP_UNPOISON(address, size) ((void)(address), (void)(size))
#define HEAP_READS_HEADERS
#endif

namespace {

// BlockLink_t: directly before every block's payload.
struct BlockLink {
    uint32_t next;  // pxNextFreeBlock as an offset from heap_base; 0 is null (while allocated)
    uint32_t size;  // xBlockSize: whole block with header; bit 31 set while allocated
};
static_assert(sizeof(BlockLink) == 8, "the header is 8 bytes on every board");

constexpr size_t kHeaderSize = sizeof(BlockLink);
constexpr uintptr_t kAlignmentMask = 7;  // 8-byte alignment of start, sizes and payloads
// A block is split only when more than this would remain: no free fragment smaller than a
// header pair.
constexpr size_t kMinimumBlockSize = 2 * kHeaderSize;
constexpr uint32_t kBlockAllocatedBit = 0x80000000u;

BlockLink heap_start;         // xStart: size 0, next = lowest free block
BlockLink* heap_end;          // pxEnd: last 8 bytes of the region; null until initialised
uintptr_t heap_base;          // offset origin: 8 bytes below the first block, so no block is 0
uintptr_t heap_low;           // aligned region start
uintptr_t heap_high;          // aligned region start + size
size_t heap_total;            // region size after alignment
size_t free_bytes_remaining;  // xFreeBytesRemaining
size_t minimum_ever_free;     // xMinimumEverFreeBytesRemaining

inline BlockLink* block_at(uint32_t offset) {
    return offset == 0 ? nullptr : reinterpret_cast<BlockLink*>(heap_base + offset);
}

inline uint32_t offset_of(const BlockLink* block) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block) - heap_base);
}

inline uint8_t* bytes(BlockLink* block) {
    return reinterpret_cast<uint8_t*>(block);
}

// Zeroes size bytes (a multiple of 8) at an 8-aligned payload. Up to 64 bytes with a few
// overlapping word stores, which costs less than a call to memset.
inline void zero_payload(void* payload, size_t size) {
    auto* word = static_cast<uint64_t*>(payload);
    const size_t words = size / 8;
    if (words > 8) {
        memset(payload, 0, size);
    } else if (words >= 4) {
        word[0] = word[1] = word[2] = word[3] = 0;
        word[words - 4] = word[words - 3] = word[words - 2] = word[words - 1] = 0;
    } else if (words >= 2) {
        word[0] = word[1] = 0;
        word[words - 2] = word[words - 1] = 0;
    } else if (words == 1) {
        word[0] = 0;
    }
}

// ---- small hash map from pointer-sized keys to pointer-sized values
// Open addressing with linear probing. Keys 0 and 1 are never valid (thread ids and payloads
// are aligned non-null pointers), so they mark empty and erased slots. The table lives in the
// heap itself: callers hold thread_trace_depth above 0 so its own blocks are not accounted.

constexpr uintptr_t kSlotEmpty = 0;
constexpr uintptr_t kSlotErased = 1;
constexpr uint32_t kMapMinimumCapacity = 8;

struct MapEntry {
    uintptr_t key;
    uintptr_t value;
};

struct PtrMap {
    MapEntry* entries;  // capacity slots, or null while nothing was ever inserted
    uint32_t capacity;  // a power of two
    uint32_t count;     // live entries
    uint32_t erased;    // slots marked erased
};

inline uint32_t map_hash(uintptr_t key) {
    uint64_t x = static_cast<uint64_t>(key);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return static_cast<uint32_t>(x);
}

MapEntry* map_find(const PtrMap* map, uintptr_t key) {
    if (map->entries == nullptr) {
        return nullptr;
    }
    const uint32_t mask = map->capacity - 1;
    for (uint32_t i = map_hash(key) & mask;; i = (i + 1) & mask) {
        MapEntry* entry = &map->entries[i];
        if (entry->key == key) {
            return entry;
        }
        if (entry->key == kSlotEmpty) {
            return nullptr;
        }
    }
}

// Places a key known to be absent into a table with a free slot.
void map_place(MapEntry* entries, uint32_t capacity, uintptr_t key, uintptr_t value) {
    const uint32_t mask = capacity - 1;
    uint32_t i = map_hash(key) & mask;
    while (entries[i].key != kSlotEmpty && entries[i].key != kSlotErased) {
        i = (i + 1) & mask;
    }
    entries[i].key = key;
    entries[i].value = value;
}

void map_set(PtrMap* map, uintptr_t key, uintptr_t value) {
    MapEntry* existing = map_find(map, key);
    if (existing != nullptr) {
        existing->value = value;
        return;
    }
    // Keep at least a quarter of the slots empty so that every probe ends.
    if ((map->count + map->erased + 1) * 4 > map->capacity * 3) {
        uint32_t capacity = kMapMinimumCapacity;
        while ((map->count + 1) * 2 > capacity) {
            capacity *= 2;
        }
        MapEntry* entries = static_cast<MapEntry*>(memmgr_heap_alloc(capacity * sizeof(MapEntry)));
        for (uint32_t i = 0; i < map->capacity; i++) {
            if (map->entries[i].key > kSlotErased) {
                map_place(entries, capacity, map->entries[i].key, map->entries[i].value);
            }
        }
        memmgr_heap_free(map->entries);
        map->entries = entries;
        map->capacity = capacity;
        map->erased = 0;
    }
    map_place(map->entries, map->capacity, key, value);
    map->count++;
}

bool map_erase(PtrMap* map, uintptr_t key) {
    MapEntry* entry = map_find(map, key);
    if (entry == nullptr) {
        return false;
    }
    entry->key = kSlotErased;
    entry->value = 0;
    map->count--;
    map->erased++;
    return true;
}

void map_release(PtrMap* map) {
    memmgr_heap_free(map->entries);
    *map = PtrMap{};
}

// ---- per-thread accounting
// memmgr_heap_thread_dict: thread id -> PtrMap* (payload address -> block size).
PtrMap memmgr_heap_thread_dict;
// Above 0 while the accounting itself runs: its own allocations are not accounted.
uint32_t memmgr_heap_thread_trace_depth;

PtrMap* thread_map(uintptr_t thread_id) {
    MapEntry* entry = map_find(&memmgr_heap_thread_dict, thread_id);
    return entry == nullptr ? nullptr : reinterpret_cast<PtrMap*>(entry->value);
}

// Called with the scheduler suspended and the heap consistent (the map may allocate).
void trace_malloc(void* pointer, size_t block_size) {
    if (memmgr_heap_thread_dict.count == 0) return;  // nothing traced: skip the lookup
    const uintptr_t thread_id = reinterpret_cast<uintptr_t>(k_task_current());
    if (thread_id != 0 && memmgr_heap_thread_trace_depth == 0) {
        memmgr_heap_thread_trace_depth++;
        PtrMap* map = thread_map(thread_id);
        if (map != nullptr) {
            map_set(map, reinterpret_cast<uintptr_t>(pointer), block_size);
        }
        memmgr_heap_thread_trace_depth--;
    }
}

void trace_free(void* pointer) {
    if (memmgr_heap_thread_dict.count == 0) return;  // nothing traced: skip the lookup
    const uintptr_t thread_id = reinterpret_cast<uintptr_t>(k_task_current());
    if (thread_id != 0 && memmgr_heap_thread_trace_depth == 0) {
        memmgr_heap_thread_trace_depth++;
        PtrMap* map = thread_map(thread_id);
        if (map != nullptr) {
            // A thread may free a block another thread allocated: then nothing is erased.
            (void)map_erase(map, reinterpret_cast<uintptr_t>(pointer));
        }
        memmgr_heap_thread_trace_depth--;
    }
}

// ---- the free list

void heap_init_over(uintptr_t start, size_t size) {
    uintptr_t aligned = start;
    if ((aligned & kAlignmentMask) != 0) {
        aligned = (aligned + kAlignmentMask) & ~kAlignmentMask;
        vemo_check(aligned - start < size);
        size -= aligned - start;
    }
    // Room for one block of the smallest size and the end marker; offsets fit in 31 bits.
    vemo_check(size >= kHeaderSize + kMinimumBlockSize && size < kBlockAllocatedBit);

    HEAP_UNPOISON(reinterpret_cast<void*>(aligned), size);
    // Free space is kept zero apart from the free blocks' headers (free zeroes payloads, a
    // merge zeroes the header it swallows), so a new block's slack beyond the size asked for
    // is zero too.
    memset(reinterpret_cast<void*>(aligned), 0, size);
    heap_total = size;
    heap_low = aligned;
    heap_high = aligned + size;
    heap_base = aligned - kHeaderSize;

    heap_end = reinterpret_cast<BlockLink*>((aligned + size - kHeaderSize) & ~kAlignmentMask);
    heap_end->size = 0;
    heap_end->next = 0;

    BlockLink* first = reinterpret_cast<BlockLink*>(aligned);
    first->size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap_end) - aligned);
    first->next = offset_of(heap_end);
    heap_start.size = 0;
    heap_start.next = offset_of(first);

    free_bytes_remaining = first->size;
    minimum_ever_free = first->size;
    HEAP_POISON(bytes(first) + kHeaderSize, first->size - kHeaderSize);

    // Whatever the old map held lived in the old heap.
    memmgr_heap_thread_dict = PtrMap{};
    memmgr_heap_thread_trace_depth = 0;
}

// Called with the scheduler suspended.
void heap_init_if_needed() {
    if (heap_end != nullptr) {
        return;
    }
    const VemoHalMemoryRegion* region = vemo_hal_memory_get_region(0);
    vemo_check(region != nullptr);
    heap_init_over(reinterpret_cast<uintptr_t>(region->start), region->size_bytes);
}

void insert_into_free_list(BlockLink* block) {
    // The last free block below the new one (xStart when there is none).
    BlockLink* iterator = &heap_start;
    while (iterator->next < offset_of(block)) {
        iterator = block_at(iterator->next);
    }

    // Merge with the block below when it ends exactly where this one starts.
    if (iterator != &heap_start && bytes(iterator) + iterator->size == bytes(block)) {
        iterator->size += block->size;
        memset(block, 0, kHeaderSize);
        HEAP_POISON(block, kHeaderSize);  // free space now
        block = iterator;
    }

    // Merge with the block above when this one ends exactly where it starts (never pxEnd).
    BlockLink* above = block_at(iterator->next);
    if (bytes(block) + block->size == bytes(above)) {
        if (above != heap_end) {
            block->size += above->size;
            block->next = above->next;
            memset(above, 0, kHeaderSize);
            HEAP_POISON(above, kHeaderSize);
        } else {
            block->next = offset_of(heap_end);
        }
    } else {
        block->next = iterator->next;
    }

    if (iterator != block) {
        iterator->next = offset_of(block);
    }
}

// size_t may be wider than the 32-bit size field: any bit from 31 up is "bit 31 set".
constexpr size_t kUnsatisfiableBits = ~static_cast<size_t>(kBlockAllocatedBit - 1);

// The block for a request: size + header, rounded up to the alignment, in the chip's 32-bit
// arithmetic. 0 for a zero request and for one whose rounding overflows 32 bits; a request
// beyond 32 bits (possible on a wider host only) keeps its high bits and never fits.
size_t wanted_block_size(size_t size) {
    if (size == 0) return 0;
    if (size > UINT32_MAX) return size;
    uint32_t wanted;
    if (__builtin_add_overflow(static_cast<uint32_t>(size), static_cast<uint32_t>(kHeaderSize),
                               &wanted)) {
        return 0;
    }
    const uint32_t misalignment = wanted & kAlignmentMask;
    if (misalignment != 0 &&
        __builtin_add_overflow(wanted, static_cast<uint32_t>(kAlignmentMask + 1 - misalignment),
                               &wanted)) {
        return 0;
    }
    return wanted;
}

}  // namespace

extern "C" void* memmgr_heap_alloc(size_t size) {
    if (k_in_isr()) {
        vemo_crash("memmgt in ISR");
    }

    const size_t wanted = wanted_block_size(size);
    void* result = nullptr;
    size_t payload_size = 0;

    k_suspend_all();
    heap_init_if_needed();
    if (wanted != 0 && (wanted & kUnsatisfiableBits) == 0) {
        if (wanted <= free_bytes_remaining) {
            // First fit: the walk ends at pxEnd (size 0, next null) when nothing fits.
            BlockLink* previous = &heap_start;
            BlockLink* block = block_at(previous->next);
            while (block->size < wanted && block->next != 0) {
                previous = block;
                block = block_at(block->next);
            }

            if (block != heap_end) {
                result = bytes(block) + kHeaderSize;
                previous->next = block->next;

                if (block->size - wanted > kMinimumBlockSize) {
                    BlockLink* tail = reinterpret_cast<BlockLink*>(bytes(block) + wanted);
                    HEAP_UNPOISON(tail, kHeaderSize);
                    if ((reinterpret_cast<uintptr_t>(tail) & kAlignmentMask) != 0) {
                        vemo_crash("FreeRTOS Assert");
                    }
                    tail->size = block->size - static_cast<uint32_t>(wanted);
                    block->size = static_cast<uint32_t>(wanted);
                    // The tail takes the block's place in the list: no free neighbour touches
                    // a free block, so it can merge with nothing and needs no walk.
                    tail->next = block->next;
                    previous->next = offset_of(tail);
                }

                free_bytes_remaining -= block->size;
                if (free_bytes_remaining < minimum_ever_free) {
                    minimum_ever_free = free_bytes_remaining;
                }
                payload_size = block->size - kHeaderSize;
                block->size |= kBlockAllocatedBit;
                block->next = 0;
                HEAP_POISON(block, kHeaderSize);
                HEAP_UNPOISON(result, payload_size);

                trace_malloc(result, payload_size + kHeaderSize);
            }
        }
    }
    k_resume_all();

    if (result == nullptr) {
        if (wanted == 0) {
            vemo_crash("malloc(0)");
        }
        vemo_crash("out of memory");
    }
    if ((reinterpret_cast<uintptr_t>(result) & kAlignmentMask) != 0) {
        vemo_crash("FreeRTOS Assert");
    }
    // What the caller asked for, up to the next multiple of 8 (inside the payload); the slack
    // beyond it is zero already (free space is kept zero), which realloc relies on when it
    // copies whole payloads.
    zero_payload(result, (size + kAlignmentMask) & ~kAlignmentMask);
    return result;
}

extern "C" HEAP_READS_HEADERS void memmgr_heap_free(void* pointer) {
    if (k_in_isr()) {
        vemo_crash("memmgt in ISR");
    }
    if (pointer == nullptr) {
        return;
    }

    BlockLink* block = reinterpret_cast<BlockLink*>(static_cast<uint8_t*>(pointer) - kHeaderSize);
    // A double free or a pointer that was never allocated.
    if ((block->size & kBlockAllocatedBit) == 0 || block->next != 0) {
        vemo_crash("FreeRTOS Assert");
    }
    block->size &= ~kBlockAllocatedBit;

    k_suspend_all();
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    vemo_assert(address >= heap_low && address < heap_high);
    vemo_assert(block->size >= kHeaderSize && block->size < heap_total + kHeaderSize);

    free_bytes_remaining += block->size;
    trace_free(pointer);
    zero_payload(pointer, block->size - kHeaderSize);
    HEAP_POISON(pointer, block->size - kHeaderSize);
    HEAP_UNPOISON(block, kHeaderSize);  // a free block's header from now on
    insert_into_free_list(block);
    k_resume_all();
}

extern "C" HEAP_READS_HEADERS size_t memmgr_heap_block_payload_size(const void* pointer) {
    const BlockLink* block =
        reinterpret_cast<const BlockLink*>(static_cast<const uint8_t*>(pointer) - kHeaderSize);
    if ((block->size & kBlockAllocatedBit) == 0 || block->next != 0) {
        vemo_crash("FreeRTOS Assert");
    }
    return (block->size & ~kBlockAllocatedBit) - kHeaderSize;
}

extern "C" size_t memmgr_heap_get_total_size(void) {
    return heap_total;
}

extern "C" size_t memmgr_heap_get_free_size(void) {
    return free_bytes_remaining;
}

extern "C" size_t memmgr_heap_get_minimum_free_size(void) {
    return minimum_ever_free;
}

extern "C" size_t memmgr_heap_get_max_free_block(void) {
    size_t max_free_size = 0;
    k_suspend_all();
    if (heap_end != nullptr) {
        for (BlockLink* block = block_at(heap_start.next); block != heap_end;
             block = block_at(block->next)) {
            if (block->size > max_free_size) {
                max_free_size = block->size;
            }
        }
    }
    k_resume_all();
    return max_free_size;
}

extern "C" void memmgr_heap_printf_free_blocks(void) {
    // printf may block, so the blocks are copied out under the lock and printed after it.
    size_t count = 0;
    k_suspend_all();
    heap_init_if_needed();
    for (BlockLink* block = block_at(heap_start.next); block != heap_end;
         block = block_at(block->next)) {
        count++;
    }
    k_resume_all();

    // One entry more: allocating the room may itself split a block.
    const size_t room = count + 1;
    MemmgrHeapBlockInfo* blocks =
        static_cast<MemmgrHeapBlockInfo*>(memmgr_heap_alloc(room * sizeof(MemmgrHeapBlockInfo)));

    size_t filled = 0;
    k_suspend_all();
    for (BlockLink* block = block_at(heap_start.next); block != heap_end && filled < room;
         block = block_at(block->next)) {
        blocks[filled].addr = block;
        blocks[filled].size = block->size;
        filled++;
    }
    k_resume_all();

    for (size_t i = 0; i < filled; i++) {
        printf("A %p S %lu\r\n", blocks[i].addr, static_cast<unsigned long>(blocks[i].size));
    }
    memmgr_heap_free(blocks);
}

extern "C" void memmgr_heap_enable_thread_trace(VemoThreadId thread_id) {
    vemo_check(thread_id != nullptr);
    k_suspend_all();
    heap_init_if_needed();
    memmgr_heap_thread_trace_depth++;
    const uintptr_t key = reinterpret_cast<uintptr_t>(thread_id);
    vemo_check(thread_map(key) == nullptr);
    PtrMap* map = static_cast<PtrMap*>(memmgr_heap_alloc(sizeof(PtrMap)));
    map_set(&memmgr_heap_thread_dict, key, reinterpret_cast<uintptr_t>(map));
    memmgr_heap_thread_trace_depth--;
    k_resume_all();
}

extern "C" void memmgr_heap_disable_thread_trace(VemoThreadId thread_id) {
    k_suspend_all();
    memmgr_heap_thread_trace_depth++;
    const uintptr_t key = reinterpret_cast<uintptr_t>(thread_id);
    PtrMap* map = thread_map(key);
    vemo_check(map != nullptr);
    map_erase(&memmgr_heap_thread_dict, key);
    map_release(map);
    memmgr_heap_free(map);
    if (memmgr_heap_thread_dict.count == 0) {
        map_release(&memmgr_heap_thread_dict);  // no traced thread left: no table either
    }
    memmgr_heap_thread_trace_depth--;
    k_resume_all();
}

extern "C" HEAP_READS_HEADERS size_t memmgr_heap_get_thread_memory(VemoThreadId thread_id) {
    size_t leftovers = MEMMGR_HEAP_UNKNOWN;
    k_suspend_all();
    memmgr_heap_thread_trace_depth++;
    const PtrMap* map = thread_map(reinterpret_cast<uintptr_t>(thread_id));
    if (map != nullptr) {
        leftovers = 0;
        for (uint32_t i = 0; i < map->capacity; i++) {
            const MapEntry& entry = map->entries[i];
            if (entry.key <= kSlotErased) {
                continue;
            }
            // Only blocks still allocated: one freed by another thread keeps its entry here.
            const BlockLink* block = reinterpret_cast<const BlockLink*>(entry.key - kHeaderSize);
            if ((block->size & kBlockAllocatedBit) != 0 && block->next == 0) {
                leftovers += entry.value;
            }
        }
    }
    memmgr_heap_thread_trace_depth--;
    k_resume_all();
    return leftovers;
}

extern "C" void memmgr_heap_init_region(void* start, size_t size_bytes) {
    k_suspend_all();
    if (heap_end != nullptr) HEAP_UNPOISON(reinterpret_cast<void*>(heap_low), heap_total);
    if (start == nullptr) {
        heap_end = nullptr;
        heap_start = BlockLink{};
        heap_base = heap_low = heap_high = 0;
        heap_total = free_bytes_remaining = minimum_ever_free = 0;
        memmgr_heap_thread_dict = PtrMap{};
        memmgr_heap_thread_trace_depth = 0;
    } else {
        heap_init_over(reinterpret_cast<uintptr_t>(start), size_bytes);
    }
    k_resume_all();
}
