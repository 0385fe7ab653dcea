// Start-up: the version banner, the services and start-up hooks of the constant tables.
// Runs on the Init thread.
#pragma once

#include <stdint.h>

#include <version/version.h>

#ifdef __cplusplus
extern "C" {
#endif

void orvik_init(void);
void orvik_print_version(const char* target, const Version* version);

#ifdef __cplusplus
}
#endif
