// The log UART as a log sink of the runtime.
#include "sim_log_sink.h"

#include <vemo/core/log.h>

#include <chip/sim_log.h>

namespace {
void sink(const uint8_t* data, size_t size, void*) { sim_log_write(data, size); }
}  // namespace

void sim_log_attach() { vemo_log_add_handler(VemoLogHandler{sink, nullptr}); }
void sim_log_detach() { vemo_log_remove_handler(VemoLogHandler{sink, nullptr}); }
