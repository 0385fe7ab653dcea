// `device_info`: every property of the "device_info" record, one per line.
#include "device_info_command.h"

#include <stdio.h>

#include <vemo/core/record.h>

#include "device_info.h"

namespace {

void print_property(const char* key, const char* value, bool, void*) {
    printf("%-30s: %s\r\n", key, value);
}

}  // namespace

void cli_command_device_info(PipeSide*, VemoString*, void*) {
    auto* info = static_cast<DeviceInfo*>(vemo_record_open(RECORD_DEVICE_INFO));
    device_info_query(info, print_property, '_', nullptr);
    vemo_record_close(RECORD_DEVICE_INFO);
}
