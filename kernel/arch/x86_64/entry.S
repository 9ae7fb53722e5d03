// Entry assembly: the 48 interrupt stubs and their common path into
// KERNEL_TRAP, the system-call entry and the ways back to ring 3, the
// one-shot ring-3 entry, the first entry of a ring-3 process, the kernel
// task switch, the guard under task bodies and the fault-safe MSR accessors.
//
// GS: in ring 0 the GS base holds this CPU's record; while ring 3 runs, the
// record waits in the kernel GS base MSR and ring 3 has a GS base of its own.
// Every crossing between the rings swaps the two, so nothing ring 3 does to
// its GS can steer the kernel's.

#define CPU_SYSRSP 0x88
#define CPU_KSTACK 0x90
#define CPU_SYSCALLS 0xA0

    .text

// The general registers in trap_frame order (r15 ends lowest); the switch
// frame keeps the same order under its rflags word.
.macro PUSH_REGS
    push %rax
    push %rcx
    push %rdx
    push %rbx
    push %rbp
    push %rsi
    push %rdi
    push %r8
    push %r9
    push %r10
    push %r11
    push %r12
    push %r13
    push %r14
    push %r15
.endm

.macro POP_REGS
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %r11
    pop %r10
    pop %r9
    pop %r8
    pop %rdi
    pop %rsi
    pop %rbp
    pop %rbx
    pop %rdx
    pop %rcx
    pop %rax
.endm

.macro STUB n
    .globl isr\n
isr\n:
    pushq $0
    pushq $\n
    jmp isr_common
.endm

.macro STUB_ERR n
    .globl isr\n
isr\n:
    pushq $\n
    jmp isr_common
.endm

STUB 0
STUB 1
STUB 2
STUB 3
STUB 4
STUB 5
STUB 6
STUB 7
STUB_ERR 8
STUB 9
STUB_ERR 10
STUB_ERR 11
STUB_ERR 12
STUB_ERR 13
STUB_ERR 14
STUB 15
STUB 16
STUB_ERR 17
STUB 18
STUB 19
STUB 20
STUB_ERR 21
STUB 22
STUB 23
STUB 24
STUB 25
STUB 26
STUB 27
STUB 28
STUB_ERR 29
STUB_ERR 30
STUB 31
STUB 32
STUB 33
STUB 34
STUB 35
STUB 36
STUB 37
STUB 38
STUB 39
STUB 40
STUB 41
STUB 42
STUB 43
STUB 44
STUB 45
STUB 46
STUB 47

// Stack on arrival: vector, error code, rip, cs, rflags, rsp, ss.
isr_common:
    testb $3, 24(%rsp)
    jz 1f
    swapgs
1:  PUSH_REGS
    cld
    // An interrupt keeps RFLAGS.AC as ring 3 left it, which would leave the
    // SMAP window open in every handler. CLAC itself is undefined without
    // SMAP; POPFQ clears the flag on any processor.
    pushfq
    andl $~0x40000, (%rsp)
    popfq
    mov %rsp, %rdi
    mov $kdata, %rsi
    mov %rsp, %rbx
    and $-16, %rsp
    call KERNEL_TRAP
    mov %rbx, %rsp
trap_return:
    POP_REGS
    // The handler may have changed where iretq goes (a signal frame).
    testb $3, 24(%rsp)
    jz 2f
    swapgs
2:  add $16, %rsp
    iretq

    .globl syscall_entry
syscall_entry:
    swapgs
    mov %rsp, %gs:CPU_SYSRSP
    mov %gs:CPU_KSTACK, %rsp
    incq %gs:CPU_SYSCALLS
    pushq %gs:CPU_SYSRSP
    push %r11
    push %rcx
    push %rax
    push %rdi
    push %rsi
    push %rdx
    push %r10
    push %r8
    push %r9
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    cld
    mov %rax, %rdi
    mov %rsp, %rsi
    mov $kdata, %rdx
    call KERNEL_SYSCALL
    mov %rax, 0x60(%rsp)
    .globl user_return
