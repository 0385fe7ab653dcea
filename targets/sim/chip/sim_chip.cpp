// The simulated processor: nanosecond time driven by an event queue, the tick derived from
// it, the interrupt controller with SysTick, halting (where time passes), the wall-clock
// watchdog, and the driver interface of sim_chip.h. Host-thread contexts belong to the
// kernel's posix port, reached through chip_port.h.
#include "sim_chip.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "chip_port.h"
#include "sim_host_core.h"

namespace {

bool booted = false;
bool in_event = false;  // peripheral models run as hardware: no interrupt is taken inside

std::atomic<uint64_t> scheduling_points{0};
std::atomic<bool> waiting_for_wall{false};
uint32_t watchdog_seconds = 10;
void (*thread_start_hook)(void) = nullptr;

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
    ++chip_active_exception_count;
    chip_port_on_main_stack(handler);
    --chip_active_exception_count;
    active_exceptions.pop_back();
}

void systick_handler() { chip_port_systick((now_ns - tick_origin_ns) / kNsPerTick); }

void set_pending(uint32_t irq, bool pending) {
    if (irqs[irq].pending == pending) return;
    irqs[irq].pending = pending;
    if (pending) ++pending_irqs; else --pending_irqs;
}

// The kernel's scheduler never stops once started, so the answer is kept.
bool kernel_started() {
    static bool started = false;
    if (!started) started = chip_port_scheduler_started();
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
    if (active_exceptions.empty()) chip_port_return_to_thread();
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
    if (chip_port_scheduler_started() && (now_ns - tick_origin_ns) / kNsPerTick > chip_port_tick_count()) {
        systick_pending = true;
    }
}

uint64_t next_event_ns() {
    uint64_t next = events.next_time();
    if (chip_port_scheduler_started()) {
        uint64_t tick = chip_port_next_tick_needed();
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
    if (chip_port_scheduler_started()) {
        // Up to the next tick boundary, which takes the normal path (every needed tick is one).
        const uint64_t boundary = tick_origin_ns + (chip_port_tick_count() + 1) * kNsPerTick;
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

// The processor is halted (idle, or spinning until deadline): time passes here. Peripheral
// models and the wait for time to pass run on the main stack: like the core's halt, they
// cost the halted task no stack.
uint64_t advance_target = 0;
bool quiet_ran = false;

void advance_on_main_stack(uint64_t target) {
    advance_target = target;
    chip_port_on_main_stack([] { advance_to(advance_target); });
}

void halt(uint64_t deadline, bool idle) {
    for (;;) {
        chip_port_on_main_stack(run_due_events);
        deliver();
        if (idle) {
            if (chip_port_other_ready()) return;
            chip_port_on_main_stack([] { quiet_ran = run_quiet_events(); });
            if (quiet_ran) continue;
        } else if (now_ns >= deadline) {
            return;
        }
        uint64_t next = next_event_ns();
        if (!idle && deadline < next) next = deadline;
        if (next > stop_ns) {
            if (now_ns < stop_ns) {
                // In realtime the run lasts until then on the wall clock, serving what comes
                // from outside meanwhile.
                advance_on_main_stack(stop_ns);
                continue;
            }
            chip_port_yield_to_driver();
            continue;
        }
        advance_on_main_stack(next);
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
        const char* task = chip_port_running_task();
        if (points != last_points || task == nullptr || waiting_for_wall) {
            last_points = points;
            stalled = 0;
            reported = false;
            continue;
        }
        if (++stalled >= watchdog_seconds && !reported) {
            fprintf(stderr,
                    "varo-sim watchdog: task \"%s\" has run %u s without a scheduling point\n",
                    task, stalled);
            reported = true;
        }
    }
    return nullptr;
}

uint64_t random_state = 0x9E3779B97F4A7C15ull;

}  // namespace

// ================================================================= chip_port.h
uint32_t chip_active_exception_count = 0;

uint64_t chip_cycles(void) { return ns_to_cycles(now_ns); }

uint64_t chip_cycles_polled(void) {
    // A read at a new instant costs nothing; reading again at the same instant is spinning,
    // so a little time passes and polling loops end.
    static uint64_t last_poll_ns = UINT64_MAX;
    if (!active_exceptions.empty() || chip_port_on_driver()) return ns_to_cycles(now_ns);
    if (now_ns == last_poll_ns) halt(now_ns + kPollQuantumNs, false);
    last_poll_ns = now_ns;
    return ns_to_cycles(now_ns);
}

uint32_t chip_core_clock_hz(void) { return SIM_CORE_CLOCK_HZ; }

void chip_busy_wait_until(uint64_t target_cycle) {
    uint64_t deadline = cycles_to_ns(target_cycle);
    if (!active_exceptions.empty()) {
        // Interrupt handlers spin without time passing for anything but themselves.
        if (deadline > now_ns) now_ns = deadline;
        return;
    }
    halt(deadline, false);
}

void chip_halt_idle(void) { halt(SIM_TIME_NEVER, true); }

void chip_start_ticks(void) { tick_origin_ns = now_ns; }

bool chip_isr_may_call_kernel(void) {
    return active_exceptions.empty() || active_exceptions.back().priority >= SIM_IRQ_SYSCALL_PRIORITY;
}
bool chip_in_event(void) { return in_event; }
bool chip_irq_masked(void) { return primask || kernel_masked || basepri != 0; }

void chip_mask_kernel_irqs(bool masked) { kernel_masked = masked; }

uint32_t chip_isr_mask_raise(void) {
    uint32_t previous = basepri;
    if (basepri == 0 || basepri > SIM_IRQ_SYSCALL_PRIORITY) basepri = SIM_IRQ_SYSCALL_PRIORITY;
    return previous;
}

void chip_isr_mask_restore(uint32_t previous) {
    basepri = previous;
    deliver();
}

void chip_irq_global(bool enabled) {
    primask = !enabled;
    if (enabled) deliver();
}

void chip_deliver_interrupts(void) { deliver(); }

void chip_deliver_pending_interrupts(void) {
    if (pending_irqs == 0 && !systick_pending) return;
    deliver();
}

void chip_scheduling_point(void) { scheduling_points.fetch_add(1, std::memory_order_relaxed); }

void chip_thread_started(void) {
    sim_host_core_join();
    if (thread_start_hook) thread_start_hook();
}

// ================================================================= sim_chip.h
void sim_cpu_set_time_mode(SimTimeMode mode) { time_mode = mode; }
SimTimeMode sim_cpu_time_mode(void) { return time_mode; }
uint64_t sim_now_ns(void) { return now_ns; }
uint64_t sim_cycle_counter_read(void) { return chip_cycles_polled(); }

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
    if (irqs[irq].pending && !chip_port_on_driver() && !in_event) deliver();
}
void sim_irq_disable(uint32_t irq) {
    if (irq < SIM_IRQ_COUNT) irqs[irq].enabled = false;
}
void sim_irq_pend(uint32_t irq) {
    if (irq >= SIM_IRQ_COUNT) return;
    set_pending(irq, true);
    // From firmware code the interrupt is taken at once when it is not masked; from an
    // event (halted processor) it is taken by the halt loop.
    if (!chip_port_on_driver() && !in_event && chip_port_owns_processor()) deliver();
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
    sim_host_core_join();
    chip_port_boot(entry);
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
    chip_port_run_firmware();
}

void sim_run_end_now(void) {
    if (stop_ns > now_ns) stop_ns = now_ns;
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

