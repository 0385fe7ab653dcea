// Unit-level fuzz targets: the runtime without services, with one firmware thread that
// serves each input. The driver hands an input over and runs the simulated core until that
// thread says it is done.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vemo/core/log.h>

struct FuzzUnit {
    const char* thread_name;
    uint32_t stack_size;
    VemoLogLevel log_level;
    void (*setup)(void);                           // once, on the serving thread; may be null
    void (*serve)(const uint8_t* data, size_t size);  // every input, on the serving thread
};

// Powers on and starts the serving thread (and the runtime's background thread). Once.
void fuzz_unit_boot(const FuzzUnit& unit);

// Serves one input; fails with `stuck` when it takes more than limit_ms of firmware time.
void fuzz_unit_run(const uint8_t* data, size_t size, uint64_t limit_ms, const char* stuck);
