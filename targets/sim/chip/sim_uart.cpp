// Simulated UART blocks: the register file of a 16550-style UART with the chip's extensions
// (USR, SRR, SFE, DMASA, DLF), FIFOs, auto flow control and timed transmission.
#include "sim_uart.h"

#include <algorithm>

#include "chip_port.h"
#include "sim_chip.h"
#include <vemo/hal/vemo_hal_serial.h>

#include "sim_dma.h"
#include "sim_log.h"

namespace {

constexpr uint32_t kLcrDlab = 0x80;
constexpr uint32_t kMcrRts = 0x02;
constexpr uint32_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrThre = 0x20, kLsrTemt = 0x40;
constexpr uint32_t kUsrBusy = 0x01, kUsrTfnf = 0x02, kUsrTfe = 0x04, kUsrRfne = 0x08,
                   kUsrRff = 0x10;
constexpr uint32_t kMsrCts = 0x10;

// The log UART's far end is the simulator's log output.
class LogLine : public SimUartLine {
   public:
    void on_tx_byte(uint8_t byte) override { sim_log_write(&byte, 1); }
    bool cts_asserted() override { return true; }
};

}  // namespace

uint64_t SimLineClock::next_byte_end(uint64_t now_ns, uint32_t divisor, uint32_t clock_hz) {
    if (now_ns != last_end_ns_ || divisor != divisor_ || clock_hz != clock_hz_) {
        // A gap, or a new rate: a fresh run of bytes starts here. One bit lasts
        // divisor / (4 * clock) seconds; a byte with start and stop bits is ten.
        epoch_ns_ = now_ns;
        quotient_ = remainder_ = 0;
        divisor_ = divisor;
        clock_hz_ = clock_hz;
        const uint64_t step = 10ull * divisor * 1000000000ull;
        unit_ = static_cast<uint64_t>(clock_hz) * 4u;
        step_quotient_ = step / unit_;
        step_remainder_ = step % unit_;
    }
    quotient_ += step_quotient_;
    remainder_ += step_remainder_;
    if (remainder_ >= unit_) {
        remainder_ -= unit_;
        ++quotient_;
    }
    // Rounded up to whole nanoseconds.
    last_end_ns_ = epoch_ns_ + quotient_ + (remainder_ != 0 ? 1 : 0);
    return last_end_ns_;
}

uint64_t SimLineClock::end_after(uint64_t n) const {
    const uint64_t remainder = remainder_ + n * step_remainder_;
    const uint64_t quotient = quotient_ + n * step_quotient_ + remainder / unit_;
    return epoch_ns_ + quotient + (remainder % unit_ != 0 ? 1 : 0);
}

void SimLineClock::skip(uint64_t n) {
    if (n == 0) return;
    const uint64_t remainder = remainder_ + n * step_remainder_;
    quotient_ += n * step_quotient_ + remainder / unit_;
    remainder_ = remainder % unit_;
    last_end_ns_ = epoch_ns_ + quotient_ + (remainder_ != 0 ? 1 : 0);
}

SimUart::SimUart(uintptr_t base, bool timed) : base_(base), timed_(timed) {}

void SimUart::power(bool on) {
    settle_line();
    settle_tx();
    if (tx_event_) sim_event_cancel(tx_event_);
    tx_event_ = 0;
    tx_busy_ = false;
    powered_ = on;
    ier_ = lcr_ = mcr_ = dll_ = dlh_ = dlf_ = 0;
    fifo_enabled_ = false;
    overrun_flag_ = false;
    rx_.clear();
    tx_.clear();
    update_rts();
}

bool SimUart::line_ready() const { return powered_ && divisor() != 0 && !(lcr_ & kLcrDlab); }

uint32_t SimUart::divisor() const { return (dlh_ << 14) | (dll_ << 6) | (dlf_ & 0x3F); }

bool SimUart::rts_asserted() const {
    if (!powered_ || !(mcr_ & kMcrRts)) return false;
    if (!auto_flow()) return true;
    return rx_.size() < (fifo_enabled_ ? kRtsThreshold : 1u);
}

