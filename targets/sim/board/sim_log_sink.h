// The board's log sink: the firmware's log lines go straight to the log UART's output.
#pragma once

// Registers the log UART as a log sink.
void sim_log_attach();
// Removes that sink again (serial control then owns the log output, through the ULP UART).
void sim_log_detach();
