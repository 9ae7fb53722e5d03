; Guest kind 1: real mode to 32-bit protected mode with its own two-level
; page table; maps linear 0x400000 to 0x5000 and reads back through the
; identity map, then signs off 0x2222.
        bits 16
        org 0
        [map symbols g_pm.map]

g_pm:
        cli
        mov ax, 0x0100
        mov ds, ax
        xor ax, ax
        mov ss, ax
        mov sp, 0x0FF0
        lgdt [g_pm_gdtr]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword 0x08:(0x1000 + g_pm_32)
        times 0x26 - ($ - $$) db 0x90

        bits 32
g_pm_32:
        mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov esp, 0x6FF0
        cld
        mov edi, 0x2000
        xor eax, eax
        mov ecx, 0x3000 / 4
        rep stosd
        mov dword [0x2000], 0x3003
        mov dword [0x2004], 0x4003
        mov edi, 0x3000
        mov eax, 3
        mov ecx, 1024
.ident: stosd
        add eax, 0x1000
        loop .ident
        mov dword [0x4000], 0x5003
        mov eax, 0x2000
        mov cr3, eax
        mov eax, cr0
        or eax, 0x80000000
        mov cr0, eax
        mov dword [0x400000], 0x5A5AC0DE
        mov ebx, [0x5000]
        mov cl, 5
        call report
        mov ebx, cr0
        mov cl, 6
        call report
        mov ebx, cr3
        mov cl, 7
        call report
        mov dx, 0x0510                  ; a port nobody serves
        mov al, 0x37
        out dx, al
        mov ebx, 0x2222
        mov eax, 2
        vmmcall
.halt:  hlt
        jmp .halt

; slot in CL, value in EBX
report: movzx ecx, cl
        mov eax, 1
        vmmcall
        ret

        times 0xE8 - ($ - $$) db 0
g_pm_gdt:
        dq 0
        dq 0x00CF9A000000FFFF           ; 0x08 flat 32-bit code
        dq 0x00CF92000000FFFF           ; 0x10 flat data
g_pm_gdtr:
        dw 0x17
        dd 0x1000 + g_pm_gdt
        times 264 - ($ - $$) db 0
