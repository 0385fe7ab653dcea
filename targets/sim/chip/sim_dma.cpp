// Simulated µDMA: simple-mode byte transfers between memory and the UART FIFOs. A channel is
// tied to its peripheral's request line; its completion pends UDMA0, whose handler calls the
// channel's callback.
#include "sim_dma.h"

#include <string.h>

#include <initializer_list>

#include "sim_chip.h"
#include <vemo/core/check.h>
#include <vemo/hal/vemo_hal_dma.h>
#include <vemo/hal/vemo_hal_serial.h>

#include "sim_uart.h"

namespace {

constexpr uint32_t kChannelCount = 32;
constexpr uint32_t kUdma0Irq = 49 - 16;  // exception 49
constexpr uint8_t kUdma0Priority = 10;   // below the kernel's mask: callbacks use the kernel

struct Channel {
    VemoHalDmaCallback callback = nullptr;
    void* context = nullptr;
    bool active = false;
    bool complete = false;
    bool to_peripheral = false;
    SimUart* uart = nullptr;
    uint8_t* memory = nullptr;
    uint32_t count = 0;
    uint32_t done = 0;
};

Channel channels[kChannelCount];
bool irq_installed = false;
bool servicing = false;
bool service_again = false;

void udma0_handler(void) {
    for (Channel& channel : channels) {
        if (!channel.complete) continue;
        channel.complete = false;
        if (channel.callback) channel.callback(channel.context);
    }
}

void install_irq() {
    if (irq_installed) return;
    irq_installed = true;
    sim_irq_set_handler(kUdma0Irq, udma0_handler);
    sim_irq_set_priority(kUdma0Irq, kUdma0Priority);
    sim_irq_enable(kUdma0Irq);
}

// The UART and direction that a channel's request line belongs to.
SimUart* channel_uart(uint16_t channel, bool* to_peripheral) {
    switch (channel) {
        case VemoHalDmaChannelSrcUsart0:
            *to_peripheral = false;
            return &sim_uart_usart0();
        case VemoHalDmaChannelDstUsart0:
            *to_peripheral = true;
            return &sim_uart_usart0();
        case VemoHalDmaChannelSrcUart1:
            *to_peripheral = false;
            return &sim_uart_uart1();
        case VemoHalDmaChannelDstUart1:
            *to_peripheral = true;
            return &sim_uart_uart1();
        default:
            return nullptr;
    }
}

// A channel whose bytes have all moved stops and reports completion; true when it did.
bool finish_if_done(Channel& channel) {
    if (channel.done != channel.count) return false;
    channel.active = false;
    channel.complete = true;
    return true;
}

// The only channels with a request line in this model.
constexpr uint16_t kUartChannels[] = {VemoHalDmaChannelSrcUsart0, VemoHalDmaChannelDstUsart0,
                                      VemoHalDmaChannelSrcUart1, VemoHalDmaChannelDstUart1};

// One pass over the active channels; true when any finished.
bool service_pass() {
    bool finished = false;
    for (uint16_t index : kUartChannels) {
        Channel& channel = channels[index];
        if (!channel.active) continue;
        if (channel.to_peripheral) {
            while (channel.done < channel.count && channel.uart->dma_tx_request()) {
                channel.uart->dma_tx_put(channel.memory[channel.done++]);
            }
        } else {
            while (channel.done < channel.count && channel.uart->dma_rx_request()) {
                channel.memory[channel.done++] = channel.uart->dma_rx_take();
            }
        }
        if (finish_if_done(channel)) finished = true;
    }
    return finished;
}

}  // namespace

void sim_dma_service(void) {
    if (servicing) {
        // A FIFO moved while a channel was being served: go round once more.
        service_again = true;
        return;
    }
    servicing = true;
    bool finished = false;
    do {
        service_again = false;
        finished = service_pass() || finished;
    } while (service_again);
    servicing = false;
    // Pended last: from firmware code the interrupt is taken at once.
    if (finished) sim_irq_pend(kUdma0Irq);
}

void sim_dma_service_tx(SimUart* uart) {
    if (servicing) {
        service_again = true;
        return;
    }
    // Only the transmit channel of this UART can move: serve it alone unless that pass would
    // move anything else.
    for (uint16_t index : {VemoHalDmaChannelDstUsart0, VemoHalDmaChannelDstUart1}) {
        Channel& channel = channels[index];
        if (!channel.active || channel.uart != uart) continue;
        servicing = true;
        service_again = false;
        while (channel.done < channel.count && uart->dma_tx_request()) {
            uart->dma_tx_put(channel.memory[channel.done++]);
        }
        servicing = false;
        if (service_again) break;  // something else moved meanwhile: a full pass below
        if (finish_if_done(channel)) sim_irq_pend(kUdma0Irq);
        return;
    }
    sim_dma_service();
}

