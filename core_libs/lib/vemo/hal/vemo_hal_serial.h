// Board contract for the chip's three 16550-style UARTs (USART0 to the host, UART1, the ULP
// UART for the log) and serial control, the "SerialControlDriver" thread that hands ports out
// one user at a time and moves the log output off a port while somebody else holds it.
// The driver logic is shared; a board supplies only register, clock, pin and DMA access.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemoHalSerialIdUsart0 = 0,
    VemoHalSerialIdUart1 = 1,
    VemoHalSerialIdUlpuart = 2,
    VemoHalSerialIdMax = 3,  // also: no port
} VemoHalSerialId;

typedef struct {
    uint8_t id;  // VemoHalSerialId
    bool in_use;
} VemoHalSerialHandle;

typedef enum {
    VemoHalSerialDirectionNone = 0,
    VemoHalSerialDirectionTx = 1,
    VemoHalSerialDirectionRx = 2,
    VemoHalSerialDirectionTxRx = 3,
} VemoHalSerialDirection;

typedef enum {
    VemoHalSerialPinTx = 0,
    VemoHalSerialPinRx = 1,
    VemoHalSerialPinRts = 2,
    VemoHalSerialPinCts = 3,
    VemoHalSerialPinMax = 4,
} VemoHalSerialPin;

typedef enum {
    VemoHalSerialHwFlowControlNone = 0,
    VemoHalSerialHwFlowControlRtsCts = 1,
} VemoHalSerialHwFlowControl;

typedef enum {
    VemoHalSerialRxEventData = 1,
    VemoHalSerialRxEventIdle = 2,
    VemoHalSerialRxEventBreak = 4,
    VemoHalSerialRxEventFrameError = 8,
    VemoHalSerialRxEventNoiseError = 16,
    VemoHalSerialRxEventOverrunError = 32,
} VemoHalSerialRxEvent;

typedef enum {
    VemoHalSerialTxEventComplete = 1,
} VemoHalSerialTxEvent;

// Both called in interrupt context.
typedef void (*VemoHalSerialRxCallback)(VemoHalSerialHandle* handle, VemoHalSerialRxEvent event,
                                        void* context);
typedef void (*VemoHalSerialTxCallback)(VemoHalSerialHandle* handle, VemoHalSerialTxEvent event,
                                        void* context);

#define VEMO_HAL_SERIAL_BAUD_MIN 9600u
#define VEMO_HAL_SERIAL_BAUD_MAX 11250000u
#define VEMO_HAL_SERIAL_LOG_BAUD_MAX 4000000u
#define VEMO_HAL_SERIAL_DMA_SIZE_MAX 1024u

// Every operation stops the system on a null handle or buffer, a zero length or an unknown
// port. Operations on a port are for its one holder; callbacks come from interrupts.

// The port must be down. Powers it, sets the rate, 8N1, FIFOs on, no flow control, FIFOs empty.
void vemo_hal_serial_init(VemoHalSerialHandle* handle, uint32_t baud);
// Powers the port down; callbacks stay recorded.
void vemo_hal_serial_deinit(VemoHalSerialHandle* handle);
bool vemo_hal_serial_is_baud_rate_supported(VemoHalSerialHandle* handle, uint32_t baud);
// The rate must be supported.
void vemo_hal_serial_set_baud_rate(VemoHalSerialHandle* handle, uint32_t baud);
void vemo_hal_serial_set_hw_flow_control(VemoHalSerialHandle* handle,
                                         VemoHalSerialHwFlowControl mode);
void vemo_hal_serial_set_tx_callback(VemoHalSerialHandle* handle, VemoHalSerialTxCallback callback,
                                     void* context);
void vemo_hal_serial_set_rx_callback(VemoHalSerialHandle* handle, VemoHalSerialRxCallback callback,
                                     void* context);
// Polled: the number of bytes written to the transmit FIFO before timeout_ms passed
// (VemoWaitForever: no limit; 0 writes nothing).
size_t vemo_hal_serial_tx(VemoHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms);
// Waits until the transmit FIFO is empty; false when timeout_ms passed first.
bool vemo_hal_serial_tx_wait_complete(VemoHalSerialHandle* handle, uint32_t timeout_ms);
bool vemo_hal_serial_rx_available(VemoHalSerialHandle* handle);
uint8_t vemo_hal_serial_rx(VemoHalSerialHandle* handle);
// Level of the pin (true: high). Flow-control lines are active low.
bool vemo_hal_serial_get_pin_state(VemoHalSerialHandle* handle, VemoHalSerialPin pin);
void vemo_hal_serial_clear(VemoHalSerialHandle* handle, VemoHalSerialDirection direction);
void vemo_hal_serial_enable_fifo(VemoHalSerialHandle* handle);
void vemo_hal_serial_disable_fifo(VemoHalSerialHandle* handle);
// Registers the DMA completion callbacks of a port that has DMA channels.
void vemo_hal_serial_dma_init(VemoHalSerialHandle* handle);
// One transfer of 1 to 1024 bytes; completion calls the tx / rx callback from the interrupt.
void vemo_hal_serial_dma_tx(VemoHalSerialHandle* handle, const uint8_t* buffer, size_t size);
void vemo_hal_serial_dma_rx_start(VemoHalSerialHandle* handle, uint8_t* buffer, size_t size);
// DMA completion handlers; context is the handle.
void vemo_hal_serial_dma_tx_irq_callback(void* context);
void vemo_hal_serial_dma_rx_irq_callback(void* context);

