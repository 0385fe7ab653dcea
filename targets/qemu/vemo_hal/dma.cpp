// DMA contract on the qemu board, which has no DMA controller: the link's two channels
// (USART0 receive and transmit) become interrupt-driven transfers of the link UART, with the
// same completion callbacks from interrupt context. Other channels do not exist here.
#include <vemo/hal/vemo_hal_dma.h>

#include <vemo/core/check.h>

#include "qemu_link_uart.h"

namespace {

struct Channel {
    VemoHalDmaCallback callback;
    void* context;
};

Channel rx_channel;
Channel tx_channel;

void rx_done(void*) {
    if (rx_channel.callback) rx_channel.callback(rx_channel.context);
}

void tx_done(void*) {
    if (tx_channel.callback) tx_channel.callback(tx_channel.context);
}

}  // namespace

void vemo_hal_dma_set_callback(uint16_t channel, VemoHalDmaCallback callback, void* context) {
    if (channel == VemoHalDmaChannelSrcUsart0) {
        rx_channel = {callback, context};
    } else if (channel == VemoHalDmaChannelDstUsart0) {
        tx_channel = {callback, context};
    } else {
        vemo_crash("No such DMA channel on this board");
    }
    qemu_link_uart_set_callbacks(rx_done, nullptr, tx_done, nullptr);
}

void vemo_hal_dma_init_channel(uint16_t channel, const VemoHalDmaTransfer* transfer) {
    vemo_check(transfer != nullptr && transfer->type == VemoHalDmaTransferTypeSimple);
    // Byte transfers between the UART's data register and memory are all the link uses.
    vemo_check(transfer->src_width == VemoHalDmaWidth8 && transfer->dst_width == VemoHalDmaWidth8);
    if (channel == VemoHalDmaChannelSrcUsart0) {
        vemo_check(transfer->dst_increment == VemoHalDmaIncrement8);
        qemu_link_uart_rx_transfer(reinterpret_cast<uint8_t*>(transfer->dst_address),
                                   transfer->count);
    } else if (channel == VemoHalDmaChannelDstUsart0) {
        vemo_check(transfer->src_increment == VemoHalDmaIncrement8);
        qemu_link_uart_tx_transfer(reinterpret_cast<const uint8_t*>(transfer->src_address),
                                   transfer->count);
    } else {
        vemo_crash("No such DMA channel on this board");
    }
}
