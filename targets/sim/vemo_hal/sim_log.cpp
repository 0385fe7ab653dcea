// The simulator's log UART.
#include "sim_log.h"

#include <mutex>

#include <vemo/core/log.h>

namespace {
FILE* log_output = stdout;
bool capture_enabled = false;
std::string captured;

void sink(const uint8_t* data, size_t size, void*) { sim_log_write(data, size); }
}  // namespace

// A null output silences writing but not the capture.
void sim_log_set_output(FILE* output) { log_output = output; }
void sim_log_set_capture(bool enabled) { capture_enabled = enabled; }
std::string sim_log_captured() { return captured; }

void sim_log_write(const uint8_t* data, size_t size) {
    if (log_output) {
        fwrite(data, 1, size, log_output);
        // Flushing after each write makes every log line visible as soon as it is written.
        fflush(log_output);
    }
    // The capture keeps a copy of every byte while enabled, whether or not an output is set.
    if (capture_enabled) captured.append(reinterpret_cast<const char*>(data), size);
}

// The handler's sink routes framework log bytes through sim_log_write, so they reach the same
// output and capture.
void sim_log_attach() { vemo_log_add_handler(VemoLogHandler{sink, nullptr}); }
void sim_log_detach() { vemo_log_remove_handler(VemoLogHandler{sink, nullptr}); }
