// Deliberate faults for tests of the crash report on the qemu board: QEMU's generic loader
// writes a request word before the core starts, e.g.
//   -device loader,addr=0x20300000,data=0xFA170001,data-len=4
// 0xFA170001 bus fault (load from an unmapped address), 0xFA170002 division by zero,
// 0xFA170003 undefined instruction. A thread "FaultTest" faults one second after start-up,
// with r1 to r11 holding 0x11111111 to 0xbbbbbbbb. Any other value: nothing happens.
#pragma once

#include <stdint.h>

constexpr uintptr_t kQemuFaultTriggerAddress = 0x20300000;

void qemu_fault_trigger_start(void);
