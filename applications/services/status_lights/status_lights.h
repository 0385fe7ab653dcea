// Status lights: service entry point (not built yet).
#pragma once

#include <stdint.h>

extern "C" int32_t status_lights_srv(void* context);
