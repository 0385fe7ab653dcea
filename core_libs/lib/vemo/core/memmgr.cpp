// The firmware's allocation entry points, all forwarding to the heap allocator of
// memmgr_heap. They call memmgr_heap_* rather than each other so that the compiler, which knows
// the C library names, never turns one of them into a call to another (malloc + memset into
// calloc, say) inside its own definition.
#include "memmgr.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <vemo/core/check.h>
#include <vemo/core/memmgr_heap.h>

#include <new>

extern "C" {

size_t memmgr_get_total_heap(void) {
    return memmgr_heap_get_total_size();
}

size_t memmgr_get_free_heap(void) {
    return memmgr_heap_get_free_size();
}

size_t memmgr_get_minimum_free_heap(void) {
    return memmgr_heap_get_minimum_free_size();
}

// This board has no pool: service records and stacks come from the heap and are never freed.
void* memmgr_alloc_from_pool(size_t size) {
    return memmgr_heap_alloc(size);
}

size_t memmgr_pool_get_free(void) {
    return 0;
}

size_t memmgr_pool_get_max_block(void) {
    return 0;
}

void* pvPortMalloc(size_t size) {
    return memmgr_heap_alloc(size);
}

void vPortFree(void* pointer) {
    memmgr_heap_free(pointer);
}

void* malloc(size_t size) noexcept {
    return memmgr_heap_alloc(size);
}

void free(void* pointer) noexcept {
    memmgr_heap_free(pointer);
}

void* calloc(size_t count, size_t size) noexcept {
    // A product that does not fit in 32 bits can never be satisfied: ask for a size with
    // bit 31 set, which ends in "out of memory" (a zero product still ends in "malloc(0)").
    uint32_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        return memmgr_heap_alloc(SIZE_MAX);
    }
    return memmgr_heap_alloc(total);
}

void* realloc(void* pointer, size_t size) noexcept {
    if (size == 0) {
        memmgr_heap_free(pointer);
        return nullptr;
    }
    void* block = memmgr_heap_alloc(size);
    if (pointer != nullptr) {
        const size_t old_size = memmgr_heap_block_payload_size(pointer);
        memcpy(block, pointer, old_size < size ? old_size : size);
        memmgr_heap_free(pointer);
    }
    return block;
}

char* strdup(const char* text) noexcept {
    // The C library declares text non-null; hide that from the optimiser so that a null text
    // still reaches the check instead of being assumed away.
    __asm__("" : "+r"(text));
    vemo_check(text != nullptr);
    const size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(memmgr_heap_alloc(size));
    memcpy(copy, text, size);
    return copy;
}

// The C library's reentrant entry points (newlib on the chip) forward to the same heap.
struct _reent;

void* _malloc_r(struct _reent* reent, size_t size) {
    (void)reent;
    return malloc(size);
}

void _free_r(struct _reent* reent, void* pointer) {
    (void)reent;
    free(pointer);
}

void* _calloc_r(struct _reent* reent, size_t count, size_t size) {
    (void)reent;
    return calloc(count, size);
}

void* _realloc_r(struct _reent* reent, void* pointer, size_t size) {
    (void)reent;
    return realloc(pointer, size);
}

}  // extern "C"

// C++ allocation: never null (exhaustion stops the system), so the nothrow forms behave alike.
void* operator new(size_t size) {
    return memmgr_heap_alloc(size);
}

void* operator new[](size_t size) {
    return memmgr_heap_alloc(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return memmgr_heap_alloc(size);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return memmgr_heap_alloc(size);
}

void operator delete(void* pointer) noexcept {
    memmgr_heap_free(pointer);
}

void operator delete[](void* pointer) noexcept {
    memmgr_heap_free(pointer);
}

void operator delete(void* pointer, size_t size) noexcept {
    (void)size;
    memmgr_heap_free(pointer);
}

void operator delete[](void* pointer, size_t size) noexcept {
    (void)size;
    memmgr_heap_free(pointer);
}
