// Critical section of the runtime: holds off every interrupt that may call the kernel.
// Usable from tasks, interrupts and before the scheduler starts; entries nest.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t isrm;        // interrupt mask level to restore
    bool from_isr;        // entered in an interrupt or with interrupts already masked
    bool kernel_running;  // the scheduler had started
} __VemoCriticalInfo;

__VemoCriticalInfo __vemo_critical_enter(void);
void __vemo_critical_exit(__VemoCriticalInfo info);

#define VEMO_CRITICAL_ENTER() __VemoCriticalInfo __vemo_critical_info = __vemo_critical_enter()
#define VEMO_CRITICAL_EXIT() __vemo_critical_exit(__vemo_critical_info)

#ifdef __cplusplus
}

namespace vemo {

// Scoped critical section for runtime code.
class CriticalSection {
   public:
    CriticalSection() : info_(__vemo_critical_enter()) {}
    ~CriticalSection() { __vemo_critical_exit(info_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

   private:
    __VemoCriticalInfo info_;
};

}  // namespace vemo
#endif
