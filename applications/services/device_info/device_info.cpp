// Device information record: the registry of property sources and its query.
#include "device_info.h"

#include <stdlib.h>

#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/record.h>

namespace {

// Forwards one property to the caller's print callback. It marks it last only when the segment
// marks it last and this segment is the final one registered. For example, the first of two
// segments ending with last=true still gives last=false.
void filter(const char* key, const char* value, bool last, void* context) {
    auto* filter_context = static_cast<DeviceInfoFilterContext*>(context);
    filter_context->print_callback(key, value, filter_context->is_last_segment && last,
                                   filter_context->print_context);
}

// Adapts vemo_hal_info_get to the DeviceInfoCallback shape. The segment context is ignored, so it
// is registered with nullptr.
void hal_segment(PropertyValueCallback print_callback, char separator, void*, void* print_context) {
    vemo_hal_info_get(print_callback, separator, print_context);
}

}  // namespace

DeviceInfo* device_info_alloc(void) {
    auto* info = static_cast<DeviceInfo*>(malloc(sizeof(DeviceInfo)));
    info->mutex = vemo_mutex_alloc(VemoMutexTypeNormal);
    return info;
}

// Registration order is query order, and the array grows by one entry per call. A registration
// waits while a query holds the mutex.
void device_info_register_segment(DeviceInfo* info, DeviceInfoCallback callback, void* context) {
    vemo_check(info != nullptr);
    vemo_check(callback != nullptr);
    vemo_check(vemo_mutex_acquire(info->mutex, VemoWaitForever) == VemoStatusOk);
    // The new count is computed first but stored only after the entry is written, so segment_count
    // never covers an unwritten slot.
    const size_t count = info->segment_count + 1;
    info->segments = static_cast<DeviceInfoSegment*>(realloc(info->segments, count * sizeof(DeviceInfoSegment)));
    info->segments[info->segment_count] = DeviceInfoSegment{callback, context};
    info->segment_count = count;
    vemo_check(vemo_mutex_release(info->mutex) == VemoStatusOk);
}

void device_info_query(DeviceInfo* info, PropertyValueCallback print_callback, char separator,
                       void* print_context) {
    vemo_check(info != nullptr);
    vemo_check(print_callback != nullptr);
    vemo_check(vemo_mutex_acquire(info->mutex, VemoWaitForever) == VemoStatusOk);
    for (size_t i = 0; i < info->segment_count; ++i) {
        // Each segment gets its own filter context on this stack frame. Its print calls arrive at
        // filter with &filter_context and are never passed to print_callback directly.
        DeviceInfoFilterContext filter_context{print_callback, print_context, i + 1 == info->segment_count};
        // Segment callbacks run with the normal mutex held, so they must not register or query on
        // the same info.
        info->segments[i].callback(filter, separator, info->segments[i].context, &filter_context);
    }
    vemo_check(vemo_mutex_release(info->mutex) == VemoStatusOk);
}

void device_info_on_system_start(void) {
    DeviceInfo* info = device_info_alloc();
    // The board's source is registered before the record is published, so anyone opening
    // "device_info" sees it as the first segment.
    device_info_register_segment(info, hal_segment, nullptr);
    vemo_record_create(RECORD_DEVICE_INFO, info);
}
