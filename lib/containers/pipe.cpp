// Pipe: two stream buffers crossed between two sides plus the shared state that tells each
// side whether the other one still exists. Runs in the threads that own the sides; the
// callbacks run in the thread of the event loop a side is attached to.
#include <containers/pipe.h>

#include <stdlib.h>

#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/mutex.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/stream_buffer.h>
#include <vemo/core/thread.h>

namespace {

// The longest single wait in pipe_send and pipe_receive before they check again whether the other
// side is gone, so a blocked call notices a break within about this long.
constexpr uint32_t kStateCheckPeriodMs = 100;
// The only flags a caller may add when setting a callback; check_callback_flags rejects any other
// bit.
constexpr uint32_t kCallbackFlags = VemoEventLoopEventFlagEdge | VemoEventLoopEventFlagOnce;

}  // namespace

// One per pipe, shared by both sides and freed by whichever side is freed last.
struct PipeShared {
    // Both counts drop to 0 when either side is freed; one per side so that the sides can
    // watch them from different event loops.
    VemoSemaphore* instance_count;
    VemoSemaphore* bobs_instance_count;
    // Held by pipe_free so that the semaphores and sides_alive change in one step, even when both
    // sides are freed at once.
    VemoMutex* state_transition;
    // Starts at 2, and the side that brings it to 0 frees the buffers and this struct.
    int sides_alive;
};

struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    // A side's sending buffer is the other side's receiving buffer.
    VemoStreamBuffer* sending;
    VemoStreamBuffer* receiving;
    VemoEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    // Kept in ticks, converted once in side_alloc.
    uint32_t state_check_period;
};

namespace {

PipeSide* side_alloc(PipeRole role, PipeShared* shared, VemoStreamBuffer* sending,
                     VemoStreamBuffer* receiving) {
    auto* side = static_cast<PipeSide*>(malloc(sizeof(PipeSide)));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = vemo_ms_to_ticks(kStateCheckPeriodMs);
    return side;
}

// Alice's side watches instance_count, and Bob's side watches bobs_instance_count.
VemoSemaphore* own_instance_semaphore(PipeSide* side) {
    return side->role == PipeRoleAlice ? side->shared->instance_count
                                       : side->shared->bobs_instance_count;
}

// Event-loop trampolines: the subscribed object is ignored and the context is the side, so the
// user callback gets the side plus the context set with pipe_set_callback_context.
void on_receiving_event(void* object, void* context) {
    (void)object;
    auto* side = static_cast<PipeSide*>(context);
    if (side->on_data_arrived) side->on_data_arrived(side, side->callback_context);
}

void on_sending_event(void* object, void* context) {
    (void)object;
    auto* side = static_cast<PipeSide*>(context);
    if (side->on_space_freed) side->on_space_freed(side, side->callback_context);
}

void on_instance_event(void* object, void* context) {
    (void)object;
    auto* side = static_cast<PipeSide*>(context);
    if (side->on_pipe_broken) side->on_pipe_broken(side, side->callback_context);
}

// A callback can only be set on a side that is attached to an event loop.
void check_callback_flags(PipeSide* side, VemoEventLoopEvent flags) {
    vemo_check(side);
    vemo_check(side->event_loop);
    vemo_check((static_cast<uint32_t>(flags) & ~kCallbackFlags) == 0);
}

void unsubscribe_if_subscribed(VemoEventLoop* loop, void* object) {
    if (vemo_event_loop_is_subscribed(loop, object)) vemo_event_loop_unsubscribe(loop, object);
}

// Blocks until every byte is sent or the pipe breaks, and the count sent is dropped.
void stdout_write(const char* data, size_t size, void* context) {
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

size_t stdin_read(char* buffer, size_t size, uint32_t timeout, void* context) {
    (void)timeout;  // a read waits for all bytes or for the pipe to break
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

}  // namespace

// Each side's settings size the buffer it receives from, so alice.capacity sizes bob_to_alice.
// Both semaphores start at 1 with a maximum of 1, and a count of 1 means open.
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    auto* shared = static_cast<PipeShared*>(malloc(sizeof(PipeShared)));
    shared->instance_count = vemo_semaphore_alloc(1, 1);
    shared->bobs_instance_count = vemo_semaphore_alloc(1, 1);
    shared->state_transition = vemo_mutex_alloc(VemoMutexTypeNormal);
    shared->sides_alive = 2;

    VemoStreamBuffer* alice_to_bob = vemo_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    VemoStreamBuffer* bob_to_alice = vemo_stream_buffer_alloc(alice.capacity, alice.trigger_level);

    PipeSideBundle bundle;
    // Alice sends on alice_to_bob and receives on bob_to_alice; Bob's side is the mirror of this.
    bundle.alices_side = side_alloc(PipeRoleAlice, shared, alice_to_bob, bob_to_alice);
    bundle.bobs_side = side_alloc(PipeRoleBob, shared, bob_to_alice, alice_to_bob);
    return bundle;
}

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    PipeSideReceiveSettings settings = {capacity, trigger_level};
    return pipe_alloc_ex(settings, settings);
}

