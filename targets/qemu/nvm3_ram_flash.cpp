// The NVM3 region of the qemu board: RAM that behaves as flash (erased bytes read 0xFF,
// programming only clears bits, erase by page). Its content lasts until the next reset.
#include <string.h>

#include <nvm3/nvm3_flash.h>

namespace {

constexpr uint32_t kRegionSize = 40960;
constexpr uint32_t kPageSize = 4096;

uint8_t region[kRegionSize];
bool region_erased = false;

bool in_region(uint32_t offset, size_t length) {
    return offset <= kRegionSize && length <= kRegionSize - offset;
}

uint8_t* region_bytes() {
    if (!region_erased) {
        memset(region, 0xFF, sizeof region);
        region_erased = true;
    }
    return region;
}

int ram_read(void*, uint32_t offset, void* data, size_t length) {
    if (data == nullptr || !in_region(offset, length)) return -1;
    memcpy(data, region_bytes() + offset, length);
    return 0;
}

int ram_program(void*, uint32_t offset, const void* data, size_t length) {
    if (data == nullptr || !in_region(offset, length)) return -1;
    uint8_t* target = region_bytes() + offset;
    const uint8_t* source = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) target[i] &= source[i];
    return 0;
}

int ram_erase_page(void*, uint32_t offset) {
    if (offset % kPageSize != 0 || !in_region(offset, kPageSize)) return -1;
    memset(region_bytes() + offset, 0xFF, kPageSize);
    return 0;
}

const Nvm3Flash ram_flash = {kRegionSize, kPageSize, ram_read, ram_program, ram_erase_page,
                             nullptr};

}  // namespace

extern "C" const Nvm3Flash* nvm3_default_flash(void) { return &ram_flash; }
