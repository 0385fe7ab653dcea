// Inside the supervisor, for the service and its tests.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/event_loop_timer.h>

#include "supervisor.h"

#define SUPERVISOR_POLL_PERIOD_MS 1000u
#define SUPERVISOR_COOLDOWN_MS 10000u
// The system stops when error_count exceeds this.
#define SUPERVISOR_ERROR_THRESHOLD 10u

typedef struct {
    const char* name;
    bool (*handler)(void);
} SupervisorPolledHealthCheck;

typedef struct {
    VemoEventLoop* event_loop;
    VemoEventLoopTimer* poll_timer;
    VemoEventLoopTimer* cooldown_timer;
    uint32_t error_count;
    const SupervisorPolledHealthCheck* checks;
    size_t check_count;
} Supervisor;

// The service on the calling thread's loop with the given checks (the table in use by the
// service: supervisor_polled_health_checks). Polling starts when the loop runs.
Supervisor* supervisor_alloc(const SupervisorPolledHealthCheck* checks, size_t check_count);
