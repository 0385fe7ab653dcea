// Service launcher: starts the services and start-up hooks of the constant tables.
#pragma once

#include <firmware_applications_si917/applications.h>

#ifdef __cplusplus
extern "C" {
#endif

void orvik_init_services(void);
void run_all_services(void);
void run_all_startup_hooks(void);
void run_service(const OrvikInternalApplication* entry);
void run_startup_hook(const OrvikInternalOnStartHook* hook);
int32_t startup_hook_thread_callback(void* context);
void startup_hook_thread_state_callback(VemoThread* thread, VemoThreadState state, void* context);

#ifdef __cplusplus
}
#endif
