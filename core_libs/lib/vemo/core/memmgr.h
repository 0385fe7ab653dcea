// Memory manager: the standard allocation entry points of the firmware, the kernel's
// pvPortMalloc/vPortFree, the board's never-freed pool and the heap statistics. All of them
// serve from the one heap of memmgr_heap. malloc never returns null and hands out zeroed
// memory; exhaustion, a zero request and any use from an interrupt stop the system.
//
// malloc, free, calloc, realloc, strdup and the C++ operators new and delete are defined in
// memmgr.cpp under their C library names; on the simulator the build renames them in the
// firmware archive (cmake/libc_redirect.syms), so only firmware code uses this heap.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Heap statistics: region size after alignment, free bytes now, and the smallest free bytes
// ever seen. Plain reads: any context, also from the crash report.
size_t memmgr_get_total_heap(void);
size_t memmgr_get_free_heap(void);
size_t memmgr_get_minimum_free_heap(void);

// Memory that is never freed (thread records and stacks of services): from the board's pool,
// or from the heap when the board has none (as here).
void* memmgr_alloc_from_pool(size_t size);
// Free bytes and largest block of the pool: 0 on a board without one.
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

// The kernel's allocation calls: the same allocator as malloc and free.
void* pvPortMalloc(size_t size);
void vPortFree(void* pointer);

#ifdef __cplusplus
}
#endif
