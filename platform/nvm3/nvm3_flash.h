// The flash under an NVM3 instance: a region of whole pages, read, programmed and erased
// by page. The board supplies the one of the default instance.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t size;       // bytes, a multiple of page_size
    uint32_t page_size;  // erase unit
    // All return 0 on success; offsets are from the start of the region.
    int (*read)(void* context, uint32_t offset, void* data, size_t length);
    // Programming only clears bits; the store never programs a byte twice.
    int (*program)(void* context, uint32_t offset, const void* data, size_t length);
    int (*erase_page)(void* context, uint32_t offset);
    void* context;
} Nvm3Flash;

// Board: the flash of the default instance (40 960 bytes, 4096-byte pages).
const Nvm3Flash* nvm3_default_flash(void);

#ifdef __cplusplus
}
#endif
