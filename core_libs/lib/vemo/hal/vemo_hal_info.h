// Device information: the property source (firmware build, NWP facts, the chip's security
// configuration from its boot record) and the board's access to that boot record.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One property: key parts joined by the caller's separator; last is true only for the final
// property of a listing.
typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

// Address of the chip's boot record in flash and the bytes the properties read from it.
#define VEMO_HAL_INFO_BOOT_RECORD_ADDRESS 0x081F0000u
#define VEMO_HAL_INFO_BOOT_RECORD_SIZE 0x200u

// Lists every property in order to callback (threads only: it asks the NWP, which takes up to
// 10 attempts when it does not answer). Without a version record it lists nothing.
void vemo_hal_info_get(PropertyValueCallback callback, char separator, void* context);

// Board: copies size bytes of the boot record from offset; false when out of range.
bool vemo_hal_info_read_boot_record(uint32_t offset, uint8_t* out, size_t size);

#ifdef __cplusplus
}
#endif
