// The serving thread of the unit-level fuzz targets and the driver's side of the hand-over.
#include "support/fuzz_unit.h"

#include <board/sim_board.h>
#include <vemo/core/kernel.h>
#include <vemo/core/thread.h>
#include <vemo/vemo.h>

#include "support/fuzz_runtime.h"

namespace {

FuzzUnit unit;
// Handed from the driver to the serving thread; only one side runs at a time.
const uint8_t* input_data = nullptr;
size_t input_size = 0;
volatile bool input_ready = false;
volatile bool input_done = false;

int32_t serving_thread(void*) {
    if (unit.setup) unit.setup();
    for (;;) {
        while (!input_ready) vemo_delay_ms(1);
        input_ready = false;
        unit.serve(input_data, input_size);
        input_done = true;
        sim_run_end_now();
    }
}

int32_t background_thread(void*) { vemo_background(); }

void reset_entry() {
    vemo_init();
    vemo_log_set_level(unit.log_level);
    sim_log_attach();
    vemo_thread_start(vemo_thread_alloc_ex("Init", 1024, background_thread, nullptr));
    vemo_thread_start(vemo_thread_alloc_ex(unit.thread_name, unit.stack_size, serving_thread, nullptr));
    vemo_run();
}

}  // namespace

void fuzz_unit_boot(const FuzzUnit& serving) {
    unit = serving;
    fuzz_power_on(reset_entry);
    sim_run_for_ms(1);  // the serving thread's setup
}

void fuzz_unit_run(const uint8_t* data, size_t size, uint64_t limit_ms, const char* stuck) {
    input_data = data;
    input_size = size;
    input_done = false;
    input_ready = true;
    sim_run_for_ms(limit_ms);  // the serving thread ends the run when it is done
    if (!input_done) fuzz_fail(stuck);
}
