// A test interpreter: loaded at its bias beside a program that names it in
// PT_INTERP, it prints the start stack (argc, argv, envp, auxiliary vector)
// and then jumps to the program's entry with the argument page in rdi.
#include "rt.h"

__asm__(".globl _start\n_start:\n mov %rsp,%rdi\n and $-16,%rsp\n call ld_main\n ud2\n");

void ld_main(const u64* sp) {
    u64 argc = sp[0];
    const u64* p = sp + 1;
    out("ld: sp=");
    out_hex((u64)sp);
    out(" argc=");
    out_dec((i64)argc);
    nl();
    for (u64 i = 0; i < argc; ++i, ++p) {
        out("ld: argv=");
        out((const char*)*p);
        nl();
    }
    ++p;  // the argv list's 0
    while (*p) {
        out("ld: env=");
        out((const char*)*p++);
        nl();
    }
    ++p;
    u64 entry = 0, random = 0;
    for (; p[0] != 0; p += 2) {
        out("ld: aux ");
        out_dec((i64)p[0]);
        out("=");
        out_hex(p[1]);
        nl();
        if (p[0] == 9) entry = p[1];
        if (p[0] == 25) random = p[1];
    }
    u64 nonzero = 0;
    for (u64 i = 0; random && i < 16; ++i) nonzero |= ((const unsigned char*)random)[i];
    out("ld: random=");
    out_dec(nonzero != 0);
    out(" entry=");
    out_hex(entry);
    nl();
    __asm__ volatile("mov %0,%%rsp\n mov $0x4007F000,%%edi\n jmp *%1" ::"r"(0x4007E000ul), "r"(entry));
    __builtin_unreachable();
}
