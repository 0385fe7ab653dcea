// Bluetooth LE peripheral: service entry point (not built yet).
#pragma once

#include <stdint.h>

extern "C" int32_t ble_srv(void* context);
