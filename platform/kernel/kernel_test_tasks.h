// Tasks for the kernel's tests, on kernel.h alone: start one on a body, wait for its end.
#pragma once

#include <kernel/kernel.h>

struct TestTask {
    KTaskStatic tcb;
    uint32_t stack[1024];
    void (*body)(void);
    KQueueStatic done_storage;
    KQueueHandle done;
};

inline void test_task_entry(void* parameter) {
    auto* task = static_cast<TestTask*>(parameter);
    task->body();
    k_semaphore_give(task->done);
    k_task_delete(nullptr);
}

inline KTaskHandle test_task_start(TestTask& task, const char* name, uint32_t priority,
                                   void (*body)(void)) {
    task.body = body;
    task.done = k_semaphore_create_binary_static(&task.done_storage);
    return k_task_create_static(test_task_entry, name, 1024, &task, priority, task.stack,
                                &task.tcb);
}

inline void test_task_join(TestTask& task) { k_semaphore_take(task.done, K_WAIT_FOREVER); }

// Priority of the task that runs the test body.
inline uint32_t test_base_priority() { return k_task_priority(k_task_current()); }
