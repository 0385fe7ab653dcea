// Benchmarks of the runtime on the simulated core, in wall-clock time of this host.
// Usage: varo_bench [case]   (no case: every case, each in a fresh process)
#include <pthread.h>
#include <semaphore.h>
#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <kernel/kernel.h>
#include <vemo/core/kernel.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/event_loop_timer.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/thread.h>

#include "bench_runner.h"

extern "C" void* vemo_malloc(size_t size);
extern "C" void vemo_free(void* pointer);

namespace {

void report(const char* name, double seconds, long iterations, const char* unit = "op") {
    printf("%-40s %10.1f ns/%s  (%ld iterations)\n", name, seconds * 1e9 / static_cast<double>(iterations),
           unit, iterations);
}

// ---- cases (each runs as a firmware thread)
constexpr long kSwitches = 200000;
VemoThreadId ping_peer;

// For comparison with a task switch (a fiber switch): two host threads handing over through
// semaphores, on the host cores this thread may use (the simulator's core when it pins).
sem_t raw_ping, raw_pong;

void raw_semaphore_handoff() {
    sem_init(&raw_ping, 0, 0);
    sem_init(&raw_pong, 0, 0);
    pthread_t peer;
    pthread_create(
        &peer, nullptr,
        [](void*) -> void* {
            for (long i = 0; i < kSwitches; ++i) {
                sem_wait(&raw_ping);
                sem_post(&raw_pong);
            }
            return nullptr;
        },
        nullptr);
    double start = bench_wall_s();
    for (long i = 0; i < kSwitches; ++i) {
        sem_post(&raw_ping);
        sem_wait(&raw_pong);
    }
    double elapsed = bench_wall_s() - start;
    pthread_join(peer, nullptr);
    report("raw semaphore handoff of two host threads", elapsed, kSwitches * 2, "switch");
}

void notification_switch() {
    ping_peer = vemo_thread_get_current_id();
    VemoThread* pong = vemo_thread_alloc_ex(
        "Pong", 1024,
        [](void*) -> int32_t {
            for (long i = 0; i < kSwitches; ++i) {
                vemo_thread_flags_wait(1, VemoFlagWaitAny, VemoWaitForever);
                vemo_thread_flags_set(ping_peer, 2);
            }
            return 0;
        },
        nullptr);
    vemo_thread_set_priority(pong, VemoThreadPriorityHigh);
    vemo_thread_start(pong);
    double start = bench_wall_s();
    for (long i = 0; i < kSwitches; ++i) {
        vemo_thread_flags_set(pong, 1);  // switches to Pong, which answers and blocks
        vemo_thread_flags_wait(2, VemoFlagWaitAny, VemoWaitForever);
    }
    double elapsed = bench_wall_s() - start;
    report("task switch through a notification", elapsed, kSwitches * 2, "switch");
    vemo_thread_join(pong);
    raw_semaphore_handoff();
}

VemoMessageQueue* requests;
VemoMessageQueue* answers;

void queue_round_trip() {
    constexpr long kTrips = 100000;
    requests = vemo_message_queue_alloc(4, sizeof(uint32_t));
    answers = vemo_message_queue_alloc(4, sizeof(uint32_t));
    VemoThread* echo = vemo_thread_alloc_ex(
        "Echo", 1024,
        [](void*) -> int32_t {
            for (long i = 0; i < kTrips; ++i) {
                uint32_t value;
                vemo_message_queue_get(requests, &value, VemoWaitForever);
                vemo_message_queue_put(answers, &value, VemoWaitForever);
            }
            return 0;
        },
        nullptr);
    vemo_thread_start(echo);
    double start = bench_wall_s();
    for (long i = 0; i < kTrips; ++i) {
        uint32_t value = static_cast<uint32_t>(i);
        vemo_message_queue_put(requests, &value, VemoWaitForever);
        vemo_message_queue_get(answers, &value, VemoWaitForever);
    }
    report("message queue put/get round trip", bench_wall_s() - start, kTrips, "trip");
    vemo_thread_join(echo);
}

// Firmware heap against the host's malloc, in alternating rounds: the best round of each side
// counts, so a busy machine slows both alike instead of whichever ran at the wrong moment.
void heap_against_host() {
    constexpr long kRounds = 20;
    constexpr long kPairs = 100000;  // per round
    for (size_t size : {16u, 64u, 512u}) {
        double firmware = 1e9, host = 1e9, host_zeroed = 1e9;
        for (long round = 0; round < kRounds; ++round) {
            double start = bench_wall_s();
            for (long i = 0; i < kPairs; ++i) {
                void* p = vemo_malloc(size);
                vemo_free(p);
            }
            firmware = std::min(firmware, bench_wall_s() - start);
            start = bench_wall_s();
            for (long i = 0; i < kPairs; ++i) {
                void* p = malloc(size);
                *static_cast<volatile char*>(p) = 0;
                free(p);
            }
            host = std::min(host, bench_wall_s() - start);
            // The firmware heap zeroes on both ends; the host's calloc on one, for comparison.
            start = bench_wall_s();
            for (long i = 0; i < kPairs; ++i) {
                void* p = calloc(1, size);
                *static_cast<volatile char*>(p) = 0;
                free(p);
            }
            host_zeroed = std::min(host_zeroed, bench_wall_s() - start);
        }
        char name[64];
        snprintf(name, sizeof(name), "malloc+free %zu B: firmware heap", size);
        report(name, firmware, kPairs, "pair");
        snprintf(name, sizeof(name), "malloc+free %zu B: host malloc", size);
        report(name, host, kPairs, "pair");
        snprintf(name, sizeof(name), "calloc+free %zu B: host calloc", size);
        report(name, host_zeroed, kPairs, "pair");
        printf("%-40s %10.2f x  (best of %ld rounds each)\n", "  ratio firmware/host", firmware / host,
               kRounds);
    }
}

// Event loop: a producer puts a message, the loop (higher priority) wakes and runs the callback.
constexpr long kDispatches = 100000;
VemoMessageQueue* loop_queue;
VemoEventLoop* bench_loop;
long dispatched;

void event_loop_dispatch() {
    loop_queue = vemo_message_queue_alloc(4, sizeof(uint32_t));
    VemoThread* owner = vemo_thread_alloc_ex(
        "Loop", 2048,
        [](void*) -> int32_t {
            bench_loop = vemo_event_loop_alloc();
            vemo_event_loop_subscribe_message_queue(
                bench_loop, loop_queue, VemoEventLoopEventIn,
                [](void* queue, void*) {
                    uint32_t value;
                    vemo_message_queue_get(static_cast<VemoMessageQueue*>(queue), &value, 0);
                    if (++dispatched == kDispatches) vemo_event_loop_stop(bench_loop);
                },
                nullptr);
            vemo_event_loop_run(bench_loop);
            vemo_event_loop_unsubscribe(bench_loop, loop_queue);
            vemo_event_loop_free(bench_loop);
            return 0;
        },
        nullptr);
    vemo_thread_set_priority(owner, VemoThreadPriorityHigh);
    vemo_thread_start(owner);
    double start = bench_wall_s();
    for (long i = 0; i < kDispatches; ++i) {
        uint32_t value = static_cast<uint32_t>(i);
        vemo_message_queue_put(loop_queue, &value, VemoWaitForever);
    }
    report("event loop dispatch (put to callback)", bench_wall_s() - start, kDispatches, "dispatch");
    vemo_thread_join(owner);
}

// Event loop timer: a periodic 1-tick timer; virtual time jumps tick to tick.
constexpr long kExpiries = 100000;
long expiries;

void event_loop_timer_expiry() {
    VemoEventLoop* loop = vemo_event_loop_alloc();
    VemoEventLoopTimer* timer = vemo_event_loop_timer_alloc(
        loop,
        [](void* context) {
            if (++expiries == kExpiries) vemo_event_loop_stop(static_cast<VemoEventLoop*>(context));
        },
        VemoEventLoopTimerTypePeriodic, loop);
    vemo_event_loop_timer_start(timer, 1);
    double start = bench_wall_s();
    vemo_event_loop_run(loop);
    report("event loop timer expiry (1 tick period)", bench_wall_s() - start, kExpiries, "expiry");
    vemo_event_loop_timer_free(timer);
}

const BenchCase kCases[] = {
    {"switch", notification_switch},
    {"queue", queue_round_trip},
    {"heap", heap_against_host},
    {"loop", event_loop_dispatch},
    {"timer", event_loop_timer_expiry},
};

}  // namespace

int main(int argc, char** argv) {
    return bench_main(argc, argv, kCases, sizeof(kCases) / sizeof(kCases[0]));
}
