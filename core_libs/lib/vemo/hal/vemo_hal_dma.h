// Board contract for the µDMA controller: one simple-mode transfer per channel, started at
// once, with a completion callback in the DMA interrupt. Used by the serial driver.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemoHalDmaChannelSrcUsart0 = 24,  // peripheral to memory: USART0 receive
    VemoHalDmaChannelDstUsart0 = 25,  // memory to peripheral: USART0 transmit
    VemoHalDmaChannelSrcUart1 = 26,
    VemoHalDmaChannelDstUart1 = 27,
    VemoHalDmaChannelNone = 0xFFFF,
} VemoHalDmaChannel;

typedef enum {
    VemoHalDmaTransferTypeSimple = 1,
} VemoHalDmaTransferType;

typedef enum {
    VemoHalDmaWidth8 = 0,
    VemoHalDmaWidth16 = 1,
    VemoHalDmaWidth32 = 2,
} VemoHalDmaWidth;

typedef enum {
    VemoHalDmaIncrement8 = 0,
    VemoHalDmaIncrement16 = 1,
    VemoHalDmaIncrement32 = 2,
    VemoHalDmaIncrementNone = 3,
} VemoHalDmaIncrement;

typedef struct {
    uintptr_t src_address;
    uintptr_t dst_address;
    uint32_t count;  // transfers of the source width
    uint8_t type;    // VemoHalDmaTransferType
    uint8_t src_width;
    uint8_t src_increment;
    uint8_t dst_width;
    uint8_t dst_increment;
} VemoHalDmaTransfer;

// Called in the DMA interrupt when the channel's transfer is complete.
typedef void (*VemoHalDmaCallback)(void* context);

// Threads, or with interrupts masked.
void vemo_hal_dma_set_callback(uint16_t channel, VemoHalDmaCallback callback, void* context);
// Starts the transfer at once; a transfer still running on the channel is replaced.
void vemo_hal_dma_init_channel(uint16_t channel, const VemoHalDmaTransfer* transfer);

#ifdef __cplusplus
}
#endif
