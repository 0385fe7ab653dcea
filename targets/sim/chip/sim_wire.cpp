// The wire between USART0 and the far end: the far end's bytes are clocked onto the line at
// the UART's rate and held while USART0's RTS is off; bytes from USART0 reach the far end as
// they complete. Faults are applied to bytes as they cross.
#include "sim_wire.h"

#include <deque>
#include <vector>

#include "sim_chip.h"

#include "sim_uart.h"

namespace {

struct Corruption {
    uint64_t index;
    uint8_t xor_mask;
};

class Wire : public SimUartLine {
   public:
    void attach(SimWireFarEnd* far_end) {
        far_end_ = far_end;
        if (far_end_) far_end_->on_rts(sim_uart_usart0().rts_asserted());
    }

    void send(const uint8_t* data, size_t size) {
        to_coprocessor_.insert(to_coprocessor_.end(), data, data + size);
        pump();
    }

    void set_far_rts(bool asserted) {
        if (far_rts_ == asserted) return;
        far_rts_ = asserted;
        sim_uart_usart0().cts_changed();
    }

    bool far_rts() const { return far_rts_; }
    size_t pending() const { return to_coprocessor_.size(); }

    void corrupt_to_far_end(size_t after, uint8_t mask) {
        to_far_corruptions_.push_back({bytes_to_far_ + after, mask});
    }
    void corrupt_to_coprocessor(size_t after, uint8_t mask) {
        to_coprocessor_corruptions_.push_back({started_to_coprocessor_ + after, mask});
    }
    void drop_to_coprocessor(size_t after, size_t count) {
        drop_from_ = started_to_coprocessor_ + after;
        drop_to_ = drop_from_ + count;
    }

    uint64_t bytes_to_far_end() const { return bytes_to_far_; }
    uint64_t bytes_to_coprocessor() const { return bytes_to_coprocessor_; }

    // SimUartLine
    void on_tx_byte(uint8_t byte) override {
        byte = apply(to_far_corruptions_, bytes_to_far_, byte);
        ++bytes_to_far_;
        if (far_end_) far_end_->on_byte(byte);
    }
    bool cts_asserted() override { return far_rts_; }
    void on_rts(bool asserted) override {
        if (far_end_) far_end_->on_rts(asserted);
    }
    void on_receive_ready() override { pump(); }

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
        shift_ = to_coprocessor_.front();
        to_coprocessor_.pop_front();
        shift_index_ = started_to_coprocessor_++;
        const uint64_t end = clock_.next_byte_end(sim_now_ns(), uart.divisor(), SIM_CORE_CLOCK_HZ);
        sim_event_schedule(end, arrived, this);
    }

    static void arrived(void* context) {
        auto* wire = static_cast<Wire*>(context);
        wire->in_flight_ = false;
        ++wire->bytes_to_coprocessor_;
        const uint64_t index = wire->shift_index_;
        if (index < wire->drop_from_ || index >= wire->drop_to_) {
            sim_uart_usart0().receive(apply(wire->to_coprocessor_corruptions_, index, wire->shift_));
        }
        wire->pump();
    }

    SimWireFarEnd* far_end_ = nullptr;
    bool far_rts_ = false;
    std::deque<uint8_t> to_coprocessor_;
    bool in_flight_ = false;
    uint8_t shift_ = 0;
    uint64_t shift_index_ = 0;
    uint64_t started_to_coprocessor_ = 0;
    uint64_t bytes_to_coprocessor_ = 0;
    uint64_t bytes_to_far_ = 0;
    uint64_t drop_from_ = 0, drop_to_ = 0;
    std::vector<Corruption> to_far_corruptions_;
    std::vector<Corruption> to_coprocessor_corruptions_;
    SimLineClock clock_;
};

// Never destroyed: a far end may detach while the process exits.
Wire& wire() {
    static Wire* instance = new Wire;
    return *instance;
}

}  // namespace

SimUartLine* sim_wire_line() { return &wire(); }

void sim_wire_attach(SimWireFarEnd* far_end) { wire().attach(far_end); }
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
