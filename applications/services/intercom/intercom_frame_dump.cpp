// Raw dump of a frame to the log output, for the receive thread's report of a refused frame.
// A unit of its own so that the host's link library does not pull in the runtime.
#include <vemo/core/log.h>
#include <vemo/core/string.h>

#include "intercom_frame.h"

void intercom_dump_frame(const IntercomFrame* frame) {
    VemoString* text = vemo_string_alloc();
    vemo_string_printf(text, "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", frame->channel_id,
                       intercom_frame_get_data_size(frame));
    // The whole payload area, 32 bytes a line, so a bad size field cannot hide bytes.
    for (size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE_MAX; ++i) {
        if (i != 0 && i % 32 == 0) vemo_string_cat_str(text, "\r\n");
        vemo_string_cat_printf(text, "%02X ", frame->data[i]);
    }
    vemo_string_cat_printf(text, "\r\ncheck: 0x%04X\r\n", intercom_frame_get_check(frame));
    vemo_log_puts(vemo_string_get_cstr(text));
    vemo_string_free(text);
}
