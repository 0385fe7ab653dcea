// Serial port driver shared by every board: argument checks, the port table, the register
// sequences of the 16550-style UARTs, polled I/O and DMA set-up. A board supplies register,
// clock, pin and DMA access. Runs in the holder's thread; DMA completions in the interrupt.
#include <vemo/hal/vemo_hal_serial.h>

#include <vemo/core/check.h>
#include <vemo/core/critical.h>
#include <vemo/core/kernel.h>
#include <vemo/hal/vemo_hal_clock.h>
#include <vemo/hal/vemo_hal_dma.h>

namespace {

// Setting this bit in the line control register switches offsets 0x00 and 0x04 to the divisor
// latches. set_baud_rate sets it before writing the divisor and clears it afterwards.
constexpr uint32_t kLcrDlab = 0x80;
// Line control value with the latch bit clear: 8 data bits, no parity, one stop bit, and the data
// register back at offset 0x00.
constexpr uint32_t kLcr8N1 = 0x03;
// FIFO control: FIFOs enabled (bit 0) with DMA mode 1 (bit 3). Once the FIFOs are on, the two high
// bits of the interrupt identification register read 1.
constexpr uint32_t kFcrFifoDma1 = 0x09;
// Modem control: RTS (bit 1) plus automatic flow control (bit 5). It is written only for the
// RTS/CTS mode and is 0 otherwise.
constexpr uint32_t kMcrRtsAutoFlow = 0x22;
// Software reset bits that empty the receive and transmit FIFOs. clear writes one at a time and
// waits for the status to show its effect.
constexpr uint32_t kSrrRxReset = 0x02;
constexpr uint32_t kSrrTxReset = 0x04;
// Status register bits: transmit FIFO not full, transmit FIFO empty, receive FIFO not empty.
constexpr uint32_t kUsrTfnf = 0x02, kUsrTfe = 0x04, kUsrRfne = 0x08;

// Fixed facts of one port, indexed by VemoHalSerialId in kResources.
struct VemoHalSerialResources {
    uintptr_t periph;
    // Indexed by VemoHalSerialPin. get_pin_state stops the system for a pin marked false, so only
    // USART0 answers for RTS and CTS.
    bool has_pin[VemoHalSerialPinMax];
    // VemoHalDmaChannelNone marks a port without DMA. Every DMA call checks for it, so on the ULP
    // UART those calls stop the system.
    uint16_t dma_rx_channel;
    uint16_t dma_tx_channel;
    uint32_t irqn;
};

// The chip's ports: register block, pins present (USART0: HP 54/55/53/56; UART1: ULP 11/8;
// ULP UART: HP 9/8), DMA channels and interrupt.
constexpr VemoHalSerialResources kResources[VemoHalSerialIdMax] = {
    {VEMO_HAL_SERIAL_USART0_BASE, {true, true, true, true}, VemoHalDmaChannelSrcUsart0,
     VemoHalDmaChannelDstUsart0, 38},
    {VEMO_HAL_SERIAL_UART1_BASE, {true, true, false, false}, VemoHalDmaChannelSrcUart1,
     VemoHalDmaChannelDstUart1, 39},
    {VEMO_HAL_SERIAL_ULPUART_BASE, {true, true, false, false}, VemoHalDmaChannelNone,
     VemoHalDmaChannelNone, 12},
};

// Run-time state of one port, one entry per id in serials. The DMA completion handlers read the
// callback pairs in interrupt context.
struct VemoHalSerial {
    VemoHalSerialHandle* handle;  // null while the port is down
    // Callbacks outlive deinit and init because only the setters change them. A null callback
    // drops that direction's completions.
    VemoHalSerialRxCallback rx_callback;
    VemoHalSerialTxCallback tx_callback;
    void* rx_callback_context;
    void* tx_callback_context;
};

// Zero-initialized at start-up, so every port begins down with no callbacks.
VemoHalSerial serials[VemoHalSerialIdMax];

// Every public entry point goes through here first, so a null handle or an id of 3 or more stops
// the system before any table is indexed.
VemoHalSerialId checked_id(const VemoHalSerialHandle* handle) {
    vemo_check(handle != nullptr);
    vemo_check(handle->id < VemoHalSerialIdMax);
    return static_cast<VemoHalSerialId>(handle->id);
}

// The address is the port's block base plus the offset; for example, USART0's status register is
// at 0x44000000 + 0x7C = 0x4400007C.
uint32_t reg_read(VemoHalSerialId id, VemoHalSerialReg reg) {
    return vemo_hal_serial_board_read(kResources[id].periph + reg);
}

void reg_write(VemoHalSerialId id, VemoHalSerialReg reg, uint32_t value) {
    vemo_hal_serial_board_write(kResources[id].periph + reg, value);
}

// A time limit on the cycle counter: 64-bit, so any 32-bit millisecond limit fits. Reading
// the counter is what lets a polled loop end on the simulator, so a spin always reads it.
class Deadline {
   public:
    // The limit in cycles is timeout_ms times cycles per millisecond. For example, at an 80 MHz
    // core a 5 ms limit ends 5 × 80000 = 400000 cycles from now. A limit of 0 has already expired
    // at the first check.
    explicit Deadline(uint32_t timeout_ms)
        : forever_(timeout_ms == VemoWaitForever),
          end_(forever_ ? 0
                        : vemo_hal_cycle_count64() +
                              static_cast<uint64_t>(timeout_ms) * (vemo_hal_core_clock_hz() / 1000u)) {}
    // Never true for VemoWaitForever.
    bool expired() const { return !forever_ && vemo_hal_cycle_count64() >= end_; }
    // One turn of a wait: true when the limit has passed.
    bool spin() const {
        if (forever_) {
            (void)vemo_hal_cycle_count64();
            return false;
        }
        return expired();
    }

