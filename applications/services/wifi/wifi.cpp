// Wi-Fi station: placeholder service until it is built; it waits forever.
#include "wifi.h"

#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>

int32_t wifi_srv(void*) {
    for (;;) vemo_thread_flags_wait(1u, VemoFlagWaitAny, VemoWaitForever);
}
