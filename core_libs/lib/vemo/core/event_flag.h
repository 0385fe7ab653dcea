// Event flag group: 24 bits that threads wait for. Set and clear also work in interrupts,
// where they are handed to the kernel's timer task.
#pragma once

#include <stdint.h>
#include <vemo/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemoEventFlag VemoEventFlag;

// Usable bits; anything above stops the system.
#define VEMO_EVENT_FLAG_MASK 0x00FFFFFFu

VemoEventFlag* vemo_event_flag_alloc(void);
void vemo_event_flag_free(VemoEventFlag* flag);
// Thread: the value after setting. Interrupt: the requested flags, or VemoFlagErrorResource
// when the deferral could not be queued.
uint32_t vemo_event_flag_set(VemoEventFlag* flag, uint32_t flags);
// The value before clearing (in an interrupt: the value when asked), or an error.
uint32_t vemo_event_flag_clear(VemoEventFlag* flag, uint32_t flags);
uint32_t vemo_event_flag_get(VemoEventFlag* flag);
// Threads only. options: VemoFlagWaitAny or VemoFlagWaitAll, plus VemoFlagNoClear.
// Returns the value received, or VemoFlagErrorTimeout / VemoFlagErrorResource.
uint32_t vemo_event_flag_wait(VemoEventFlag* flag, uint32_t flags, uint32_t options,
                              uint32_t timeout);

#ifdef __cplusplus
}
#endif