   private:
    // When forever_ is set, end_ is 0 and is never compared.
    bool forever_;
    uint64_t end_;
};

// Spins on a status bit that the UART sets by itself in a few cycles.
void spin_until(VemoHalSerialId id, VemoHalSerialReg reg, uint32_t mask, uint32_t value) {
    while ((reg_read(id, reg) & mask) != value) (void)vemo_hal_cycle_count();
}

}  // namespace

// d is 64 × clock / (16 × baud): the 16x-oversampled divisor in 1/64 steps. At 32 MHz and 115200
// baud, d = 128000000 / 115200 = 1111, giving dll 17, dlh 0, dlf 23, a divisor of 17 + 23/64 ≈
// 17.36. The product is formed in 64 bits so clock × 4 cannot overflow.
VemoHalSerialDivisor vemo_hal_serial_compute_divisor(uint32_t clock_hz, uint32_t baud) {
    vemo_check(baud != 0);
    const uint64_t d = static_cast<uint64_t>(clock_hz) * 4u / baud;
    VemoHalSerialDivisor divisor;
    divisor.dll = static_cast<uint8_t>((d >> 6) & 0xFF);
    // With a rate of at least 9600, as set_baud_rate requires, d stays below 2^22 for any 32-bit
    // clock, so dlh fits in 8 bits.
    divisor.dlh = static_cast<uint8_t>(d >> 14);
    divisor.dlf = static_cast<uint8_t>(d & 0x3F);
    return divisor;
}

// The port's slot is claimed before any hardware is touched, so a second init of a running port
// stops the system. Power comes first because the register writes that follow need the port's
// clocks. clear runs last to drop anything received or queued while the rate and FIFOs were being
// set up.
void vemo_hal_serial_init(VemoHalSerialHandle* handle, uint32_t baud) {
    const VemoHalSerialId id = checked_id(handle);
    vemo_check(serials[id].handle == nullptr);
    serials[id].handle = handle;
    vemo_hal_serial_board_power_up(id);
    vemo_hal_serial_set_baud_rate(handle, baud);
    vemo_hal_serial_enable_fifo(handle);
    vemo_hal_serial_set_hw_flow_control(handle, VemoHalSerialHwFlowControlNone);
    vemo_hal_serial_clear(handle, VemoHalSerialDirectionTxRx);
}

