// µDMA of the r31 board (UDMA0, an Arm PL230-style controller): one basic-mode transfer per
// channel from a control table of primary descriptors; the controller clears a channel's
// enable bit when its transfer is done, and the UDMA0 interrupt reports those channels.
#include <vemo/hal/vemo_hal_dma.h>

#include <kernel/kernel.h>
#include <vemo/core/check.h>

#include "r31_chip.h"

namespace {

constexpr uint32_t kChannels = 32;
constexpr uintptr_t kConfig = 0x004;
constexpr uintptr_t kControlBase = 0x008;
constexpr uintptr_t kRequestMaskClear = 0x024;
constexpr uintptr_t kEnableSet = 0x028;
constexpr uintptr_t kEnableClear = 0x02C;
constexpr uintptr_t kPrimaryAltClear = 0x034;
constexpr uintptr_t kErrorClear = 0x04C;
constexpr uint32_t kCycleBasic = 1;
constexpr uint32_t kDmaIrqLevel = 6;  // below the kernel's ceiling: callbacks signal threads

struct Descriptor {
    uint32_t src_end;
    uint32_t dst_end;
    uint32_t control;
    uint32_t unused;
};

// The controller reads the table from an address aligned to its size.
alignas(1024) Descriptor control_table[kChannels];

struct Channel {
    VemoHalDmaCallback callback;
    void* context;
    bool active;
};
Channel channels[kChannels];
bool started;

volatile uint32_t& udma(uintptr_t offset) { return r31::reg(r31::kUdma0Base + offset); }

uint32_t end_address(uintptr_t start, uint32_t count, uint8_t width, uint8_t increment) {
    if (increment == VemoHalDmaIncrementNone) return static_cast<uint32_t>(start);
    return static_cast<uint32_t>(start + ((count - 1u) << width));
}

void start_controller() {
    if (started) return;
    udma(kControlBase) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(control_table));
    udma(kConfig) = 1;  // master enable
    r31::irq_enable(r31::kIrqUdma0, kDmaIrqLevel);
    started = true;
}

}  // namespace

extern "C" void r31_udma0_irq(void) {
    const uint32_t enabled = udma(kEnableSet);
    for (uint32_t c = 0; c < kChannels; ++c) {
        if (channels[c].active && (enabled & (1u << c)) == 0) {
            channels[c].active = false;
            if (channels[c].callback) channels[c].callback(channels[c].context);
        }
    }
    udma(kErrorClear) = 1;
}

void vemo_hal_dma_set_callback(uint16_t channel, VemoHalDmaCallback callback, void* context) {
    vemo_check(channel < kChannels);
    k_enter_critical();
    channels[channel].callback = callback;
    channels[channel].context = context;
    k_exit_critical();
}

void vemo_hal_dma_init_channel(uint16_t channel, const VemoHalDmaTransfer* transfer) {
    vemo_check(channel < kChannels && transfer != nullptr);
    vemo_check(transfer->type == VemoHalDmaTransferTypeSimple);
    vemo_check(transfer->count >= 1 && transfer->count <= 1024);
    vemo_check(transfer->src_width <= VemoHalDmaWidth32 && transfer->dst_width <= VemoHalDmaWidth32);
    start_controller();
    const uint32_t bit = 1u << channel;
    k_enter_critical();
    udma(kEnableClear) = bit;  // a running transfer is replaced
    Descriptor& d = control_table[channel];
    d.src_end = end_address(transfer->src_address, transfer->count, transfer->src_width,
                            transfer->src_increment);
    d.dst_end = end_address(transfer->dst_address, transfer->count, transfer->dst_width,
                            transfer->dst_increment);
    d.control = (static_cast<uint32_t>(transfer->dst_increment) << 30) |
                (static_cast<uint32_t>(transfer->dst_width) << 28) |
                (static_cast<uint32_t>(transfer->src_increment) << 26) |
                (static_cast<uint32_t>(transfer->src_width) << 24) |
                ((transfer->count - 1u) << 4) | kCycleBasic;
    channels[channel].active = true;
    __asm volatile("dsb" : : : "memory");
    udma(kPrimaryAltClear) = bit;
    udma(kRequestMaskClear) = bit;  // the peripheral's requests drive it
    udma(kEnableSet) = bit;
    k_exit_critical();
}
