// Interrupt layer shared by every board: the five registrable slots, the exception name
// table and the accounting of time spent in handlers. Slots are set from threads; dispatch
// and accounting run in interrupt context. The board maps slots to its device interrupts.
#include <vemo/hal/vemo_hal_interrupt.h>

#include <kernel/kernel.h>
#include <vemo/core/check.h>
#include <vemo/hal/vemo_hal_clock.h>

namespace {

// One registrable interrupt; a null isr marks a free slot. Threads write isr atomically while
// dispatch reads it in interrupt context; context is a plain field whose ordering comes from isr's
// release store and acquire load.
struct VemoHalInterruptISRSlot {
    VemoHalInterruptISR isr;
    void* context;
};

// All state of the layer: one slot per id below VemoHalInterruptIdMax, and the cycles spent in
// dispatched handlers, summed modulo 2^32.
struct VemoHalIterrupt {
    VemoHalInterruptISRSlot isr[VemoHalInterruptIdMax];
    uint32_t counter_time_in_isr_total;
};

// Zero-initialised at namespace scope, so every slot starts free and the total at 0.
VemoHalIterrupt vemo_hal_interrupt;

// Maps an exception number to a printable name; a number absent from the table has none.
struct ExceptionName {
    uint8_t number;
    const char* name;
};

// Device interrupts follow the SiWx917 numbering: exception number = IRQ number + 16.
constexpr ExceptionName kExceptionNames[] = {
    {2, "NMI"},
    {3, "HardFault"},
    {4, "MemMgmt"},
    {5, "BusFault"},
    {6, "UsageFault"},
    {11, "SVC"},
    {12, "DebugMon"},
    {14, "PendSV"},
    {15, "SysTick"},
    {18, "TIMER0"},
    {19, "TIMER1"},
    {20, "TIMER2"},
    {21, "TIMER3"},
    {22, "CAP_SENSOR"},
    {23, "COMP2"},
    {24, "COMP1"},
    {26, "UDMA1"},
    {27, "ADC"},
    {28, "ULPSS_UART"},
    {29, "I2C2"},
    {30, "I2S1"},
    {31, "IR_DECODER"},
    {32, "SSI2"},
    {33, "FIM"},
    {34, "ULP_EGPIO_PIN"},
    {35, "ULP_EGPIO_GROUP"},
    {36, "NPSS_TO_MCU_WDT_INTR"},
    {37, "NPSS_TO_MCU_GPIO_INTR"},
    {38, "NPSS_TO_MCU_SYSRTC_INTR"},
    {39, "NPSS_TO_MCU_BOD_INTR"},
    {40, "NPSS_TO_MCU_BUTTON_INTR"},
    {41, "NPSS_TO_MCU_SDC_INTR"},
    {42, "NPSS_TO_MCU_WIRELESS_INTR"},
    {43, "NPSS_MCU_INTR"},
    {44, "MCU_CAL_ALARM"},
    {45, "MCU_CAL_RTC"},
    {47, "GPDMA"},
    {49, "UDMA0"},
    {50, "CT"},
    {51, "HIF0"},
    {52, "HIF1"},
    {53, "SIO"},
    {54, "USART0"},
    {55, "UART1"},
    {57, "EGPIO_WAKEUP"},
    {58, "I2C0"},
    {60, "SSISlave"},
    {62, "GSPI0"},
    {63, "SSI0"},
    {64, "MCPWM"},
    {65, "QEI"},
    {66, "EGPIO_GROUP_0"},
    {67, "EGPIO_GROUP_1"},
    {68, "EGPIO_PIN_0"},
    {69, "EGPIO_PIN_1"},
    {70, "EGPIO_PIN_2"},
    {71, "EGPIO_PIN_3"},
    {72, "EGPIO_PIN_4"},
    {73, "EGPIO_PIN_5"},
    {74, "EGPIO_PIN_6"},
    {75, "EGPIO_PIN_7"},
    {76, "QSPI"},
    {77, "I2C1"},
    {78, "MVP"},
    {79, "MVP_WAKEUP"},
    {80, "I2S0"},
    {85, "PLL_CLOCK"},
    {90, "TASS_P2P"},
};

// Accepts the closed range from Lowest to Highest, plus KamiSama on its own.
bool priority_is_valid(int32_t priority) {
    return (priority >= VemoHalInterruptPriorityLowest &&
            priority <= VemoHalInterruptPriorityHighest) ||
           priority == VemoHalInterruptPriorityKamiSama;
}

}  // namespace

// Linear search of the table; an unlisted number such as 7, 16 or 91 gives null.
const char* vemo_hal_interrupt_get_name(uint32_t exception_number) {
    for (const ExceptionName& entry : kExceptionNames) {
        if (entry.number == exception_number) {
            return entry.name;
        }
    }
    return nullptr;
}

// Relaxed load: the total is a plain counter and no other data is ordered by it.
uint32_t vemo_hal_interrupt_get_time_in_isr_total(void) {
    return __atomic_load_n(&vemo_hal_interrupt.counter_time_in_isr_total, __ATOMIC_RELAXED);
}

// start_cycles is a cycle count taken on handler entry. The difference is added modulo 2^32, so
// one wrap of the counter still gives the right time, e.g. a start of 0xFFFFFFF0 and a current
// count of 0x10 add 0x20.
void vemo_hal_interrupt_account_time(uint32_t start_cycles) {
    // Nested handlers add to the same counter.
    __atomic_fetch_add(&vemo_hal_interrupt.counter_time_in_isr_total,
                       vemo_hal_cycle_count() - start_cycles, __ATOMIC_RELAXED);
}

// Registers an isr in a free slot, or clears the slot when isr is null. A second registration
// without clearing first fails the check, while clearing an empty slot is allowed. The line gets
// 10 - priority, e.g. priority 3 is passed as 7.
void vemo_hal_interrupt_set_isr_ex(VemoHalInterruptId index, VemoHalInterruptPriority priority,
                                   VemoHalInterruptISR isr, void* context) {
    // The cast makes a negative id fail this check too.
    vemo_check(static_cast<uint32_t>(index) < VemoHalInterruptIdMax);
    vemo_check(priority_is_valid(priority));
    VemoHalInterruptISRSlot& slot = vemo_hal_interrupt.isr[index];

    if (isr != nullptr) {
        vemo_check(slot.isr == nullptr);
        // The slot is complete before the interrupt can fire.
        slot.context = context;
        __atomic_store_n(&slot.isr, isr, __ATOMIC_RELEASE);
        // The line is enabled only after the slot is published, so the first interrupt finds the
        // isr.
        vemo_hal_interrupt_line_enable(index, static_cast<uint8_t>(10 - priority));
    } else {
        // The line is disabled before the isr is removed, so the interrupt is never enabled while
        // its slot is empty.
        vemo_hal_interrupt_line_disable(index);
        __atomic_store_n(&slot.isr, nullptr, __ATOMIC_RELEASE);
        slot.context = nullptr;
    }
}

// Uses VemoHalInterruptPriorityNormal; with a null isr this clears the slot.
void vemo_hal_interrupt_set_isr(VemoHalInterruptId index, VemoHalInterruptISR isr, void* context) {
    vemo_hal_interrupt_set_isr_ex(index, VemoHalInterruptPriorityNormal, isr, context);
}

// The start count is read before the checks, so the accounted time covers the whole dispatch. The
// acquire load pairs with the release store in vemo_hal_interrupt_set_isr_ex, so the context read
// here is the one stored with this isr. An interrupt that fires on an empty slot fails the check
// in interrupt context, and its time is not accounted.
void vemo_hal_interrupt_dispatch(VemoHalInterruptId index) {
    const uint32_t start = vemo_hal_cycle_count();
    vemo_check(static_cast<uint32_t>(index) < VemoHalInterruptIdMax);
    const VemoHalInterruptISRSlot& slot = vemo_hal_interrupt.isr[index];
    const VemoHalInterruptISR isr = __atomic_load_n(&slot.isr, __ATOMIC_ACQUIRE);
    vemo_check(isr != nullptr);
    isr(slot.context);
    vemo_hal_interrupt_account_time(start);
}
