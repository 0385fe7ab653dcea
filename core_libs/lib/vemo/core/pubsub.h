// Publish-subscribe hub: broadcasts a message pointer to every subscribed callback, on the
// publishing thread with the hub's lock held (callbacks must not use the same hub).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemoPubSub VemoPubSub;
typedef struct VemoPubSubSubscription VemoPubSubSubscription;

typedef void (*VemoPubSubCallback)(const void* message, void* context);

VemoPubSub* vemo_pubsub_alloc(void);
// Every subscription must be gone.
void vemo_pubsub_free(VemoPubSub* pubsub);
VemoPubSubSubscription* vemo_pubsub_subscribe(VemoPubSub* pubsub, VemoPubSubCallback callback,
                                              void* callback_context);
void vemo_pubsub_unsubscribe(VemoPubSub* pubsub, VemoPubSubSubscription* subscription);
// Newest subscription first.
void vemo_pubsub_publish(VemoPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
