// The firmware's one heap: first fit over an address-ordered free list with
// coalescing, memory zeroed when handed out and again when freed, never a null result (every
// failure stops the system), and optional accounting of live blocks per traced thread.
// Every call is for threads only (or before the scheduler); interrupts may not use the heap.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vemo/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

// memmgr_heap_get_thread_memory's answer for a thread that is not traced.
#define MEMMGR_HEAP_UNKNOWN SIZE_MAX

// One free block of the listing: header address and whole size (header included).
typedef struct {
    void* addr;
    size_t size;
} MemmgrHeapBlockInfo;

// The allocator itself; the malloc family, new/delete and the kernel's pvPortMalloc and
// vPortFree (memmgr.h) all come here. The result is zeroed, 8-aligned and never null.
void* memmgr_heap_alloc(size_t size);
// Null is ignored. Zeroes the block before it joins the free list.
void memmgr_heap_free(void* pointer);
// Payload bytes of an allocated block (its size minus the header), for realloc.
size_t memmgr_heap_block_payload_size(const void* pointer);

// Region size after aligning its start (0 before the first allocation).
size_t memmgr_heap_get_total_size(void);
// Sum of the free blocks' sizes, and its low-water mark since start.
size_t memmgr_heap_get_free_size(void);
size_t memmgr_heap_get_minimum_free_size(void);

// Size of the largest free block, header included.
size_t memmgr_heap_get_max_free_block(void);
// Prints every free block as "A %p S %lu\r\n" (header address, size with header) to the
// calling thread's standard output, lowest address first.
void memmgr_heap_printf_free_blocks(void);

// Per-thread accounting. Enabling a traced thread or disabling an untraced one
// stops the system.
void memmgr_heap_enable_thread_trace(VemoThreadId thread_id);
void memmgr_heap_disable_thread_trace(VemoThreadId thread_id);
// Bytes (whole blocks) the thread allocated that are still allocated, or MEMMGR_HEAP_UNKNOWN.
size_t memmgr_heap_get_thread_memory(VemoThreadId thread_id);

// For the allocator's own tests: forgets every block and every traced thread and lays the heap
// anew over [start, start + size_bytes). A null start returns to the firmware's path: the next
// allocation takes the board's region 0. Never called by firmware.
void memmgr_heap_init_region(void* start, size_t size_bytes);

#ifdef __cplusplus
}
#endif
