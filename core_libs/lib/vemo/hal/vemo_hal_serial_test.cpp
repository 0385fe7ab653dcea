// Serial driver and serial control on the simulated chip: rate checks and divisors, line
// timing, flow control both ways, polled limits, DMA limits, pins, and the log port.
#include <vemo/hal/vemo_hal_serial.h>

#include <gtest/gtest.h>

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
