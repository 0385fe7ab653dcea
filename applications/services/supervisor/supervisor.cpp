// Signing-check supervisor: placeholder service until it is built; it waits forever.
#include "supervisor.h"

#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>

int32_t supervisor_srv(void*) {
    for (;;) vemo_thread_flags_wait(1u, VemoFlagWaitAny, VemoWaitForever);
}
