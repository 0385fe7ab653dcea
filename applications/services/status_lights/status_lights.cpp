// Status lights: placeholder service until it is built; it waits forever.
#include "status_lights.h"

#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>

int32_t status_lights_srv(void*) {
    for (;;) vemo_thread_flags_wait(1u, VemoFlagWaitAny, VemoWaitForever);
}
