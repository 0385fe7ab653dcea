// Simulated µDMA controller: the UART channels (24 to 27), moving bytes as the UARTs raise
// their requests, and the completion interrupt (UDMA0). Simulated hardware timeline.
#pragma once

#include <stdint.h>

// Lets every active channel move what its peripheral offers; UARTs call it when a FIFO
// gains data or room. Safe to call from within itself.
void sim_dma_service(void);
// The same when only `uart`'s transmit FIFO gained room (the common case, once per byte).
class SimUart;
void sim_dma_service_tx(SimUart* uart);
// Room left in `uart`'s active receive channel, 0 when none is active.
uint32_t sim_dma_rx_room(SimUart* uart);
// Bytes that went through `uart`'s receive FIFO straight into that channel (at most its
// room); the completion is pended when it fills.
void sim_dma_rx_store(SimUart* uart, const uint8_t* data, uint32_t size);
// The device interrupt of completions (UDMA0).
uint32_t sim_dma_irq(void);
