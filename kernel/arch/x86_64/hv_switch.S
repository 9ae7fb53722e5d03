// The hypervisor's world switch, its three one-instruction helpers and the
// table hv_vectors with the built-in guest programs (assembled by nasm from
// kernel/hv/guests/ into the build directory).
    .text
    .globl hv_vmrun, hv_guest_save, hv_stgi, hv_clgi

// hv_vmrun(VMCB, guest register block, host state page). The guest runs with
// host interrupts open, so a host interrupt always ends it with an INTR exit,
// whatever the caller's interrupt flag; that interrupt is taken at STGI and
// the caller's flags come back before the return.
hv_vmrun:
    push %rbp
    push %rbx
    push %r12
    push %r13
    push %r14
    push %r15
    pushfq
    push %rdi                       // VMCB
    push %rdx                       // host state page
    push %rsi                       // register block
    cli
    clgi
    sti                             // GIF still holds interrupts back
    mov %rdx, %rax
    vmsave
    mov 16(%rsp), %rax
    vmload
    mov 0x00(%rsi), %rbx
    mov 0x08(%rsi), %rcx
    mov 0x10(%rsi), %rdx
    mov 0x18(%rsi), %rbp
    mov 0x20(%rsi), %r8
    mov 0x28(%rsi), %r9
    mov 0x30(%rsi), %r10
    mov 0x38(%rsi), %r11
    mov 0x40(%rsi), %r12
    mov 0x48(%rsi), %r13
    mov 0x50(%rsi), %r14
    mov 0x58(%rsi), %r15
    mov 0x60(%rsi), %rdi
    mov 0x68(%rsi), %rsi
    vmrun
    push %rsi                       // the guest's RSI, stored last
    mov 8(%rsp), %rsi
    mov %rbx, 0x00(%rsi)
    mov %rcx, 0x08(%rsi)
    mov %rdx, 0x10(%rsi)
    mov %rbp, 0x18(%rsi)
    mov %r8, 0x20(%rsi)
    mov %r9, 0x28(%rsi)
    mov %r10, 0x30(%rsi)
    mov %r11, 0x38(%rsi)
    mov %r12, 0x40(%rsi)
    mov %r13, 0x48(%rsi)
    mov %r14, 0x50(%rsi)
    mov %r15, 0x58(%rsi)
    mov %rdi, 0x60(%rsi)
    pop %rax
    mov %rax, 0x68(%rsi)
    pop %rsi
    pop %rdx
    pop %rax                        // VMCB
    vmsave
    mov %rdx, %rax
    vmload
    sti
    stgi
    nop                             // the interrupt that ended the guest lands here
    popfq
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbx
    pop %rbp
    ret

hv_guest_save:
    mov %rdi, %rax
    vmsave
    ret

hv_stgi:
    stgi
    ret

hv_clgi:
    clgi
    ret

    .section .rodata
    .balign 8
    .globl hv_vectors
hv_vectors:
    .quad hv_vmrun                  // 0
    .quad g_hello_start, g_hello_end    // kind 0
    .quad g_pm_start, g_pm_end          // kind 1
    .quad g_loop_start, g_loop_end      // kind 2
    .quad g_fault_start, g_fault_end    // kind 3
    .quad g_crash_start, g_crash_end    // kind 4
    .quad g_bench_start, g_bench_end    // kind 5
    .quad g_lm_start, g_lm_end          // kind 6
    .quad g_dev_start, g_dev_end        // kind 7
    .quad g_linux_none_start, g_linux_none_end  // kind 8
    .quad hv_guest_save             // 19
    .quad hv_stgi                   // 20
    .quad hv_clgi                   // 21
hv_vectors_end:
    .if (hv_vectors_end - hv_vectors) != 22 * 8
    .error "hv_vectors must hold 22 entries"
    .endif

// The guest programs, in their fixed order.
    .globl g_hello_start, g_hello_end, g_pm_start, g_pm_end, g_loop_start, g_loop_end
    .globl g_fault_start, g_fault_end, g_crash_start, g_crash_end, g_lm_start, g_lm_end
    .globl g_bench_start, g_bench_end, g_dev_start, g_dev_end, g_linux_none_start, g_linux_none_end
g_hello_start:
    .incbin "hvguests/g_hello.bin"
g_hello_end:
g_pm_start:
    .incbin "hvguests/g_pm.bin"
g_pm_end:
g_loop_start:
    .incbin "hvguests/g_loop.bin"
g_loop_end:
g_fault_start:
    .incbin "hvguests/g_fault.bin"
g_fault_end:
g_crash_start:
    .incbin "hvguests/g_crash.bin"
g_crash_end:
g_lm_start:
    .incbin "hvguests/g_lm.bin"
g_lm_end:
g_bench_start:
    .incbin "hvguests/g_bench.bin"
g_bench_end:
g_dev_start:
    .incbin "hvguests/g_dev.bin"
g_dev_end:
g_linux_none_start:
g_linux_none_end:
