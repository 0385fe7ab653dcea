// Board facts of the qemu board: there is no boot record in its flash.
#include <vemo/hal/vemo_hal_info.h>

extern "C" bool vemo_hal_info_read_boot_record(uint32_t, uint8_t*, size_t) { return false; }
