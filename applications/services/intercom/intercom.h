// Link to the host: service entry point (not built yet).
#pragma once

#include <stdint.h>

extern "C" int32_t intercom_srv(void* context);
