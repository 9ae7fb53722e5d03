; Guest kind 0: prints a greeting, asks for CPUID leaves 0 and 1, reads the
; host's marker word, takes an interrupt the host injects, signs off 0x1234.
; Real mode throughout; loaded at guest-physical 0x1000, CS = 0x0100.
        bits 16
        org 0
        [map symbols g_hello.map]

g_hello:
        cli
        cld
        mov ax, 0x0100
        mov ds, ax
        xor ax, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x0FF0
        mov si, g_hello_txt
        mov dx, 0x03F8
.print: lodsb
        test al, al
        jz .printed
        out dx, al
        jmp .print
.printed:
        xor eax, eax
        cpuid
        mov ecx, 1                      ; slot 1: EBX of leaf 0
        mov eax, 1
        vmmcall
        mov eax, 1
        cpuid
        mov ebx, ecx                    ; slot 2: ECX of leaf 1
        mov ecx, 2
        mov eax, 1
        vmmcall
        movzx ebx, word [es:0x0800]     ; slot 3: the host's marker
        mov ecx, 3
        mov eax, 1
        vmmcall
        mov word [es:0x0080], g_hello_isr
        mov word [es:0x0082], 0x0100
        xor ebp, ebp
        mov eax, 3                      ; ask for vector 0x20
        vmmcall
        mov ebx, ebp                    ; slot 4: what the handler left
        mov ecx, 4
        mov eax, 1
        vmmcall
        mov ebx, 0x1234
        mov eax, 2
        vmmcall
.halt:  hlt
        jmp .halt

        times 0xAC - ($ - $$) db 0
g_hello_isr:
        mov bp, 0xABCD
        iret
g_hello_txt:
        db "hallo vom gast", 10, 0
        times 192 - ($ - $$) db 0
