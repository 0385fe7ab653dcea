// The NWP's common flash (the key store region) on the qemu board, which has no wireless
// processor: RAM that behaves as the NWP's NOR flash, empty at each boot, so the key store
// starts empty instead of failing every access. Statuses as the NWP gives them.
#include <wiseconnect/sl_si91x_flash.h>

#include "ram_nor_flash.h"

namespace {

RamNorFlash<SL_SI91X_COMMON_FLASH_SIZE, SL_SI91X_COMMON_FLASH_SECTOR_SIZE> common_flash;

sl_status_t to_status(RamFlashResult result) {
    switch (result) {
        case RamFlashResult::Ok:
            return SL_STATUS_OK;
        case RamFlashResult::OutOfRange:
            return SL_STATUS_SI91X_FLASH_INVALID_ADDRESS;
        case RamFlashResult::Unaligned:
            return SL_STATUS_INVALID_PARAMETER;
    }
    return SL_STATUS_FAIL;
}

}  // namespace

extern "C" {

sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length,
                                                  uint8_t* output_buffer) {
    if (output_buffer == nullptr && length > 0) return SL_STATUS_NULL_POINTER;
    return to_status(common_flash.read(address, output_buffer, length));
}

sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address,
                                                   const uint8_t* write_data,
                                                   uint32_t write_data_length,
                                                   uint8_t flash_sector_erase_enable) {
    if (flash_sector_erase_enable > 1) return SL_STATUS_INVALID_PARAMETER;
    if (flash_sector_erase_enable == 1) {
        return to_status(common_flash.erase(write_address, write_data_length));
    }
    if (write_data == nullptr && write_data_length > 0) return SL_STATUS_NULL_POINTER;
    // As the NWP: a range that is not wholly erased is refused before any byte changes.
    uint8_t piece[32];
    for (uint32_t done = 0; done < write_data_length; done += sizeof(piece)) {
        const uint32_t n = write_data_length - done < sizeof(piece) ? write_data_length - done
                                                                    : sizeof(piece);
        const RamFlashResult read = common_flash.read(write_address + done, piece, n);
        if (read != RamFlashResult::Ok) return to_status(read);
        for (uint32_t i = 0; i < n; ++i) {
            if (piece[i] != 0xFF) return SL_STATUS_SI91X_FLASH_NOT_ERASED;
        }
    }
    return to_status(common_flash.program(write_address, write_data, write_data_length));
}

}  // extern "C"
