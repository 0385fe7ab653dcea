// Frames received by the NWP in bypass mode: each is handed to the system's
// sl_si91x_host_process_data_frame on the NWP receive thread, in a buffer whose data is a
// 16-byte descriptor (length in its first 16-bit little-endian word) followed by the frame.
#pragma once

#include "sl_wifi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sl_wifi_buffer sl_wifi_buffer_t;

#define SL_SI91X_HOST_FRAME_DESCRIPTOR_SIZE 16u

// Data of the buffer from offset on; *data_length (optional) gets the bytes there.
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset,
                                    uint16_t* data_length);

// Provided by the system; the buffer belongs to the SDK again on return.
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface,
                                             sl_wifi_buffer_t* buffer);

#ifdef __cplusplus
}
#endif
