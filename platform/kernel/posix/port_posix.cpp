// Posix port: the kernel's tasks are host threads, and exactly one of them (or the driver,
// which owns the processor while time stands still) runs at a time. Handing the processor
// over posts the next context's own semaphore and waits on one's own.
//
// Also the simulated core: nanosecond time driven by an event queue, the tick derived from
// it, the interrupt controller, and the driver interface of sim_cpu.h.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "../port.h"
#include "sim_cpu.h"

namespace {

// ---------------------------------------------------------------- host core
// Only one simulated context runs at a time, so every thread of the simulation shares one
// host core: a handover is then a semaphore handoff on one core, not a cross-core wake-up.
// Each simulator claims a core of its own through a lock file per core, so simulators
// started side by side use different ones. VARO_SIM_PIN=0 turns pinning off.
std::once_flag core_chosen;
int host_core = -1;

// The first allowed core whose lock no other simulator holds; the lock lives as long as the
// process. With every core taken, spread by process id.
int choose_host_core() {
    const char* pin = getenv("VARO_SIM_PIN");
    if (pin != nullptr && strcmp(pin, "0") == 0) return -1;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return -1;
    const int count = CPU_COUNT(&allowed);
    if (count <= 1) return -1;
    int candidates[CPU_SETSIZE];
    int n = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && n < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) candidates[n++] = cpu;
    }
    for (int i = 0; i < n; ++i) {
        char path[64];
        snprintf(path, sizeof(path), "/tmp/varo-sim-core-%d.lock", candidates[i]);
        const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);  // never through a planted link
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return candidates[i];  // fd stays open
        close(fd);
    }
    return candidates[getpid() % n];
}

