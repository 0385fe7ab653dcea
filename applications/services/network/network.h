// Local network: the start hook that runs the TCP/IP thread "LwipWorker" and creates the
// record "network" (its existence means the stack runs), and the names of the interfaces.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_NETWORK "network"

struct netif;

typedef enum {
    NetworkNetifWifi = 0,
    NetworkNetifUsb = 1,
    NetworkNetifCount = 2,
} NetworkNetif;

// Per-thread network context; nothing to prepare in this system.
typedef struct Network Network;

void network_on_system_start(void);
void network_netif_assign_name(struct netif* netif, NetworkNetif id);
void network_init_current_thread(Network* network);

#ifdef __cplusplus
}
#endif
