@ Exception entries of the Cortex-M4F port: task switch (SVC), preemption (PendSV).
@
@ A task's saved context, from its saved stack pointer up: BASEPRI, r4-r11, EXC_RETURN,
@ then s16-s31 when the task had used the FPU (EXC_RETURN bit 4 clear), then the frame the
@ processor stacked on exception entry (r0-r3, r12, lr, pc, xPSR, and s0-s15 with FPSCR
@ when the FPU was in use; those are stacked lazily, and the first FP instruction in a
@ handler writes them).
    .syntax unified
    .cpu cortex-m4
    .fpu fpv4-sp-d16
    .thumb
    .text

@ svc 0: switch from the running task to the one the core chose (port_m4_switch_context).
@        From the reset path (main stack): start the first task.
@ svc 1: a preempted task has run the core's switch; resume it where it was interrupted.
    .global port_m4_svc_handler
    .type port_m4_svc_handler, %function
    .thumb_func
port_m4_svc_handler:
    tst lr, #4
    beq .Lstart_first
    mrs r0, psp
    ldr r1, [r0, #24]
    ldrb r1, [r1, #-2]
    cmp r1, #1
    beq .Lresume_preempted
    tst lr, #0x10
    it eq
    vstmdbeq r0!, {s16-s31}
    mrs r1, basepri
    stmdb r0!, {r1, r4-r11, lr}
    bl port_m4_switch_context
    b .Lrestore
.Lstart_first:
    @ The reset path's frames are never returned to: the handlers get the whole main stack.
    ldr r0, =__main_stack_top
    msr msp, r0
    bl port_m4_first_context
.Lrestore:
    ldmia r0!, {r1, r4-r11, lr}
    tst lr, #0x10
    it eq
    vldmiaeq r0!, {s16-s31}
    msr psp, r0
    msr basepri, r1
    isb
    bx lr
.Lresume_preempted:
    @ The svc's own frame is dropped; stacked r0 is the preempted frame, r1 its EXC_RETURN.
    ldr r2, [r0, #4]
    ldr r0, [r0, #0]
    @ FP state kept lazily for the dropped frame must not stand in for the preempted one.
    ldr r3, =0xE000EF34
    ldr r1, [r3]
    bic r1, r1, #1
    str r1, [r3]
    msr psp, r0
    isb
    bx r2
    .size port_m4_svc_handler, . - port_m4_svc_handler

@ PendSV (least urgent, so only ever taken from thread mode): the interrupted task is made
@ to call port_m4_preempted in thread mode, as if it had called it, then svc 1 resumes it.
@ A new basic frame is placed below the interrupted one and returned through.
    .global port_m4_pendsv_handler
    .type port_m4_pendsv_handler, %function
    .thumb_func
port_m4_pendsv_handler:
    tst lr, #4
    it eq
    bxeq lr
    mrs r0, psp
    tst lr, #0x10
    it eq
    vmoveq r1, s0
    sub r2, r0, #32
    str r0, [r2, #0]
    str lr, [r2, #4]
    movs r3, #0
    str r3, [r2, #8]
    str r3, [r2, #12]
    str r3, [r2, #16]
    str r3, [r2, #20]
    ldr r3, =port_m4_preempt_stub
    bic r3, r3, #1
    str r3, [r2, #24]
    mov r3, #0x01000000
    str r3, [r2, #28]
    msr psp, r2
    ldr lr, =0xFFFFFFFD
    bx lr
    .size port_m4_pendsv_handler, . - port_m4_pendsv_handler

    .type port_m4_preempt_stub, %function
    .thumb_func
port_m4_preempt_stub:
    push {r0, r1}
    bl port_m4_preempted
    pop {r0, r1}
    svc #1
    b .
    .size port_m4_preempt_stub, . - port_m4_preempt_stub