// Moves the calling thread onto the simulation's core (chosen at the first call).
void join_host_core() {
    std::call_once(core_chosen, [] { host_core = choose_host_core(); });
    if (host_core < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(host_core, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

// ---------------------------------------------------------------- contexts
struct HostContext {
    sem_t sem;
    pthread_t thread{};
    KTaskStatic* task = nullptr;
    bool exit_requested = false;
    const uint8_t* stack_top = nullptr;  // where the task's own frames begin
};

// Stack use is measured on the host stack: the region below a task's first frame is painted
// at start and later scanned for the deepest overwritten byte.
constexpr size_t kPaintBytes = 128 * 1024;
constexpr uint8_t kPaint = 0xA5;

__attribute__((noinline)) void paint_stack() {
    uint8_t area[kPaintBytes];
    memset(area, kPaint, sizeof(area));
    __asm__ volatile("" : : "r"(area) : "memory");
}

__attribute__((no_sanitize_address)) size_t stack_used_bytes(const HostContext* ctx) {
    if (ctx == nullptr || ctx->stack_top == nullptr) return 0;
    const uint8_t* p = ctx->stack_top - kPaintBytes;
    while (p < ctx->stack_top && *p == kPaint) ++p;
    return static_cast<size_t>(ctx->stack_top - p);
}

constexpr size_t kHostStackBytes = 4u << 20;

HostContext driver_ctx;
HostContext reset_ctx;
thread_local HostContext* tls_ctx = nullptr;
std::atomic<HostContext*> cpu_owner{nullptr};
HostContext* resume_ctx = nullptr;  // resumed when the driver lets time run again
void (*reset_entry)(void) = nullptr;
void (*thread_start_hook)(void) = nullptr;
bool booted = false;
bool in_event = false;  // peripheral models run as hardware: no interrupt is taken inside

std::atomic<uint64_t> scheduling_points{0};
std::atomic<bool> waiting_for_wall{false};
uint32_t watchdog_seconds = 10;

void sem_wait_retry(sem_t* sem) {
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

// The host thread of an ended task waits for the next task instead of ending: starting a
// thread (its stack, the sanitizers' bookkeeping) costs far more than a task's own work.
struct SpareHostThread {
    sem_t wake;
    HostContext* ctx;
};
std::mutex spare_threads_mutex;
std::vector<SpareHostThread*> spare_threads;
thread_local jmp_buf* task_base = nullptr;  // where a task thread parks when its task ends

[[noreturn]] void exit_host_thread(HostContext* self) {
    sem_destroy(&self->sem);
    delete self;
    if (task_base != nullptr) longjmp(*task_base, 1);
    pthread_exit(nullptr);
}

// Parks the calling context until the processor is handed to it.
void wait_for_cpu(HostContext* self) {
    sem_wait_retry(&self->sem);
    if (self->exit_requested) exit_host_thread(self);
}

void hand_to(HostContext* next) {
    scheduling_points.fetch_add(1, std::memory_order_relaxed);
    cpu_owner.store(next);
    sem_post(&next->sem);
}

HostContext* context_of(KTaskStatic* task) { return static_cast<HostContext*>(task->port); }

void* task_thread_main(void* arg) {
    SpareHostThread spare;
    sem_init(&spare.wake, 0, 0);
    spare.ctx = static_cast<HostContext*>(arg);
    tls_ctx = spare.ctx;
    join_host_core();
    if (thread_start_hook) thread_start_hook();
    jmp_buf base;
    if (setjmp(base) != 0) {
        // The task ended (exit_host_thread): wait for another one.
        {
            std::lock_guard<std::mutex> lock(spare_threads_mutex);
            spare_threads.push_back(&spare);
        }
        sem_wait_retry(&spare.wake);
    }
    task_base = &base;
    HostContext* ctx = spare.ctx;
    tls_ctx = ctx;
    ctx->stack_top = static_cast<const uint8_t*>(__builtin_frame_address(0));
    paint_stack();
    wait_for_cpu(ctx);
    k_core_task_entry(ctx->task);
}

void* reset_thread_main(void*) {
    tls_ctx = &reset_ctx;
    join_host_core();
    if (thread_start_hook) thread_start_hook();
    wait_for_cpu(&reset_ctx);
    reset_entry();
    // The reset path returned: nothing more runs on this context.
    for (;;) {
        resume_ctx = &reset_ctx;
        hand_to(&driver_ctx);
        wait_for_cpu(&reset_ctx);
    }
}

void start_host_thread(HostContext* ctx, void* (*main)(void*)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kHostStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&ctx->thread, &attr, main, ctx) != 0) {
        fprintf(stderr, "varo-sim: cannot create a host thread\n");
        abort();
    }
    pthread_attr_destroy(&attr);
}

// ---------------------------------------------------------------- time and events
SimTimeMode time_mode = SimTimeVirtual;
uint64_t now_ns = 0;
uint64_t stop_ns = 0;
uint64_t tick_origin_ns = 0;
constexpr uint64_t kNsPerTick = 1000000;
constexpr uint64_t kPollQuantumNs = 1000;  // one poll of the cycle counter lets 1 us pass

struct Event {
    SimEventCallback callback;
    void* context;
};

// Events wait in a binary heap ordered by (time, sequence); their callbacks sit in reusable
// slots, so scheduling allocates nothing once the queue has grown. An id names a slot and
// its generation; cancelling empties the slot and the heap entry is skipped when it surfaces.
class EventQueue {
   public:
    SimEventId schedule(uint64_t at, Event event) {
        uint32_t index;
        if (free_.empty()) {
            index = static_cast<uint32_t>(slots_.size());
            slots_.push_back(Slot{});
        } else {
            index = free_.back();
            free_.pop_back();
        }
        Slot& slot = slots_[index];
        slot.event = event;
        slot.live = true;
        heap_.push_back(Entry{at, sequence_++, index});
        sift_up(heap_.size() - 1);
        return (static_cast<uint64_t>(slot.generation) << 32) | index;
    }

    bool cancel(SimEventId id) {
        const uint32_t index = static_cast<uint32_t>(id);
        if (index >= slots_.size()) return false;
        Slot& slot = slots_[index];
        if (!slot.live || slot.generation != static_cast<uint32_t>(id >> 32)) return false;
        slot.live = false;
        return true;
    }

    // Time of the earliest live event, SIM_TIME_NEVER when none.
    uint64_t next_time() {
        drop_dead();
        return heap_.empty() ? SIM_TIME_NEVER : heap_.front().at;
    }

    // Takes the earliest live event when it is due at or before `now`.
    bool take_due(uint64_t now, Event* event) {
        drop_dead();
        if (heap_.empty() || heap_.front().at > now) return false;
        const uint32_t index = heap_.front().slot;
        pop();
        *event = slots_[index].event;
        release(index);
        return true;
    }

   private:
    struct Slot {
        Event event{};
        uint32_t generation = 1;
        bool live = false;
    };
    struct Entry {
        uint64_t at;
        uint64_t sequence;
        uint32_t slot;
        bool before(const Entry& other) const {
            return at != other.at ? at < other.at : sequence < other.sequence;
        }
    };

    void release(uint32_t index) {
        Slot& slot = slots_[index];
        slot.live = false;
        if (++slot.generation == 0) slot.generation = 1;
        free_.push_back(index);
    }

    void drop_dead() {
        while (!heap_.empty() && !slots_[heap_.front().slot].live) {
            const uint32_t index = heap_.front().slot;
            pop();
            release(index);
        }
    }

    void pop() {
        heap_.front() = heap_.back();
        heap_.pop_back();
        if (!heap_.empty()) sift_down(0);
    }

    void sift_up(size_t i) {
        Entry entry = heap_[i];
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            if (!entry.before(heap_[parent])) break;
            heap_[i] = heap_[parent];
            i = parent;
        }
        heap_[i] = entry;
    }

    void sift_down(size_t i) {
        const size_t n = heap_.size();
        Entry entry = heap_[i];
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && heap_[child + 1].before(heap_[child])) ++child;
            if (!heap_[child].before(entry)) break;
            heap_[i] = heap_[child];
            i = child;
        }
        heap_[i] = entry;
    }

    std::vector<Entry> heap_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    uint64_t sequence_ = 1;
};

