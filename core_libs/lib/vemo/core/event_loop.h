// Event loop: the single-threaded dispatcher every service runs on. It sleeps on its owner's
// notification index 2 and runs subscriptions, timers, deferred calls and custom events on
// the owner's thread, one at a time. Only stop and custom events may come from elsewhere.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemoEventLoopEventIn = 0x00000001,        // data available / resource released
    VemoEventLoopEventOut = 0x00000002,       // space available / resource taken
    VemoEventLoopEventMask = 0x00000003,      // direction bits
    VemoEventLoopEventFlagEdge = 0x00000004,  // one callback per notification
    VemoEventLoopEventFlagOnce = 0x00000008,  // unsubscribe when first fired (with Edge)
    VemoEventLoopEventFlagMask = (int)0xFFFFFFFC,
    VemoEventLoopEventReserved = (int)0xFFFFFFFF,
} VemoEventLoopEvent;

// Bits of the owner's notification value.
typedef enum {
    VemoEventLoopFlagEvent = (1 << 0),
    VemoEventLoopFlagStop = (1 << 1),
    VemoEventLoopFlagTimer = (1 << 2),
    VemoEventLoopFlagPending = (1 << 3),
    VemoEventLoopFlagCustom = (1 << 4),
} VemoEventLoopFlag;

#define VEMO_EVENT_LOOP_FLAG_ALL                                               \
    (VemoEventLoopFlagEvent | VemoEventLoopFlagStop | VemoEventLoopFlagTimer | \
     VemoEventLoopFlagPending | VemoEventLoopFlagCustom)

typedef enum {
    VemoEventLoopStateStopped = 0,
    VemoEventLoopStateRunning = 1,
} VemoEventLoopState;

typedef enum {
    VemoEventLoopProcessStatusComplete = 0,
    VemoEventLoopProcessStatusIncomplete = 1,
    VemoEventLoopProcessStatusFreeLater = 2,
} VemoEventLoopProcessStatus;

// Thread signals understood by the loop's signal handler.
typedef enum {
    VemoSignalExit = 0,
    VemoSignalAboutToExit = 1,
    VemoSignalCustom = 100,
} VemoSignal;

typedef struct VemoEventLoop VemoEventLoop;
typedef struct VemoEventLoopItem VemoEventLoopItem;
typedef struct VemoMessageQueue VemoMessageQueue;
typedef struct VemoStreamBuffer VemoStreamBuffer;
typedef struct VemoSemaphore VemoSemaphore;

// Carried by every watchable object: the subscription watching each direction, from any loop.
typedef struct {
    VemoEventLoopItem* item_in;
    VemoEventLoopItem* item_out;
} VemoEventLoopLink;

// How a loop reaches the link and the level of one kind of object.
typedef VemoEventLoopLink* (*VemoEventLoopContractGetLink)(void* object);
// True while the condition of the direction holds; anything but a bare direction stops.
typedef bool (*VemoEventLoopContractGetLevel)(void* object, VemoEventLoopEvent event);

typedef struct {
    VemoEventLoopContractGetLink get_link;
    VemoEventLoopContractGetLevel get_level;
} VemoEventLoopContract;

typedef void (*VemoEventLoopEventCallback)(void* object, void* context);
typedef void (*VemoEventLoopPendingCallback)(void* context);
typedef void (*VemoEventLoopCustomCallback)(uint32_t events, void* context);

// Told by a primitive after an operation changed what a waiter could do (In or Out).
// Any thread or interrupt; never blocks, never allocates.
void vemo_event_loop_link_notify(VemoEventLoopLink* link, VemoEventLoopEvent event);

// Lifecycle (owner only, except stop)
VemoEventLoop* vemo_event_loop_alloc(void);
void vemo_event_loop_free(VemoEventLoop* loop);
void vemo_event_loop_run(VemoEventLoop* loop);
// Any thread or interrupt.
void vemo_event_loop_stop(VemoEventLoop* loop);
bool vemo_event_loop_signal_callback(uint32_t signal, void* arg, void* context);

// Subscriptions (owner only)
void vemo_event_loop_object_subscribe(VemoEventLoop* loop, void* object,
                                      const VemoEventLoopContract* contract,
                                      VemoEventLoopEvent event, VemoEventLoopEventCallback callback,
                                      void* context);
void vemo_event_loop_subscribe_message_queue(VemoEventLoop* loop, VemoMessageQueue* queue,
                                             VemoEventLoopEvent event,
                                             VemoEventLoopEventCallback callback, void* context);
void vemo_event_loop_subscribe_stream_buffer(VemoEventLoop* loop, VemoStreamBuffer* buffer,
                                             VemoEventLoopEvent event,
                                             VemoEventLoopEventCallback callback, void* context);
void vemo_event_loop_subscribe_semaphore(VemoEventLoop* loop, VemoSemaphore* semaphore,
                                         VemoEventLoopEvent event,
                                         VemoEventLoopEventCallback callback, void* context);
// Safe from the object's own callback: the subscription is then freed after it returns.
void vemo_event_loop_unsubscribe(VemoEventLoop* loop, void* object);
bool vemo_event_loop_is_subscribed(VemoEventLoop* loop, void* object);

// Deferred work
// Owner only: runs on a later iteration, oldest first.
void vemo_event_loop_pend_callback(VemoEventLoop* loop, VemoEventLoopPendingCallback callback,
                                   void* context);
// Owner only. Bits stored before registration are delivered once registered.
void vemo_event_loop_set_custom_event_callback(VemoEventLoop* loop,
                                               VemoEventLoopCustomCallback callback, void* context);
// Any thread or interrupt: ORs events into the bits the callback gets next.
void vemo_event_loop_set_custom_event(VemoEventLoop* loop, uint32_t events);

#ifdef __cplusplus
}

// Lets C++ callers combine a direction with flags without casts.
constexpr VemoEventLoopEvent operator|(VemoEventLoopEvent a, VemoEventLoopEvent b) {
    return static_cast<VemoEventLoopEvent>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
#endif
