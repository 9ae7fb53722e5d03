// Start code of the application processors. It is copied unchanged to
// physical 0x8000 and runs only there: every address below is absolute, and
// the offsets of its three parts, its GDT and GDT pointer are fixed because
// the far jumps name them. It brings the processor from real mode through
// protected mode into long mode on the kernel's page tables, switches to the
// stack in the parameter block at 0x8F00, reports arrival and calls the
// kernel's AP entry with (kd, CPU index).

#define AP_BASE 0x8000
#define P_CR3 0x8F00

    .section .text.trampoline, "ax"
    .globl ap_trampoline, ap_trampoline_end
    .code16
ap_trampoline:
    cli
    cld
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs
    lgdtl AP_BASE + 0xB0
    mov %cr0, %eax
    or $1, %eax
    mov %eax, %cr0
    ljmpl $0x18, $(AP_BASE + 0x26)

    .org ap_trampoline + 0x26
    .code32
ap_prot32:
    mov $0x10, %ax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    mov %eax, %fs
    mov %eax, %gs
    mov %cr4, %eax
    or $0x20, %eax
    mov %eax, %cr4
    mov P_CR3, %eax
    mov %eax, %cr3
    mov $0xC0000080, %ecx
    rdmsr
    or $0x100, %eax
    wrmsr
    mov %cr0, %eax
    or $0x80010001, %eax  # paging, protection, and write protection in ring 0 too
    mov %eax, %cr0
    ljmp $0x08, $(AP_BASE + 0x65)

    .org ap_trampoline + 0x65
    .code64
// RIP-relative: the distances to the parameter block are the same at the
// link address and at 0x8000.
ap_long64:
    mov ap_trampoline + 0xF08(%rip), %rsp
    mov ap_trampoline + 0xF18(%rip), %rdi
    mov ap_trampoline + 0xF20(%rip), %rsi
    mov ap_trampoline + 0xF10(%rip), %rax
    xor %ebp, %ebp
    movb $1, ap_trampoline + 0xF28(%rip)
    call *%rax
1:  cli
    hlt
    jmp 1b

    .org ap_trampoline + 0x90
ap_gdt:
    .quad 0
    .quad 0x00AF9A000000FFFF        // 0x08 64-bit code
    .quad 0x00CF92000000FFFF        // 0x10 data
    .quad 0x00CF9A000000FFFF        // 0x18 32-bit code
    .org ap_trampoline + 0xB0
ap_gdt_ptr:
    .word 0x001F
    .long AP_BASE + 0x90
    .org ap_trampoline + 0xB6       // 182 bytes are copied
ap_trampoline_end:
