// Platform manager, system layer, clock and log bridge of the Matter stack (see the header).
#include "platform_manager.h"

#include <stdio.h>
#include <string.h>

#include <matter/crypto/crypto.h>
#include <vemo/core/check.h>
#include <vemo/core/critical.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/message_queue.h>
#include <vemo/core/mutex.h>
#include <vemo/core/thread.h>

#include "configuration_manager.h"
#include "connectivity_manager.h"
#include "key_value_store.h"

namespace chip {

// ---- clock ----

namespace System {
namespace Clock {
namespace {
// Offset in microseconds from monotonic time to real time. Zero means real time was never set, and
// GetClock_RealTimeMS then refuses to answer.
uint64_t sBootTimeUS = 0;
// Raw kernel tick from the previous read. A smaller new tick than this one is taken as a wrap of
// the 32-bit counter.
uint32_t sLastTick = 0;
uint64_t sTickHigh = 0;  // multiples of 2^32 ticks seen so far
}  // namespace

// Extends the 32-bit kernel tick to 64 bits, then converts it to milliseconds. A wrap is only seen
// if this runs at least once per wrap period; two wraps between calls count as one.
uint64_t GetMonotonicMilliseconds64() {
    // The kernel's tick count wraps every 49.7 days; each read extends it under the kernel lock.
    int32_t lock = vemo_kernel_lock();
    uint32_t tick = vemo_get_tick();
    // Example: last tick 0xFFFFFFF0 and new tick 0x10 means a wrap, so 2^32 is added to the high
    // part before the sum.
    if (tick < sLastTick) sTickHigh += (uint64_t(1) << 32);
    sLastTick = tick;
    uint64_t ticks = sTickHigh + tick;
    vemo_kernel_restore_lock(lock);
    // ticks*1000/frequency. At 1000 Hz, 5000 ticks gives 5000 ms; at 100 Hz it gives 50000 ms.
    return ticks * 1000u / vemo_kernel_get_tick_frequency();
}

// Built from the millisecond clock, so it only ever steps in whole milliseconds.
uint64_t GetMonotonicMicroseconds64() { return GetMonotonicMilliseconds64() * 1000u; }

CHIP_ERROR SetClock_RealTime(uint64_t us) {
    uint64_t now = GetMonotonicMicroseconds64();
    // Stores the boot-time offset so that monotonic time plus the offset equals the given real
    // time. If the given time is not past the monotonic time, the offset becomes 0, which reads as
    // not synced.
    sBootTimeUS = now < us ? us - now : 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR GetClock_RealTimeMS(uint64_t& ms) {
    if (sBootTimeUS == 0) return CHIP_ERROR_REAL_TIME_NOT_SYNCED;
    // Example: offset 1,000,000,000 µs and monotonic 2,500 µs give (1,000,002,500)/1000 =
    // 1,000,002 ms.
    ms = (GetMonotonicMicroseconds64() + sBootTimeUS) / 1000u;
    return CHIP_NO_ERROR;
}

CHIP_ERROR GetClock_RealTime(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

// Seeds real time with a fixed microsecond value, so real-time reads succeed from start-up until a
// later SetClock_RealTime.
CHIP_ERROR InitClock_RealTime() { return SetClock_RealTime(946684800000000ull); }
}  // namespace Clock

// ---- system layer ----

namespace {
// The one system-layer instance. SystemLayer() and RunScheduledWork both act on it.
LayerImplVemo sSystemLayer;
}

LayerImplVemo& SystemLayer() { return sSystemLayer; }

CHIP_ERROR LayerImplVemo::Init() {
    // A second Init while already initializing or initialized fails instead of wiping live timers.
    if (mLayerState != LayerState::Uninitialized) return CHIP_ERROR_INCORRECT_STATE;
    mLayerState = LayerState::Initializing;
    // Clears every pool slot, including inUse flags, so no node from an earlier run stays
    // reserved.
    for (TimerNode& node : mTimerPool) node = TimerNode{};
    mTimerList = nullptr;
    mLayerState = LayerState::Initialized;
    return CHIP_NO_ERROR;
}

void LayerImplVemo::Shutdown() {
    // Only marks the layer uninitialized. Pool slots and the list keep their contents until the
    // next Init resets them.
    if (mLayerState == LayerState::Initialized) mLayerState = LayerState::Uninitialized;
}

// Linear scan of the fixed pool for a free slot. Returns null when all kTimerPoolSize slots are
// taken. The caller fills the fields and decides whether to link the node.
LayerImplVemo::TimerNode* LayerImplVemo::Allocate() {
    for (TimerNode& node : mTimerPool) {
        if (!node.inUse) {
            node = TimerNode{};
            node.inUse = true;
            return &node;
        }
    }
    return nullptr;
}

void LayerImplVemo::Release(TimerNode* node) { node->inUse = false; }

// Unlinks the first list node matching both callback and appState, using a pointer-to-link walk so
// removing the head needs no special case. The node is returned still marked in use.
LayerImplVemo::TimerNode* LayerImplVemo::Remove(TimerCompleteCallback onComplete, void* appState) {
    for (TimerNode** link = &mTimerList; *link != nullptr; link = &(*link)->next) {
        TimerNode* node = *link;
        if (node->onComplete == onComplete && node->appState == appState) {
            *link = node->next;
            return node;
        }
    }
    return nullptr;
}

// Restarting an existing (callback, appState) timer replaces it, so each pair has at most one
// pending timer. The old node is freed before allocating, so a full pool can still restart a
// timer.
CHIP_ERROR LayerImplVemo::StartTimer(uint32_t delayMs, TimerCompleteCallback onComplete, void* appState) {
    if (!IsInitialized()) return CHIP_ERROR_INCORRECT_STATE;
    TimerNode* old = Remove(onComplete, appState);
    if (old != nullptr) Release(old);
    TimerNode* node = Allocate();
    if (node == nullptr) return CHIP_ERROR_NO_MEMORY;
    node->awakenMs = Clock::GetMonotonicMilliseconds64() + delayMs;
    node->onComplete = onComplete;
    node->appState = appState;
    TimerNode** link = &mTimerList;
    while (*link != nullptr && (*link)->awakenMs <= node->awakenMs) link = &(*link)->next;
    node->next = *link;
    *link = node;
    // Only a new earliest timer can shorten the loop's wait. During timer callbacks the call is
    // skipped because HandlePlatformTimer re-arms once after its batch.
    if (mTimerList == node && !mHandlingTimerComplete) {
        DeviceLayer::PlatformMgr().StartChipTimer(delayMs);
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR LayerImplVemo::ExtendTimerTo(uint32_t delayMs, TimerCompleteCallback onComplete, void* appState) {
    if (delayMs == 0) return CHIP_ERROR_INVALID_ARGUMENT;
    // A missing or already-due timer reports 0 remaining, so any positive delay restarts it. A
    // timer due later than delayMs is left alone.
    if (GetRemainingTime(onComplete, appState) < delayMs) return StartTimer(delayMs, onComplete, appState);
    return CHIP_NO_ERROR;
}

uint32_t LayerImplVemo::GetRemainingTime(TimerCompleteCallback onComplete, void* appState) {
    uint64_t now = Clock::GetMonotonicMilliseconds64();
    for (TimerNode* node = mTimerList; node != nullptr; node = node->next) {
        if (node->onComplete == onComplete && node->appState == appState) {
            // Returns 0 both for a due timer and, below, for an absent one. IsTimerActive
            // therefore cannot tell these apart.
            return node->awakenMs > now ? uint32_t(node->awakenMs - now) : 0;
        }
    }
    return 0;
}

bool LayerImplVemo::IsTimerActive(TimerCompleteCallback onComplete, void* appState) {
    return GetRemainingTime(onComplete, appState) > 0;
}

void LayerImplVemo::CancelTimer(TimerCompleteCallback onComplete, void* appState) {
    if (!IsInitialized()) return;
    TimerNode* node = Remove(onComplete, appState);
    if (node != nullptr) Release(node);
}

// Copies the callback and state out and frees the node before the call. The callback can then
// schedule again even when the pool was full.
void LayerImplVemo::RunScheduledWork(intptr_t arg) {
    TimerNode* node = reinterpret_cast<TimerNode*>(arg);
    TimerCompleteCallback onComplete = node->onComplete;
    void* appState = node->appState;
    sSystemLayer.Release(node);
    onComplete(&sSystemLayer, appState);
}

// Borrows a timer-pool node but never links it into the timer list. The node stays reserved until
// the loop dispatches the event or posting fails.
CHIP_ERROR LayerImplVemo::ScheduleWork(TimerCompleteCallback onComplete, void* appState) {
    if (!IsInitialized()) return CHIP_ERROR_INCORRECT_STATE;
    TimerNode* node = Allocate();
    if (node == nullptr) return CHIP_ERROR_NO_MEMORY;
    node->awakenMs = Clock::GetMonotonicMilliseconds64();
    node->onComplete = onComplete;
    node->appState = appState;
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kChipLambdaEvent;
    event.CallWorkFunct.WorkFunct = RunScheduledWork;
    event.CallWorkFunct.Arg = reinterpret_cast<intptr_t>(node);
    CHIP_ERROR err = DeviceLayer::PlatformMgr().PostEvent(&event);
    // Posting failed, so nothing will ever run RunScheduledWork for this node. It must be returned
    // to the pool here.
    if (!err.IsSuccess()) Release(node);
    return err;
}

uint32_t LayerImplVemo::NextTimeoutMs() {
    // UINT32_MAX is kept to mean no timer pending. A real delay is clamped below it, so the two
    // never collide.
    if (mTimerList == nullptr) return UINT32_MAX;
    uint64_t now = Clock::GetMonotonicMilliseconds64();
    if (mTimerList->awakenMs <= now) return 0;
    uint64_t left = mTimerList->awakenMs - now;
    return left >= UINT32_MAX ? UINT32_MAX - 1 : uint32_t(left);
}

CHIP_ERROR LayerImplVemo::HandlePlatformTimer() {
    if (!IsInitialized()) return CHIP_ERROR_INCORRECT_STATE;
    // The +1 turns the test awakenMs >= limit into firing everything due at or before now.
    uint64_t limit = Clock::GetMonotonicMilliseconds64() + 1;
    // Caps one pass at kTimerPoolSize callbacks. A callback that restarts itself with delay 0 is
    // due again at once and would otherwise keep this loop going.
    for (size_t handled = 0; handled < kTimerPoolSize; handled++) {
        TimerNode* node = mTimerList;
        if (node == nullptr || node->awakenMs >= limit) break;
        mTimerList = node->next;
        TimerCompleteCallback onComplete = node->onComplete;
        void* appState = node->appState;
        // The node is freed before the callback runs, so the callback may restart the same timer.
        Release(node);
        mHandlingTimerComplete = true;
        onComplete(this, appState);
        mHandlingTimerComplete = false;
    }
    uint32_t next = NextTimeoutMs();
    // Re-arms once for the earliest remaining timer, covering timers started by the callbacks that
    // ran above.
    if (next != UINT32_MAX) DeviceLayer::PlatformMgr().StartChipTimer(next);
    return CHIP_NO_ERROR;
}

}  // namespace System

// ---- platform manager ----

namespace DeviceLayer {

namespace {
constexpr const char* kLogModule = "DeviceLayer";
}

PlatformManagerImpl PlatformManagerImpl::sInstance;

CHIP_ERROR PlatformManagerImpl::InitChipStack() {
    // Repeat calls after a successful init do nothing. A failed init leaves mInitialized false and
    // can be retried.
    if (mInitialized) return CHIP_NO_ERROR;
    ReturnErrorOnFailure(PersistedStorage::KeyValueStoreMgrImpl().Init());
    ReturnErrorOnFailure(System::Clock::InitClock_RealTime());

    // The calling thread is recorded as the event-loop thread. StartChipTimer and the lock check
    // compare against it, so this must be called from the thread that later runs the loop.
    mEventLoopTask = vemo_thread_get_current();
    if (mChipStackLock == nullptr) mChipStackLock = vemo_mutex_alloc(VemoMutexTypeNormal);
    if (mChipEventQueue == nullptr) {
        // Each slot is kChipDeviceEventSize bytes, so PostEvent and RunEventLoopOnce copy events
        // through buffers of that size.
        mChipEventQueue = vemo_message_queue_alloc(kEventQueueLength, kChipDeviceEventSize);
    } else {
        vemo_message_queue_reset(mChipEventQueue);
    }
    mShouldRunEventLoop.store(false);

    uint8_t probe = 0;
    // Draws one random byte only to prove the generator works before anything that needs entropy
    // starts.
    CHIP_ERROR err = Crypto::DRBG_get_bytes(&probe, 1);
    if (!err.IsSuccess()) {
        Logging::Platform::Log(kLogModule, Logging::kLogCategory_Error, "Entropy initialization failed: %lx",
                               (unsigned long)err.AsInteger());
        return err;
    }
    err = System::SystemLayer().Init();
    if (!err.IsSuccess()) {
        Logging::Platform::Log(kLogModule, Logging::kLogCategory_Error, "SystemLayer initialization failed: %lx",
                               (unsigned long)err.AsInteger());
        return err;
    }
    err = ConfigurationMgrImpl().Init();
    if (!err.IsSuccess()) {
        Logging::Platform::Log(kLogModule, Logging::kLogCategory_Error,
                               "Configuration Manager initialization failed: %lx", (unsigned long)err.AsInteger());
        return err;
    }
    err = ConnectivityMgrImpl()._Init();
    if (!err.IsSuccess()) {
        Logging::Platform::Log(kLogModule, Logging::kLogCategory_Error,
                               "Connectivity Manager initialization failed: %lx", (unsigned long)err.AsInteger());
        return err;
    }
    // The timer list is shared with the event loop, so it is changed under the stack lock. Because
    // this thread is the loop thread, StartTimer posts no wake-up event.
    LockChipStack();
    err = System::SystemLayer().StartTimer(kOperationalHoursPeriodMs, UpdateOperationalHours, nullptr);
    UnlockChipStack();
    if (err.IsSuccess()) mInitialized = true;
    return err;
}

// Runs once per kOperationalHoursPeriodMs and adds one to the stored total. It re-arms itself even
// when the read fails, so counting resumes on the next period.
void PlatformManagerImpl::UpdateOperationalHours(System::Layer*, void*) {
    uint32_t hours = 0;
    if (ConfigurationMgrImpl().GetTotalOperationalHours(hours).IsSuccess()) {
        ConfigurationMgrImpl().StoreTotalOperationalHours(hours + 1);
    } else {
        Logging::Platform::Log(kLogModule, Logging::kLogCategory_Error,
                               "Failed to get total operational hours of the Node");
    }
    System::SystemLayer().StartTimer(kOperationalHoursPeriodMs, UpdateOperationalHours, nullptr);
}

void PlatformManagerImpl::LockChipStack() {
    // Any failure to take the stack lock is fatal. The stack cannot run safely without it.
    if (vemo_mutex_acquire(mChipStackLock, VemoWaitForever) != VemoStatusOk) vemo_crash("Matter stack lock");
}

void PlatformManagerImpl::UnlockChipStack() {
    if (vemo_mutex_release(mChipStackLock) != VemoStatusOk) vemo_crash("Matter stack unlock");
}

bool PlatformManagerImpl::IsChipStackLockedByCurrentThread() const {
    // Before init there is no loop thread or lock yet, so every caller counts as holding the lock.
    if (mEventLoopTask == nullptr || mChipStackLock == nullptr) return true;
    return vemo_mutex_get_owner(mChipStackLock) == vemo_thread_get_current_id();
}

CHIP_ERROR PlatformManagerImpl::PostEvent(const ChipDeviceEvent* event) {
    if (mChipEventQueue == nullptr) return CHIP_ERROR_INTERNAL;
    // The event is copied into a zeroed slot of full queue width. Any bytes past
    // sizeof(ChipDeviceEvent) go in as zeros.
    uint8_t slot[kChipDeviceEventSize] = {};
    memcpy(slot, event, sizeof(ChipDeviceEvent));
    VemoStatus status = vemo_message_queue_put(mChipEventQueue, slot, 1);
    if (status != VemoStatusOk) {
        Logging::Platform::Log(kLogModule, Logging::kLogCategory_Error,
                               "Failed to post event to CHIP Platform event queue");
        // Keeps the low 24 bits of the OS status and tags them with range 0x01. Example: status 3
        // becomes 0x01000003.
        return CHIP_ERROR(0x01000000u | (uint32_t(status) & 0xFFFFFFu));  // OS range
    }
    return CHIP_NO_ERROR;
}

void PlatformManagerImpl::PostEventOrDie(const ChipDeviceEvent* event) {
    // For events that must not be lost. A full or failed queue halts the system instead of
    // returning an error.
    if (!PostEvent(event).IsSuccess()) vemo_crash("Matter event queue full");
}

CHIP_ERROR PlatformManagerImpl::ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg) {
    ChipDeviceEvent event{};
    event.Type = DeviceEventType::kCallWorkFunct;
    event.CallWorkFunct.WorkFunct = workFunct;
    event.CallWorkFunct.Arg = arg;
    CHIP_ERROR err = PostEvent(&event);
    if (!err.IsSuccess()) {
        Logging::Platform::Log(kLogModule, Logging::kLogCategory_Error, "Failed to schedule work: %lx",
                               (unsigned long)err.AsInteger());
    }
    return err;
}

CHIP_ERROR PlatformManagerImpl::AddEventHandler(EventHandlerFunct handler, intptr_t arg) {
    for (size_t i = 0; i < mHandlerCount; i++) {
        // Registering the same handler/arg pair again succeeds without adding a second entry.
        if (mHandlers[i].funct == handler && mHandlers[i].arg == arg) return CHIP_NO_ERROR;
    }
    if (mHandlerCount == kMaxEventHandlers) return CHIP_ERROR_NO_MEMORY;
    // Newest first.
    memmove(&mHandlers[1], &mHandlers[0], mHandlerCount * sizeof(Handler));
    mHandlers[0] = Handler{handler, arg};
    mHandlerCount++;
    return CHIP_NO_ERROR;
}

void PlatformManagerImpl::RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) {
    for (size_t i = 0; i < mHandlerCount; i++) {
        if (mHandlers[i].funct == handler && mHandlers[i].arg == arg) {
            // Closes the gap while keeping the order of the remaining handlers. An unknown pair is
            // ignored.
            memmove(&mHandlers[i], &mHandlers[i + 1], (mHandlerCount - i - 1) * sizeof(Handler));
            mHandlerCount--;
            return;
        }
    }
}

// The requested delay is not used.
void PlatformManagerImpl::StartChipTimer(uint32_t) {
    // The loop computes its wait from the system layer's earliest timer on every pass; a loop
    // blocked on the queue in another thread's name is woken to recompute it.
    if (mEventLoopTask != nullptr && vemo_thread_get_current() != mEventLoopTask) {
        ChipDeviceEvent event{};
        event.Type = DeviceEventType::kNoOp;
        // The post result is ignored. If the queue is full, it already holds events that will wake
        // the loop.
        PostEvent(&event);
    }
}

void PlatformManagerImpl::DispatchEvent(const ChipDeviceEvent* event) {
    switch (event->Type) {
    // Exists only to wake a blocked loop, so it carries no work.
    case DeviceEventType::kNoOp:
        return;
    case DeviceEventType::kCallWorkFunct:
    case DeviceEventType::kChipLambdaEvent:
        event->CallWorkFunct.WorkFunct(event->CallWorkFunct.Arg);
        return;
    default:
        break;
    }
    // Non-work events go to the connectivity manager first. Only public events then reach the
    // registered handlers.
    ConnectivityMgrImpl()._OnPlatformEvent(event);
    if (!event->IsPublic()) return;
    // A handler may remove itself: walk a copy.
    Handler handlers[kMaxEventHandlers];
    size_t count = mHandlerCount;
    memcpy(handlers, mHandlers, count * sizeof(Handler));
    for (size_t i = 0; i < count; i++) handlers[i].funct(event, handlers[i].arg);
}

// Must be called with the stack lock held. The lock is released only while blocking on the queue,
// so other threads can take it and post.
void PlatformManagerImpl::RunEventLoopOnce(uint32_t maxWaitMs) {
    uint32_t wait = System::SystemLayer().NextTimeoutMs();
    if (wait == 0) {
        CHIP_ERROR err = System::SystemLayer().HandlePlatformTimer();
        if (!err.IsSuccess()) {
            Logging::Platform::Log(kLogModule, Logging::kLogCategory_Error, "Error handling CHIP timers: %lx",
                                   (unsigned long)err.AsInteger());
        }
        // After firing timers the queue is only polled, so the next pass recomputes the wait from
        // the updated timer list.
        wait = 0;
    }
    if (wait > maxWaitMs) wait = maxWaitMs;
    uint8_t slot[kChipDeviceEventSize];
    UnlockChipStack();
    VemoStatus status = vemo_message_queue_get(mChipEventQueue, slot, wait);
    LockChipStack();
    // After the first event, the queue is drained without waiting, so a burst of events is handled
    // in one pass.
    while (status == VemoStatusOk) {
        ChipDeviceEvent event;
        memcpy(&event, slot, sizeof(event));
        DispatchEvent(&event);
        status = vemo_message_queue_get(mChipEventQueue, slot, 0);
    }
    // Runs after every pass, whether it woke from an event or a timeout.
    ConnectivityMgrImpl().ProcessWifiChange();
    if (mLoopHook != nullptr) mLoopHook();
}

void PlatformManagerImpl::RunEventLoop() {
    LockChipStack();
    bool expected = false;
    // Only the caller that flips the flag from false to true runs the loop. A second concurrent
    // run logs an error and returns.
    if (!mShouldRunEventLoop.compare_exchange_strong(expected, true)) {
        Logging::Platform::Log(kLogModule, Logging::kLogCategory_Error,
                               "Error trying to run the event loop while it is already running");
        UnlockChipStack();
        return;
    }
    while (mShouldRunEventLoop.load()) RunEventLoopOnce(VemoWaitForever - 1);
    UnlockChipStack();
}

}  // namespace DeviceLayer

// ---- log bridge ----

namespace Logging {
namespace Platform {

void LogV(const char* module, uint8_t category, const char* msg, va_list args) {
    char line[256];
    // The module tag is written first, and the message fills the rest of the 256-byte buffer.
    // Longer output is cut off by vsnprintf.
    int used = snprintf(line, sizeof(line), "\b[%s] ", module);
    if (used < 0) used = 0;
    // If the prefix alone filled the buffer, the message is skipped. The line is then the
    // truncated prefix.
    if (size_t(used) < sizeof(line)) vsnprintf(line + used, sizeof(line) - size_t(used), msg, args);
    // Error maps to error and Detail maps to debug. Every other category logs at info.
    VemoLogLevel level = category == kLogCategory_Error    ? VemoLogLevelError
                         : category == kLogCategory_Detail ? VemoLogLevelDebug
                                                           : VemoLogLevelInfo;
    vemo_log_print_format(level, "Matter", "%s", line);
}

// Variadic front end that only packages its arguments for LogV.
void Log(const char* module, uint8_t category, const char* msg, ...) {
    va_list args;
    va_start(args, msg);
    LogV(module, category, msg, args);
    va_end(args);
}

}  // namespace Platform
}  // namespace Logging

}  // namespace chip
