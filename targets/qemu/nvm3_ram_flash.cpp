// The NVM3 region of the qemu board: 40 KiB of RAM that behaves as flash, erased at each boot.
#include <nvm3/nvm3_flash.h>

#include "ram_nor_flash.h"

namespace {

RamNorFlash<40960, 4096> region;

int ram_read(void*, uint32_t offset, void* data, size_t length) {
    if (data == nullptr) return -1;
    return region.read(offset, data, length) == RamFlashResult::Ok ? 0 : -1;
}

int ram_program(void*, uint32_t offset, const void* data, size_t length) {
    if (data == nullptr) return -1;
    return region.program(offset, data, length) == RamFlashResult::Ok ? 0 : -1;
}

int ram_erase_page(void*, uint32_t offset) {
    return region.erase(offset, region.kSectorSize) == RamFlashResult::Ok ? 0 : -1;
}

const Nvm3Flash ram_flash = {region.kSize, region.kSectorSize, ram_read, ram_program,
                             ram_erase_page, nullptr};

}  // namespace

extern "C" const Nvm3Flash* nvm3_default_flash(void) { return &ram_flash; }