EventQueue events;

std::mutex external_mutex;
std::condition_variable external_cv;
std::vector<Event> external_events;
std::atomic<bool> external_waiting{false};  // input is queued: halting checks this, not the lock
timespec wall_origin{};
bool wall_origin_set = false;

uint64_t wall_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec - wall_origin.tv_sec) * 1000000000ull +
           static_cast<uint64_t>(ts.tv_nsec) - static_cast<uint64_t>(wall_origin.tv_nsec);
}

// ---------------------------------------------------------------- interrupt controller
struct Irq {
    SimIrqHandler handler = nullptr;
    uint8_t priority = 0;
    bool enabled = false;
    bool pending = false;
};
Irq irqs[SIM_IRQ_COUNT];
bool primask = false;           // everything masked
bool kernel_masked = false;     // task critical section
uint32_t basepri = 0;           // interrupt-side mask, 0 = none
bool systick_pending = false;
uint32_t pending_irqs = 0;  // how many irqs[].pending are set: the common case skips the scan
constexpr uint32_t kSysTickPriority = 255;
constexpr uint32_t kThreadModePriority = 256;

struct Active {
    uint32_t exception;
    uint32_t priority;
};
std::vector<Active> active_exceptions;

uint32_t mask_threshold() {
    uint32_t threshold = active_exceptions.empty() ? kThreadModePriority
                                                   : active_exceptions.back().priority;
    if (kernel_masked && SIM_IRQ_SYSCALL_PRIORITY < threshold) threshold = SIM_IRQ_SYSCALL_PRIORITY;
    if (basepri && basepri < threshold) threshold = basepri;
    return threshold;
}

void run_exception(uint32_t exception, uint32_t priority, void (*handler)(void)) {
    active_exceptions.push_back({exception, priority});
    handler();
    active_exceptions.pop_back();
}

void systick_handler() { k_core_tick_to((now_ns - tick_origin_ns) / kNsPerTick); }

void set_pending(uint32_t irq, bool pending) {
    if (irqs[irq].pending == pending) return;
    irqs[irq].pending = pending;
    if (pending) ++pending_irqs; else --pending_irqs;
}

// The kernel's scheduler never stops once started, so the answer is kept.
bool kernel_started() {
    static bool started = false;
    if (!started) started = k_core_started();
    return started;
}

void deliver() {
    if (primask || !kernel_started()) return;
    for (;;) {
        if (pending_irqs == 0 && !systick_pending) break;
        uint32_t threshold = mask_threshold();
        int best = -1;
        for (uint32_t i = 0; i < SIM_IRQ_COUNT; ++i) {
            const Irq& irq = irqs[i];
            if (irq.pending && irq.enabled && irq.priority < threshold &&
                (best < 0 || irq.priority < irqs[best].priority)) {
                best = static_cast<int>(i);
            }
        }
        if (best >= 0) {
            Irq& irq = irqs[best];
            set_pending(static_cast<uint32_t>(best), false);
            if (irq.handler) run_exception(static_cast<uint32_t>(best) + 16, irq.priority, irq.handler);
            continue;
        }
        if (systick_pending && kSysTickPriority < threshold) {
            systick_pending = false;
            run_exception(SIM_EXCEPTION_SYSTICK, kSysTickPriority, systick_handler);
            continue;
        }
        break;
    }
    if (active_exceptions.empty()) k_core_switch_if_needed();
}

