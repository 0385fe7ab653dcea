// Interrupt layer: exception names, slot registration, dispatch in interrupt context.
#include <vemo/hal/vemo_hal_interrupt.h>

#include <gtest/gtest.h>
#include <string>

#include <board/sim_board.h>
#include <support/firmware_test.h>

namespace {

// Each misuse ends in a failed vemo_check, whose crash ends the simulator with this exit code.
const auto kCrashed = testing::ExitedWithCode(SIM_EXIT_CRASH);

// Mixes named numbers with the gaps next to them (7, 13, 16, 25, 46, 48, 56, 59, 61) and the ends
// 0, 1, 91 and 0xFFFFFFFF, all of which must give null.
TEST(InterruptNames, ByExceptionNumber) {
    struct Case {
        uint32_t number;
        const char* name;  // null: no name
    };
    const Case cases[] = {
        {0, nullptr},    {1, nullptr},          {2, "NMI"},          {3, "HardFault"},
        {4, "MemMgmt"},  {5, "BusFault"},       {6, "UsageFault"},   {7, nullptr},
        {11, "SVC"},     {12, "DebugMon"},      {13, nullptr},       {14, "PendSV"},
        {15, "SysTick"}, {16, nullptr},         {18, "TIMER0"},      {21, "TIMER3"},
        {24, "COMP1"},   {25, nullptr},         {26, "UDMA1"},       {45, "MCU_CAL_RTC"},
        {46, nullptr},   {47, "GPDMA"},         {48, nullptr},       {49, "UDMA0"},
        {54, "USART0"},  {55, "UART1"},         {56, nullptr},       {57, "EGPIO_WAKEUP"},
        {58, "I2C0"},    {59, nullptr},         {60, "SSISlave"},    {61, nullptr},
        {62, "GSPI0"},   {65, "QEI"},           {68, "EGPIO_PIN_0"}, {75, "EGPIO_PIN_7"},
        {80, "I2S0"},    {81, nullptr},         {85, "PLL_CLOCK"},   {90, "TASS_P2P"},
        {91, nullptr},   {0xFFFFFFFF, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        const char* name = vemo_hal_interrupt_get_name(c.number);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            // ASSERT_NE leaves the test, so a missing name never reaches EXPECT_STREQ.
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.name);
        }
    }
}

// Filled in by record_call from interrupt context: how many times the isr ran, and the active
// exception it saw.
struct Seen {
    int calls = 0;
    uint32_t exception = 0;
};

// Recording the active exception lets the test check by name that each isr ran in its own
// interrupt.
void record_call(void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->calls++;
    seen->exception = vemo_hal_interrupt_get_active_exception();
}

// Device IRQ numbers are exception numbers minus 16, e.g. IRQ 2 is exception 18, TIMER0, and IRQ
// 49 is exception 65, QEI.
TEST(InterruptSlots, RegisteredIsrRunsInItsInterrupt) {
    struct Case {
        VemoHalInterruptId id;
        uint32_t irq;
        const char* name;
    };
    const Case cases[] = {
        {VemoHalInterruptIdTimer0, 2, "TIMER0"}, {VemoHalInterruptIdTimer1, 3, "TIMER1"},
        {VemoHalInterruptIdTimer2, 4, "TIMER2"}, {VemoHalInterruptIdTimer3, 5, "TIMER3"},
        {VemoHalInterruptIdQEI, 49, "QEI"},
    };
    // These host variables are captured by reference and read only after run_in_firmware has
    // returned.
    Seen seen[std::size(cases)];
    // Starts at 1, so the expected 0 shows that the thread's reading overwrote it.
    uint32_t thread_exception = 1;
    run_in_firmware([&] {
        vemo_hal_interrupt_init();
        thread_exception = vemo_hal_interrupt_get_active_exception();
        for (size_t i = 0; i < std::size(cases); i++) {
            vemo_hal_interrupt_set_isr_ex(cases[i].id, VemoHalInterruptPriorityHigh, record_call,
                                          &seen[i]);
            sim_irq_pend(cases[i].irq);
            // Clearing drops a pending request, as the next test shows, so a count of 1 proves the
            // pended interrupt was taken before this call.
            vemo_hal_interrupt_set_isr(cases[i].id, nullptr, nullptr);
        }
    });
    // Outside any handler the active exception is 0.
    EXPECT_EQ(thread_exception, 0u);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(seen[i].calls, 1);
        EXPECT_STREQ(vemo_hal_interrupt_get_name(seen[i].exception), cases[i].name);
    }
    // The pattern includes the colour reset that ends each log line's prefix after the tag.
    EXPECT_NE(captured_log().find("[VemoHalInterrupt] \033[0mInit OK\r\n"), std::string::npos);
}

