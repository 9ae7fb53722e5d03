// Multiboot header, the 32-bit boot stub and the 64-bit stub that calls
// KERNEL_MAIN; the vectors table; the fixed stacks, boot page tables, TSS
// and kernel state block; the boot GDT; the panic routine.

#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 7
#define MB_CHECK 0xE4524FF7
#define KDATA_SIZE 0x2A4000

    .section .multiboot, "ax"
    .align 4
    .globl multiboot_header
multiboot_header:
    .long MB_MAGIC, MB_FLAGS, MB_CHECK
    .long 0, 0, 0, 0, 0
    .long 0, 0, 0, 32

    .section .text.boot, "ax"
    .code32
    .globl _boot
_boot:
    cli
    mov $boot_stack_top, %esp
    mov %ebx, %esi                  // keep the multiboot information

    // Clear the three boot page tables and the kernel state block.
    cld
    mov $pml4, %edi
    mov $0xC00, %ecx
    xor %eax, %eax
    rep stosl
    mov $kdata, %edi
    mov $(KDATA_SIZE / 4), %ecx
    rep stosl

    // Identity map of the first GiB with 2 MiB pages.
    mov $pdpt, %eax
    or $3, %eax
    mov %eax, pml4
    mov $pd, %eax
    or $3, %eax
    mov %eax, pdpt
    // The same tables as the direct map at 0xFFFF800000000000, supervisor
    // only; every address space shares this entry.
    mov $pdpt, %eax
    or $3, %eax
    mov %eax, pml4 + 8 * 256
    mov $pd, %edi
    xor %ecx, %ecx
1:  mov %ecx, %eax
    shl $21, %eax
    or $0x83, %eax
    mov %eax, (%edi,%ecx,8)
    inc %ecx
    cmp $512, %ecx
    jne 1b

    mov %cr4, %eax
    or $(1 << 5), %eax
    mov %eax, %cr4
    mov $pml4, %eax
    mov %eax, %cr3

    mov $0xC0000080, %ecx
    rdmsr
    or $(1 << 8), %eax
    wrmsr

    mov %cr0, %eax
    or $0x80010001, %eax  # paging, protection, and write protection in ring 0 too
    mov %eax, %cr0

    lgdt gdt64_pointer
    ljmp $0x08, $long_mode

    .code64
long_mode:
    xor %eax, %eax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs
    mov $kernel_stack_top, %rsp
    xor %ebp, %ebp

    mov %esi, %edi                  // multiboot information, zero-extended
    mov $vectors, %rsi
    mov $kdata, %rdx
    mov $kernel_end, %rcx
    mov $gdt64, %r8
    mov $tss, %r9
    call KERNEL_MAIN
2:  hlt
    jmp 2b

    .text
// vesk_panic(text, length): the text and a line feed on COM1, then halt.
// Used by every failed arithmetic and bounds check; writes no exit status.
    .globl vesk_panic
vesk_panic:
    cli
    mov %rdi, %r8
    mov %esi, %r9d                  // the length is a 32-bit count
1:  test %r9d, %r9d
    jz 3f
2:  mov $0x3FD, %dx
    inb %dx, %al
    test $0x20, %al
    jz 2b
    movb (%r8), %al
    mov $0x3F8, %dx
    outb %al, %dx
    inc %r8
    dec %r9d
    jmp 1b
3:  mov $0x3FD, %dx
    inb %dx, %al
    test $0x20, %al
    jz 3b
    mov $0x0A, %al
    mov $0x3F8, %dx
    outb %al, %dx
4:  cli
    hlt
    jmp 4b

// The built-in ring-3 program occupies its own pages at 0x600000.
    .section .user, "awx"
    .globl user_entry
// The ring-3 round trip: call 1 with 59; a non-zero answer faults in ring 3
// (hlt is privileged), zero leads to call 2, which never returns.
user_entry:
    mov $1, %eax
    mov $59, %edi
    syscall
    test %rax, %rax
    jz 1f
    hlt
2:  jmp 2b
1:  mov $2, %eax
    xor %edi, %edi
    syscall
3:  jmp 3b

// Return address of ring-3 signal handlers: back into the kernel, which
// restores the interrupted context.
    .globl sigreturn_tramp
sigreturn_tramp:
    mov $15, %eax
    syscall
    hlt

    .section .rodata
    .align 8
    .globl vectors
