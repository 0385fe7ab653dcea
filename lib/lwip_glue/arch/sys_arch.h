// Types of the TCP/IP stack's operating-system interface, on the firmware runtime: mutexes,
// semaphores, mailboxes (message queues of pointers) and threads.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemoMutex VemoMutex;
typedef struct VemoSemaphore VemoSemaphore;
typedef struct VemoMessageQueue VemoMessageQueue;
typedef struct VemoThread VemoThread;

// Each lwIP handle wraps one runtime pointer, and a null pointer marks it invalid. The valid and
// set_invalid macros below test and clear that pointer.
typedef struct {
    VemoMutex* mut;
} sys_mutex_t;

typedef struct {
    VemoSemaphore* sem;
} sys_sem_t;

typedef struct {
    VemoMessageQueue* mbx;
} sys_mbox_t;

// Thread record: the runtime thread plus the lwIP function and argument it runs. sys_thread_new
// allocates it, and the thread frees it when the function returns.
typedef void (*ThreadWrapperFunction)(void* arg);
typedef struct {
    VemoThread* thread;
    ThreadWrapperFunction function;
    void* arg;
} ThreadWrapper;

// Points at that thread record, which no longer exists once the thread has finished.
typedef struct {
    ThreadWrapper* thread_handle;
} sys_thread_t;

// sys_arch_protect always returns 1 here, and the value is never looked at when unprotecting.
typedef uint32_t sys_prot_t;

#define sys_mutex_valid(m) ((m) != NULL && (m)->mut != NULL)
#define sys_mutex_set_invalid(m) \
    do {                         \
        (m)->mut = NULL;         \
    } while (0)
#define sys_sem_valid(s) ((s) != NULL && (s)->sem != NULL)
#define sys_sem_set_invalid(s) \
    do {                       \
        (s)->sem = NULL;       \
    } while (0)
#define sys_mbox_valid(b) ((b) != NULL && (b)->mbx != NULL)
#define sys_mbox_set_invalid(b) \
    do {                        \
        (b)->mbx = NULL;        \
    } while (0)

// The _val forms take the struct itself instead of a pointer, so there is no null pointer to
// check.
#define sys_sem_valid_val(s) ((s).sem != NULL)
#define sys_sem_set_invalid_val(s) \
    do {                           \
        (s).sem = NULL;            \
    } while (0)
#define sys_mbox_valid_val(b) ((b).mbx != NULL)
#define sys_mbox_set_invalid_val(b) \
    do {                            \
        (b).mbx = NULL;             \
    } while (0)

#ifdef __cplusplus
}
#endif
