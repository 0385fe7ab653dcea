// Service launcher, run once by the Init thread. Nothing is waited for here: services
// order themselves at run time through records.
#include <firmware_applications_si917/svc_startup.h>

#include <vemo/core/check.h>
#include <vemo/core/log.h>

#define TAG "SvcStartup"

// Allocates a service thread with the row's stack size, tags it with the app id and starts it. No
// context is passed, and the thread is neither joined nor freed here.
void run_service(const OrvikInternalApplication* entry) {
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Starting service %s", entry->name);
    VemoThread* thread = vemo_thread_alloc_service(
        entry->name, static_cast<uint32_t>(entry->stack_size), entry->app, nullptr);
    vemo_thread_set_appid(thread, entry->appid);
    vemo_thread_start(thread);
}

// Hook thread entry. The context is the table row handed over by run_startup_hook.
int32_t startup_hook_thread_callback(void* context) {
    static_cast<const OrvikInternalOnStartHook*>(context)->callback();
    return 0;
}

// Frees a hook thread once it reports stopped, so nothing has to join hook threads.
void startup_hook_thread_state_callback(VemoThread* thread, VemoThreadState state, void*) {
    vemo_check(thread != nullptr);
    if (state == VemoThreadStateStopped) vemo_thread_free(thread);
}

void run_startup_hook(const OrvikInternalOnStartHook* hook) {
    VemoThread* thread =
        vemo_thread_alloc_ex("Hook thread", static_cast<uint32_t>(hook->stack_size),
                             startup_hook_thread_callback, const_cast<OrvikInternalOnStartHook*>(hook));
    vemo_thread_set_state_callback(thread, startup_hook_thread_state_callback);
    vemo_thread_start(thread);
}

void run_all_services(void) {
    vemo_log_print_format(VemoLogLevelInfo, TAG, "Starting %d services",
                          static_cast<int>(ORVIK_SERVICES_COUNT));
    for (size_t i = 0; i < ORVIK_SERVICES_COUNT; ++i) run_service(&ORVIK_SERVICES[i]);
}

void run_all_startup_hooks(void) {
    vemo_log_print_format(VemoLogLevelInfo, TAG, "Running %d startup hooks",
                          static_cast<int>(ORVIK_ON_SYSTEM_START_COUNT));
    for (size_t i = 0; i < ORVIK_ON_SYSTEM_START_COUNT; ++i) {
        run_startup_hook(&ORVIK_ON_SYSTEM_START[i]);
    }
}

// Services start first, then hooks. Neither step waits for any thread to finish.
void orvik_init_services(void) {
    run_all_services();
    run_all_startup_hooks();
}
