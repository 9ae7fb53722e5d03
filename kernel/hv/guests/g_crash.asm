; Guest kind 4: reports 0x4444, then an invalid opcode with an empty
; interrupt table: a triple fault.
        bits 16
        org 0
        [map symbols g_crash.map]

g_crash:
        cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x0FF0
        mov eax, 1
        mov ecx, 9
        mov ebx, 0x4444
        vmmcall
        ud2
.halt:  hlt
        jmp .halt
        times 36 - ($ - $$) db 0
