/* The PS/2 mouse module: offers the pointer's figures as operations of
   space 0 (op 0 reports the pointer, ops 1-4 read x, y, buttons and
   packets) read straight from the pointer record in the kernel state. */
#include "abi.h"

/* The pointer record's place in the state block and its fields. */
#define POINTER 0x3D300
#define F_PRESENT 0x00
#define F_X 0x38
#define F_Y 0x40
#define F_BUTTONS 0x58
#define F_PACKETS 0x68

/* kdata's address arrives through a 64-bit relocation (volatile keeps the
   cell, so the compiler cannot fold it into 32-bit fields). */
static char* const volatile state = kdata;

static u64 field(u64 off) { return k_get((u64)state, POINTER + off); }

static u64 op_x(u64 kd) { return k_get(kd, POINTER + F_X); }
static u64 op_y(u64 kd) { return k_get(kd, POINTER + F_Y); }
static u64 op_buttons(u64 kd) { return k_get(kd, POINTER + F_BUTTONS); }
static u64 op_packets(u64 kd) { return k_get(kd, POINTER + F_PACKETS); }

static u64 op_report(u64 kd) {
    k_puts("ps2maus: zeiger x=");
    k_dec(op_x(kd));
    k_puts(" y=");
    k_dec(op_y(kd));
    k_puts(" btn=");
    k_dec(op_buttons(kd));
    k_nl();
    return 0;
}

/* Function addresses in read-only data: 64-bit relocations. */
static u64 (*const volatile ops[])(u64) = {op_report, op_x, op_y, op_buttons, op_packets};
static const char names[][8] = {"bericht", "x", "y", "tasten", "pakete"};
#define NOPS (sizeof ops / sizeof ops[0])

/* Zero-filled data: placed from a section that takes no room in the file. */
static volatile u64 scratch[16];

u64 modul_init(u64 kd) {
    if (k_abi() != 1 || (u64)state != kd) return 1;
    k_puts("ps2maus: abi=");
    k_dec(k_abi());
    k_puts(" maus=");
    k_dec(field(F_PRESENT));
    k_puts(" leer=");
    k_dec(scratch[kd & 15]);
    k_nl();
    for (u64 i = 0; i < NOPS; ++i) {
        if (k_bind(kd, 0, i, (u64)ops[i]) != 0) return 2;
        k_puts("ps2maus: op ");
        k_dec(i);
        k_putc('=');
        k_puts(names[i]);
        k_nl();
    }
    return 0;
}

u64 modul_exit(u64 kd) {
    k_puts("ps2maus: ende pkt=");
    k_dec(op_packets(kd));
    k_nl();
    return 0;
}
