// Mutex: a kernel mutex, normal or recursive, for threads. Carries an event-loop link that
// hears of every acquire and release.
#pragma once

#include <stdint.h>
#include <vemo/core/status.h>
#include <vemo/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemoMutexTypeNormal = 0,
    VemoMutexTypeRecursive = 1,
} VemoMutexType;

typedef struct VemoMutex VemoMutex;

VemoMutex* vemo_mutex_alloc(VemoMutexType type);
void vemo_mutex_free(VemoMutex* mutex);
// Threads only (VemoStatusErrorISR otherwise).
VemoStatus vemo_mutex_acquire(VemoMutex* mutex, uint32_t timeout);
// VemoStatusErrorResource when the caller does not hold it.
VemoStatus vemo_mutex_release(VemoMutex* mutex);
// Holder or null; also from interrupts.
VemoThreadId vemo_mutex_get_owner(VemoMutex* mutex);

#ifdef __cplusplus
}
#endif
