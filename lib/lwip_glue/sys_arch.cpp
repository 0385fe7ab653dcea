// The TCP/IP stack's operating-system interface on the firmware runtime. Runs on any thread
// that enters the stack; lwIP's heap comes from the firmware's malloc (lwipopts.h).
#include <lwip/opt.h>
#include <lwip/stats.h>
#include <lwip/sys.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/mutex.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/thread.h>

namespace {

constexpr const char* kTag = "lwIP";

// Created once by sys_init and used for all of lwIP's lightweight protection. It is recursive so
// that a thread can nest protect calls.
VemoMutex* lwip_protect_mutex = nullptr;
// Seed for xorshift32. It must stay nonzero, since a zero state stays zero forever.
uint32_t random_state = 0x2545F491u;

// Thread entry for every thread from sys_thread_new. The context is the record that sys_thread_new
// allocated.
int32_t sys_thread_wrapper(void* context) {
    ThreadWrapper* wrapper = static_cast<ThreadWrapper*>(context);
    wrapper->function(wrapper->arg);
    // The thread record goes with the thread's end: the runtime reclaims finished threads.
    free(wrapper);
    return 0;
}

template <typename Stat>
void count_used(Stat& stat) {
    stat.used++;
    if (stat.used > stat.max) stat.max = stat.used;
}

}  // namespace

extern "C" {

// Must run before any protect call and only once; a second call fails the check instead of
// replacing the mutex.
void sys_init(void) {
    vemo_check(lwip_protect_mutex == nullptr);
    lwip_protect_mutex = vemo_mutex_alloc(VemoMutexTypeRecursive);
}

u32_t sys_now(void) { return vemo_get_tick(); }

sys_prot_t sys_arch_protect(void) {
    // Blocks until the shared mutex is taken; failing to acquire it crashes.
    vemo_check(vemo_mutex_acquire(lwip_protect_mutex, VemoWaitForever) == VemoStatusOk);
    return 1;
}

void sys_arch_unprotect(sys_prot_t) {
    vemo_check(vemo_mutex_release(lwip_protect_mutex) == VemoStatusOk);
}

// The handle must not already hold a mutex. The result is always ERR_OK.
err_t sys_mutex_new(sys_mutex_t* mutex) {
    vemo_check(mutex != nullptr && mutex->mut == nullptr);
    mutex->mut = vemo_mutex_alloc(VemoMutexTypeNormal);
    SYS_STATS_INC_USED(mutex);
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    vemo_check(mutex != nullptr && mutex->mut != nullptr);
    vemo_check(vemo_mutex_acquire(mutex->mut, VemoWaitForever) == VemoStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    vemo_check(mutex != nullptr && mutex->mut != nullptr);
    vemo_check(vemo_mutex_release(mutex->mut) == VemoStatusOk);
}

void sys_mutex_free(sys_mutex_t* mutex) {
    vemo_check(mutex != nullptr && mutex->mut != nullptr);
    vemo_mutex_free(mutex->mut);
    mutex->mut = nullptr;
    SYS_STATS_DEC(mutex.used);
}

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
    vemo_check(sem != nullptr && sem->sem == nullptr);
    // Binary semaphore: at most 1, starting at 1 for any nonzero count, e.g. count 3 starts
    // signalled once.
    sem->sem = vemo_semaphore_alloc(1, count ? 1 : 0);
    SYS_STATS_INC_USED(sem);
    return ERR_OK;
}

void sys_sem_signal(sys_sem_t* sem) {
    vemo_check(sem != nullptr && sem->sem != nullptr);
    vemo_semaphore_release(sem->sem);  // already signalled stays signalled
}

// An lwIP timeout of 0 means wait forever and maps to VemoWaitForever. A timeout returns
// SYS_ARCH_TIMEOUT, any other failure crashes, and success returns 1 rather than a measured wait.
u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout_ms) {
    vemo_check(sem != nullptr && sem->sem != nullptr);
    const VemoStatus status =
        vemo_semaphore_acquire(sem->sem, timeout_ms == 0 ? VemoWaitForever : timeout_ms);
    if (status == VemoStatusErrorTimeout) return SYS_ARCH_TIMEOUT;
    vemo_check(status == VemoStatusOk);
    return 1;
}

