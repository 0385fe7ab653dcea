// Runtime life cycle, called from the board's reset path.
#include <vemo/vemo.h>

#include <kernel/kernel.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/core/thread.h>

static void check_reset_context(void) {
    vemo_check(!vemo_kernel_is_irq_or_masked());
    vemo_check(k_scheduler_state() == KSchedulerNotStarted);
}

void vemo_init(void) {
    check_reset_context();
    vemo_thread_init();
    vemo_log_init();
    vemo_record_init();
}

void vemo_run(void) {
    check_reset_context();
    k_start();
}

void vemo_background(void) { vemo_thread_scrub(); }

// The C library's abort, for firmware code (standard library failures end here too).
extern "C" [[noreturn]] void abort(void) noexcept { vemo_crash("AbortHandler"); }
