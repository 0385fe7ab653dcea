// Crash reports: every failed check, fault, failed assertion and abort ends here. Runs in
// whatever context crashed, with interrupts disabled, and writes only through the raw log
// calls, so it needs no lock, no heap and no running scheduler.
#include <vemo/core/check.h>

#include <kernel/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/memmgr.h>
#include <vemo/hal/vemo_hal_crash.h>
#include <vemo/hal/vemo_hal_interrupt.h>

volatile const char* __vemo_check_message = nullptr;
volatile uint32_t __vemo_check_registers[13];

namespace {

constexpr uint32_t kRegisterCount = 13;
constexpr uint32_t kLinkRegister = 12;

volatile bool crash_in_progress = false;

const char* message_text(const char* message) {
    switch (reinterpret_cast<uintptr_t>(message)) {
        case 0:
            return "Fatal Error";
        case 1:
            return "vemo_assert failed";
        case 2:
            return "vemo_check failed";
        default:
            return message;
    }
}

void write_context(uint32_t exception, KTaskHandle task) {
    if (exception != 0) {
        vemo_log_puts("[ISR ");
        const char* name = vemo_hal_interrupt_get_name(exception);
        if (name != nullptr) {
            vemo_log_puts(name);
        } else {
            vemo_log_putu32(exception);
        }
        vemo_log_puts("] ");
    } else if (task != nullptr) {
        vemo_log_puts("[");
        vemo_log_puts(k_task_name(task));
        vemo_log_puts("] ");
    } else {
        vemo_log_puts("[main] ");
    }
}

void write_registers() {
    for (uint32_t i = 0; i < kLinkRegister; i++) {
        vemo_log_puts("\r\n\tr");
        vemo_log_putu32(i);
        vemo_log_puts(" : ");
        vemo_log_puthex32(__vemo_check_registers[i]);
    }
    vemo_log_puts("\r\n\tlr : ");
    vemo_log_puthex32(__vemo_check_registers[kLinkRegister]);
}

void write_memory(uint32_t exception, KTaskHandle task) {
    if (exception == 0 && task != nullptr) {
        vemo_log_puts("\r\n\tstack watermark: ");
        vemo_log_putu32(k_task_stack_high_water(task) * sizeof(uint32_t));
    }
    vemo_log_puts("\r\n\t     heap total: ");
    vemo_log_putu32(static_cast<uint32_t>(memmgr_get_total_heap()));
    vemo_log_puts("\r\n\t      heap free: ");
    vemo_log_putu32(static_cast<uint32_t>(memmgr_get_free_heap()));
    vemo_log_puts("\r\n\t heap watermark: ");
    vemo_log_putu32(static_cast<uint32_t>(memmgr_get_minimum_free_heap()));
    vemo_log_puts("\r\n\n");
}

}  // namespace

bool vemo_crash_in_progress(void) {
    return crash_in_progress;
}

[[noreturn]] void __vemo_crash_implementation(const char* message) {
    k_irq_disable();

    uint32_t registers[kRegisterCount] = {};
    registers[kLinkRegister] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    vemo_hal_crash_save_registers(registers);

    // A crash while reporting one (a broken sink, a fault in the report) must not loop.
    if (crash_in_progress) {
        vemo_hal_crash_halt(vemo_hal_debugger_attached());
    }
    crash_in_progress = true;

    for (uint32_t i = 0; i < kRegisterCount; i++) {
        __vemo_check_registers[i] = registers[i];
    }
    const char* text = message_text(message);
    __vemo_check_message = text;

    const uint32_t exception = vemo_hal_interrupt_get_active_exception();
    const KTaskHandle task = k_task_current();

    vemo_log_puts("\r\n\033[0;31m[CRASH]");
    write_context(exception, task);
    vemo_log_puts(text);
    write_registers();
    write_memory(exception, task);

    const bool debugger = vemo_hal_debugger_attached();
    // This board family cannot restart from here: the answer only tells the hook's wish.
    (void)vemo_crash_handler(debugger);
    vemo_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    vemo_log_puts("\033[0m\r\n");
    vemo_hal_crash_halt(debugger);
}
