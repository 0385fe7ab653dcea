// The reset path shared by every board: the board's reset entry calls vemo_main().
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void vemo_main(void);
int32_t init_task(void* context);

#ifdef __cplusplus
}
#endif
