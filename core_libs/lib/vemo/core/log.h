// Logging: levelled, tagged lines and raw bytes handed to every registered sink.
// Any thread may log lines; interrupts and the crash path use only the raw calls.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemoLogLevelDefault = 0,
    VemoLogLevelNone = 1,
    VemoLogLevelError = 2,
    VemoLogLevelWarn = 3,
    VemoLogLevelInfo = 4,
    VemoLogLevelDebug = 5,
    VemoLogLevelTrace = 6,
} VemoLogLevel;

// A sink. Called with the log mutex held in threads: it must not block for long nor log.
typedef void (*VemoLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

// Two handlers are the same sink when both members are equal.
typedef struct {
    VemoLogHandlerCallback callback;
    void* context;
} VemoLogHandler;

typedef struct VemoLogHandlerItem VemoLogHandlerItem;
typedef struct VemoMutex VemoMutex;

typedef struct {
    volatile VemoLogLevel log_level;
    VemoMutex* mutex;                 // recursive: a line holds it across its writes
    VemoLogHandlerItem* tx_handlers;  // most recently added first
} VemoLogParams;

extern VemoLogParams vemo_log;

typedef struct {
    const char* name;
    VemoLogLevel level;
} VemoLogLevelDescription;

#define VEMO_LOG_LEVEL_COUNT 7u
extern const VemoLogLevelDescription VEMO_LOG_LEVEL_DESCRIPTIONS[VEMO_LOG_LEVEL_COUNT];

// Before the scheduler starts: level Info, no sinks.
void vemo_log_init(void);

// False (list unchanged) when the same sink is already registered.
bool vemo_log_add_handler(VemoLogHandler handler);
// Removes every entry equal to handler; false when there was none.
bool vemo_log_remove_handler(VemoLogHandler handler);

// Raw output, no prefix, no allocation. From an interrupt or with interrupts masked the
// bytes are dropped while a thread is in the middle of a line.
void vemo_log_tx(const uint8_t* data, size_t size);
void vemo_log_puts(const char* text);
void vemo_log_putu32(uint32_t value);
void vemo_log_puthex32(uint32_t value);

// One line: "<tick> <colour>[<letter>][<tag>] <reset><message>\r\n". Threads only.
void vemo_log_print_format(VemoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Default is stored as Info; levels above Trace stop the system.
void vemo_log_set_level(VemoLogLevel level);
VemoLogLevel vemo_log_get_level(void);

bool vemo_log_level_to_string(VemoLogLevel level, const char** text);
// Exact, case-sensitive match of the lower-case names.
bool vemo_log_level_from_string(const char* text, VemoLogLevel* level);

#define VEMO_LOG_E(tag, format, ...) \
    vemo_log_print_format(VemoLogLevelError, tag, format, ##__VA_ARGS__)
#define VEMO_LOG_W(tag, format, ...) \
    vemo_log_print_format(VemoLogLevelWarn, tag, format, ##__VA_ARGS__)
#define VEMO_LOG_I(tag, format, ...) \
    vemo_log_print_format(VemoLogLevelInfo, tag, format, ##__VA_ARGS__)
#define VEMO_LOG_D(tag, format, ...) \
    vemo_log_print_format(VemoLogLevelDebug, tag, format, ##__VA_ARGS__)
#define VEMO_LOG_T(tag, format, ...) \
    vemo_log_print_format(VemoLogLevelTrace, tag, format, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif
