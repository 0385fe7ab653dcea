@ Entry of the fault exceptions (NMI, hard, memory-management, bus, usage): hands the frame
@ the processor stacked, and r4-r11 as they were, to qemu_fault_report.
    .syntax unified
    .cpu cortex-m4
    .thumb
    .text

    .global qemu_fault_entry
    .type qemu_fault_entry, %function
    .thumb_func
qemu_fault_entry:
    mrs r0, ipsr
    cmp r0, #12
    beq .Ldebug_monitor
    tst lr, #4
    ite eq
    mrseq r0, msp
    mrsne r0, psp
    mov r1, lr
    push {r4-r11}
    mov r2, sp
    mrs r3, ipsr
    bl qemu_fault_report
    b .
.Ldebug_monitor:
    @ The debug monitor returns without a report.
    push {r0, lr}
    bl vemo_fault_debug_monitor
    pop {r0, pc}
    .size qemu_fault_entry, . - qemu_fault_entry