// Sfe is written while the clocks are still on, and the slot is freed last.
void vemo_hal_serial_deinit(VemoHalSerialHandle* handle) {
    const VemoHalSerialId id = checked_id(handle);
    reg_write(id, VemoHalSerialRegSfe, 0);
    vemo_hal_serial_board_power_down(id);
    serials[id].handle = nullptr;
}

// Only the handle's id is checked; the range is the same for every port, 9600 to 11250000
// inclusive.
bool vemo_hal_serial_is_baud_rate_supported(VemoHalSerialHandle* handle, uint32_t baud) {
    checked_id(handle);
    return baud >= VEMO_HAL_SERIAL_BAUD_MIN && baud <= VEMO_HAL_SERIAL_BAUD_MAX;
}

void vemo_hal_serial_set_baud_rate(VemoHalSerialHandle* handle, uint32_t baud) {
    const VemoHalSerialId id = checked_id(handle);
    // A rate of 0 would divide by zero; anything out of range programs a useless divisor.
    vemo_check(vemo_hal_serial_is_baud_rate_supported(handle, baud));
    // The divisor comes from the core clock at the time of the call, so it matches only that
    // clock.
    const VemoHalSerialDivisor d = vemo_hal_serial_compute_divisor(vemo_hal_core_clock_hz(), baud);
    // Sequence: latch bit on, then the three divisor parts, then 8N1 with the latch bit off.
    // Leaving the latch bit set would send data reads and writes at offset 0x00 to DLL instead.
    reg_write(id, VemoHalSerialRegLcr, kLcrDlab);
    reg_write(id, VemoHalSerialRegRbrThrDll, d.dll);
    reg_write(id, VemoHalSerialRegIerDlh, d.dlh);
    reg_write(id, VemoHalSerialRegDlf, d.dlf);
    reg_write(id, VemoHalSerialRegLcr, kLcr8N1);
}

void vemo_hal_serial_set_hw_flow_control(VemoHalSerialHandle* handle,
                                         VemoHalSerialHwFlowControl mode) {
    const VemoHalSerialId id = checked_id(handle);
    vemo_check(mode == VemoHalSerialHwFlowControlNone || mode == VemoHalSerialHwFlowControlRtsCts);
    reg_write(id, VemoHalSerialRegMcr, mode == VemoHalSerialHwFlowControlRtsCts ? kMcrRtsAutoFlow : 0);
    // Other ports get only the register write, since kResources gives them no RTS/CTS pins to
    // route.
    if (id == VemoHalSerialIdUsart0) vemo_hal_serial_board_set_flow_control_pins(id, mode);
}

// Both fields are written inside one critical section, so the completion handler never sees a new
// callback paired with the old context.
void vemo_hal_serial_set_tx_callback(VemoHalSerialHandle* handle, VemoHalSerialTxCallback callback,
                                     void* context) {
    VemoHalSerial& serial = serials[checked_id(handle)];
    vemo::CriticalSection lock;  // the DMA interrupt reads the pair
    serial.tx_callback = callback;
    serial.tx_callback_context = context;
}

void vemo_hal_serial_set_rx_callback(VemoHalSerialHandle* handle, VemoHalSerialRxCallback callback,
                                     void* context) {
    VemoHalSerial& serial = serials[checked_id(handle)];
    // Same pairing rule as the transmit callback.
    vemo::CriticalSection lock;
    serial.rx_callback = callback;
    serial.rx_callback_context = context;
}

