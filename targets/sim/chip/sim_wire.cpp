// The wire between USART0 and the far end: the far end's bytes are clocked onto the line at
// the UART's rate and held while USART0's RTS is off; bytes from USART0 reach the far end as
// they complete. Faults are applied to bytes as they cross.
#include "sim_wire.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "sim_chip.h"

#include "sim_dma.h"
#include "sim_uart.h"

namespace {

// Bytes waiting for the line, oldest first: a ring that only ever grows, so a steady stream
// of frames allocates nothing.
class ByteQueue {
   public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    uint8_t front() const { return ring_[head_]; }
    void pop_front(size_t n = 1) {
        head_ = (head_ + n) & mask();
        count_ -= n;
    }
    void push_back(const uint8_t* data, size_t n) {
        if (n == 0) return;
        reserve(count_ + n);
        copy_in((head_ + count_) & mask(), data, n);
        count_ += n;
    }
    void push_front(const uint8_t* data, size_t n) {
        if (n == 0) return;
        reserve(count_ + n);
        head_ = (head_ - n) & mask();
        copy_in(head_, data, n);
        count_ += n;
    }
    // The oldest n bytes into out (replacing its contents).
    void copy_front(size_t n, std::vector<uint8_t>* out) const {
        out->resize(n);
        if (n != 0) copy_out(out->data(), n);
    }

   private:
    size_t mask() const { return ring_.size() - 1; }
    void copy_in(size_t at, const uint8_t* data, size_t n) {
        const size_t first = std::min(n, ring_.size() - at);
        memcpy(ring_.data() + at, data, first);
        memcpy(ring_.data(), data + first, n - first);
    }
    void copy_out(uint8_t* out, size_t n) const {
        const size_t first = std::min(n, ring_.size() - head_);
        memcpy(out, ring_.data() + head_, first);
        memcpy(out + first, ring_.data(), n - first);
    }
    void reserve(size_t wanted) {
        if (wanted <= ring_.size()) return;
        size_t capacity = ring_.empty() ? 4096 : ring_.size();
        while (capacity < wanted) capacity *= 2;
        std::vector<uint8_t> grown(capacity);
        if (count_ != 0) copy_out(grown.data(), count_);
        ring_.swap(grown);
        head_ = 0;
    }

    std::vector<uint8_t> ring_;  // a power of two in size
    size_t head_ = 0;
    size_t count_ = 0;
};

struct Corruption {
    uint64_t index;
    uint8_t xor_mask;
};

class Wire : public SimUartLine {
   public:
    // Watching changes nothing on the line: no run is settled for it.
    void set_tap(SimWireTap* tap) { tap_ = tap; }

    void attach(SimWireFarEnd* far_end) {
        settle_to_far_end();
        far_end_ = far_end;
        if (far_end_) far_end_->on_rts(sim_uart_usart0().rts_asserted());
    }

    void send(const uint8_t* data, size_t size) {
        settle_to_far_end();
        to_coprocessor_.push_back(data, size);
        pump();
    }

    void set_far_rts(bool asserted) {
        settle_to_far_end();
        if (far_rts_ == asserted) return;
        far_rts_ = asserted;
        sim_uart_usart0().cts_changed();
    }

    bool far_rts() const { return far_rts_; }
    size_t pending() const {
        if (!run_active_) return to_coprocessor_.size();
        // Bytes of the run not started yet: each starts when the one before it ends.
        return to_coprocessor_.size() + run_.size() - std::min(run_.size(), run_bytes_ended() + 1);
    }

    void corrupt_to_far_end(size_t after, uint8_t mask) {
        settle_to_far_end();
        to_far_corruptions_.push_back({bytes_to_far_ + after, mask});
    }
    void corrupt_to_coprocessor(size_t after, uint8_t mask) {
        settle();
        to_coprocessor_corruptions_.push_back({started_to_coprocessor_ + after, mask});
    }
    void drop_to_coprocessor(size_t after, size_t count) {
        settle();
        drop_from_ = started_to_coprocessor_ + after;
        drop_to_ = drop_from_ + count;
    }

    uint64_t bytes_to_far_end() {
        settle_to_far_end();
        return bytes_to_far_;
    }
    // USART0 may be sending a run: what has arrived by now reaches the far end.
    static void settle_to_far_end() { sim_uart_usart0().settle_tx(); }
    uint64_t bytes_to_coprocessor() const {
        return bytes_to_coprocessor_ + (run_active_ ? run_bytes_ended() : 0);
    }

