// The Matter stack's platform on the runtime: the stack lock, the event queue, the event loop
// (run by MatterSrv, which initialised the stack), work scheduling, the system layer's timers,
// the clock and the bridge from the stack's log into the system log. Other threads enter the
// stack only under the lock or by posting to the queue.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <matter/core/chip_error.h>
#include <matter/core/device_event.h>

typedef struct VemoMutex VemoMutex;
typedef struct VemoMessageQueue VemoMessageQueue;
typedef struct VemoThread VemoThread;

namespace chip {

inline constexpr CHIP_ERROR CHIP_ERROR_WELL_UNINITIALIZED{0x86};

namespace System {

class LayerImplVemo;
using Layer = LayerImplVemo;
using TimerCompleteCallback = void (*)(Layer* layer, void* appState);

namespace Clock {
// Monotonic time since boot, from the kernel's 1 kHz tick extended to 64 bits.
uint64_t GetMonotonicMilliseconds64();
uint64_t GetMonotonicMicroseconds64();
// Real time: unknown (0xBF) until set; set at start-up to 1 January 2000.
CHIP_ERROR GetClock_RealTimeMS(uint64_t& ms);
CHIP_ERROR GetClock_RealTime(uint64_t& us);  // unsupported (0x6C)
CHIP_ERROR SetClock_RealTime(uint64_t us);
CHIP_ERROR InitClock_RealTime();
}  // namespace Clock

// Software timers of the stack, on the event loop: a fixed pool, a list ordered by wake-up
// time. Timer calls need the stack lock.
class LayerImplVemo {
public:
    static constexpr size_t kTimerPoolSize = 32;
    enum class LayerState : uint8_t { Uninitialized, Initializing, Initialized, ShuttingDown, Shutdown, Destroyed };

    CHIP_ERROR Init();
    void Shutdown();
    bool IsInitialized() const { return mLayerState == LayerState::Initialized; }
    CHIP_ERROR StartTimer(uint32_t delayMs, TimerCompleteCallback onComplete, void* appState);
    CHIP_ERROR ExtendTimerTo(uint32_t delayMs, TimerCompleteCallback onComplete, void* appState);
    bool IsTimerActive(TimerCompleteCallback onComplete, void* appState);
    uint32_t GetRemainingTime(TimerCompleteCallback onComplete, void* appState);
    void CancelTimer(TimerCompleteCallback onComplete, void* appState);
    CHIP_ERROR ScheduleWork(TimerCompleteCallback onComplete, void* appState);
    // Event loop: runs due timers (32 at most per call) and re-arms for the rest.
    CHIP_ERROR HandlePlatformTimer();
    // Milliseconds until the earliest timer (0 when due), or UINT32_MAX when none is armed.
    uint32_t NextTimeoutMs();

private:
    struct TimerNode {
        uint64_t awakenMs;
        TimerCompleteCallback onComplete;
        void* appState;
        TimerNode* next;
        bool inUse;
    };
    TimerNode* Allocate();
    void Release(TimerNode* node);
    TimerNode* Remove(TimerCompleteCallback onComplete, void* appState);
    static void RunScheduledWork(intptr_t node);

    TimerNode mTimerPool[kTimerPoolSize] = {};
    TimerNode* mTimerList = nullptr;
    bool mHandlingTimerComplete = false;
    LayerState mLayerState = LayerState::Uninitialized;
};

// The stack's system layer (one instance).
LayerImplVemo& SystemLayer();

}  // namespace System

namespace DeviceLayer {

using EventHandlerFunct = void (*)(const ChipDeviceEvent* event, intptr_t arg);

class PlatformManagerImpl {
public:
    static constexpr size_t kEventQueueLength = 64;
    static constexpr size_t kMaxEventHandlers = 8;
    static constexpr uint32_t kOperationalHoursPeriodMs = 3600u * 1000u;

    // Once; the calling thread becomes the event-loop thread.
    CHIP_ERROR InitChipStack();
    void LockChipStack();
    void UnlockChipStack();
    bool IsChipStackLockedByCurrentThread() const;
    // Any thread; waits 1 ms at most for room.
    CHIP_ERROR PostEvent(const ChipDeviceEvent* event);
    // Posts, or stops the system when the queue stays full.
    void PostEventOrDie(const ChipDeviceEvent* event);
    CHIP_ERROR ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg = 0);
    CHIP_ERROR AddEventHandler(EventHandlerFunct handler, intptr_t arg = 0);
    void RemoveEventHandler(EventHandlerFunct handler, intptr_t arg = 0);
    // Returns only when stopped (nothing in this system stops it) or when already running.
    void RunEventLoop();
    // Event loop only: one pass (wait at most maxWaitMs for an event, run due timers). Tests
    // drive the loop with it.
    void RunEventLoopOnce(uint32_t maxWaitMs);
    void StopEventLoop() { mShouldRunEventLoop.store(false); }
    // Called by the system layer when its earliest timer changed.
    void StartChipTimer(uint32_t delayMs);
    // Handed a copy of every event type the connectivity manager sees.
    void DispatchEvent(const ChipDeviceEvent* event);
    bool IsInitialized() const { return mInitialized; }
    // Run on the loop after every pass (the server re-arms its timer there).
    void SetLoopHook(void (*hook)()) { mLoopHook = hook; }
    VemoMessageQueue* EventQueue() const { return mChipEventQueue; }

    static PlatformManagerImpl sInstance;

private:
    static void UpdateOperationalHours(System::Layer*, void*);

    struct Handler {
        EventHandlerFunct funct;
        intptr_t arg;
    };
    Handler mHandlers[kMaxEventHandlers] = {};
    size_t mHandlerCount = 0;
    VemoThread* mEventLoopTask = nullptr;
    VemoMutex* mChipStackLock = nullptr;
    VemoMessageQueue* mChipEventQueue = nullptr;
    std::atomic<bool> mShouldRunEventLoop{false};
    bool mInitialized = false;
    void (*mLoopHook)() = nullptr;
};

inline PlatformManagerImpl& PlatformMgr() { return PlatformManagerImpl::sInstance; }

}  // namespace DeviceLayer

namespace Logging {
enum LogCategory : uint8_t { kLogCategory_None = 0, kLogCategory_Error = 1, kLogCategory_Progress = 2, kLogCategory_Detail = 3 };
namespace Platform {
// One system log line under the tag "Matter": "\b[<module>] <message>".
void LogV(const char* module, uint8_t category, const char* msg, va_list args);
void Log(const char* module, uint8_t category, const char* msg, ...) __attribute__((format(printf, 3, 4)));
}  // namespace Platform
}  // namespace Logging

}  // namespace chip
