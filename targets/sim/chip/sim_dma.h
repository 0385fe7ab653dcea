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
// What `uart`'s active transmit channel has not yet put into the FIFO (0 when none is
// active), and where those bytes are.
uint32_t sim_dma_tx_left(SimUart* uart, const uint8_t** data);
// The UART took `count` more of them without the channel being served byte by byte (a
// transmit run settling); the completion is pended when the channel is done.
void sim_dma_tx_advance(SimUart* uart, uint32_t count);
// Room left in `uart`'s active receive channel, 0 when none is active.
uint32_t sim_dma_rx_room(SimUart* uart);
// Bytes that went through `uart`'s receive FIFO straight into that channel (at most its
// room); the completion is pended when it fills.
void sim_dma_rx_store(SimUart* uart, const uint8_t* data, uint32_t size);
// The device interrupt of completions (UDMA0).
uint32_t sim_dma_irq(void);
