// Shell sessions over the link: placeholder service until it is built; it waits forever.
#include "cli_intercom.h"

#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>

int32_t cli_intercom_srv(void*) {
    for (;;) vemo_thread_flags_wait(1u, VemoFlagWaitAny, VemoWaitForever);
}
