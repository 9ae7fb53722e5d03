// Descriptor tables and the legacy interrupt hardware: the TSS and its GDT
// descriptor, the shared IDT, the two 8259 PICs and the 8254 PIT.
#pragma once
#include "kernel/lib/types.hpp"

namespace idt {

constexpr u64 GATES = 48;
constexpr u16 TSS_SELECTOR = 0x30;

void gate(u64 table, u64 index, u64 handler, u64 ist, u64 dpl);
u64 build(Kd kd, u64 vectors);
u64 tss_install(u64 gdt, u64 tss, u64 rsp0, u64 ist1);
void pic_remap();
void pic_mask(u64 master, u64 slave);
void pic_eoi(u64 vector);
u64 pit_init(u64 hz);
void enable();
void disable();
void halt();

}  // namespace idt