// ---------------------------------------------------------------- halting
void run_external_events() {
    if (!external_waiting.load(std::memory_order_acquire)) return;
    std::vector<Event> batch;
    {
        std::lock_guard<std::mutex> lock(external_mutex);
        batch.swap(external_events);
        external_waiting.store(false, std::memory_order_relaxed);
    }
    in_event = true;
    for (const Event& e : batch) e.callback(e.context);
    in_event = false;
}

void run_due_events() {
    run_external_events();
    Event e;
    while (events.take_due(now_ns, &e)) {
        in_event = true;
        e.callback(e.context);
        in_event = false;
    }
    if (k_core_started() && (now_ns - tick_origin_ns) / kNsPerTick > k_core_tick64()) {
        systick_pending = true;
    }
}

uint64_t next_event_ns() {
    uint64_t next = events.next_time();
    if (k_core_started()) {
        uint64_t tick = k_core_next_tick_needed();
        if (tick != UINT64_MAX) {
            uint64_t at = tick_origin_ns + tick * kNsPerTick;
            if (at < next) next = at;
        }
    }
    return next;
}

// Moves time towards target; returns early when input arrives from outside.
void advance_to(uint64_t target) {
    if (time_mode == SimTimeVirtual && target != SIM_TIME_NEVER) {
        if (target > now_ns) now_ns = target;
        return;
    }
    std::unique_lock<std::mutex> lock(external_mutex);
    waiting_for_wall = true;
    for (;;) {
        if (!external_events.empty()) break;
        if (time_mode == SimTimeRealtime) {
            uint64_t wall = wall_ns();
            if (wall >= target) break;
            uint64_t wait = target == SIM_TIME_NEVER ? 1000000000ull : target - wall;
            if (wait > 1000000000ull) wait = 1000000000ull;
            external_cv.wait_for(lock, std::chrono::nanoseconds(wait));
        } else {
            external_cv.wait(lock);
        }
    }
    waiting_for_wall = false;
    uint64_t reached = target;
    if (time_mode == SimTimeRealtime) {
        uint64_t wall = wall_ns();
        if (wall < reached) reached = wall;
    } else if (target == SIM_TIME_NEVER) {
        reached = now_ns;
    }
    if (reached > now_ns) now_ns = reached;
}

void hand_to_driver() {
    HostContext* self = tls_ctx;
    resume_ctx = self;
    hand_to(&driver_ctx);
    wait_for_cpu(self);
}

// An event callback run by run_quiet_events: what it may assume about time.
struct QuietRun {
    bool active = false;
    uint64_t bound = 0;
    uint32_t pending_before = 0;
};
QuietRun quiet;

// Idle in virtual time with nothing pending: no task can become ready until an event pends
// an interrupt, input arrives or a tick falls due, so events run back to back until then.
bool run_quiet_events() {
    if (time_mode != SimTimeVirtual) return false;
    uint64_t bound = stop_ns;
    if (k_core_started()) {
        // Up to the next tick boundary, which takes the normal path (every needed tick is one).
        const uint64_t boundary = tick_origin_ns + (k_core_tick64() + 1) * kNsPerTick;
        if (boundary - 1 < bound) bound = boundary - 1;
    }
    // Interrupts still pending here are masked or disabled; events cannot change that.
    const uint32_t pending_before = pending_irqs;
    bool ran = false;
    Event e;
    while (pending_irqs == pending_before && !systick_pending &&
           !external_waiting.load(std::memory_order_relaxed)) {
        const uint64_t at = events.next_time();
        if (at > bound) break;
        if (at > now_ns) now_ns = at;
        if (!events.take_due(now_ns, &e)) break;
        in_event = true;
        quiet = {true, bound, pending_before};
        e.callback(e.context);
        quiet.active = false;
        in_event = false;
        ran = true;
    }
    return ran;
}

// sim_event_continue_at: the conditions of the loop above, for a time before any queued event.
bool continue_quietly_at(uint64_t at) {
    if (!quiet.active || at > quiet.bound || at < now_ns) return false;
    if (pending_irqs != quiet.pending_before || systick_pending ||
        external_waiting.load(std::memory_order_relaxed)) {
        return false;
    }
    if (events.next_time() <= at) return false;  // an event already queued for then runs first
    now_ns = at;
    return true;
}