    // SimUartLine
    void on_tx_byte(uint8_t byte) override {
        byte = apply(to_far_corruptions_, bytes_to_far_, byte);
        ++bytes_to_far_;
        if (tap_) tap_->on_to_far_end(&byte, 1);
        if (far_end_) far_end_->on_byte(byte);
    }
    void on_tx_bytes(const uint8_t* data, size_t size) override {
        if (!to_far_corruptions_.empty()) {
            corrupted_.assign(data, data + size);
            for (size_t i = 0; i < size; ++i) {
                corrupted_[i] = apply(to_far_corruptions_, bytes_to_far_ + i, corrupted_[i]);
            }
            data = corrupted_.data();
        }
        bytes_to_far_ += size;
        if (tap_) tap_->on_to_far_end(data, size);
        if (far_end_) far_end_->on_bytes(data, size);
    }
    // Without a far end the bytes are lost as they come: any number at once.
    size_t tx_run_limit() override { return far_end_ ? far_end_->quiet_bytes() : SIZE_MAX; }
    bool cts_asserted() override { return far_rts_; }
    void on_rts(bool asserted) override {
        if (far_end_) far_end_->on_rts(asserted);
    }
    void on_receive_ready() override { pump(); }

    // Ends a run early: the bytes that have arrived by now are stored, the one on the line
    // finishes on its own, and the rest waits in the queue again.
    void settle() override {
        if (!run_active_) return;
        const size_t arrived = run_bytes_ended();
        if (arrived == run_.size()) return;  // its end is due now: the run ends as planned
        run_active_ = false;
        sim_event_cancel(run_event_);
        store_run(arrived);
        const size_t on_line = arrived;
        to_coprocessor_.push_front(run_.data() + on_line + 1, run_.size() - on_line - 1);
        // The line clock as it would be after starting the bytes up to the one on the line.
        const uint64_t end = run_end_of(on_line);
        clock_ = run_clock_;
        clock_.skip(on_line);
        shift_ = run_[on_line];
        shift_index_ = run_index_ + on_line;
        started_to_coprocessor_ = shift_index_ + 1;
        run_.clear();
        sim_event_schedule(end, arrived_event, this);
    }

