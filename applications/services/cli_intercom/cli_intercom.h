// Shell sessions over the link: service entry point (not built yet).
#pragma once

#include <stdint.h>

extern "C" int32_t cli_intercom_srv(void* context);
