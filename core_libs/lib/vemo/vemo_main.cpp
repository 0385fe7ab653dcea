// Reset path: prepare the runtime, start the Init thread, hand over to the kernel.
#include <vemo/vemo_main.h>

#include <vemo/core/check.h>
#include <vemo/core/log.h>
#include <vemo/core/thread.h>
#include <vemo/hal/vemo_hal.h>
#include <vemo/orvik.h>
#include <vemo/vemo.h>

int32_t init_task(void*) {
    vemo_hal_init();
    orvik_init();
    vemo_background();
    return 0;
}

void vemo_main(void) {
    vemo_init();
    vemo_log_set_level(VemoLogLevelDebug);
    vemo_hal_init_early();
    VemoThread* init = vemo_thread_alloc_ex("Init", 1024, init_task, nullptr);
    vemo_thread_start(init);
    vemo_run();
    vemo_crash("Kernel is Dead");
}