// Fractional divisor for a rate: d = clock * 4 / baud in 1/64 units.
typedef struct {
    uint8_t dll;  // bits 6 to 13 of d
    uint8_t dlh;  // d >> 14
    uint8_t dlf;  // bits 0 to 5 of d
} VemoHalSerialDivisor;
VemoHalSerialDivisor vemo_hal_serial_compute_divisor(uint32_t clock_hz, uint32_t baud);

// ---- serial control

typedef enum {
    VemoHalSerialControlMessageTypeStop = 0,
    VemoHalSerialControlMessageTypeAcquire = 1,
    VemoHalSerialControlMessageTypeRelease = 2,
    VemoHalSerialControlMessageTypeIsBusy = 3,
    VemoHalSerialControlMessageTypeLogging = 4,
} VemoHalSerialControlMessageType;

typedef struct VemoEventFlag VemoEventFlag;

typedef struct {
    uint32_t type;           // VemoHalSerialControlMessageType
    VemoEventFlag* api_lock;  // bit 1 set when handled; null: nobody waits
    const void* input;
    void* output;
} VemoHalSerialControlMessage;

typedef struct {
    uint8_t id;  // VemoHalSerialId
    uint32_t baud_rate;
} VemoHalSerialControlMessageInputLogging;

// Once, from the Init thread: starts the thread and puts the log on the ULP UART at 230400.
void vemo_hal_serial_control_init(void);
// The port's handle, or null when it is in use.
VemoHalSerialHandle* vemo_hal_serial_control_acquire(VemoHalSerialId id);
// The port must be in use; it is powered down, and gets the log back if it is the log port.
void vemo_hal_serial_control_release(VemoHalSerialHandle* handle);
bool vemo_hal_serial_control_is_busy(VemoHalSerialId id);
// id up to VemoHalSerialIdMax (no log port), 9600 <= baud <= 4000000. Before init: ignored.
void vemo_hal_serial_control_set_logging_config(VemoHalSerialId id, uint32_t baud);

// ---- between the shared driver and a board

// UART register offsets from a port's block (16550 layout with the chip's extensions).
typedef enum {
    VemoHalSerialRegRbrThrDll = 0x00,
    VemoHalSerialRegIerDlh = 0x04,
    VemoHalSerialRegIirFcr = 0x08,
    VemoHalSerialRegLcr = 0x0C,
    VemoHalSerialRegMcr = 0x10,
    VemoHalSerialRegLsr = 0x14,
    VemoHalSerialRegMsr = 0x18,
    VemoHalSerialRegUsr = 0x7C,
    VemoHalSerialRegSrr = 0x88,
    VemoHalSerialRegSfe = 0x98,
    VemoHalSerialRegDmasa = 0xA8,
    VemoHalSerialRegDlf = 0xC0,
} VemoHalSerialReg;

#define VEMO_HAL_SERIAL_USART0_BASE 0x44000000u
#define VEMO_HAL_SERIAL_UART1_BASE 0x45020000u
#define VEMO_HAL_SERIAL_ULPUART_BASE 0x24041800u

// Register access at base + offset (32-bit registers).
uint32_t vemo_hal_serial_board_read(uintptr_t address);
void vemo_hal_serial_board_write(uintptr_t address, uint32_t value);
// Bus clocks, clock source and pin functions of a port; and its clocks off again.
void vemo_hal_serial_board_power_up(VemoHalSerialId id);
void vemo_hal_serial_board_power_down(VemoHalSerialId id);
// Pin functions of the flow-control lines (USART0 only has them).
void vemo_hal_serial_board_set_flow_control_pins(VemoHalSerialId id,
                                                 VemoHalSerialHwFlowControl mode);
// Level of an existing pin of the port.
bool vemo_hal_serial_board_read_pin(VemoHalSerialId id, VemoHalSerialPin pin);

#ifdef __cplusplus
}
#endif
