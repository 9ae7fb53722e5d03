; Guest kind 6: real mode to 32-bit protected mode to 64-bit long mode with
; 2 MiB pages; reports what it sees there and signs off 0x6464.
        bits 16
        org 0
        [map symbols g_lm.map]

g_lm:
        cli
        mov ax, 0x0100
        mov ds, ax
        xor ax, ax
        mov ss, ax
        mov sp, 0x0FF0
        lgdt [g_lm_gdtr]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword 0x08:(0x1000 + g_lm_32)
        times 0x26 - ($ - $$) db 0x90

        bits 32
g_lm_32:
        mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov esp, 0xBFF0
        cld
        mov edi, 0x8000
        xor eax, eax
        mov ecx, 0x3000 / 4
        rep stosd
        mov dword [0x8000], 0x9003      ; PML4[0]
        mov dword [0x9000], 0xA003      ; PDPT[0]
        mov dword [0xA000], 0x83        ; 2 MiB at 0
        mov dword [0xA008], 0x200083    ; 2 MiB at 0x200000
        mov eax, cr4
        or eax, 0x20
        mov cr4, eax
        mov eax, 0x8000
        mov cr3, eax
        mov ecx, 0xC0000080
        rdmsr
        or eax, 0x100
        wrmsr
        mov eax, cr0
        or eax, 0x80000000
        mov cr0, eax
        jmp 0x18:(0x1000 + g_lm_64)

        bits 64
g_lm_64:
        mov ax, 0x20
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov rsp, 0xBFF0
        mov ecx, 0xC0000080
        rdmsr
        mov ebx, eax
        mov cl, 10
        call report
        mov rbx, cr0
        mov cl, 11
        call report
        mov rbx, cr4
        mov cl, 12
        call report
        mov rbx, 0x1234567800000000
        shr rbx, 32
        mov cl, 13
        call report
        mov dword [0x200000], 0xC0FFEE64
        mov ebx, [0x200000]
        mov cl, 14
        call report
        mov dx, 0x03F8
        mov al, 'L'
        out dx, al
        mov ebx, 0x6464
        mov eax, 2
        vmmcall
.halt:  hlt
        jmp .halt

; slot in CL, value in EBX
report: movzx ecx, cl
        mov eax, 1
        vmmcall
        ret

        times 0x138 - ($ - $$) db 0
g_lm_gdt:
        dq 0
        dq 0x00CF9A000000FFFF           ; 0x08 32-bit code
        dq 0x00CF92000000FFFF           ; 0x10 data
        dq 0x00AF9A000000FFFF           ; 0x18 64-bit code
        dq 0x00CF92000000FFFF           ; 0x20 data
g_lm_gdtr:
        dw 0x27
        dd 0x1000 + g_lm_gdt
        times 360 - ($ - $$) db 0
