// The four memory routines the compiler may call on its own, for the image
// only; host builds take the C library's.
    .text
    .globl memcpy, memmove, memset, memcmp
// Whole words first: under TCG every step of a rep string instruction is a
// round through the translated loop, so words move eight bytes per step.
memcpy:
    mov %rdi, %rax
    mov %rdx, %rcx
    shr $3, %rcx
    cld
    rep movsq
    mov %rdx, %rcx
    and $7, %rcx
    rep movsb
    ret

memmove:
    mov %rdi, %rax
    mov %rdx, %rcx
    cmp %rsi, %rdi
    jbe 1f
    lea -1(%rsi,%rdx), %rsi
    lea -1(%rdi,%rdx), %rdi
    std
    rep movsb
    cld
    ret
1:  mov %rdx, %rcx
    shr $3, %rcx
    cld
    rep movsq
    mov %rdx, %rcx
    and $7, %rcx
    rep movsb
    ret

memset:
    mov %rdi, %r9
    movzbl %sil, %eax
    mov $0x0101010101010101, %rcx
    imul %rcx, %rax
    mov %rdx, %rcx
    shr $3, %rcx
    cld
    rep stosq
    mov %rdx, %rcx
    and $7, %rcx
    rep stosb
    mov %r9, %rax
    ret

memcmp:
    xor %eax, %eax
    test %rdx, %rdx
    jz 2f
1:  movzbl (%rdi), %eax
    movzbl (%rsi), %ecx
    sub %ecx, %eax
    jnz 2f
    inc %rdi
    inc %rsi
    dec %rdx
    jnz 1b
2:  ret