vectors:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47
    .quad isr\n
    .endr
    .quad syscall_entry            // 48
    .quad user_entry               // 49
    .quad enter_user               // 50
    .quad leave_user               // 51
    .quad df_stack_top             // 52
    .quad irq_stack_top            // 53
    .quad kernel_stack_top         // 54
    .quad context_switch           // 55
    .quad enter_user_task          // 56
    .quad task_guard               // 57
    .quad USER_MAIN                // 58
    .quad __user_begin             // 59
    .quad __user_end               // 60
    .quad syscall_stack_top        // 61
    .quad KERNEL_TASK_MAIN         // 62
    .quad KERNEL_USER_START        // 63
    .quad user_resume              // 64
    .quad smp_vectors              // 65 smp_vectors
    .quad KERNEL_AP_MAIN           // 66
    .quad sigreturn_tramp          // 67
    .quad user_iret                // 68
    .quad hv_vectors               // 69
    .quad msr_fixups               // 70
    .quad msr_read_safe            // 71
    .quad msr_write_safe           // 72
    .quad vesk_panic               // 73
    .quad _etext                   // 74
    .quad s3_vectors               // 75
smp_vectors:                       // 76-80: the AP start code's table
    .quad ap_trampoline            // 76
    .quad ap_trampoline_end        // 77
    .quad 0x8000                    // 78 AP_BASE
    .quad 0x8F00                    // 79 AP_PARAM
    .quad gdt64                    // 80
s3_vectors:                        // 81-85: the suspend code's table
    .quad s3_wake                  // 81
    .quad s3_wake_end              // 82
    .quad 0x8000                    // 83 WAKE_BASE
    .quad 0x8C00                    // 84 WAKE_CTX
    .quad s3_save                  // 85
vectors_end:
    .if (vectors_end - vectors) != 86 * 8
    .error "vectors must hold 86 entries"
    .endif

    .section .data.gdt, "aw"
    .align 16
    .globl gdt64, gdt64_pointer, gdt64_end
gdt64:
    .quad 0
    .quad 0x00AF9A000000FFFF        // 0x08 kernel code, 64-bit
    .quad 0x00CF92000000FFFF        // 0x10 kernel data
    .quad 0x00CFFA000000FFFF        // 0x18 user code, 32-bit
    .quad 0x00CFF2000000FFFF        // 0x20 user data
    .quad 0x00AFFA000000FFFF        // 0x28 user code, 64-bit
    .quad 0, 0                      // 0x30 TSS descriptor, filled at start-up
gdt64_end:
gdt64_pointer:
    .word 0x3F
    .long gdt64
    .long 0                         // so a 64-bit lgdt reads a clean base

// Fixed regions at the start of the zero-initialised data, in this order.
    .section .bss.fixed, "aw", @nobits
    .align 4096
    .globl stack_guard_lo, stack_guard_hi
stack_guard_lo:
    .skip 128 * 1024
stack_guard_hi:
    .globl boot_stack_bottom, boot_stack_top
boot_stack_bottom:
    .skip 16 * 1024
boot_stack_top:
    .globl kernel_stack_bottom, kernel_stack_top
kernel_stack_bottom:
    .skip 256 * 1024
kernel_stack_top:
    .globl df_stack_bottom, df_stack_top
df_stack_bottom:
    .skip 16 * 1024
df_stack_top:
    .globl syscall_stack_bottom, syscall_stack_top
syscall_stack_bottom:
    .skip 16 * 1024
syscall_stack_top:
    .globl irq_stack_bottom, irq_stack_top
irq_stack_bottom:
    .skip 16 * 1024
irq_stack_top:
    .globl pml4, pdpt, pd
pml4:
    .skip 4096
pdpt:
    .skip 4096
pd:
    .skip 4096
    .globl tss
tss:
    .skip 4096
    .globl kdata
kdata:
    .skip KDATA_SIZE
    .globl saved_rsp, sys_rsp, saved_rbx, saved_rbp, saved_r12, saved_r13, saved_r14, saved_r15
saved_rsp:
    .skip 8
sys_rsp:
    .skip 8
saved_rbx:
    .skip 8
saved_rbp:
    .skip 8
saved_r12:
    .skip 8
saved_r13:
    .skip 8
saved_r14:
    .skip 8
saved_r15:
    .skip 8
