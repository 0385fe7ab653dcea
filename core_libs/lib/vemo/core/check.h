// Checks and crashes: a broken invariant stops the system with a crash report.
// Usable from any context, before and after the scheduler starts.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Message codes stand for fixed texts: 0 "Fatal Error", 1 "vemo_assert failed",
// 2 "vemo_check failed". Any other value is a pointer to the message text.
#define VEMO_CHECK_MESSAGE_FATAL ((const char*)0)
#define VEMO_CHECK_MESSAGE_ASSERT ((const char*)1)
#define VEMO_CHECK_MESSAGE_CHECK ((const char*)2)

// Common entry of every crash; writes the report and halts. Never returns.
[[noreturn]] void __vemo_crash_implementation(const char* message);

// Board hook: told whether a debugger is attached, answers whether to restart.
bool vemo_crash_handler(bool debug);

// True once a crash report has begun; fault handlers then skip their own description.
bool vemo_crash_in_progress(void);

extern volatile const char* __vemo_check_message;
extern volatile uint32_t __vemo_check_registers[13];

#ifdef __cplusplus
}
#endif

#define vemo_crash(message) __vemo_crash_implementation(message)

#define vemo_check(condition)                                      \
    do {                                                           \
        if (__builtin_expect(!(condition), 0)) {                   \
            __vemo_crash_implementation(VEMO_CHECK_MESSAGE_CHECK); \
        }                                                          \
    } while (0)

#define vemo_assert(condition)                                      \
    do {                                                            \
        if (__builtin_expect(!(condition), 0)) {                    \
            __vemo_crash_implementation(VEMO_CHECK_MESSAGE_ASSERT); \
        }                                                           \
    } while (0)
