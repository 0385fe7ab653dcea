// Local network: starts the TCP/IP thread from the start hook and names the interfaces.
#include "network.h"

#include <lwip/netif.h>
#include <lwip/tcpip.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/record.h>
#include <vemo/core/semaphore.h>

namespace {

const char netif_names[NetworkNetifCount][2] = {{'W', 'L'}, {'E', 'X'}};

// The record carries no data of its own; records need a non-null pointer.
uint8_t network_record_marker;

void network_tcpip_init_done_callback(void* arg) {
    vemo_check(arg != nullptr);
    vemo_check(vemo_semaphore_release(static_cast<VemoSemaphore*>(arg)) == VemoStatusOk);
}

}  // namespace

void network_on_system_start(void) {
    VemoSemaphore* done = vemo_semaphore_alloc(1, 0);
    tcpip_init(network_tcpip_init_done_callback, done);
    vemo_check(vemo_semaphore_acquire(done, VemoWaitForever) == VemoStatusOk);
    vemo_semaphore_free(done);
    vemo_record_create(RECORD_NETWORK, &network_record_marker);
}

void network_netif_assign_name(struct netif* netif, NetworkNetif id) {
    vemo_check(netif != nullptr);
    vemo_check(id < NetworkNetifCount);
    netif->name[0] = netif_names[id][0];
    netif->name[1] = netif_names[id][1];
}

void network_init_current_thread(Network*) {}
