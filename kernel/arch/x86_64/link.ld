/* The kernel image: text at 1 MiB, the ring-3 program at 0x600000, then
   read-only data, data and the zero-initialised data in one segment. */
ENTRY(_boot)

PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(7);
}

SECTIONS {
    . = 0x100000;
    .text : {
        KEEP(*(.multiboot))
        *(.text.boot)
        *(EXCLUDE_FILE(*uprog*) .text EXCLUDE_FILE(*uprog*) .text.*)
        *(.text.trampoline)
        _etext = .;
    } :text

    . = 0x600000;
    .user : {
        __user_begin = .;
        KEEP(*(.user))
        *uprog*(.text .text.* .rodata .rodata.*)
        . = ALIGN(4096);
        __user_end = .;
    } :data

    /* The symbol table comes last, so the second link moves nothing before it. */
    .rodata ALIGN(4096) : {
        *(EXCLUDE_FILE(*uprog*) .rodata EXCLUDE_FILE(*uprog*) .rodata.*)
        KEEP(*(.osym_tab))
    } :data
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) } :data
    .data ALIGN(4096) : {
        KEEP(*(.data.gdt))
        *(.data .data.*)
    } :data
    .bss ALIGN(4096) (NOLOAD) : {
        KEEP(*(.bss.fixed))
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4096);
        kernel_end = .;
    } :data

    /DISCARD/ : { *(.comment) *(.eh_frame*) *(.note*) *(.fini_array*) *(.dtors*) }
}

ASSERT(_etext <= 0x600000, "kernel text reaches into the ring-3 program at 0x600000")
ASSERT(__user_begin == 0x600000, "the ring-3 program must start at 0x600000")
ASSERT(user_entry == 0x600000, "user_entry must be the first byte of the ring-3 program")
ASSERT(SIZEOF(.init_array) == 0, "static constructors are not allowed in the kernel")
ASSERT(multiboot_header == 0x100000, "the multiboot header must open the text")
