// The allocator of the model's Mbed TLS copy (its calloc and free are renamed to these): the C
// library's own, out of the sanitizers' sight. Bignum arithmetic allocates and frees all the
// time, and the sanitizer's bookkeeping of that was about half of a signature's cost in the
// sanitizer and fuzz builds. The library is the test bench's, not code under test.
#include <stddef.h>

extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void __libc_free(void* pointer);

extern "C" void* simnwp_calloc(size_t count, size_t size) {
    return __libc_calloc(count, size);
}

extern "C" void simnwp_free(void* pointer) {
    __libc_free(pointer);
}
