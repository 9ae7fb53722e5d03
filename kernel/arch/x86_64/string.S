// The four memory routines the compiler may call on its own, for the image
// only; host builds take the C library's.
    .text
    .globl memcpy, memmove, memset, memcmp
memcpy:
    mov %rdi, %rax
    mov %rdx, %rcx
    cld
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
1:  cld
    rep movsb
    ret

memset:
    mov %rdi, %r9
    mov %esi, %eax
    mov %rdx, %rcx
    cld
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
