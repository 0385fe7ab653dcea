// Runtime life cycle: prepare before the scheduler, start it, and the scrubber thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void vemo_init(void);
void vemo_run(void);
[[noreturn]] void vemo_background(void);

#ifdef __cplusplus
}
#endif