user_return:
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    pop %r9
    pop %r8
    pop %r10
    pop %rdx
    pop %rsi
    pop %rdi
    pop %rax
    pop %rcx
    pop %r11
    pop %rsp
    swapgs
    sysretq

// user_resume(frame): ring 3 again from a syscall_frame image.
    .globl user_resume
user_resume:
    cli
    mov %rdi, %rsp
    jmp user_return

// user_iret(frame): ring 3 again from a trap_frame image, every register.
    .globl user_iret
user_iret:
    cli
    mov %rdi, %rsp
    jmp trap_return

// enter_user(rip, rsp): one ring-3 excursion; comes back through leave_user.
    .globl enter_user
enter_user:
    mov %rsp, saved_rsp
    mov %rbx, saved_rbx
    mov %rbp, saved_rbp
    mov %r12, saved_r12
    mov %r13, saved_r13
    mov %r14, saved_r14
    mov %r15, saved_r15
    mov %rdi, %rcx
    mov $0x202, %r11
    mov %rsi, %rsp
    swapgs
    sysretq

    .globl leave_user
leave_user:
    mov saved_rsp, %rsp
    mov saved_rbx, %rbx
    mov saved_rbp, %rbp
    mov saved_r12, %r12
    mov saved_r13, %r13
    mov saved_r14, %r14
    mov saved_r15, %r15
    xor %eax, %eax
    ret

// enter_user_task(rip, rsp, arg): first entry of a new ring-3 process.
    .globl enter_user_task
enter_user_task:
    cli
    mov %rdi, %rcx
    mov $0x202, %r11
    mov %rsi, %rsp
    mov %rdx, %rdi
    xor %eax, %eax
    xor %esi, %esi
    xor %edx, %edx
    xor %ebx, %ebx
    xor %ebp, %ebp
    xor %r8d, %r8d
    xor %r9d, %r9d
    xor %r10d, %r10d
    xor %r12d, %r12d
    xor %r13d, %r13d
    xor %r14d, %r14d
    xor %r15d, %r15d
    swapgs
    sysretq

// context_switch(&old_saved_rsp, new_rsp)
    .globl context_switch
context_switch:
    PUSH_REGS
    pushfq
    mov %rsp, (%rdi)
    mov %rsi, %rsp
    popfq
    POP_REGS
    ret

    .globl task_guard
task_guard:
    cli
1:  hlt
    jmp 1b

// msr_read_safe(msr, &result) -> 0, or 1 when the rdmsr faulted.
    .globl msr_read_safe
msr_read_safe:
    pushfq
    push %rcx
    push %rdx
    mov %edi, %ecx
    xor %eax, %eax
    xor %edx, %edx
msr_read_insn:
    rdmsr
    shl $32, %rdx
    or %rdx, %rax
    mov %rax, (%rsi)
    xor %eax, %eax
    pop %rdx
    pop %rcx
    popfq
    ret
msr_read_fail:
    movq $0, (%rsi)
    mov $1, %eax
    pop %rdx
    pop %rcx
    popfq
    ret

// msr_write_safe(msr, value) -> 0, or 1 when the wrmsr faulted.
    .globl msr_write_safe
msr_write_safe:
    pushfq
    push %rcx
    push %rdx
    mov %edi, %ecx
    mov %rsi, %rax
    mov %rsi, %rdx
    shr $32, %rdx
msr_write_insn:
    wrmsr
    xor %eax, %eax
    pop %rdx
    pop %rcx
    popfq
    ret
msr_write_fail:
    mov $1, %eax
    pop %rdx
    pop %rcx
    popfq
    ret

    .section .rodata
    .align 8
    .globl msr_fixups
msr_fixups:
    .quad msr_read_insn, msr_read_fail
    .quad msr_write_insn, msr_write_fail
    .quad 0, 0