// The processor is halted (idle, or spinning until deadline): time passes here.
void halt(uint64_t deadline, bool idle) {
    for (;;) {
        run_due_events();
        deliver();
        if (idle) {
            if (k_core_other_ready()) return;
            if (run_quiet_events()) continue;
        } else if (now_ns >= deadline) {
            return;
        }
        uint64_t next = next_event_ns();
        if (!idle && deadline < next) next = deadline;
        if (next > stop_ns) {
            if (now_ns < stop_ns) {
                // In realtime the run lasts until then on the wall clock, serving what comes
                // from outside meanwhile.
                advance_to(stop_ns);
                continue;
            }
            hand_to_driver();
            continue;
        }
        advance_to(next);
    }
}

uint64_t ns_to_cycles(uint64_t ns) { return ns * (SIM_CORE_CLOCK_HZ / 1000000u) / 1000u; }
uint64_t cycles_to_ns(uint64_t cycles) {
    const uint64_t mhz = SIM_CORE_CLOCK_HZ / 1000000u;
    return (cycles * 1000u + mhz - 1) / mhz;
}

// ---------------------------------------------------------------- watchdog
void* watchdog_main(void*) {
    uint64_t last_points = 0;
    uint32_t stalled = 0;
    bool reported = false;
    for (;;) {
        sleep(1);
        uint64_t points = scheduling_points.load(std::memory_order_relaxed);
        HostContext* owner = cpu_owner.load();
        if (points != last_points || owner == &driver_ctx || owner == nullptr || waiting_for_wall) {
            last_points = points;
            stalled = 0;
            reported = false;
            continue;
        }
        if (++stalled >= watchdog_seconds && !reported) {
            KTaskStatic* task = owner->task;
            fprintf(stderr,
                    "varo-sim watchdog: task \"%s\" has run %u s without a scheduling point\n",
                    task ? task->name : "main", stalled);
            reported = true;
        }
    }
    return nullptr;
}

uint64_t random_state = 0x9E3779B97F4A7C15ull;

// ---------------------------------------------------------------- test modes
// VARO_IRQ_EVERYWHERE set: pending interrupts are taken at every point where a task enters
// the port (mask and unmask, kernel entry and exit, scheduling points), as if they could
// arrive at any instruction. Tests may also run a hook at each of those points.
const bool deliver_everywhere = getenv("VARO_IRQ_EVERYWHERE") != nullptr;
void (*point_hook)(void) = nullptr;
bool reaching = false;  // a point's own deliveries do not count as further points

__attribute__((noinline)) void port_reached_watched() {
    if (reaching || tls_ctx == &driver_ctx || in_event || cpu_owner.load() != tls_ctx) return;
    reaching = true;
    if (point_hook && active_exceptions.empty()) point_hook();
    if (deliver_everywhere) deliver();
    reaching = false;
}

// The common case (no test mode) costs one test of a flag.
inline void port_reached() {
    if (deliver_everywhere || point_hook != nullptr) port_reached_watched();
}

}  // namespace

// ================================================================= port contract
void port_task_init(KTaskStatic* task) {
    auto* ctx = new HostContext();
    sem_init(&ctx->sem, 0, 0);
    ctx->task = task;
    task->port = ctx;
    SpareHostThread* spare = nullptr;
    {
        std::lock_guard<std::mutex> lock(spare_threads_mutex);
        if (!spare_threads.empty()) {
            spare = spare_threads.back();
            spare_threads.pop_back();
        }
    }
    if (spare == nullptr) {
        start_host_thread(ctx, task_thread_main);
        return;
    }
    spare->ctx = ctx;
    sem_post(&spare->wake);
}

void port_switch(KTaskStatic* from, KTaskStatic* to) {
    (void)from;
    HostContext* self = tls_ctx;
    HostContext* next = context_of(to);
    if (self == next) return;
    bool was_reaching = reaching;
    reaching = false;
    hand_to(next);
    wait_for_cpu(self);
    reaching = was_reaching;
}

void port_switch_and_exit(KTaskStatic* to) {
    HostContext* self = tls_ctx;
    self->task->port = nullptr;
    reaching = false;
    hand_to(context_of(to));
    exit_host_thread(self);
}