void SimUart::update_rts() {
    const bool level = rts_asserted();
    if (level != rts_level_) {
        rts_level_ = level;
        if (line_) line_->on_rts(level);
    }
    if (line_) line_->on_receive_ready();
}

void SimUart::reset_rx() {
    rx_.clear();
    update_rts();
}

void SimUart::reset_tx() {
    // The byte in the shift register still goes out.
    tx_.clear();
    sim_dma_service();
}

uint8_t SimUart::pop_rx() {
    if (rx_.empty()) return 0;
    const uint8_t byte = rx_.front();
    rx_.pop_front();
    update_rts();
    return byte;
}

uint32_t SimUart::read(uint32_t offset) {
    // Only these show the transmitter's progress.
    if (offset == VemoHalSerialRegLsr || offset == VemoHalSerialRegUsr) settle_tx();
    const bool dlab = (lcr_ & kLcrDlab) != 0;
    switch (offset) {
        case VemoHalSerialRegRbrThrDll:
            return dlab ? dll_ : pop_rx();
        case VemoHalSerialRegIerDlh:
            return dlab ? dlh_ : ier_;
        case VemoHalSerialRegIirFcr: {
            const uint32_t fifo_bits = fifo_enabled_ ? 0xC0 : 0x00;
            const bool rx_irq = (ier_ & 0x01) && !rx_.empty();
            return fifo_bits | (rx_irq ? 0x04 : 0x01);
        }
        case VemoHalSerialRegLcr:
            return lcr_;
        case VemoHalSerialRegMcr:
            return mcr_;
        case VemoHalSerialRegLsr: {
            uint32_t lsr = 0;
            if (!rx_.empty()) lsr |= kLsrDr;
            if (overrun_flag_) lsr |= kLsrOe;
            overrun_flag_ = false;
            if (tx_.empty()) lsr |= kLsrThre;
            if (tx_.empty() && !tx_busy_) lsr |= kLsrTemt;
            return lsr;
        }
        case VemoHalSerialRegMsr:
            return line_ && line_->cts_asserted() ? kMsrCts : 0;
        case VemoHalSerialRegUsr: {
            uint32_t usr = 0;
            if (tx_busy_ || !tx_.empty()) usr |= kUsrBusy;
            if (!timed_ || tx_.size() < depth()) usr |= kUsrTfnf;
            if (tx_.empty()) usr |= kUsrTfe;
            if (!rx_.empty()) usr |= kUsrRfne;
            if (rx_.size() >= depth()) usr |= kUsrRff;
            return usr;
        }
        case VemoHalSerialRegSfe:
            return fifo_enabled_ ? 1 : 0;
        case VemoHalSerialRegDlf:
            return dlf_;
        default:
            return 0;
    }
}

void SimUart::write(uint32_t offset, uint32_t value) {
    settle_line();
    settle_tx();
    const bool dlab = (lcr_ & kLcrDlab) != 0;
    switch (offset) {
        case VemoHalSerialRegRbrThrDll:
            if (dlab) {
                dll_ = value & 0xFF;
            } else {
                push_tx(static_cast<uint8_t>(value));
            }
            break;
        case VemoHalSerialRegIerDlh:
            if (dlab) {
                dlh_ = value & 0xFF;
            } else {
                ier_ = value & 0xFF;
            }
            break;
        case VemoHalSerialRegIirFcr:
            fifo_enabled_ = (value & 0x01) != 0;
            if (value & 0x02) reset_rx();
            if (value & 0x04) reset_tx();
            break;
        case VemoHalSerialRegLcr:
            lcr_ = value & 0xFF;
            break;
        case VemoHalSerialRegMcr:
            mcr_ = value & 0x3F;
            break;
        case VemoHalSerialRegSrr:
            if (value & 0x01) {
                power(powered_);
                return;
            }
            if (value & 0x02) reset_rx();
            if (value & 0x04) reset_tx();
            break;
        case VemoHalSerialRegSfe:
            fifo_enabled_ = (value & 0x01) != 0;
            break;
        case VemoHalSerialRegDmasa:
            break;  // requests are recomputed from the FIFO levels
        case VemoHalSerialRegDlf:
            dlf_ = value & 0x3F;
            break;
        default:
            break;
    }
    update_rts();
    tx_kick();
}

