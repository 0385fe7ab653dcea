// Simulated 16550-style UART blocks of the chip: registers, 16-byte FIFOs, auto RTS/CTS, line
// timing of 10 bit times per byte at the programmed divisor, and the DMA request lines.
// Runs on the simulated processor's timeline: register access from firmware code, line
// events as simulated hardware.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Times bytes sent back to back on one line without drift (the bit time is not a whole
// number of nanoseconds at high rates).
class SimLineClock {
   public:
    // End of a byte that starts now, at divisor d (1/64 units) of clock_hz.
    uint64_t next_byte_end(uint64_t now_ns, uint32_t divisor, uint32_t clock_hz);
    // The end of the n-th byte (n >= 1) after the last one timed, sent back to back at the
    // same rate; skip(n) times those bytes, as n calls of next_byte_end would.
    uint64_t end_after(uint64_t n) const;
    void skip(uint64_t n);

   private:
    // Time since the epoch is bytes * step / unit; kept as quotient and remainder, so each
    // byte costs additions.
    uint64_t epoch_ns_ = 0;
    uint64_t quotient_ = 0, remainder_ = 0;
    uint64_t step_quotient_ = 0, step_remainder_ = 0, unit_ = 1;
    uint64_t last_end_ns_ = UINT64_MAX;
    uint32_t divisor_ = 0;
    uint32_t clock_hz_ = 0;
};

// What is on the other side of a UART's pins.
class SimUartLine {
   public:
    virtual ~SimUartLine() = default;
    // A byte has fully left the transmit pin.
    virtual void on_tx_byte(uint8_t byte) = 0;
    // Bytes sent back to back as one run: the last has just fully left the pin.
    virtual void on_tx_bytes(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) on_tx_byte(data[i]);
    }
    // How many bytes, from the one starting now, the far side may get as one run when the
    // last of them ends (it acts on none before that one). 1: byte by byte.
    virtual size_t tx_run_limit() { return 1; }
    // The CTS input: true while the far end asserts its RTS.
    virtual bool cts_asserted() = 0;
    // The UART's RTS output changed level.
    virtual void on_rts(bool asserted) { (void)asserted; }
    // Something that lets the far end send may have changed (rate, RTS, FIFO room).
    virtual void on_receive_ready() {}
    // The UART's settings or its receive DMA are about to change: bytes the line moves in
    // bulk become single bytes again from now on.
    virtual void settle() {}
};

// A FIFO of the UART: a ring of 16 bytes (callers keep to the depth).
class SimUartFifo {
   public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    void clear() { head_ = size_ = 0; }
    uint8_t front() const { return data_[head_]; }
    void push_back(uint8_t byte) {
        data_[(head_ + size_) % kCapacity] = byte;
        ++size_;
    }
    void pop_front() {
        head_ = (head_ + 1) % kCapacity;
        --size_;
    }

   private:
    static constexpr uint32_t kCapacity = 16;
    uint8_t data_[kCapacity] = {};
    uint32_t head_ = 0, size_ = 0;
};

class SimUart {
   public:
    // A timed UART clocks bytes onto the line; an untimed one (the log UART) hands each byte
    // over as it is written and never fills.
    SimUart(uintptr_t base, bool timed);

    uintptr_t base() const { return base_; }
    void connect(SimUartLine* line) { line_ = line; }

    // Power cycles clear everything, as the clock gate does on the chip.
    void power(bool on);
    uint32_t read(uint32_t offset);
    void write(uint32_t offset, uint32_t value);

    // Line side.
    bool line_ready() const;       // powered and a rate is programmed
    uint32_t divisor() const;      // 1/64 units
    bool rts_asserted() const;     // ready to receive
    void receive(uint8_t byte);    // a byte has fully arrived on the receive pin
    void cts_changed();            // the far end's RTS moved
    size_t rx_level() const { return rx_.size(); }
    void settle_line() {
        if (line_) line_->settle();
    }
    // Ends a transmit run early: the bytes that have left by now reach the line, the one on
    // it goes on as a single byte.
    void settle_tx() {
        if (tx_run_.active) tx_run_settle(false);
    }
    bool overrun_seen() const { return overruns_ != 0; }
    size_t overruns() const { return overruns_; }

    // DMA request lines.
    bool dma_rx_request() const { return !rx_.empty(); }
    uint8_t dma_rx_take();
    bool dma_tx_request() const { return timed_ && powered_ && tx_.size() < depth(); }
    void dma_tx_put(uint8_t byte);

   private:
    static constexpr uint32_t kFifoDepth = 16;
    // Auto RTS drops with this many bytes waiting, so a byte already on its way still fits.
    static constexpr uint32_t kRtsThreshold = 14;

    uint32_t depth() const { return fifo_enabled_ ? kFifoDepth : 1; }
    bool auto_flow() const { return (mcr_ & 0x20) != 0; }
    void reset_rx();
    void reset_tx();
    void push_tx(uint8_t byte);
    void tx_kick();
    // The next byte onto the line at `at`; false when none can start.
    bool tx_start(uint64_t at, uint64_t* end);
    void tx_done();
    void tx_schedule(uint64_t end);
    bool tx_run_start(uint64_t first_end);
    uint8_t tx_run_byte(size_t index) const;
    void tx_run_settle(bool at_end);
    void update_rts();
    uint8_t pop_rx();
    static void tx_event(void* context);
    static void tx_run_last_event(void* context);
    static void tx_run_end_event(void* context);

    // Bytes going out back to back from the FIFO and the transmit DMA channel while nothing
    // can see them on their way: one event at the end instead of one per byte. Byte 0 is the
    // one in the shift register; the FIFO and the channel are as they were when it started.
    struct TxRun {
        bool active = false;
        size_t size = 0;             // bytes that end within the run
        size_t dma_left = 0;         // the channel's bytes not yet in the FIFO
        const uint8_t* dma_data = nullptr;
        uint64_t first_end = 0;      // of byte 0
        uint64_t last_start = 0;     // end of the byte before the last
        uint64_t last_end = 0;
        uint64_t event = 0;
    };
    TxRun tx_run_;
    std::vector<uint8_t> tx_run_bytes_;

    const uintptr_t base_;
    const bool timed_;
    SimUartLine* line_ = nullptr;
    bool powered_ = false;
    uint32_t ier_ = 0, lcr_ = 0, mcr_ = 0, dll_ = 0, dlh_ = 0, dlf_ = 0;
    bool fifo_enabled_ = false;
    bool overrun_flag_ = false;
    size_t overruns_ = 0;
    SimUartFifo rx_;
    SimUartFifo tx_;
    bool tx_busy_ = false;
    uint8_t tx_shift_ = 0;
    uint64_t tx_event_ = 0;
    bool rts_level_ = false;
    SimLineClock tx_clock_;
};

// The three blocks of the chip.
SimUart& sim_uart_usart0();
SimUart& sim_uart_uart1();
SimUart& sim_uart_ulpuart();
// USART0's far side: the wire of sim_wire.h.
SimUartLine* sim_wire_line();
// The block at a register address, and the offset within it; null when none.
SimUart* sim_uart_at(uintptr_t address, uint32_t* offset);
