; Guest kind 5: one hypercall after the other, for the exit benchmark.
        bits 16
        org 0
        [map symbols g_bench.map]

g_bench:
        cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x0FF0
        xor ebx, ebx
.again: mov eax, 1
        mov ecx, 31
        vmmcall
        jmp .again
        times 32 - ($ - $$) db 0
