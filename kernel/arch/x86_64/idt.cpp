/*
 * Builds the 256-entry interrupt table and the task state segment, remaps and masks the two legacy
 * interrupt controllers, programs the interval timer, and wraps enabling, disabling and idling.
 */
#include "kernel/arch/x86_64/idt.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace idt {

namespace {
constexpr u64 BREAKPOINT = 3;
}  // namespace

void gate(u64 table, u64 index, u64 handler, u64 ist, u64 dpl) {
    u64 at = table + 16 * index;
    // 16-byte gate: the handler offset is split across bits 0-15, 48-63 and the second word.
    // Selector 0x08, IST in bits 32-34, and type 0x8E (present interrupt gate) with the DPL in
    // bits 45-46.
    u64 lo = (handler & 0xFFFF) | (0x08ull << 16) | (ist << 32) | ((0x8Eull | (dpl << 5)) << 40) |
             (((handler >> 16) & 0xFFFF) << 48);
    kstate::set(at, 0, lo);
    kstate::set(at, 8, handler >> 32);
}

u64 build(Kd kd, u64 vectors) {
    u64 table = kd + layout::IDT_TABLE;
    for (u64 i = 0; i < 256; ++i) {
        if (i < GATES) {
            // int3 must reach its gate from ring 3 (SIGTRAP, not a #GP).
            gate(table, i, kstate::get(vectors, 8 * i), i == 8 ? 1 : 0, i == BREAKPOINT ? 3 : 0);
        } else {
            kstate::set(table, 16 * i, 0);
            kstate::set(table, 16 * i + 8, 0);
        }
    }
    u64 d = kd + layout::IDT_DESCRIPTOR;
    kstate::set8(d, 0xFF);
    // The limit 0x0FFF is 256 entries times 16 bytes, minus 1.
    kstate::set8(d + 1, 0x0F);
    for (u64 i = 0; i < 8; ++i) kstate::set8(d + 2 + i, table >> (8 * i));
    machine::lidt(d);
    return GATES;
}

u64 tss_install(u64 gdt, u64 tss, u64 rsp0, u64 ist1) {
    for (u64 i = 0; i < 0x68; ++i) kstate::set8(tss + i, 0);
    for (u64 i = 0; i < 8; ++i) {
        kstate::set8(tss + 4 + i, rsp0 >> (8 * i));
        kstate::set8(tss + 0x24 + i, ist1 >> (8 * i));
    }
    // An I/O map base of 0x68 points past the TSS, so there is no I/O permission bitmap.
    kstate::set8(tss + 0x66, 0x68);
    kstate::set8(tss + 0x67, 0);
    // Limit 0x67 and type 0x89 (present, available 64-bit TSS). The 16-byte descriptor occupies
    // GDT offsets 0x30 and 0x38.
    u64 lo = 0x67 | ((tss & 0xFFFFFF) << 16) | (0x89ull << 40) | (((tss >> 24) & 0xFF) << 56);
    kstate::set(gdt, 0x30, lo);
    kstate::set(gdt, 0x38, tss >> 32);
    machine::ltr(TSS_SELECTOR);
    return TSS_SELECTOR;
}

namespace {

void out_wait(u16 port, u8 v) {
    serial::out8(port, v);
    serial::io_wait();
}

}  // namespace

void pic_remap() {
    // Each controller is initialised, then given base vectors 0x20 and 0x28 and the IRQ2 cascade
    // wiring, then put in 8086 mode.
    out_wait(0x20, 0x11);
    out_wait(0xA0, 0x11);
    out_wait(0x21, 0x20);
    out_wait(0xA1, 0x28);
    out_wait(0x21, 0x04);
    out_wait(0xA1, 0x02);
    out_wait(0x21, 0x01);
    out_wait(0xA1, 0x01);
}

void pic_mask(u64 master, u64 slave) {
    out_wait(0x21, static_cast<u8>(master));
    out_wait(0xA1, static_cast<u8>(slave));
}

void pic_eoi(u64 vector) {
    // Vectors above 0x27 came through the slave, which needs its own end-of-interrupt before the
    // master gets one.
    if (vector > 0x27) serial::out8(0xA0, 0x20);
    serial::out8(0x20, 0x20);
}

u64 pit_init(u64 hz) {
    // The timer input runs at 1193182 Hz, so 100 Hz gives divisor 11931. Command 0x36 selects
    // channel 0, low-then-high byte, square-wave mode.
    u64 divisor = 1193182 / hz;
    serial::out8(0x43, 0x36);
    serial::out8(0x40, static_cast<u8>(divisor & 0xFF));
    serial::out8(0x40, static_cast<u8>((divisor >> 8) & 0xFF));
    return divisor;
}

void enable() { arch::irq_on(); }
void disable() { arch::irq_off(); }
void halt() { arch::idle(); }

}  // namespace idt
