// The simulator's log UART.
#include "sim_log.h"

#include <mutex>
#include <vector>

namespace {
FILE* log_output = stdout;
void (*log_writer)(const uint8_t*, size_t) = nullptr;
bool log_goes_somewhere() { return log_output != nullptr || log_writer != nullptr; }
bool capture_enabled = false;
std::string captured;

// The simulator's own lines wait for the end of the log line under way.
std::mutex notes_mutex;
bool log_at_line_start = true;
struct Note {
    FILE* stream;
    std::string line;
};
std::vector<Note> pending_notes;

// Unformatted: this may run on a task's stack (a register write settles the log line), and
// printf's buffers would count in the task's stack measure.
void write_note(const Note& note) {
    fwrite(note.line.data(), 1, note.line.size(), note.stream);
    fputc('\n', note.stream);
    fflush(note.stream);
}
}  // namespace

void sim_log_set_output(FILE* output) { log_output = output; }
void sim_log_set_writer(void (*writer)(const uint8_t*, size_t)) { log_writer = writer; }
void sim_log_set_capture(bool enabled) { capture_enabled = enabled; }
std::string sim_log_captured() { return captured; }

void sim_log_write(const uint8_t* data, size_t size) {
    if (log_goes_somewhere()) {
        std::lock_guard<std::mutex> lock(notes_mutex);
        if (log_writer) {
            log_writer(data, size);
        } else {
            fwrite(data, 1, size, log_output);
            fflush(log_output);
        }
        if (size != 0) log_at_line_start = data[size - 1] == '\n';
        if (log_at_line_start && !pending_notes.empty()) {
            for (const Note& note : pending_notes) write_note(note);
            pending_notes.clear();
        }
    }
    if (capture_enabled) captured.append(reinterpret_cast<const char*>(data), size);
}

void sim_log_note(FILE* stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(notes_mutex);
    if (log_at_line_start || !log_goes_somewhere()) {
        write_note(Note{stream, line});
    } else {
        pending_notes.push_back(Note{stream, line});
    }
}
