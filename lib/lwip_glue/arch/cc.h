// Compiler and platform definitions of the TCP/IP stack: the firmware's log for
// diagnostics, its crash report for failed stack assertions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LWIP_NO_CTYPE_H 0
#define LWIP_ERR_T int

#ifdef __cplusplus
extern "C" {
#endif
void lwip_glue_diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
__attribute__((noreturn)) void lwip_glue_assert(const char* message, const char* file, int line);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        lwip_glue_diag x;     \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x) lwip_glue_assert((x), __FILE__, __LINE__)
