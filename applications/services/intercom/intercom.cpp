// Link to the host: placeholder service until it is built; it waits forever.
#include "intercom.h"

#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>

int32_t intercom_srv(void*) {
    for (;;) vemo_thread_flags_wait(1u, VemoFlagWaitAny, VemoWaitForever);
}
