// Signing-check supervisor: service entry point (not built yet).
#pragma once

#include <stdint.h>

extern "C" int32_t supervisor_srv(void* context);
