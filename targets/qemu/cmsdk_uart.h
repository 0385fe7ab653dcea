// CMSDK APB UART of the mps2 machines: one-byte transmit and receive buffers, separate
// receive and transmit interrupts.
#pragma once

#include <stdint.h>

namespace cmsdk_uart {

constexpr uintptr_t kData = 0x00;
constexpr uintptr_t kState = 0x04;
constexpr uintptr_t kCtrl = 0x08;
constexpr uintptr_t kIntStatus = 0x0C;  // write 1 to clear
constexpr uintptr_t kBaudDiv = 0x10;

constexpr uint32_t kStateTxFull = 1u << 0;
constexpr uint32_t kStateRxFull = 1u << 1;
constexpr uint32_t kCtrlTxEnable = 1u << 0;
constexpr uint32_t kCtrlRxEnable = 1u << 1;
constexpr uint32_t kCtrlTxIntEnable = 1u << 2;
constexpr uint32_t kCtrlRxIntEnable = 1u << 3;
constexpr uint32_t kIntTx = 1u << 0;
constexpr uint32_t kIntRx = 1u << 1;

inline volatile uint32_t& reg(uintptr_t base, uintptr_t offset) {
    return *reinterpret_cast<volatile uint32_t*>(base + offset);
}

}  // namespace cmsdk_uart