namespace {
// The UART's active channel in one direction, if any.
Channel* active_channel(SimUart* uart, bool to_peripheral) {
    static constexpr uint16_t kTx[] = {VemoHalDmaChannelDstUsart0, VemoHalDmaChannelDstUart1};
    static constexpr uint16_t kRx[] = {VemoHalDmaChannelSrcUsart0, VemoHalDmaChannelSrcUart1};
    for (uint16_t index : to_peripheral ? kTx : kRx) {
        Channel& channel = channels[index];
        if (channel.active && channel.uart == uart) return &channel;
    }
    return nullptr;
}
Channel* rx_channel(SimUart* uart) { return active_channel(uart, false); }
Channel* tx_channel(SimUart* uart) { return active_channel(uart, true); }

// Count more bytes moved by a run; a channel that is then done completes.
void advance(Channel* channel, uint32_t count) {
    vemo_check(channel != nullptr && count <= channel->count - channel->done);
    channel->done += count;
    if (finish_if_done(*channel)) sim_irq_pend(kUdma0Irq);
}
}  // namespace

uint32_t sim_dma_tx_left(SimUart* uart, const uint8_t** data) {
    const Channel* channel = tx_channel(uart);
    if (channel == nullptr) return 0;
    *data = channel->memory + channel->done;
    return channel->count - channel->done;
}

void sim_dma_tx_advance(SimUart* uart, uint32_t count) { advance(tx_channel(uart), count); }

uint32_t sim_dma_rx_room(SimUart* uart) {
    const Channel* channel = rx_channel(uart);
    return channel ? channel->count - channel->done : 0;
}

void sim_dma_rx_store(SimUart* uart, const uint8_t* data, uint32_t size) {
    Channel* channel = rx_channel(uart);
    vemo_check(channel != nullptr && size <= channel->count - channel->done);
    memcpy(channel->memory + channel->done, data, size);
    advance(channel, size);
}

uint32_t sim_dma_irq(void) { return kUdma0Irq; }

void vemo_hal_dma_set_callback(uint16_t channel, VemoHalDmaCallback callback, void* context) {
    vemo_check(channel < kChannelCount);
    install_irq();
    channels[channel].callback = callback;
    channels[channel].context = context;
}

void vemo_hal_dma_init_channel(uint16_t channel, const VemoHalDmaTransfer* transfer) {
    vemo_check(channel < kChannelCount && transfer != nullptr);
    bool to_peripheral = false;
    SimUart* uart = channel_uart(channel, &to_peripheral);
    // The simulated controller serves the UART channels with byte transfers only.
    vemo_check(uart != nullptr);
    vemo_check(transfer->type == VemoHalDmaTransferTypeSimple && transfer->count > 0);
    vemo_check(transfer->src_width == VemoHalDmaWidth8 && transfer->dst_width == VemoHalDmaWidth8);
    const uintptr_t data_register = uart->base() + VemoHalSerialRegRbrThrDll;
    uintptr_t memory;
    if (to_peripheral) {
        vemo_check(transfer->dst_address == data_register);
        vemo_check(transfer->dst_increment == VemoHalDmaIncrementNone);
        vemo_check(transfer->src_increment == VemoHalDmaIncrement8);
        memory = transfer->src_address;
    } else {
        vemo_check(transfer->src_address == data_register);
        vemo_check(transfer->src_increment == VemoHalDmaIncrementNone);
        vemo_check(transfer->dst_increment == VemoHalDmaIncrement8);
        memory = transfer->dst_address;
    }
    // The line may be moving bytes in bulk, into a receive channel or out of a transmit one:
    // they land first.
    if (to_peripheral) {
        uart->settle_tx();
    } else {
        uart->settle_line();
    }
    install_irq();
    Channel& c = channels[channel];
    c.active = true;
    c.complete = false;
    c.to_peripheral = to_peripheral;
    c.uart = uart;
    c.memory = reinterpret_cast<uint8_t*>(memory);
    c.count = transfer->count;
    c.done = 0;
    sim_dma_service();
}
