// Wi-Fi station: service not built yet: an empty event loop under its real name.
#include "wifi.h"

#include <vemo/core/check.h>
#include <vemo/core/event_loop.h>

int32_t wifi_srv(void*) {
    VemoEventLoop* loop = vemo_event_loop_alloc();
    vemo_event_loop_run(loop);
    vemo_crash("Service event loop stopped");
}