uint32_t port_task_stack_used_words(KTaskStatic* task) {
    // A 64-bit host needs about twice the bytes of the 32-bit core for the same frames.
    uint32_t host_bytes = static_cast<uint32_t>(stack_used_bytes(context_of(task)));
    return (host_bytes / 2 + 3) / 4;
}

// Host stacks are sized for the host; overflow shows in the sanitizer builds instead.
bool port_task_stack_overflowed(KTaskStatic*) { return false; }

void port_task_destroy(KTaskStatic* task) {
    HostContext* ctx = context_of(task);
    if (ctx == nullptr) return;
    task->port = nullptr;
    ctx->exit_requested = true;
    sem_post(&ctx->sem);
}

void port_start(KTaskStatic* first) {
    tick_origin_ns = now_ns;
    hand_to(context_of(first));
    wait_for_cpu(tls_ctx);  // the reset context is never resumed
}

void port_idle_halt(void) { halt(SIM_TIME_NEVER, true); }

uint64_t port_cycles(void) { return ns_to_cycles(now_ns); }

uint64_t port_cycles_polled(void) {
    // A read at a new instant costs nothing; reading again at the same instant is spinning,
    // so a little time passes and polling loops end.
    static uint64_t last_poll_ns = UINT64_MAX;
    if (!active_exceptions.empty() || tls_ctx == &driver_ctx) return ns_to_cycles(now_ns);
    if (now_ns == last_poll_ns) halt(now_ns + kPollQuantumNs, false);
    last_poll_ns = now_ns;
    return ns_to_cycles(now_ns);
}

void port_busy_wait_until(uint64_t target_cycle) {
    uint64_t deadline = cycles_to_ns(target_cycle);
    if (!active_exceptions.empty()) {
        // Interrupt handlers spin without time passing for anything but themselves.
        if (deadline > now_ns) now_ns = deadline;
        return;
    }
    halt(deadline, false);
}

bool port_in_isr(void) { return !active_exceptions.empty(); }
bool port_isr_may_call_kernel(void) {
    return active_exceptions.empty() || active_exceptions.back().priority >= SIM_IRQ_SYSCALL_PRIORITY;
}
bool port_irq_masked(void) { return primask || kernel_masked || basepri != 0; }

void port_mask_kernel_irqs(bool masked) {
    if (masked) port_reached();
    kernel_masked = masked;
    if (!masked) port_reached();
}

uint32_t port_isr_mask_raise(void) {
    port_reached();
    uint32_t previous = basepri;
    if (basepri == 0 || basepri > SIM_IRQ_SYSCALL_PRIORITY) basepri = SIM_IRQ_SYSCALL_PRIORITY;
    return previous;
}

void port_isr_mask_restore(uint32_t previous) {
    basepri = previous;
    deliver();
    port_reached();
}

void port_irq_global(bool enabled) {
    primask = !enabled;
    if (enabled) deliver();
}

void port_pend_switch(void) {
    // Taken on return to thread mode (deliver() ends with the switch check).
}

// Its callers look for a switch right after, so with nothing pending there is nothing to do.
void port_deliver_interrupts(void) {
    if (pending_irqs == 0 && !systick_pending) return;
    deliver();
}

void port_scheduling_point(void) {
    scheduling_points.fetch_add(1, std::memory_order_relaxed);
    port_reached();
}

void port_test_set_point_hook(void (*hook)(void)) { point_hook = hook; }

// ================================================================= sim_cpu.h
void sim_cpu_set_time_mode(SimTimeMode mode) { time_mode = mode; }
SimTimeMode sim_cpu_time_mode(void) { return time_mode; }
uint64_t sim_now_ns(void) { return now_ns; }

SimEventId sim_event_schedule(uint64_t at_ns, SimEventCallback callback, void* context) {
    if (at_ns < now_ns) at_ns = now_ns;
    return events.schedule(at_ns, Event{callback, context});
}

SimEventId sim_event_schedule_in(uint64_t delay_ns, SimEventCallback callback, void* context) {
    return sim_event_schedule(now_ns + delay_ns, callback, context);
}

bool sim_event_cancel(SimEventId id) { return events.cancel(id); }

bool sim_event_continue_at(uint64_t at_ns) { return continue_quietly_at(at_ns); }

