// The boot CPU across a suspend to RAM. s3_save stores the CPU state in the
// wake context at 0x8C00 and returns 0; the suspend cycle copies the wake
// code (s3_wake .. s3_wake_end) to 0x8000, where the firmware enters it in
// real mode after the wake. It climbs to long mode on the saved page tables,
// reloads everything from the context and returns into the caller of
// s3_save a second time, with 1. The wake code runs only at 0x8000: its far
// jumps and marker addresses are absolute and the offsets of its parts are
// fixed, so each part is pinned with .org; the calls inside it are relative.

#define WAKE_BASE 0x8000
#define WAKE_CTX 0x8C00
#define STAGE_ABS (WAKE_CTX + 0x120)

#define C_RSP 0x00
#define C_RIP 0x08
#define C_RBX 0x10
#define C_RBP 0x18
#define C_R12 0x20
#define C_R13 0x28
#define C_R14 0x30
#define C_R15 0x38
#define C_CR0 0x40
#define C_CR3 0x48
#define C_CR4 0x50
#define C_EFER 0x58
#define C_GDTR 0x60
#define C_IDTR 0x70
#define C_TR 0x80
#define C_RFLAGS 0x88
#define C_FSB 0x90
#define C_GSB 0x98
#define C_KGSB 0xA0
#define C_STAR 0xA8
#define C_LSTAR 0xB0
#define C_CSTAR 0xB8
#define C_SFMASK 0xC0
#define C_PAT 0xC8
#define C_XCR0 0xD0
#define C_WOKE 0xD8
#define C_RCX 0xE0
#define C_RDX 0xE8
#define C_RSI 0xF0
#define C_RDI 0xF8
#define C_R8 0x100
#define C_R9 0x108
#define C_R10 0x110
#define C_R11 0x118
#define C_STAGE 0x120
#define C_MXCSR 0x128
#define C_FCW 0x130
// The page root of the climb, and the copy of the kernel image's writable
// part that goes back before anything in the image is used (0 words: none).
#define C_WAKE_CR3 0x138
#define C_IMG_SRC 0x140
#define C_IMG_DST 0x148
#define C_IMG_WORDS 0x150

#define OFF_PROT32 0x2D
#define OFF_LONG64 0x7F
#define OFF_CSDONE 0xB6
#define OFF_WRMSR 0x214
#define OFF_GDT 0x220
#define OFF_GDTPTR 0x240
#define WAKE_SIZE 0x246

// One MSR of the context: written through the relative call that works in
// the copy too, read through s3_rdmsr.
.macro wrmsr_from msr, off
    mov $\msr, %ecx
    mov \off(%rdi), %rax
    call s3_wrmsr_abs
.endm
// The MSR after the one in ecx (s3_wrmsr_abs leaves ecx alone).
.macro wrmsr_next off
    inc %ecx
    mov \off(%rdi), %rax
    call s3_wrmsr_abs
.endm
.macro rdmsr_to msr, off
    mov $\msr, %ecx
    call s3_rdmsr
    mov %rax, \off(%rdi)
.endm

    .section .text.s3wake, "ax"
    .globl s3_wake, s3_wake_end, s3_prot32, s3_long64, s3_csdone, s3_wrmsr_abs, s3_gdt, s3_gdtptr
    .code16
s3_wake:
    cli
    cld
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    movl $1, STAGE_ABS
    lgdtl WAKE_BASE + OFF_GDTPTR
    mov %cr0, %eax
    or $1, %eax
    mov %eax, %cr0
    ljmpl $0x18, $(WAKE_BASE + OFF_PROT32)

    .org s3_wake + OFF_PROT32
    .code32
s3_prot32:
    mov $0x10, %ax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    mov %eax, %fs
    mov %eax, %gs
    movl $2, STAGE_ABS
    mov %cr4, %eax
    or $0x20, %eax
    mov %eax, %cr4
    mov WAKE_CTX + C_WAKE_CR3, %eax
    mov %eax, %cr3
    mov $0xC0000080, %ecx
    mov WAKE_CTX + C_EFER, %eax
    and $~0x400, %eax
    mov WAKE_CTX + C_EFER + 4, %edx
    wrmsr
    mov %cr0, %eax
    or $0x80000001, %eax
    mov %eax, %cr0
    ljmp $0x08, $(WAKE_BASE + OFF_LONG64)

    .org s3_wake + OFF_LONG64
    .code64
// The firmware leaves no stack the kernel knows of: the wake page below the
// context serves until the saved stack pointer is loaded.
s3_long64:
    mov $WAKE_CTX, %edi
    movl $3, C_STAGE(%rdi)
    mov %edi, %esp
    lgdt C_GDTR(%rdi)
    lidt C_IDTR(%rdi)
    mov $0x10, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    xor %eax, %eax
    mov %eax, %fs
    mov %eax, %gs
    push $0x08
    push $(WAKE_BASE + OFF_CSDONE)
    lretq

    .org s3_wake + OFF_CSDONE
s3_csdone:
    // QEMU's loader rewrites the kernel image at the wake's reset: the copy
    // taken just before the sleep goes back before GDT, IDT, page tables or
    // stack of the image are used.
    mov C_IMG_WORDS(%rdi), %rcx
    mov C_IMG_SRC(%rdi), %rsi
    push %rdi
    mov C_IMG_DST(%rdi), %rdi
    rep movsq
    pop %rdi
    mov C_CR4(%rdi), %rax
    mov %rax, %cr4
    bt $18, %rax
    jnc 1f
    mov C_XCR0(%rdi), %eax
    mov C_XCR0 + 4(%rdi), %edx
    xor %ecx, %ecx
    xsetbv
