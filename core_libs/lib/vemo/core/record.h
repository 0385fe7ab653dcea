// Records: a global registry of named pointers. A service publishes its main object under a
// fixed name; any thread may open the name first and then waits until it is published.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemoRecordFlagReady = (1 << 0),     // the record has data
    VemoRecordFlagReleased = (1 << 1),  // a pending destruction may go on
} VemoRecordFlag;

// Creates the registry (once, during start-up).
void vemo_record_init(void);
// Publishes data under name; a name carries data only once.
void vemo_record_create(const char* name, void* data);
// Waits without limit.
void* vemo_record_open(const char* name);
// Waits up to timeout ticks; null (and no holder counted) when not published in time.
void* vemo_record_open_ex(const char* name, uint32_t timeout);
void vemo_record_close(const char* name);

#ifdef __cplusplus
}
#endif