void SimUart::push_tx(uint8_t byte) {
    if (!powered_) return;
    if (!timed_) {
        if (line_) line_->on_tx_byte(byte);
        return;
    }
    if (tx_.size() >= depth()) return;  // written into a full FIFO: lost, as on the chip
    tx_.push_back(byte);
    tx_kick();
}

void SimUart::dma_tx_put(uint8_t byte) { push_tx(byte); }

uint8_t SimUart::dma_rx_take() { return pop_rx(); }

void SimUart::cts_changed() { tx_kick(); }

void SimUart::tx_kick() {
    uint64_t end;
    if (tx_start(sim_now_ns(), &end) && !tx_run_start(end)) {
        tx_event_ = sim_event_schedule(end, tx_event, this);
    }
}

bool SimUart::tx_start(uint64_t at, uint64_t* end) {
    if (!timed_ || tx_busy_ || tx_.empty() || !line_ready()) return false;
    // Auto CTS: a byte starts only while the far end is ready.
    if (auto_flow() && !(line_ && line_->cts_asserted())) return false;
    tx_shift_ = tx_.front();
    tx_.pop_front();
    tx_busy_ = true;
    *end = tx_clock_.next_byte_end(at, divisor(), SIM_CORE_CLOCK_HZ);
    sim_dma_service_tx(this);
    return true;
}

void SimUart::tx_event(void* context) { static_cast<SimUart*>(context)->tx_done(); }

void SimUart::tx_done() {
    tx_event_ = 0;
    for (;;) {
        tx_busy_ = false;
        if (line_) line_->on_tx_byte(tx_shift_);
        uint64_t end;
        if (!tx_start(sim_now_ns(), &end)) return;
        if (tx_run_start(end)) return;
        // Back to back bytes with nothing else due in between: no event per byte.
        if (!sim_event_continue_at(end)) {
            tx_event_ = sim_event_schedule(end, tx_event, this);
            return;
        }
    }
}

// The byte in the shift register has just started and ends at first_end. While the FIFO and
// the transmit channel only feed the line (every register access, a new transfer, a power or
// CTS change settles first), the bytes up to the channel's completion go as one run: each
// byte ends when it would one by one, the line gets them together at the last one's end.
bool SimUart::tx_run_start(uint64_t first_end) {
    if (!line_) return false;
    const uint8_t* dma_data = nullptr;
    const size_t dma_left = sim_dma_tx_left(this, &dma_data);
    if (dma_left != 0 && tx_.size() < depth()) return false;  // the channel is still filling it
    // The last byte of the run is the one whose end starts the channel's last byte into the
    // FIFO, so the completion is pended on time.
    size_t size = dma_left != 0 ? dma_left : 1 + tx_.size();
    size = std::min(size, line_->tx_run_limit());
    if (size < 2) return false;
    // Byte i of the run ends at tx_clock_.end_after(i) (byte 0 at first_end).
    const uint64_t last_start = size == 2 ? first_end : tx_clock_.end_after(size - 2);
    const uint64_t last_end = tx_clock_.end_after(size - 1);
    tx_run_.active = true;
    tx_run_.size = size;
    tx_run_.dma_left = dma_left;
    tx_run_.dma_data = dma_data;
    tx_run_.first_end = first_end;
    tx_run_.last_start = last_start;
    tx_run_.last_end = last_end;
    // The end is scheduled when the last byte starts, as one by one, so events due at the
    // same instant keep their order.
    tx_run_.event = sim_event_schedule(last_start, tx_run_last_event, this);
    return true;
}

void SimUart::tx_run_last_event(void* context) {
    auto* uart = static_cast<SimUart*>(context);
    uart->tx_run_.event = sim_event_schedule(uart->tx_run_.last_end, tx_run_end_event, uart);
}

void SimUart::tx_run_end_event(void* context) { static_cast<SimUart*>(context)->tx_run_settle(true); }

