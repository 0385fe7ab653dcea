// Pipe: a two-way byte channel between two threads (Alice's side and Bob's side), built from
// two stream buffers. Each side is used by one thread, blocking or from an event loop, and
// learns that the other side was freed ("broken") from its calls or through a callback.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vemo/core/event_loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

// Settings of the buffer a side receives from.
typedef struct {
    size_t capacity;
    size_t trigger_level;
} PipeSideReceiveSettings;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
// The side must be detached. The pipe is broken from now on; the last side frees it all.
void pipe_free(PipeSide* pipe);

PipeState pipe_state(PipeSide* pipe);

// Both block until every byte is moved; a short count means the pipe broke.
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);
size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);

// Makes the side the calling thread's standard input and output.
void pipe_install_as_stdio(PipeSide* pipe);

void pipe_attach_to_event_loop(PipeSide* pipe, VemoEventLoop* loop);
void pipe_detach_from_event_loop(PipeSide* pipe);
void pipe_set_callback_context(PipeSide* pipe, void* context);
// The side must be attached; flags may hold only VemoEventLoopEventFlagEdge and
// VemoEventLoopEventFlagOnce. A null callback only removes the subscription.
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback,
                                    VemoEventLoopEvent flags);
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback,
                                   VemoEventLoopEvent flags);
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback,
                              VemoEventLoopEvent flags);

#ifdef __cplusplus
}
#endif