// A full FIFO is polled until room appears or the limit passes. The returned count tells the
// caller where to resume; with VemoWaitForever it equals size.
size_t vemo_hal_serial_tx(VemoHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms) {
    const VemoHalSerialId id = checked_id(handle);
    vemo_check(buffer != nullptr && size != 0);
    const Deadline deadline(timeout_ms);
    size_t written = 0;
    while (written < size) {
        // The limit is checked before every byte, even with room in the FIFO.
        if (deadline.expired()) break;
        // FIFO full: one turn of the wait, then the status is read again without writing anything.
        if (!(reg_read(id, VemoHalSerialRegUsr) & kUsrTfnf)) {
            if (deadline.spin()) break;
            continue;
        }
        reg_write(id, VemoHalSerialRegRbrThrDll, buffer[written++]);
    }
    return written;
}

bool vemo_hal_serial_tx_wait_complete(VemoHalSerialHandle* handle, uint32_t timeout_ms) {
    const VemoHalSerialId id = checked_id(handle);
    const Deadline deadline(timeout_ms);
    for (;;) {
        // The empty bit is read before the limit, so an already empty FIFO returns true even with
        // a limit of 0.
        if (reg_read(id, VemoHalSerialRegUsr) & kUsrTfe) return true;
        if (deadline.spin()) return false;
    }
}

// Non-zero while the receive FIFO holds at least one byte. vemo_hal_serial_rx reads the data
// register whether or not a byte is there.
bool vemo_hal_serial_rx_available(VemoHalSerialHandle* handle) {
    return (reg_read(checked_id(handle), VemoHalSerialRegUsr) & kUsrRfne) != 0;
}

// Reads offset 0x00 as the receive register, which depends on the latch bit being clear as
// set_baud_rate leaves it.
uint8_t vemo_hal_serial_rx(VemoHalSerialHandle* handle) {
    return static_cast<uint8_t>(reg_read(checked_id(handle), VemoHalSerialRegRbrThrDll) & 0xFF);
}

bool vemo_hal_serial_get_pin_state(VemoHalSerialHandle* handle, VemoHalSerialPin pin) {
    const VemoHalSerialId id = checked_id(handle);
    vemo_check(static_cast<uint32_t>(pin) < VemoHalSerialPinMax);
    // A pin the port lacks stops the system, for example RTS on UART1.
    vemo_check(kResources[id].has_pin[pin]);
    return vemo_hal_serial_board_read_pin(id, pin);
}

// VemoHalSerialDirectionTxRx resets both FIFOs, transmit first. Each wait has no time limit.
void vemo_hal_serial_clear(VemoHalSerialHandle* handle, VemoHalSerialDirection direction) {
    const VemoHalSerialId id = checked_id(handle);
    if (direction & VemoHalSerialDirectionTx) {
        reg_write(id, VemoHalSerialRegSrr, kSrrTxReset);
        spin_until(id, VemoHalSerialRegUsr, kUsrTfe, kUsrTfe);
    }
    if (direction & VemoHalSerialDirectionRx) {
        reg_write(id, VemoHalSerialRegSrr, kSrrRxReset);
        spin_until(id, VemoHalSerialRegUsr, kUsrRfne, 0);
    }
}

void vemo_hal_serial_enable_fifo(VemoHalSerialHandle* handle) {
    const VemoHalSerialId id = checked_id(handle);
    reg_write(id, VemoHalSerialRegIirFcr, kFcrFifoDma1);
    // Both high bits reading 1 shows the FIFOs are enabled. This wait has no limit.
    spin_until(id, VemoHalSerialRegIirFcr, 0xC0, 0xC0);
}

// The same Sfe write as deinit, but without powering the port down.
void vemo_hal_serial_disable_fifo(VemoHalSerialHandle* handle) {
    reg_write(checked_id(handle), VemoHalSerialRegSfe, 0);
}

