// Device information record ("device_info"): a registry of property sources in registration
// order; the shell's `device_info` lists them all. The start-up hook registers the board's
// property source (vemo_hal_info_get).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <vemo/core/mutex.h>
#include <vemo/hal/vemo_hal_info.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DEVICE_INFO "device_info"

// A property source: lists its properties to print_callback with print_context.
typedef void (*DeviceInfoCallback)(PropertyValueCallback print_callback, char separator,
                                   void* segment_context, void* print_context);

typedef struct {
    DeviceInfoCallback callback;
    void* context;
} DeviceInfoSegment;

typedef struct {
    VemoMutex* mutex;  // normal; held across a query
    DeviceInfoSegment* segments;
    size_t segment_count;
} DeviceInfo;

typedef struct {
    PropertyValueCallback print_callback;
    void* print_context;
    bool is_last_segment;
} DeviceInfoFilterContext;

// Start-up hook: creates the registry with the board's source and publishes the record.
void device_info_on_system_start(void);
DeviceInfo* device_info_alloc(void);
// Appends a source; null arguments stop the system.
void device_info_register_segment(DeviceInfo* info, DeviceInfoCallback callback, void* context);
// Every source in order, under the mutex; `last` only for the last property of the last one.
void device_info_query(DeviceInfo* info, PropertyValueCallback print_callback, char separator,
                       void* print_context);

#ifdef __cplusplus
}
#endif
