// Signing-check supervisor: service not built yet: an empty event loop under its real name.
#include "supervisor.h"

#include <vemo/core/check.h>
#include <vemo/core/event_loop.h>

int32_t supervisor_srv(void*) {
    VemoEventLoop* loop = vemo_event_loop_alloc();
    vemo_event_loop_run(loop);
    vemo_crash("Service event loop stopped");
}
