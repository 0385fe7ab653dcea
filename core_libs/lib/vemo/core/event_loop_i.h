// Private to the event loop units (event_loop, event_loop_timer, event_loop_tick): the
// records and the hooks the run loop calls. Nothing outside the loop includes this.
#pragma once

#include <stdint.h>
#include <vemo/core/event_loop.h>
#include <vemo/core/event_loop_tick.h>
#include <vemo/core/event_loop_timer.h>
#include <vemo/core/thread.h>

// Intrusive doubly linked list. An element is in the list iff it has a predecessor or is
// the head, so unlinked elements keep both links null.
template <typename T>
struct VemoListLinks {
    T* prev;
    T* next;
};

template <typename T, VemoListLinks<T> T::*L>
struct VemoList {
    T* head;
    T* tail;

    bool empty() const { return head == nullptr; }
    bool contains(const T* item) const { return (item->*L).prev != nullptr || head == item; }
    // After position; a null position inserts at the front.
    void insert_after(T* position, T* item) {
        VemoListLinks<T>& links = item->*L;
        links.prev = position;
        links.next = position ? (position->*L).next : head;
        if (links.next) {
            (links.next->*L).prev = item;
        } else {
            tail = item;
        }
        if (position) {
            (position->*L).next = item;
        } else {
            head = item;
        }
    }
    void push_back(T* item) { insert_after(tail, item); }
    void remove(T* item) {
        VemoListLinks<T>& links = item->*L;
        if (links.prev) {
            (links.prev->*L).next = links.next;
        } else {
            head = links.next;
        }
        if (links.next) {
            (links.next->*L).prev = links.prev;
        } else {
            tail = links.prev;
        }
        links.prev = nullptr;
        links.next = nullptr;
    }
    T* pop_front() {
        T* item = head;
        if (item) remove(item);
        return item;
    }
};

struct VemoEventLoopItem {
    VemoEventLoop* owner;  // null: unsubscribed while its callback runs, freed afterwards
    VemoEventLoopEvent event;
    void* object;
    const VemoEventLoopContract* contract;
    VemoEventLoopEventCallback callback;
    void* callback_context;
    VemoListLinks<VemoEventLoopItem> waiting_links;
    VemoEventLoopItem* tree_next;
};

struct VemoEventLoopTimer {
    VemoEventLoop* owner;
    VemoEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    uint32_t next_interval;
    VemoListLinks<VemoEventLoopTimer> timer_links;
    VemoListLinks<VemoEventLoopTimer> queue_links;
    VemoEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

struct VemoEventLoopPendingQueueItem {
    VemoEventLoopPendingCallback callback;
    void* context;
    VemoEventLoopPendingQueueItem* next;
};

struct VemoEventLoopTick {
    uint32_t interval;
    uint32_t prev_time;
    VemoEventLoopTickCallback callback;
    void* callback_context;
};

struct VemoEventLoopCustom {
    volatile uint32_t events;
    VemoEventLoopCustomCallback callback;
    void* context;
};

struct VemoEventLoop {
    VemoThreadId thread_id;
    volatile VemoEventLoopState state;
    VemoEventLoopItem* volatile current_item;
    VemoEventLoopItem* tree;  // every subscription, keyed by object address
    VemoList<VemoEventLoopItem, &VemoEventLoopItem::waiting_links> waiting_list;
    VemoList<VemoEventLoopTimer, &VemoEventLoopTimer::timer_links> timer_list;
    VemoList<VemoEventLoopTimer, &VemoEventLoopTimer::queue_links> timer_queue;
    struct {
        VemoEventLoopPendingQueueItem* oldest;
        VemoEventLoopPendingQueueItem* newest;
    } pending_queue;
    VemoEventLoopTick tick;
    VemoEventLoopCustom custom;
};

// Raises bits of the owner's notification (any thread or interrupt).
void vemo_event_loop_raise_flags(VemoEventLoop* loop, uint32_t flags);
void vemo_event_loop_check_owner(const VemoEventLoop* loop);

// Timers
uint32_t vemo_event_loop_timer_get_wait_time(const VemoEventLoop* loop);
void vemo_event_loop_process_timer_queue(VemoEventLoop* loop);
// Fires at most one expired timer; true when one fired.
bool vemo_event_loop_process_expired_timer(VemoEventLoop* loop);

// Tick
void vemo_event_loop_tick_prepare(VemoEventLoop* loop);
uint32_t vemo_event_loop_tick_get_wait_time(const VemoEventLoop* loop);
void vemo_event_loop_process_tick(VemoEventLoop* loop);