// Only the transmit channel is checked; in kResources a port has either both channels or neither,
// so this covers receive too. Registering inside a critical section means a completion cannot
// arrive with only one callback in place. The handle becomes the context that the completion
// handlers receive.
void vemo_hal_serial_dma_init(VemoHalSerialHandle* handle) {
    const VemoHalSerialId id = checked_id(handle);
    const VemoHalSerialResources& res = kResources[id];
    vemo_check(res.dma_tx_channel != VemoHalDmaChannelNone);
    vemo::CriticalSection lock;
    reg_write(id, VemoHalSerialRegDmasa, 1);
    vemo_hal_dma_set_callback(res.dma_tx_channel, vemo_hal_serial_dma_tx_irq_callback, handle);
    vemo_hal_dma_set_callback(res.dma_rx_channel, vemo_hal_serial_dma_rx_irq_callback, handle);
}

// Bytes are read from buffer in 8-bit steps into the fixed transmit register. buffer must stay
// valid until the tx callback reports completion.
void vemo_hal_serial_dma_tx(VemoHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
    const VemoHalSerialId id = checked_id(handle);
    vemo_check(buffer != nullptr && size != 0 && size <= VEMO_HAL_SERIAL_DMA_SIZE_MAX);
    const VemoHalSerialResources& res = kResources[id];
    vemo_check(res.dma_tx_channel != VemoHalDmaChannelNone);
    // Zero-initialized, so transfer fields not set here stay 0.
    VemoHalDmaTransfer transfer = {};
    transfer.src_address = reinterpret_cast<uintptr_t>(buffer);
    transfer.dst_address = res.periph + VemoHalSerialRegRbrThrDll;
    transfer.count = static_cast<uint32_t>(size);
    transfer.type = VemoHalDmaTransferTypeSimple;
    transfer.src_width = VemoHalDmaWidth8;
    transfer.src_increment = VemoHalDmaIncrement8;
    transfer.dst_width = VemoHalDmaWidth8;
    transfer.dst_increment = VemoHalDmaIncrementNone;
    vemo_hal_dma_init_channel(res.dma_tx_channel, &transfer);
}

// Mirror of dma_tx: a fixed source at the receive register and a destination stepping through
// buffer. The holder must leave buffer alone until the rx callback fires.
void vemo_hal_serial_dma_rx_start(VemoHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    const VemoHalSerialId id = checked_id(handle);
    vemo_check(buffer != nullptr && size != 0 && size <= VEMO_HAL_SERIAL_DMA_SIZE_MAX);
    const VemoHalSerialResources& res = kResources[id];
    vemo_check(res.dma_rx_channel != VemoHalDmaChannelNone);
    VemoHalDmaTransfer transfer = {};
    transfer.src_address = res.periph + VemoHalSerialRegRbrThrDll;
    transfer.dst_address = reinterpret_cast<uintptr_t>(buffer);
    transfer.count = static_cast<uint32_t>(size);
    transfer.type = VemoHalDmaTransferTypeSimple;
    transfer.src_width = VemoHalDmaWidth8;
    transfer.src_increment = VemoHalDmaIncrementNone;
    transfer.dst_width = VemoHalDmaWidth8;
    transfer.dst_increment = VemoHalDmaIncrement8;
    vemo_hal_dma_init_channel(res.dma_rx_channel, &transfer);
}

// Runs in interrupt context from the DMA driver. A port with no tx callback drops the completion,
// and checked_id stops the system on a bad context.
void vemo_hal_serial_dma_tx_irq_callback(void* context) {
    auto* handle = static_cast<VemoHalSerialHandle*>(context);
    const VemoHalSerial& serial = serials[checked_id(handle)];
    if (serial.tx_callback) {
        serial.tx_callback(handle, VemoHalSerialTxEventComplete, serial.tx_callback_context);
    }
}

// Every receive completion is reported as VemoHalSerialRxEventData; no other receive event is
// raised here.
void vemo_hal_serial_dma_rx_irq_callback(void* context) {
    auto* handle = static_cast<VemoHalSerialHandle*>(context);
    const VemoHalSerial& serial = serials[checked_id(handle)];
    if (serial.rx_callback) {
        serial.rx_callback(handle, VemoHalSerialRxEventData, serial.rx_callback_context);
    }
}
