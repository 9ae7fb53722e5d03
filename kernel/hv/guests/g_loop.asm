; Guest kind 2: counts in EBX for ever and never exits on its own; only the
; host's interrupts take the processor back.
        bits 16
        org 0
        [map symbols g_loop.map]

g_loop:
        cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x0FF0
        xor ebx, ebx
.count: inc ebx
        jmp .count
        times 20 - ($ - $$) db 0
