// TLS signing for the host: placeholder service until it is built; it waits forever.
#include "tls_crypto.h"

#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>

int32_t tls_crypto_srv(void*) {
    for (;;) vemo_thread_flags_wait(1u, VemoFlagWaitAny, VemoWaitForever);
}