void pipe_free(PipeSide* pipe) {
    vemo_check(pipe);
    // A side still attached to a loop cannot be freed, so pipe_detach_from_event_loop must come
    // first.
    vemo_check(!pipe->event_loop);
    PipeShared* shared = pipe->shared;

    vemo_check(vemo_mutex_acquire(shared->state_transition, VemoWaitForever) == VemoStatusOk);
    // Whichever side goes first breaks the pipe; the second finds both already taken.
    vemo_semaphore_acquire(shared->instance_count, 0);
    vemo_semaphore_acquire(shared->bobs_instance_count, 0);
    shared->sides_alive--;
    // When the first side is freed the buffers stay, so the other side can still drain what was
    // sent before.
    if (shared->sides_alive > 0) {
        vemo_check(vemo_mutex_release(shared->state_transition) == VemoStatusOk);
        free(pipe);
        return;
    }
    // The last side's sending and receiving buffers are, between them, both of the pipe's buffers.
    vemo_stream_buffer_free(pipe->sending);
    vemo_stream_buffer_free(pipe->receiving);
    vemo_semaphore_free(shared->instance_count);
    vemo_semaphore_free(shared->bobs_instance_count);
    // Released before the mutex itself is freed.
    vemo_check(vemo_mutex_release(shared->state_transition) == VemoStatusOk);
    vemo_mutex_free(shared->state_transition);
    free(shared);
    free(pipe);
}

PipeState pipe_state(PipeSide* pipe) {
    vemo_check(pipe);
    // Both counts drop in the same pipe_free call, so this one count answers for either side.
    return vemo_semaphore_get_count(pipe->shared->instance_count) == 1 ? PipeStateOpen
                                                                       : PipeStateBroken;
}

size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    vemo_check(pipe);
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < length) {
        // The stream buffer waits until a whole block fits: offer what fits now, or a single
        // byte when it is full, so that a block larger than the free space does not stall.
        size_t chunk = vemo_stream_buffer_spaces_available(pipe->sending);
        // For example, with 10 bytes free and 25 to send, 10 are offered; with the buffer full,
        // one byte is offered and the send waits up to state_check_period for room.
        if (chunk == 0) chunk = 1;
        if (chunk > length - sent) chunk = length - sent;
        // Once the other side is gone nobody frees space: no point in waiting for it.
        const bool broken = pipe_state(pipe) == PipeStateBroken;
        size_t moved = vemo_stream_buffer_send(pipe->sending, bytes + sent, chunk,
                                               broken ? 0 : pipe->state_check_period);
        sent += moved;
        // A return below length means the pipe broke.
        if (moved == 0 && broken) break;
    }
    return sent;
}

size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    vemo_check(pipe);
    auto* bytes = static_cast<uint8_t*>(data);
    size_t received = 0;
    // Returns only with all length bytes or, once the pipe is broken, after the buffered bytes run
    // out.
    while (received < length) {
        // Likewise nothing new arrives once the other side is gone.
        const bool broken = pipe_state(pipe) == PipeStateBroken;
        size_t moved =
            vemo_stream_buffer_receive(pipe->receiving, bytes + received, length - received,
                                       broken ? 0 : pipe->state_check_period);
        received += moved;
        if (moved == 0 && broken) break;
    }
    return received;
}

// Neither this call nor pipe_spaces_available waits.
size_t pipe_bytes_available(PipeSide* pipe) {
    vemo_check(pipe);
    return vemo_stream_buffer_bytes_available(pipe->receiving);
}

size_t pipe_spaces_available(PipeSide* pipe) {
    vemo_check(pipe);
    return vemo_stream_buffer_spaces_available(pipe->sending);
}

// Standard output writes become pipe_send calls on this side and standard input reads become
// pipe_receive calls, with the side as the context.
void pipe_install_as_stdio(PipeSide* pipe) {
    vemo_check(pipe);
    vemo_thread_set_stdout_callback(stdout_write, pipe);
    vemo_thread_set_stdin_callback(stdin_read, pipe);
}

void pipe_attach_to_event_loop(PipeSide* pipe, VemoEventLoop* loop) {
    vemo_check(pipe);
    vemo_check(loop);
    vemo_check(!pipe->event_loop);
    // Attaching only records the loop; the subscriptions are made by the setters, which need it
    // set.
    pipe->event_loop = loop;
}

void pipe_detach_from_event_loop(PipeSide* pipe) {
    vemo_check(pipe);
    vemo_check(pipe->event_loop);
    // Unsubscribes all three objects a setter can have subscribed, so that pipe_free may follow.
    unsubscribe_if_subscribed(pipe->event_loop, pipe->receiving);
    unsubscribe_if_subscribed(pipe->event_loop, pipe->sending);
    unsubscribe_if_subscribed(pipe->event_loop, own_instance_semaphore(pipe));
    pipe->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* pipe, void* context) {
    vemo_check(pipe);
    pipe->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback,
                                    VemoEventLoopEvent flags) {
    check_callback_flags(pipe, flags);
    // Unsubscribing first means a new callback replaces the old one, and nullptr just removes it.
    unsubscribe_if_subscribed(pipe->event_loop, pipe->receiving);
    pipe->on_data_arrived = callback;
    if (callback) {
        // In on the receiving buffer means data has arrived.
        vemo_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->receiving,
                                                VemoEventLoopEventIn | flags, on_receiving_event,
                                                pipe);
    }
}

void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback,
                                   VemoEventLoopEvent flags) {
    check_callback_flags(pipe, flags);
    unsubscribe_if_subscribed(pipe->event_loop, pipe->sending);
    pipe->on_space_freed = callback;
    if (callback) {
        // Out on the sending buffer means there is room to send.
        vemo_event_loop_subscribe_stream_buffer(
            pipe->event_loop, pipe->sending, VemoEventLoopEventOut | flags, on_sending_event, pipe);
    }
}

void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback,
                              VemoEventLoopEvent flags) {
    check_callback_flags(pipe, flags);
    VemoSemaphore* instance = own_instance_semaphore(pipe);
    unsubscribe_if_subscribed(pipe->event_loop, instance);
    pipe->on_pipe_broken = callback;
    if (callback) {
        // Subscribes to this side's own count, the one pipe_free takes to 0.
        vemo_event_loop_subscribe_semaphore(pipe->event_loop, instance,
                                            VemoEventLoopEventOut | flags, on_instance_event, pipe);
    }
}