void sim_irq_set_handler(uint32_t irq, SimIrqHandler handler) {
    if (irq < SIM_IRQ_COUNT) irqs[irq].handler = handler;
}
void sim_irq_set_priority(uint32_t irq, uint8_t priority) {
    if (irq < SIM_IRQ_COUNT) irqs[irq].priority = priority;
}
void sim_irq_enable(uint32_t irq) {
    if (irq >= SIM_IRQ_COUNT) return;
    irqs[irq].enabled = true;
    if (irqs[irq].pending && tls_ctx != &driver_ctx && !in_event) deliver();
}
void sim_irq_disable(uint32_t irq) {
    if (irq < SIM_IRQ_COUNT) irqs[irq].enabled = false;
}
void sim_irq_pend(uint32_t irq) {
    if (irq >= SIM_IRQ_COUNT) return;
    set_pending(irq, true);
    // From firmware code the interrupt is taken at once when it is not masked; from an
    // event (halted processor) it is taken by the halt loop.
    if (tls_ctx != &driver_ctx && !in_event && cpu_owner.load() == tls_ctx) deliver();
}
void sim_irq_clear_pending(uint32_t irq) {
    if (irq < SIM_IRQ_COUNT) set_pending(irq, false);
}
bool sim_irq_is_pending(uint32_t irq) { return irq < SIM_IRQ_COUNT && irqs[irq].pending; }
uint32_t sim_cpu_exception_number(void) {
    return active_exceptions.empty() ? 0 : active_exceptions.back().exception;
}

void sim_post_external(SimEventCallback callback, void* context) {
    {
        std::lock_guard<std::mutex> lock(external_mutex);
        external_events.push_back(Event{callback, context});
        external_waiting.store(true, std::memory_order_release);
    }
    external_cv.notify_all();
}

void sim_cpu_set_thread_start_hook(void (*hook)(void)) { thread_start_hook = hook; }

void sim_boot(void (*entry)(void)) {
    if (booted) {
        fprintf(stderr, "varo-sim: the simulated core boots once per process (run firmware tests "
                        "one per process: ctest, or --gtest_filter=Suite.Test)\n");
        abort();
    }
    booted = true;
    join_host_core();
    reset_entry = entry;
    sem_init(&driver_ctx.sem, 0, 0);
    sem_init(&reset_ctx.sem, 0, 0);
    tls_ctx = &driver_ctx;
    cpu_owner.store(&driver_ctx);
    resume_ctx = &reset_ctx;
    start_host_thread(&reset_ctx, reset_thread_main);
    pthread_t watchdog;
    pthread_create(&watchdog, nullptr, watchdog_main, nullptr);
    pthread_detach(watchdog);
}

bool sim_booted(void) { return booted; }

void sim_run_until(uint64_t at_ns) {
    if (!booted || at_ns < now_ns) return;
    if (!wall_origin_set) {
        clock_gettime(CLOCK_MONOTONIC, &wall_origin);
        // Keep wall time and simulated time aligned from here on.
        uint64_t offset = now_ns;
        wall_origin.tv_sec -= static_cast<time_t>(offset / 1000000000ull);
        wall_origin.tv_nsec -= static_cast<long>(offset % 1000000000ull);
        if (wall_origin.tv_nsec < 0) {
            wall_origin.tv_nsec += 1000000000L;
            wall_origin.tv_sec -= 1;
        }
        wall_origin_set = true;
    }
    stop_ns = at_ns;
    hand_to(resume_ctx);
    sem_wait_retry(&driver_ctx.sem);
}

void sim_run_for_ms(uint64_t milliseconds) {
    uint64_t delta = milliseconds * kNsPerTick;
    sim_run_until(delta > SIM_TIME_NEVER - now_ns ? SIM_TIME_NEVER : now_ns + delta);
}

void sim_random_seed(uint64_t seed) { random_state = seed ? seed : 0x9E3779B97F4A7C15ull; }

uint64_t sim_random(void) {
    // xorshift64*
    random_state ^= random_state >> 12;
    random_state ^= random_state << 25;
    random_state ^= random_state >> 27;
    return random_state * 0x2545F4914F6CDD1Dull;
}

void sim_exit_crashed(void) {
    fflush(stdout);
    fflush(stderr);
    _exit(SIM_EXIT_CRASH);
}

void sim_watchdog_set_seconds(uint32_t seconds) { watchdog_seconds = seconds ? seconds : 1; }

uint32_t k_core_clock_hz(void) { return SIM_CORE_CLOCK_HZ; }