// Emptying a slot disables the interrupt and drops a request that was pending meanwhile.
TEST(InterruptSlots, EmptySlotDropsPendingRequest) {
    Seen seen;
    run_in_firmware([&] {
        vemo_hal_interrupt_init();
        vemo_hal_interrupt_set_isr(VemoHalInterruptIdTimer3, record_call, &seen);
        // Cleared before any pend, so IRQ 5 (TIMER3) arrives on a disabled line.
        vemo_hal_interrupt_set_isr(VemoHalInterruptIdTimer3, nullptr, nullptr);
        sim_irq_pend(5);
        // Clearing a slot that is already empty is accepted.
        vemo_hal_interrupt_set_isr(VemoHalInterruptIdTimer3, nullptr, nullptr);
        // Registering again re-enables the line, yet the earlier pended request must not arrive,
        // so calls stays 0.
        vemo_hal_interrupt_set_isr_ex(VemoHalInterruptIdTimer3, VemoHalInterruptPriorityKamiSama,
                                      record_call, &seen);
        vemo_hal_interrupt_set_isr(VemoHalInterruptIdTimer3, nullptr, nullptr);
    });
    EXPECT_EQ(seen.calls, 0);
}

// Each misuse runs in a fresh firmware in its own death test: an id equal to the Max value,
// priorities 4 and -4, and a second registration on a filled slot.
TEST(InterruptSlotsDeath, MisuseStopsTheSystem) {
    const std::function<void()> misuses[] = {
        [] { vemo_hal_interrupt_set_isr(VemoHalInterruptIdMax, record_call, nullptr); },
        [] {
            vemo_hal_interrupt_set_isr_ex(VemoHalInterruptIdTimer0,
                                          static_cast<VemoHalInterruptPriority>(4), record_call,
                                          nullptr);
        },
        [] {
            // A null isr has its priority checked too, since that check comes before the null
            // test.
            vemo_hal_interrupt_set_isr_ex(VemoHalInterruptIdTimer0,
                                          static_cast<VemoHalInterruptPriority>(-4), nullptr,
                                          nullptr);
        },
        [] {
            vemo_hal_interrupt_set_isr(VemoHalInterruptIdQEI, record_call, nullptr);
            // Fails because the slot is already filled.
            vemo_hal_interrupt_set_isr(VemoHalInterruptIdQEI, record_call, nullptr);
        },
    };
    for (const auto& misuse : misuses) {
        EXPECT_EXIT(run_in_firmware([&] {
                        vemo_hal_interrupt_init();
                        misuse();
                    }),
                    kCrashed, "\\[CRASH\\]\\[Test\\] vemo_check failed");
    }
}

// A registrable interrupt that fires with no isr stops the system from the interrupt.
TEST(InterruptSlotsDeath, FiringWithoutIsr) {
    // IRQ 3 (TIMER1's slot) is enabled directly on the simulator with no isr registered, so
    // dispatch finds the slot empty. The pattern expects a crash tagged with the interrupt's name
    // and a report that goes on past "lr" to the heap totals.
    EXPECT_EXIT(run_in_firmware([] {
                    vemo_hal_interrupt_init();
                    sim_irq_enable(3);
                    sim_irq_pend(3);
                }),
                kCrashed,
                "\\[CRASH\\]\\[ISR TIMER1\\] vemo_check failed(.*)lr : [0-9a-f]+\r\n\t     "
                "heap total");
}

}  // namespace
