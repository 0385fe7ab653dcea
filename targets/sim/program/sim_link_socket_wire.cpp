// Joins the link socket to the real simulation; apart so that the endpoint's own tests run
// it against a wire of their own.
#include <chip/sim_chip.h>

#include "sim_link_socket.h"

namespace {

void run_posted(void* context) {
    auto* function = static_cast<std::function<void()>*>(context);
    (*function)();
    delete function;
}

}  // namespace

SimLinkSocket::Wire sim_link_socket_simulated_wire() {
    SimLinkSocket::Wire wire;
    wire.post = [](std::function<void()> function) {
        sim_post_external(run_posted, new std::function<void()>(std::move(function)));
    };
    wire.attach = sim_wire_attach;
    wire.send = sim_wire_send;
    wire.set_far_rts = sim_wire_set_far_rts;
    wire.coprocessor_rts = sim_wire_coprocessor_rts;
    wire.pending_to_coprocessor = sim_wire_pending_to_coprocessor;
    return wire;
}
