// Simulated µDMA controller: the UART channels (24 to 27), moving bytes as the UARTs raise
// their requests, and the completion interrupt (UDMA0). Simulated hardware timeline.
#pragma once

#include <stdint.h>

// Lets every active channel move what its peripheral offers; UARTs call it when a FIFO
// gains data or room. Safe to call from within itself.
void sim_dma_service(void);
// The device interrupt of completions (UDMA0).
uint32_t sim_dma_irq(void);
