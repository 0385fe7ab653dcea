// TLS signing for the host: service not built yet: an empty event loop under its real name.
#include "tls_crypto.h"

#include <vemo/core/check.h>
#include <vemo/core/event_loop.h>

int32_t tls_crypto_srv(void*) {
    VemoEventLoop* loop = vemo_event_loop_alloc();
    vemo_event_loop_run(loop);
    vemo_crash("Service event loop stopped");
}