void SimUart::tx_run_settle(bool at_end) {
    const TxRun run = tx_run_;
    tx_run_.active = false;
    if (!at_end) sim_event_cancel(run.event);
    // Bytes that have ended: an event at that very instant was queued before the byte began
    // (the byte's own event would have run after it); firmware and driver code run after all
    // events due.
    const uint64_t now = sim_now_ns();
    const bool in_event = chip_in_event();
    auto has_ended = [&](size_t index) {
        const uint64_t end = index == 0 ? run.first_end : tx_clock_.end_after(index);
        return in_event ? end < now : end <= now;
    };
    size_t ended = run.size;
    if (!at_end) {
        // The first byte that has not ended.
        size_t low = 0, high = run.size;
        while (low < high) {
            const size_t mid = low + (high - low) / 2;
            if (has_ended(mid)) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        ended = low;
    }
    if (ended == 0) {
        tx_event_ = sim_event_schedule(run.first_end, tx_event, this);
        return;
    }
    // As one by one: the bytes up to the one that has just ended left, the FIFO moved on by
    // as many and the channel refilled it. The run's bytes in order: the shift register, the
    // FIFO, the channel's memory.
    const size_t fifo_size = tx_.size();
    const size_t fifo_last = std::min(ended - 1 + fifo_size, fifo_size + run.dma_left);
    std::vector<uint8_t>& bytes = tx_run_bytes_;
    bytes.clear();
    bytes.push_back(tx_shift_);
    while (!tx_.empty()) {
        bytes.push_back(tx_.front());
        tx_.pop_front();
    }
    const size_t needed = std::max(ended, fifo_last + 1);
    if (needed > bytes.size()) {
        bytes.insert(bytes.end(), run.dma_data, run.dma_data + (needed - bytes.size()));
    }
    for (size_t i = ended; i <= fifo_last; ++i) tx_.push_back(bytes[i]);
    if (run.dma_left != 0 && ended > 1) sim_dma_tx_advance(this, static_cast<uint32_t>(ended - 1));
    uint64_t end = ended == 1 ? run.first_end : tx_clock_.end_after(ended - 1);
    tx_clock_.skip(ended - 1);
    tx_busy_ = false;
    line_->on_tx_bytes(bytes.data(), ended);
    if (!tx_start(end, &end)) return;
    if (!at_end) {
        tx_event_ = sim_event_schedule(end, tx_event, this);
        return;
    }
    if (tx_run_start(end)) return;
    if (sim_event_continue_at(end)) {
        tx_done();
        return;
    }
    tx_event_ = sim_event_schedule(end, tx_event, this);
}

void SimUart::receive(uint8_t byte) {
    if (!line_ready()) return;
    if (rx_.size() >= depth()) {
        overrun_flag_ = true;
        ++overruns_;
    } else {
        rx_.push_back(byte);
    }
    update_rts();
    sim_dma_service();
}

// The blocks are never destroyed: the wire and the log may still be used while the process
// exits.
SimUart& sim_uart_usart0() {
    static SimUart* uart = [] {
        auto* u = new SimUart(VEMO_HAL_SERIAL_USART0_BASE, true);
        u->connect(sim_wire_line());
        return u;
    }();
    return *uart;
}

SimUart& sim_uart_uart1() {
    static SimUart* uart = new SimUart(VEMO_HAL_SERIAL_UART1_BASE, true);
    return *uart;
}

SimUart& sim_uart_ulpuart() {
    static SimUart* uart = [] {
        auto* u = new SimUart(VEMO_HAL_SERIAL_ULPUART_BASE, false);
        u->connect(new LogLine);
        return u;
    }();
    return *uart;
}

SimUart* sim_uart_at(uintptr_t address, uint32_t* offset) {
    constexpr uintptr_t kBlockSize = 0x100;
    for (SimUart* uart : {&sim_uart_usart0(), &sim_uart_uart1(), &sim_uart_ulpuart()}) {
        if (address >= uart->base() && address < uart->base() + kBlockSize) {
            *offset = static_cast<uint32_t>(address - uart->base());
            return uart;
        }
    }
    return nullptr;
}
