// Matter node: service entry point (not built yet).
#pragma once

#include <stdint.h>

extern "C" int32_t matter_srv(void* context);