   private:
    static uint8_t apply(std::vector<Corruption>& list, uint64_t index, uint8_t byte) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->index == index) {
                byte ^= it->xor_mask;
                list.erase(it);
                break;
            }
        }
        return byte;
    }

    // The far end's transmitter: honours USART0's RTS before every byte, as auto CTS does.
    void pump() {
        SimUart& uart = sim_uart_usart0();
        if (in_flight_ || to_coprocessor_.empty() || !uart.line_ready() || !uart.rts_asserted()) {
            return;
        }
        in_flight_ = true;
        if (start_run(uart)) return;
        shift_ = to_coprocessor_.front();
        to_coprocessor_.pop_front();
        shift_index_ = started_to_coprocessor_++;
        const uint64_t end = clock_.next_byte_end(sim_now_ns(), uart.divisor(), SIM_CORE_CLOCK_HZ);
        sim_event_schedule(end, arrived_event, this);
    }

    static void arrived_event(void* context) {
        auto* wire = static_cast<Wire*>(context);
        ++wire->bytes_to_coprocessor_;
        const uint64_t index = wire->shift_index_;
        if (index < wire->drop_from_ || index >= wire->drop_to_) {
            // The next byte starts once the UART and its DMA have taken this one (the same
            // instant), so that it sees the FIFO as the DMA left it.
            const uint8_t byte = apply(wire->to_coprocessor_corruptions_, index, wire->shift_);
            if (wire->tap_) wire->tap_->on_to_coprocessor(&byte, 1);
            sim_uart_usart0().receive(byte);
        }
        wire->in_flight_ = false;
        wire->pump();
    }

    // While USART0's receive FIFO is empty and its DMA channel takes every byte the moment it
    // arrives, nothing but the channel's completion is seen until the channel is full: the
    // bytes up to then go as one run with one event at its end. The UART and the DMA settle
    // the run before anything changes for them.
    bool start_run(SimUart& uart) {
        if (uart.rx_level() != 0) return false;
        const size_t room = sim_dma_rx_room(&uart);
        const size_t size = std::min(room, to_coprocessor_.size());
        if (size < 2) return false;
        const uint64_t first = started_to_coprocessor_;
        if (drop_to_ > first && drop_from_ < first + size) return false;
        to_coprocessor_.copy_front(size, &run_);
        to_coprocessor_.pop_front(size);
        run_index_ = first;
        started_to_coprocessor_ = first + size;
        run_first_end_ = clock_.next_byte_end(sim_now_ns(), uart.divisor(), SIM_CORE_CLOCK_HZ);
        run_clock_ = clock_;
        run_size_ = size;
        const uint64_t at = run_end_of(size - 1);
        clock_.skip(size - 1);
        run_active_ = true;
        run_event_ = sim_event_schedule(at, run_end_event, this);
        return true;
    }

    static void run_end_event(void* context) {
        auto* wire = static_cast<Wire*>(context);
        wire->run_active_ = false;
        wire->store_run(wire->run_.size());
        wire->run_.clear();
        wire->in_flight_ = false;
        wire->pump();
    }

    // Bytes of the run that have fully arrived by now.
    size_t run_bytes_ended() const {
        const uint64_t now = sim_now_ns();
        size_t low = 0, high = run_size_;
        while (low < high) {
            const size_t mid = low + (high - low) / 2;
            if (run_end_of(mid) <= now) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low;
    }

    // When byte `index` of the run ends: back to back from the first.
    uint64_t run_end_of(size_t index) const {
        return index == 0 ? run_first_end_ : run_clock_.end_after(index);
    }

    // The first `count` bytes of the run arrive: through the FIFO into the DMA channel.
    void store_run(size_t count) {
        if (count == 0) return;
        for (size_t i = 0; i < count && !to_coprocessor_corruptions_.empty(); ++i) {
            run_[i] = apply(to_coprocessor_corruptions_, run_index_ + i, run_[i]);
        }
        bytes_to_coprocessor_ += count;
        if (tap_) tap_->on_to_coprocessor(run_.data(), count);
        SimUart& uart = sim_uart_usart0();
        if (uart.line_ready() && uart.rx_level() == 0 && sim_dma_rx_room(&uart) >= count) {
            sim_dma_rx_store(&uart, run_.data(), static_cast<uint32_t>(count));
            return;
        }
        // Something changed at the very instant the run ends: byte by byte, as the line does.
        for (size_t i = 0; i < count; ++i) uart.receive(run_[i]);
    }

    SimWireFarEnd* far_end_ = nullptr;
    SimWireTap* tap_ = nullptr;
    bool far_rts_ = false;
    ByteQueue to_coprocessor_;
    bool in_flight_ = false;
    uint8_t shift_ = 0;
    uint64_t shift_index_ = 0;
    uint64_t started_to_coprocessor_ = 0;
    uint64_t bytes_to_coprocessor_ = 0;
    uint64_t bytes_to_far_ = 0;
    uint64_t drop_from_ = 0, drop_to_ = 0;
    std::vector<Corruption> to_far_corruptions_;
    std::vector<uint8_t> corrupted_;
    std::vector<Corruption> to_coprocessor_corruptions_;
    SimLineClock clock_;
    // A run of bytes on their way into the DMA channel (start_run).
    bool run_active_ = false;
    SimEventId run_event_ = 0;
    std::vector<uint8_t> run_;
    size_t run_size_ = 0;
    uint64_t run_index_ = 0;
    uint64_t run_first_end_ = 0;
    SimLineClock run_clock_;  // after timing the run's first byte
};

// Never destroyed: a far end may detach while the process exits.
Wire& wire() {
    static Wire* instance = new Wire;
    return *instance;
}

}  // namespace

SimUartLine* sim_wire_line() { return &wire(); }

void sim_wire_set_tap(SimWireTap* tap) { wire().set_tap(tap); }
void sim_wire_attach(SimWireFarEnd* far_end) { wire().attach(far_end); }
void sim_wire_settle(void) { sim_uart_usart0().settle_tx(); }
void sim_wire_send(const uint8_t* data, size_t size) { wire().send(data, size); }
void sim_wire_set_far_rts(bool asserted) { wire().set_far_rts(asserted); }
bool sim_wire_far_rts(void) { return wire().far_rts(); }
bool sim_wire_coprocessor_rts(void) { return sim_uart_usart0().rts_asserted(); }
size_t sim_wire_pending_to_coprocessor(void) { return wire().pending(); }
void sim_wire_corrupt_to_far_end(size_t after_bytes, uint8_t xor_mask) {
    wire().corrupt_to_far_end(after_bytes, xor_mask);
}
void sim_wire_drop_to_coprocessor(size_t after_bytes, size_t count) {
    wire().drop_to_coprocessor(after_bytes, count);
}
void sim_wire_corrupt_to_coprocessor(size_t after_bytes, uint8_t xor_mask) {
    wire().corrupt_to_coprocessor(after_bytes, xor_mask);
}
uint64_t sim_wire_bytes_to_far_end(void) { return wire().bytes_to_far_end(); }
uint64_t sim_wire_bytes_to_coprocessor(void) { return wire().bytes_to_coprocessor(); }
