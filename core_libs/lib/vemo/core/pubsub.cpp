// Publish-subscribe hub: a list of subscriptions, newest at the head, under a normal mutex.
#include <stdlib.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/mutex.h>
#include <vemo/core/pubsub.h>

// One node of the hub's singly linked list. The pointer that subscribe returns is the node itself,
// so unsubscribe finds it by address.
struct VemoPubSubSubscription {
    VemoPubSubCallback callback;
    void* callback_context;
    VemoPubSubSubscription* next;
};

struct VemoPubSub {
    // Head of the list. Subscribe pushes here, so publish walks from the newest subscription to
    // the oldest.
    VemoPubSubSubscription* items;
    VemoMutex* mutex;
};

namespace {

void hub_lock(VemoPubSub* pubsub) {
    // Using the hub from one of its own callbacks would wait on itself forever. Before the
    // scheduler starts there is no thread, and no owner either.
    const VemoThreadId owner = vemo_mutex_get_owner(pubsub->mutex);
    // A thread that already holds the lock fails this check instead of blocking. An owner on
    // another thread only makes the acquire below wait.
    vemo_check(owner == nullptr || owner != vemo_thread_get_current_id());
    vemo_check(vemo_mutex_acquire(pubsub->mutex, VemoWaitForever) == VemoStatusOk);
}

void hub_unlock(VemoPubSub* pubsub) {
    vemo_check(vemo_mutex_release(pubsub->mutex) == VemoStatusOk);
}

}  // namespace

VemoPubSub* vemo_pubsub_alloc(void) {
    auto* pubsub = static_cast<VemoPubSub*>(malloc(sizeof(VemoPubSub)));
    pubsub->mutex = vemo_mutex_alloc(VemoMutexTypeNormal);
    return pubsub;
}

void vemo_pubsub_free(VemoPubSub* pubsub) {
    vemo_check(pubsub);
    // Freeing the hub while subscriptions remain would leave their handles pointing at freed
    // nodes, so it stops here instead.
    vemo_check(pubsub->items == nullptr);
    vemo_mutex_free(pubsub->mutex);
    free(pubsub);
}

VemoPubSubSubscription* vemo_pubsub_subscribe(VemoPubSub* pubsub, VemoPubSubCallback callback,
                                              void* callback_context) {
    vemo_check(pubsub);
    vemo_check(callback);
    // The node is filled in before the lock is taken, so the locked part is only the two-pointer
    // push.
    auto* subscription =
        static_cast<VemoPubSubSubscription*>(malloc(sizeof(VemoPubSubSubscription)));
    subscription->callback = callback;
    subscription->callback_context = callback_context;

    hub_lock(pubsub);
    subscription->next = pubsub->items;
    pubsub->items = subscription;
    hub_unlock(pubsub);
    return subscription;
}

void vemo_pubsub_unsubscribe(VemoPubSub* pubsub, VemoPubSubSubscription* subscription) {
    vemo_check(pubsub);
    vemo_check(subscription);

    hub_lock(pubsub);
    // The walk holds a pointer to the link itself, so unlinking the head and unlinking a later
    // node are the same single store.
    VemoPubSubSubscription** next = &pubsub->items;
    while (*next && *next != subscription) next = &(*next)->next;
    // A subscription that is not on this hub, including one made on another hub, stops here.
    vemo_check(*next);
    *next = subscription->next;
    hub_unlock(pubsub);
    // The node is freed only after the unlock; it is already unreachable, so no publish can call
    // it.
    free(subscription);
}

void vemo_pubsub_publish(VemoPubSub* pubsub, void* message) {
    vemo_check(pubsub);
    hub_lock(pubsub);
    // Callbacks run on this thread with the lock held. Subscribing, unsubscribing or publishing on
    // the same hub from inside a callback trips hub_lock's check.
    for (VemoPubSubSubscription* item = pubsub->items; item; item = item->next) {
        item->callback(message, item->callback_context);
    }
    hub_unlock(pubsub);
}
