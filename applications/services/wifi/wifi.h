// Wi-Fi station: service entry point (not built yet).
#pragma once

#include <stdint.h>

extern "C" int32_t wifi_srv(void* context);
