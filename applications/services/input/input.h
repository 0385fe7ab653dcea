// Buttons, selector switch and encoder: service entry point (not built yet).
#pragma once

#include <stdint.h>

extern "C" int32_t input_srv(void* context);
