// Common flash commands of the simulated NWP, and the NVM3 region's flash (reads are
// memory-mapped; programs and erases are NWP commands, as on the chip).
#include <string.h>

#include <nvm3/nvm3_flash.h>
#include <wiseconnect/sl_si91x_flash.h>

#include "sim_nwp.h"
#include "sim_nwp_timing.h"

namespace {

// Maps flash-model results onto the Si91x status codes that the common-flash commands return.
sl_status_t to_status(SimFlashResult result) {
    switch (result) {
        case SimFlashResult::Ok:
            return SL_STATUS_OK;
        case SimFlashResult::OutOfRange:
            return SL_STATUS_SI91X_FLASH_INVALID_ADDRESS;
        case SimFlashResult::Unaligned:
            return SL_STATUS_INVALID_PARAMETER;
        case SimFlashResult::PowerLost:
            return SL_STATUS_SI91X_POWER_LOST;
    }
    // Reached only by a value outside the enum's listed cases.
    return SL_STATUS_FAIL;
}

// NVM3 reads go straight to the model with no sim_nwp_command, so they cost no NWP command time;
// the callback returns 0 for success and -1 for any failure.
int nvm3_read(void*, uint32_t offset, void* data, size_t length) {
    return sim_nwp_state().nvm3_flash().read(offset, data, length) == SimFlashResult::Ok ? 0 : -1;
}

// A program is charged time that depends on its length, and any non-OK status becomes -1.
int nvm3_program(void*, uint32_t offset, const void* data, size_t length) {
    sl_status_t status = sim_nwp_command(sim_nwp_program_ns(length), [&] {
        return to_status(sim_nwp_state().nvm3_flash().program(offset, data, length));
    });
    return status == SL_STATUS_OK ? 0 : -1;
}

// NVM3 erases are always one page of kSimNwpNvm3FlashPage bytes, charged as one erase.
int nvm3_erase_page(void*, uint32_t offset) {
    sl_status_t status = sim_nwp_command(sim_nwp_erase_ns(1), [&] {
        return to_status(sim_nwp_state().nvm3_flash().erase(offset, kSimNwpNvm3FlashPage));
    });
    return status == SL_STATUS_OK ? 0 : -1;
}

// Handed to NVM3 through nvm3_default_flash; the same instance is returned every time.
const Nvm3Flash nvm3_flash = {kSimNwpNvm3FlashSize, kSimNwpNvm3FlashPage, nvm3_read,
                              nvm3_program, nvm3_erase_page, nullptr};

}  // namespace

extern "C" {

sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length,
                                                  uint8_t* output_buffer) {
    // A null buffer is accepted only for a zero-length read.
    if (output_buffer == nullptr && length > 0) return SL_STATUS_NULL_POINTER;
    // The read is reported before the command runs, so it is reported even when the read then
    // fails.
    sim_nwp_observe_common_flash_read(address, length);
    return sim_nwp_command(sim_nwp_read_ns(length), [&] {
        return to_status(sim_nwp_state().common_flash().read(address, output_buffer, length));
    });
}

sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address,
                                                   const uint8_t* write_data,
                                                   uint32_t write_data_length,
                                                   uint8_t flash_sector_erase_enable) {
    // The enable flag must be 0 or 1; any other value is rejected before anything changes.
    if (flash_sector_erase_enable > 1) return SL_STATUS_INVALID_PARAMETER;
    if (flash_sector_erase_enable == 1) {
        // Used only for the timing charge; integer division means 0x2000 bytes count as 2 sectors,
        // and 0x800 bytes count as 0.
        uint32_t sectors = write_data_length / kSimNwpCommonFlashSector;
        return sim_nwp_command(sim_nwp_erase_ns(sectors), [&] {
            return to_status(sim_nwp_state().common_flash().erase(write_address, write_data_length));
        });
    }
    // Checked only on the program path; an erase request never reads write_data.
    if (write_data == nullptr && write_data_length > 0) return SL_STATUS_NULL_POINTER;
    return sim_nwp_command(sim_nwp_program_ns(write_data_length), [&]() -> sl_status_t {
        SimNorFlash& flash = sim_nwp_state().common_flash();
        // Written so that address + length cannot overflow; for example, with a size of 0x5000,
        // address 0x4FFF and length 2 gives 2 > 1, so the request is out of range.
        const bool in_range = write_address <= flash.size() &&
                              write_data_length <= flash.size() - write_address;
        // Programming over programmed bytes would merge old and new bits: the whole request
        // is refused before any byte changes.
        if (in_range && sim_flash_powered() && !flash.is_erased(write_address, write_data_length)) {
            // Returned only for an in-range request while flash has power; out-of-range requests
            // go on to program, and its result decides the status.
            return SL_STATUS_SI91X_FLASH_NOT_ERASED;
        }
        // Reached for an erased target, an out-of-range request, or when sim_flash_powered() is
        // false.
        return to_status(flash.program(write_address, write_data, write_data_length));
    });
}

// Returns the address of one shared descriptor with static storage duration.
const Nvm3Flash* nvm3_default_flash(void) { return &nvm3_flash; }

}  // extern "C"