void sys_sem_free(sys_sem_t* sem) {
    vemo_check(sem != nullptr && sem->sem != nullptr);
    vemo_semaphore_free(sem->sem);
    sem->sem = nullptr;
    SYS_STATS_DEC(sem.used);
}

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    vemo_check(mbox != nullptr && size > 0);
    // Each slot holds one pointer; the message is the pointer value itself.
    mbox->mbx = vemo_message_queue_alloc(static_cast<uint32_t>(size), sizeof(void*));
    count_used(lwip_stats.sys.mbox);
    return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    vemo_check(mbox != nullptr && mbox->mbx != nullptr);
    // Waits for space without limit. The queue copies the pointer value from &msg, so the local
    // msg need not outlive the call.
    vemo_check(vemo_message_queue_put(mbox->mbx, &msg, VemoWaitForever) == VemoStatusOk);
}

// Never waits: a full queue counts an error in the statistics and returns ERR_MEM.
err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    vemo_check(mbox != nullptr && mbox->mbx != nullptr);
    if (vemo_message_queue_put(mbox->mbx, &msg, 0) != VemoStatusOk) {
        SYS_STATS_INC(mbox.err);
        return ERR_MEM;
    }
    return ERR_OK;
}

// Takes the same non-waiting path as sys_mbox_trypost.
err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) { return sys_mbox_trypost(mbox, msg); }

// Same timeout mapping as the semaphore wait. msg may be null to drop the message, and on a
// timeout it is set to null.
u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout_ms) {
    vemo_check(mbox != nullptr && mbox->mbx != nullptr);
    void* received = nullptr;
    const VemoStatus status = vemo_message_queue_get(
        mbox->mbx, &received, timeout_ms == 0 ? VemoWaitForever : timeout_ms);
    if (status == VemoStatusErrorTimeout) {
        if (msg != nullptr) *msg = nullptr;
        return SYS_ARCH_TIMEOUT;
    }
    if (status != VemoStatusOk) vemo_crash("sys_arch_mbox_fetch: unexpected error");
    if (msg != nullptr) *msg = received;
    return 1;
}

// Never waits. Returns 0 when a message was taken and SYS_MBOX_EMPTY otherwise.
u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    vemo_check(mbox != nullptr && mbox->mbx != nullptr);
    void* received = nullptr;
    if (vemo_message_queue_get(mbox->mbx, &received, 0) != VemoStatusOk) return SYS_MBOX_EMPTY;
    if (msg != nullptr) *msg = received;
    return 0;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    vemo_check(mbox != nullptr && mbox->mbx != nullptr);
    vemo_message_queue_free(mbox->mbx);
    mbox->mbx = nullptr;
    SYS_STATS_DEC(mbox.used);
}

// The priority argument is ignored. The record is freed by sys_thread_wrapper when the function
// returns, so the handle is only good while the thread runs.
sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize,
                            int) {
    ThreadWrapper* wrapper = static_cast<ThreadWrapper*>(malloc(sizeof(ThreadWrapper)));
    wrapper->function = thread;
    wrapper->arg = arg;
    wrapper->thread = vemo_thread_alloc_ex(name, static_cast<uint32_t>(stacksize),
                                           sys_thread_wrapper, wrapper);
    vemo_thread_start(wrapper->thread);
    sys_thread_t handle = {wrapper};
    return handle;
}

// Formats into a 160-byte line, so vsnprintf cuts off longer text, then logs it at debug level
// under the lwIP tag.
void lwip_glue_diag(const char* format, ...) {
    char line[160];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    vemo_log_print_format(VemoLogLevelDebug, kTag, "%s", line);
}

// File and line are dropped, so only the message reaches the crash report. This never returns.
void lwip_glue_assert(const char* message, const char*, int) { vemo_crash(message); }

unsigned int lwip_glue_random(void) {
    // xorshift32: addresses, ports and delays differ per use, the same in every run
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    // Returns the new state, so calls follow a fixed sequence from the seed.
    return random_state;
}

}  // extern "C"
