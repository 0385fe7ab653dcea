// The simulator's log UART: log sinks end here, in a file or standard stream, and
// optionally in an in-memory capture for tests.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

void sim_log_set_output(FILE* output);
// Hands the log's bytes to writer instead of a file (nullptr: back to the file); a bench
// that reads the log itself skips the stream's locking and flushing for every byte.
void sim_log_set_writer(void (*writer)(const uint8_t* data, size_t size));
void sim_log_set_capture(bool enabled);
std::string sim_log_captured();
// Writes bytes as the log UART would.
void sim_log_write(const uint8_t* data, size_t size);
// A line of the simulator's own (a note on standard error, a control reply on standard
// output) that may share a file with the log: written at once when the log is at a line
// boundary, else as soon as the log line under way ends. Any host thread.
void sim_log_note(FILE* stream, const std::string& line);
