// Common flash of the NWP (addresses 0x0000 to 0x4FFF, the key store region), reached only
// through NWP commands. Any thread; blocks until the NWP answers. NOR flash: erased bytes
// read 0xFF, programming only clears bits, erasing works on whole sectors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SL_SI91X_COMMON_FLASH_SIZE 0x5000u
// Erase granularity; an erase request must cover whole sectors.
#define SL_SI91X_COMMON_FLASH_SECTOR_SIZE 0x1000u

// Reads length bytes from address into output_buffer. Fails (nothing read) when the range
// leaves the region.
sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length,
                                                  uint8_t* output_buffer);

// flash_sector_erase_enable 0: programs write_data_length bytes of write_data at
// write_address, which must all be erased: otherwise SL_STATUS_SI91X_FLASH_NOT_ERASED and
// no byte changes. 1: erases write_data_length bytes from
// write_address, which must be whole sectors (write_data may be null).
sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address,
                                                   const uint8_t* write_data,
                                                   uint32_t write_data_length,
                                                   uint8_t flash_sector_erase_enable);

#ifdef __cplusplus
}
#endif
