; Guest kind 7: probes the emulated UART, interrupt controller and timer,
; prints a line and signs off 0x7777.
        bits 16
        org 0
        [map symbols g_dev.map]

%macro report 1
        mov ecx, %1
        mov eax, 1
        vmmcall
%endmacro

g_dev:
        cli
        cld
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x0FF0
        xor ebx, ebx
        mov dx, 0x03FF                  ; scratch
        mov al, 0x5A
        out dx, al
        in al, dx
        mov bl, al
        report 40
        xor ebx, ebx
        mov dx, 0x03FD                  ; line status
        in al, dx
        mov bl, al
        report 41
        mov dx, 0x03FB
        mov al, 0x83                    ; DLAB on
        out dx, al
        mov dx, 0x03F8
        mov al, 0x0C
        out dx, al
        in al, dx
        xor ebx, ebx
        mov bl, al
        report 42
        mov dx, 0x03FB
        mov al, 0x03                    ; DLAB off
        out dx, al
        in al, dx
        xor ebx, ebx
        mov bl, al
        report 43
        mov al, 0xFF
        out 0x21, al
        mov al, 0x11                    ; ICW1
        out 0x20, al
        mov al, 0x30                    ; ICW2: vectors from 0x30
        out 0x21, al
        mov al, 0x04                    ; ICW3: slave on input 2
        out 0x21, al
        mov al, 0x01                    ; ICW4: 8086 mode
        out 0x21, al
        mov al, 0xFD
        out 0x21, al
        in al, 0x21
        xor ebx, ebx
        mov bl, al
        report 44
        mov al, 0x36                    ; channel 0, lo/hi, mode 3
        out 0x43, al
        mov al, 0x9C
        out 0x40, al
        mov al, 0x2E
        out 0x40, al
        report 45
        mov ax, 0x0100
        mov ds, ax
        mov si, g_dev_txt
        mov dx, 0x03F8
.print: lodsb
        test al, al
        jz .printed
        out dx, al
        jmp .print
.printed:
        mov ebx, 0x7777
        mov eax, 2
        vmmcall
.halt:  hlt
        jmp .halt
g_dev_txt:
        db "geraete geprueft", 10, 0
        times 256 - ($ - $$) db 0
