// Serial driver and serial control on the simulated chip: rate checks and divisors, line
// timing, flow control both ways, polled limits, DMA limits, pins, and the log port.
#include <vemo/hal/vemo_hal_serial.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <board/sim_board.h>
#include <support/firmware_test.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/thread.h>

namespace {

const auto kCrashed = testing::ExitedWithCode(SIM_EXIT_CRASH);

class RecordingFarEnd : public SimWireFarEnd {
   public:
    void on_byte(uint8_t byte) override {
        bytes.push_back(byte);
        last_byte_ns = sim_now_ns();
    }
    void on_rts(bool asserted) override { coprocessor_rts = asserted; }

    std::vector<uint8_t> bytes;
    uint64_t last_byte_ns = 0;
    bool coprocessor_rts = false;
};

VemoHalSerialHandle usart0 = {VemoHalSerialIdUsart0, false};

void open_usart0(VemoHalSerialHwFlowControl flow) {
    vemo_hal_serial_init(&usart0, 11250000);
    vemo_hal_serial_set_hw_flow_control(&usart0, flow);
}

TEST(SerialBaudRate, LimitsAndDivisors) {
    VemoHalSerialHandle handle = {VemoHalSerialIdUart1, false};
    struct RateCase {
        uint32_t baud;
        bool supported;
    };
    for (const RateCase& c : {RateCase{9599, false}, RateCase{9600, true}, RateCase{230400, true},
                              RateCase{11250000, true}, RateCase{11250001, false},
                              RateCase{0, false}}) {
        EXPECT_EQ(vemo_hal_serial_is_baud_rate_supported(&handle, c.baud), c.supported) << c.baud;
    }
    struct DivisorCase {
        uint32_t baud;
        uint8_t dll, dlh, dlf;
    };
    // 180 MHz core clock: d = 720e6 / baud in 1/64 units.
    for (const DivisorCase& c : {DivisorCase{11250000, 1, 0, 0}, DivisorCase{230400, 48, 0, 53},
                                 DivisorCase{9600, 147, 4, 56}}) {
        const VemoHalSerialDivisor d = vemo_hal_serial_compute_divisor(180000000, c.baud);
        EXPECT_EQ(d.dll, c.dll) << c.baud;
        EXPECT_EQ(d.dlh, c.dlh) << c.baud;
        EXPECT_EQ(d.dlf, c.dlf) << c.baud;
    }
}

// 1024 bytes at 11 250 000 baud occupy 10 240 bit times: 910 222.2 ns.
TEST(SerialUsart0, DmaFrameTakesTenBitTimesPerByte) {
    static RecordingFarEnd far_end;
    static uint64_t started_ns = 0, completed_ns = 0;
    sim_wire_attach(&far_end);
    sim_wire_set_far_rts(true);
    run_in_firmware([] {
        static uint8_t frame[1024];
        for (size_t i = 0; i < sizeof(frame); ++i) frame[i] = static_cast<uint8_t>(i * 3);
        open_usart0(VemoHalSerialHwFlowControlRtsCts);
        vemo_hal_serial_set_tx_callback(
            &usart0, [](VemoHalSerialHandle*, VemoHalSerialTxEvent, void*) { completed_ns = sim_now_ns(); },
            nullptr);
        vemo_hal_serial_dma_init(&usart0);
        started_ns = sim_now_ns();
        vemo_hal_serial_dma_tx(&usart0, frame, sizeof(frame));
        vemo_delay_ms(5);
    });
    ASSERT_EQ(far_end.bytes.size(), 1024u);
    for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(far_end.bytes[i], static_cast<uint8_t>(i * 3)) << i;
    EXPECT_EQ(far_end.last_byte_ns - started_ns, 910223u);
    // The DMA is done once the last byte is in the FIFO, 16 bytes before the line is.
    EXPECT_GT(completed_ns, started_ns);
    EXPECT_LT(completed_ns, far_end.last_byte_ns);
}

// The far end's RTS off stalls our transmitter; nothing is lost when it comes back.
TEST(SerialUsart0, FarRtsOffStallsTransmitter) {
    static RecordingFarEnd far_end;
    static size_t written_stalled = 0, written_timeout0 = 0;
    sim_wire_attach(&far_end);
    run_in_firmware([] {
        open_usart0(VemoHalSerialHwFlowControlRtsCts);
        std::vector<uint8_t> data(40);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
        written_timeout0 = vemo_hal_serial_tx(&usart0, data.data(), data.size(), 0);
        written_stalled = vemo_hal_serial_tx(&usart0, data.data(), data.size(), 5);
        EXPECT_FALSE(vemo_hal_serial_tx_wait_complete(&usart0, 5));
        EXPECT_TRUE(far_end.bytes.empty());
        sim_wire_set_far_rts(true);
        EXPECT_TRUE(vemo_hal_serial_tx_wait_complete(&usart0, 5));
        vemo_delay_ms(1);
    });
    EXPECT_EQ(written_timeout0, 0u);
    EXPECT_EQ(written_stalled, 16u);  // the FIFO took what it could hold
    ASSERT_EQ(far_end.bytes.size(), 16u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(far_end.bytes[i], i);
}

// A coprocessor that does not read drops its RTS: the far end holds its bytes, none lost.
TEST(SerialUsart0, FullReceiveFifoHoldsFarEnd) {
    static RecordingFarEnd far_end;
    sim_wire_attach(&far_end);
    sim_wire_set_far_rts(true);
    run_in_firmware([] {
        open_usart0(VemoHalSerialHwFlowControlRtsCts);
        EXPECT_TRUE(far_end.coprocessor_rts);
        EXPECT_FALSE(vemo_hal_serial_get_pin_state(&usart0, VemoHalSerialPinRts));
        std::vector<uint8_t> data(100);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(100 + i);
        sim_wire_send(data.data(), data.size());
        vemo_delay_ms(2);
        EXPECT_FALSE(far_end.coprocessor_rts);
        EXPECT_TRUE(vemo_hal_serial_get_pin_state(&usart0, VemoHalSerialPinRts));
        EXPECT_GT(sim_wire_pending_to_coprocessor(), 0u);
        std::vector<uint8_t> received;
        for (int spins = 0; received.size() < data.size() && spins < 100000; ++spins) {
            if (vemo_hal_serial_rx_available(&usart0)) {
                received.push_back(vemo_hal_serial_rx(&usart0));
            } else {
                vemo_delay_us(1);
            }
        }
        EXPECT_EQ(received, data);
    });
}

TEST(SerialUsart0, CtsPinFollowsFarRts) {
    run_in_firmware([] {
        open_usart0(VemoHalSerialHwFlowControlRtsCts);
        sim_wire_set_far_rts(false);
        EXPECT_TRUE(vemo_hal_serial_get_pin_state(&usart0, VemoHalSerialPinCts));
        sim_wire_set_far_rts(true);
        EXPECT_FALSE(vemo_hal_serial_get_pin_state(&usart0, VemoHalSerialPinCts));
        EXPECT_TRUE(vemo_hal_serial_get_pin_state(&usart0, VemoHalSerialPinTx));
    });
}

TEST(SerialUsart0, DmaOfExactly1024IsAccepted) {
    static bool received = false;
    run_in_firmware([] {
        static uint8_t buffer[1024];
        open_usart0(VemoHalSerialHwFlowControlRtsCts);
        vemo_hal_serial_set_rx_callback(
            &usart0, [](VemoHalSerialHandle*, VemoHalSerialRxEvent, void*) { received = true; },
            nullptr);
        vemo_hal_serial_dma_init(&usart0);
        vemo_hal_serial_dma_rx_start(&usart0, buffer, sizeof(buffer));
        const std::vector<uint8_t> data(1024, 0x42);
        sim_wire_send(data.data(), data.size());
        vemo_delay_ms(2);
    });
    EXPECT_TRUE(received);
}

// A far end that takes up to `quiet` bytes per call (1: byte by byte). With `frame` set it
// reads frames of that size, takes at most the rest of one per call and answers each with a
// byte the moment it is complete.
class RunFarEnd : public SimWireFarEnd {
   public:
    RunFarEnd(size_t quiet, size_t frame) : quiet_(quiet), frame_(frame) {}
    void on_byte(uint8_t byte) override { on_bytes(&byte, 1); }
    void on_bytes(const uint8_t* data, size_t size) override {
        EXPECT_LE(size, quiet_bytes());
        bytes.insert(bytes.end(), data, data + size);
        calls.push_back(Call{bytes.size(), sim_now_ns()});
        if (frame_ != 0 && bytes.size() % frame_ == 0) {
            const uint8_t reply = 0xA5;
            sim_wire_send(&reply, 1);
        }
    }
    size_t quiet_bytes() override {
        return frame_ == 0 ? quiet_ : std::min(quiet_, frame_ - bytes.size() % frame_);
    }
    void on_rts(bool) override {}

    struct Call {
        size_t bytes;  // received so far, the last of them now
        uint64_t at_ns;
    };
    std::vector<uint8_t> bytes;
    std::vector<Call> calls;

   private:
    size_t quiet_, frame_;
};

// What the coprocessor and the far end saw of one DMA transfer, times from its start.
struct TransferTrace {
    struct Probe {
        uint64_t at_ns;
        uint32_t usr, lsr;
        uint64_t to_far_end, to_coprocessor;
        bool operator==(const Probe&) const = default;
    };
    std::vector<Probe> probes;
    uint64_t completed_ns = 0;
    // When each byte reached the far end (0: in a call with later ones). A run's bytes come
    // at its last byte's end, or when something looks before that.
    std::vector<uint64_t> byte_ns;
    std::vector<uint8_t> bytes;
    size_t calls = 0;
};

constexpr size_t kTransferSize = 300;
uint64_t transfer_start_ns = 0;
uint64_t transfer_completed_ns = 0;

// The far end's RTS off at `off_ns` and on again at `on_ns` after the start, from events.
struct FarRtsStep {
    bool level;
};
void far_rts_event(void* context) { sim_wire_set_far_rts(static_cast<FarRtsStep*>(context)->level); }
void corrupt_event(void*) { sim_wire_corrupt_to_far_end(3, 0x10); }

// One transfer of kTransferSize bytes under `far_end`, with register reads at fixed delays,
// a CTS pause and two corruptions scheduled inside it (one by the firmware, one by an event).
TransferTrace run_transfer(RunFarEnd& far_end) {
    static uint8_t data[kTransferSize];
    for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    static FarRtsStep off{false}, on{true};
    TransferTrace trace;
    sim_wire_attach(&far_end);
    sim_wire_set_far_rts(true);
    vemo_delay_ms(2);  // every transfer starts at the same phase of the tick
    const uint64_t start = sim_now_ns();
    const uint64_t to_far_end = sim_wire_bytes_to_far_end();
    const uint64_t to_coprocessor = sim_wire_bytes_to_coprocessor();
    const uint64_t byte_ns = 889;
    sim_event_schedule(start + 101 * byte_ns + 300, far_rts_event, &off);
    sim_event_schedule(start + 130 * byte_ns, far_rts_event, &on);
    sim_event_schedule(start + 200 * byte_ns, corrupt_event, nullptr);
    sim_wire_corrupt_to_far_end(40, 0x01);
    transfer_start_ns = start;
    vemo_hal_serial_dma_tx(&usart0, data, sizeof(data));
    for (uint32_t delay_us : {0u, 10u, 3u, 40u, 20u, 1u, 300u}) {
        vemo_delay_us(delay_us);
        const uintptr_t base = VEMO_HAL_SERIAL_USART0_BASE;
        trace.probes.push_back(TransferTrace::Probe{
            sim_now_ns() - start, vemo_hal_serial_board_read(base + VemoHalSerialRegUsr),
            vemo_hal_serial_board_read(base + VemoHalSerialRegLsr),
            sim_wire_bytes_to_far_end() - to_far_end, sim_wire_bytes_to_coprocessor() - to_coprocessor});
    }
    vemo_delay_ms(2);
    while (vemo_hal_serial_rx_available(&usart0)) (void)vemo_hal_serial_rx(&usart0);
    trace.completed_ns = transfer_completed_ns - start;
    trace.bytes = far_end.bytes;
    trace.calls = far_end.calls.size();
    for (const RunFarEnd::Call& call : far_end.calls) {
        trace.byte_ns.resize(call.bytes, 0);
        trace.byte_ns[call.bytes - 1] = call.at_ns - start;
    }
    sim_wire_attach(nullptr);
    return trace;
}

// Bytes that leave as runs are seen exactly as one by one: register reads and the wire's
// counters mid-transfer, the DMA completion, the CTS pause (the byte on the line still goes),
// corruptions on exactly their bytes, and the far end's answers at each frame's end.
TEST(SerialUsart0, RunsLookLikeSingleBytes) {
    static std::vector<TransferTrace> traces;
    struct Variant {
        size_t quiet, frame;
    };
    static constexpr Variant kVariants[] = {{1, 0}, {SIZE_MAX, 0}, {1, 64}, {SIZE_MAX, 64}, {5, 0}};
    run_in_firmware([] {
        open_usart0(VemoHalSerialHwFlowControlRtsCts);
        vemo_hal_serial_set_tx_callback(
            &usart0,
            [](VemoHalSerialHandle*, VemoHalSerialTxEvent, void*) { transfer_completed_ns = sim_now_ns(); },
            nullptr);
        vemo_hal_serial_dma_init(&usart0);
        for (const Variant& v : kVariants) {
            RunFarEnd far_end(v.quiet, v.frame);
            traces.push_back(run_transfer(far_end));
        }
    });
    ASSERT_EQ(traces.size(), std::size(kVariants));
    const TransferTrace& bytewise = traces[0];
    ASSERT_EQ(bytewise.bytes.size(), kTransferSize);
    // The event's corruption hits the third byte after those that had arrived when it ran.
    const size_t event_corrupted =
        std::count_if(bytewise.byte_ns.begin(), bytewise.byte_ns.end(),
                      [](uint64_t at) { return at < 200 * 889; }) + 3;
    for (size_t i = 0; i < kTransferSize; ++i) {
        const uint8_t mask = i == 40 ? 0x01 : i == event_corrupted ? 0x10 : 0;
        EXPECT_EQ(bytewise.bytes[i], static_cast<uint8_t>((i * 7 + 1) ^ mask)) << i;
    }
    // The pause: the byte on the line when CTS dropped is the only one that ends in it.
    size_t in_pause = 0;
    for (uint64_t at : bytewise.byte_ns) in_pause += at > 101 * 889 + 300 && at < 130 * 889;
    EXPECT_EQ(in_pause, 1u);
    EXPECT_GT(bytewise.completed_ns, 0u);
    EXPECT_LT(bytewise.completed_ns, bytewise.byte_ns.back());
    for (size_t v = 1; v < traces.size(); ++v) {
        const TransferTrace& t = traces[v];
        const TransferTrace& reference = traces[kVariants[v].frame == 0 ? 0 : 2];
        SCOPED_TRACE(testing::Message() << "variant " << v);
        EXPECT_EQ(t.probes, reference.probes);
        EXPECT_EQ(t.completed_ns, reference.completed_ns);
        EXPECT_EQ(t.bytes, reference.bytes);
        ASSERT_EQ(t.byte_ns.size(), reference.byte_ns.size());
        // Never before its time; on time where the far end acts (a frame's last byte).
        const size_t frame = kVariants[v].frame;
        for (size_t i = 0; i < t.byte_ns.size(); ++i) {
            if (t.byte_ns[i] != 0) {
                EXPECT_GE(t.byte_ns[i], reference.byte_ns[i]) << i;
            }
            if (frame != 0 && (i + 1) % frame == 0) {
                EXPECT_EQ(t.byte_ns[i], reference.byte_ns[i]) << i;
            }
        }
        if (kVariants[v].quiet > 1) {
            EXPECT_LT(t.calls, kTransferSize / 4);  // runs were taken
        }
    }
}

TEST(SerialMisuseDeath, StopsTheSystem) {
    struct Case {
        const char* name;
        void (*misuse)();
    };
    const Case cases[] = {
        {"dma of 1025", [] {
             static uint8_t buffer[1025];
             open_usart0(VemoHalSerialHwFlowControlRtsCts);
             vemo_hal_serial_dma_init(&usart0);
             vemo_hal_serial_dma_tx(&usart0, buffer, sizeof(buffer));
         }},
        {"rx dma of 1025", [] {
             static uint8_t buffer[1025];
             open_usart0(VemoHalSerialHwFlowControlRtsCts);
             vemo_hal_serial_dma_rx_start(&usart0, buffer, sizeof(buffer));
         }},
        {"null handle", [] { vemo_hal_serial_tx(nullptr, reinterpret_cast<const uint8_t*>("x"), 1, 0); }},
        {"null buffer", [] { vemo_hal_serial_tx(&usart0, nullptr, 1, 0); }},
        {"zero length", [] { vemo_hal_serial_tx(&usart0, reinterpret_cast<const uint8_t*>("x"), 0, 0); }},
        {"unknown port", [] {
             VemoHalSerialHandle bad = {VemoHalSerialIdMax, false};
             vemo_hal_serial_rx_available(&bad);
         }},
        {"flow control 2", [] {
             open_usart0(VemoHalSerialHwFlowControlNone);
             vemo_hal_serial_set_hw_flow_control(&usart0, static_cast<VemoHalSerialHwFlowControl>(2));
         }},
        {"init twice", [] {
             open_usart0(VemoHalSerialHwFlowControlNone);
             open_usart0(VemoHalSerialHwFlowControlNone);
         }},
        {"rate 0", [] { vemo_hal_serial_init(&usart0, 0); }},
        {"pin 4", [] { vemo_hal_serial_get_pin_state(&usart0, VemoHalSerialPinMax); }},
        {"absent pin", [] {
             VemoHalSerialHandle uart1 = {VemoHalSerialIdUart1, false};
             vemo_hal_serial_get_pin_state(&uart1, VemoHalSerialPinCts);
         }},
        {"log rate above 4 Mbaud", [] {
             vemo_hal_serial_control_set_logging_config(VemoHalSerialIdUlpuart, 4000001);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(run_in_firmware(c.misuse), kCrashed, "vemo_check failed") << c.name;
    }
}

// Serial control: the log port is handed over and back, and a held port is refused.
TEST(SerialControl, AcquiringTheLogPortDetachesTheLog) {
    run_in_firmware([] {
        sim_log_detach();
        vemo_hal_serial_control_init();
        vemo_log_print_format(VemoLogLevelInfo, "Test", "before acquire");
        EXPECT_FALSE(vemo_hal_serial_control_is_busy(VemoHalSerialIdUlpuart));
        VemoHalSerialHandle* log_port = vemo_hal_serial_control_acquire(VemoHalSerialIdUlpuart);
        ASSERT_NE(log_port, nullptr);
        EXPECT_TRUE(vemo_hal_serial_control_is_busy(VemoHalSerialIdUlpuart));
        EXPECT_EQ(vemo_hal_serial_control_acquire(VemoHalSerialIdUlpuart), nullptr);
        vemo_log_print_format(VemoLogLevelInfo, "Test", "while acquired");
        vemo_hal_serial_control_release(log_port);
        EXPECT_FALSE(vemo_hal_serial_control_is_busy(VemoHalSerialIdUlpuart));
        vemo_log_print_format(VemoLogLevelInfo, "Test", "after release");

        // Other ports leave the log alone.
        VemoHalSerialHandle* uart1 = vemo_hal_serial_control_acquire(VemoHalSerialIdUart1);
        ASSERT_NE(uart1, nullptr);
        vemo_log_print_format(VemoLogLevelInfo, "Test", "uart1 held");
    });
    const std::string log = captured_log();
    EXPECT_NE(log.find("before acquire"), std::string::npos);
    EXPECT_EQ(log.find("while acquired"), std::string::npos);
    EXPECT_NE(log.find("after release"), std::string::npos);
    EXPECT_NE(log.find("uart1 held"), std::string::npos);
}

TEST(SerialControl, LoggingCanMoveToAnotherPortOrNowhere) {
    run_in_firmware([] {
        sim_log_detach();
        vemo_hal_serial_control_init();
        vemo_hal_serial_control_set_logging_config(VemoHalSerialIdMax, 230400);
        vemo_log_print_format(VemoLogLevelInfo, "Test", "to nowhere");
        vemo_hal_serial_control_set_logging_config(VemoHalSerialIdUlpuart, 115200);
        vemo_log_print_format(VemoLogLevelInfo, "Test", "back on the log port");
    });
    const std::string log = captured_log();
    EXPECT_EQ(log.find("to nowhere"), std::string::npos);
    EXPECT_NE(log.find("back on the log port"), std::string::npos);
}

}  // namespace