1:  mov C_CR0(%rdi), %rax
    mov %rax, %cr0
    mov C_CR3(%rdi), %rax
    mov %rax, %cr3
    wrmsr_from 0xC0000100, C_FSB
    wrmsr_next C_GSB
    wrmsr_next C_KGSB
    wrmsr_from 0xC0000081, C_STAR
    wrmsr_next C_LSTAR
    wrmsr_next C_CSTAR
    wrmsr_next C_SFMASK
    wrmsr_from 0x277, C_PAT
    // LTR faults on a busy descriptor, and the GDT still records the TSS as busy.
    mov C_TR(%rdi), %rax
    test %eax, %eax
    jz 2f
    mov C_GDTR + 2(%rdi), %rdx
    mov %rax, %rcx
    and $~7, %rcx
    andb $~2, 5(%rdx,%rcx)
    ltr %ax
2:  ldmxcsr C_MXCSR(%rdi)
    fldcw C_FCW(%rdi)
    incq C_WOKE(%rdi)
    movl $4, C_STAGE(%rdi)
    mov C_RSP(%rdi), %rsp
    push C_RFLAGS(%rdi)
    popfq
    mov C_RBX(%rdi), %rbx
    mov C_RBP(%rdi), %rbp
    mov C_R12(%rdi), %r12
    mov C_R13(%rdi), %r13
    mov C_R14(%rdi), %r14
    mov C_R15(%rdi), %r15
    mov C_RCX(%rdi), %rcx
    mov C_RDX(%rdi), %rdx
    mov C_RSI(%rdi), %rsi
    mov C_R8(%rdi), %r8
    mov C_R9(%rdi), %r9
    mov C_R10(%rdi), %r10
    mov C_R11(%rdi), %r11
    push C_RIP(%rdi)
    mov C_RDI(%rdi), %rdi
    xor %eax, %eax
    inc %eax
    ret

    .org s3_wake + OFF_WRMSR
// ecx the MSR, rax the value.
s3_wrmsr_abs:
    mov %rax, %rdx
    shr $32, %rdx
    wrmsr
    ret

    .org s3_wake + OFF_GDT
s3_gdt:
    .quad 0
    .quad 0x00AF9A000000FFFF        // 0x08 64-bit code
    .quad 0x00CF92000000FFFF        // 0x10 data
    .quad 0x00CF9A000000FFFF        // 0x18 32-bit code
    .org s3_wake + OFF_GDTPTR
s3_gdtptr:
    .word 0x001F
    .long WAKE_BASE + OFF_GDT
    .org s3_wake + WAKE_SIZE
s3_wake_end:

// Compiled code reaches s3_save through the vectors table; it runs in place.
    .text
    .globl s3_save, s3_rdmsr
s3_save:
    mov (%rsp), %rax
    mov %rax, C_RIP(%rdi)
    lea 8(%rsp), %rax
    mov %rax, C_RSP(%rdi)
    mov %rbx, C_RBX(%rdi)
    mov %rbp, C_RBP(%rdi)
    mov %r12, C_R12(%rdi)
    mov %r13, C_R13(%rdi)
    mov %r14, C_R14(%rdi)
    mov %r15, C_R15(%rdi)
    mov %rcx, C_RCX(%rdi)
    mov %rdx, C_RDX(%rdi)
    mov %rsi, C_RSI(%rdi)
    mov %rdi, C_RDI(%rdi)
    mov %r8, C_R8(%rdi)
    mov %r9, C_R9(%rdi)
    mov %r10, C_R10(%rdi)
    mov %r11, C_R11(%rdi)
    pushfq
    pop %rax
    mov %rax, C_RFLAGS(%rdi)
    mov %cr0, %rax
    mov %rax, C_CR0(%rdi)
    mov %cr3, %rax
    mov %rax, C_CR3(%rdi)
    mov %cr4, %rax
    mov %rax, C_CR4(%rdi)
    movq $0, C_GDTR + 8(%rdi)
    movq $0, C_IDTR + 8(%rdi)
    sgdt C_GDTR(%rdi)
    sidt C_IDTR(%rdi)
    xor %eax, %eax
    str %ax
    mov %rax, C_TR(%rdi)
    movq $0, C_MXCSR(%rdi)
    stmxcsr C_MXCSR(%rdi)
    movq $0, C_FCW(%rdi)
    fnstcw C_FCW(%rdi)
    rdmsr_to 0xC0000080, C_EFER
    rdmsr_to 0xC0000100, C_FSB
    rdmsr_to 0xC0000101, C_GSB
    rdmsr_to 0xC0000102, C_KGSB
    rdmsr_to 0xC0000081, C_STAR
    rdmsr_to 0xC0000082, C_LSTAR
    rdmsr_to 0xC0000083, C_CSTAR
    rdmsr_to 0xC0000084, C_SFMASK
    rdmsr_to 0x277, C_PAT
    movq $0, C_XCR0(%rdi)
    mov %cr4, %rax
    bt $18, %rax
    jnc 1f
    xor %ecx, %ecx
    xgetbv
    shl $32, %rdx
    or %rdx, %rax
    mov %rax, C_XCR0(%rdi)
1:  movq $0, C_STAGE(%rdi)
    mov C_RCX(%rdi), %rcx
    mov C_RDX(%rdi), %rdx
    xor %eax, %eax
    ret

// ecx the MSR; rax its value (edx:eax).
s3_rdmsr:
    rdmsr
    shl $32, %rdx
    or %rdx, %rax
    ret
