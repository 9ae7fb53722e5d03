; Guest kind 3: writes to guest page 7, which the host maps only on the
; first touch, reads the word back and signs off 0x3333.
        bits 16
        org 0
        [map symbols g_fault.map]

g_fault:
        cli
        mov ax, 0x0100
        mov ds, ax
        xor ax, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x0FF0
        mov word [es:0x7000], 0xC0DE
        movzx ebx, word [es:0x7000]
        mov ecx, 8
        mov eax, 1
        vmmcall
        mov ebx, 0x3333
        mov eax, 2
        vmmcall
.halt:  hlt
        jmp .halt
        times 64 - ($ - $$) db 0
