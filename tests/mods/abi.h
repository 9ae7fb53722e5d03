/* The kernel names a module may import (module ABI 1). Modules are built
   freestanding as relocatable objects and reach the kernel only here. */
#ifndef VESK_MOD_ABI_H
#define VESK_MOD_ABI_H

typedef unsigned long u64;

void k_puts(const char* s);
void k_putc(u64 ch);
void k_dec(u64 n);
void k_hex(u64 n);
void k_nl(void);
void k_text(const char* buf, u64 len);
u64 k_get(u64 base, u64 off);
void k_set(u64 base, u64 off, u64 v);
u64 k_get8(u64 addr);
void k_set8(u64 addr, u64 v);
u64 k_bind(u64 kd, u64 space, u64 op, u64 fn);
u64 k_abi(void);
extern char kdata[];

/* Entry points the loader looks for. */
u64 modul_init(u64 kd);
u64 modul_exit(u64 kd);

#endif
