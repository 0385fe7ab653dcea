// The chip's boot record on the simulated chip: the simulated NWP's state directory keeps it,
// since it belongs to the device as the flash does.
#include <string.h>

#include <chip/nwp/sim_nwp.h>
#include <vemo/hal/vemo_hal_info.h>

extern "C" bool vemo_hal_info_read_boot_record(uint32_t offset, uint8_t* out, size_t size) {
    static_assert(VEMO_HAL_INFO_BOOT_RECORD_SIZE <= kSimNwpBootRecordSize, "record fits the model");
    if (offset > VEMO_HAL_INFO_BOOT_RECORD_SIZE || size > VEMO_HAL_INFO_BOOT_RECORD_SIZE - offset) {
        return false;
    }
    if (!sim_nwp_is_on()) {
        memset(out, 0xFF, size);
        return true;
    }
    memcpy(out, sim_nwp_state().boot_record() + offset, size);
    return true;
}
