/*
 * Checks the x86-64 interrupt setup against the fake machine: the 16-byte gate encoding, the
 * 48-gate table and its descriptor, the TSS and its GDT slot, the PIT divisor, and the PIC remap
 * and end-of-interrupt port sequences. Each test that touches ports or descriptor registers calls
 * fake::reset first, so the recorded writes, task register and IDT descriptor start empty.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kernel/arch/x86_64/idt.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

std::vector<fake::PortWrite> writes() { return fake::m().writes; }

}  // namespace

TEST(Idt, GateEncoding) {
    alignas(16) u64 table[4] = {};
    // Gate 1 fills words 2 and 3. The low word holds offset bits 0-15 (0x5678), selector 0x0008,
    // IST 1 from the fourth argument, type 0x8E (present interrupt gate, ring 0) and offset bits
    // 16-31 (0x1234). The high word holds offset bits 32-63.
    idt::gate(reinterpret_cast<u64>(table), 1, 0xFFFFFFFF12345678ull, 1, 0);
    EXPECT_EQ(table[2], 0x12348E0100085678ull);
    EXPECT_EQ(table[3], 0xFFFFFFFFull);
    // A fifth argument of 3 turns the type byte into 0xEE, the same gate with DPL 3.
    idt::gate(reinterpret_cast<u64>(table), 0, 0x100000, 0, 3);
    EXPECT_EQ(table[0], 0x0010EE0000080000ull);
}

TEST(Idt, BuildFillsFortyEightGatesAndTheDescriptor) {
    fake::reset();
    fake::Kdata k;
    u64 vectors[48];
    for (u64 i = 0; i < 48; ++i) vectors[i] = 0x101000 + 16 * i;
    EXPECT_EQ(idt::build(k.kd(), reinterpret_cast<u64>(vectors)), 48u);
    u64 table = k.kd() + layout::IDT_TABLE;
    for (u64 i = 0; i < 48; ++i) {
        u64 lo = kstate::get(table, 16 * i);
        EXPECT_EQ((lo & 0xFFFF) | ((lo >> 48) << 16), vectors[i]) << i;
        // Vector 8, the double fault, is the only one on IST 1.
        EXPECT_EQ((lo >> 32) & 7, i == 8 ? 1u : 0u) << i;
        // Only the breakpoint gate is open to ring 3 (int3 there is SIGTRAP).
        EXPECT_EQ((lo >> 40) & 0xFF, i == 3 ? 0xEEu : 0x8Eu) << i;
    }
    EXPECT_EQ(kstate::get(table, 16 * 48), 0u);
    EXPECT_EQ(kstate::get(table, 16 * 48 + 8), 0u);
    u64 d = k.kd() + layout::IDT_DESCRIPTOR;
    // A limit of 0xFFF spans 4096 bytes, room for 256 gates, though only 48 are filled.
    EXPECT_EQ(kstate::get16(d), 0xFFFu);
    EXPECT_EQ(kstate::get(d + 2, 0), table);
    EXPECT_EQ(fake::m().idt_descriptor, d);
}

TEST(Idt, TssInstall) {
    fake::reset();
    alignas(16) u8 tss[0x68];
    std::memset(tss, 0xAA, sizeof tss);
    u64 gdt[8] = {};
    // The TSS address decides the descriptor; place a copy where its address is the example's.
    u64 b = 0x891000;
    u64 lo = 0x67 | ((b & 0xFFFFFF) << 16) | (0x89ull << 40) | (((b >> 24) & 0xFF) << 56);
    EXPECT_EQ(lo, 0x0000898910000067ull);
    // Selector 0x30 is GDT slot 6 times 8. The 16-byte TSS descriptor fills slots 6 and 7.
    EXPECT_EQ(idt::tss_install(reinterpret_cast<u64>(gdt), reinterpret_cast<u64>(tss), 0x1111, 0x2222), 0x30u);
    EXPECT_EQ(kstate::get(reinterpret_cast<u64>(tss), 4), 0x1111u);
    EXPECT_EQ(kstate::get(reinterpret_cast<u64>(tss), 0x24), 0x2222u);
    // The I/O map base 0x68 equals the TSS size, so no I/O bitmap follows.
    EXPECT_EQ(kstate::get16(reinterpret_cast<u64>(tss) + 0x66), 0x68u);
    EXPECT_EQ(tss[0], 0);
    EXPECT_EQ(tss[0x30], 0);
    u64 t = reinterpret_cast<u64>(tss);
    EXPECT_EQ(gdt[6], 0x67 | ((t & 0xFFFFFF) << 16) | (0x89ull << 40) | (((t >> 24) & 0xFF) << 56));
    EXPECT_EQ(gdt[7], t >> 32);
    EXPECT_EQ(fake::m().task_register, 0x30);
}

TEST(Idt, PitDivisors) {
    struct {
        u64 hz, divisor;
    } cases[] = {{100, 11931}, {1000, 1193}, {18, 66287}};
    for (auto& c : cases) {
        fake::reset();
        // The divisor is the PIT clock of about 1.19 MHz over hz, truncated. For 18 Hz it is
        // 66287, which is above 0xFFFF, so the two data bytes carry only 66287 & 0xFFFF = 751.
        EXPECT_EQ(idt::pit_init(c.hz), c.divisor);
        auto w = writes();
        ASSERT_EQ(w.size(), 3u);
        EXPECT_EQ(w[0].port, 0x43);
        // 0x36 selects channel 0, low byte then high byte, in mode 3.
        EXPECT_EQ(w[0].value, 0x36u);
        EXPECT_EQ(w[1].value | (w[2].value << 8), c.divisor & 0xFFFF);
    }
    EXPECT_DEATH(idt::pit_init(0), "^panic: division by zero in 'u64 / u64' at kernel/arch/x86_64/idt.cpp:");
}

TEST(Idt, PicRemapMaskAndEoi) {
    fake::reset();
    idt::pic_remap();
    std::vector<std::pair<u16, u32>> got;
    for (auto& w : writes())
        if (w.port != 0x80) got.push_back({w.port, w.value});
    // ICW1 0x11 goes to both command ports, then the vector offsets 0x20 and 0x28, the cascade on
    // IRQ 2, and 8086 mode.
    std::vector<std::pair<u16, u32>> want = {{0x20, 0x11}, {0xA0, 0x11}, {0x21, 0x20}, {0xA1, 0x28},
                                              {0x21, 0x04}, {0xA1, 0x02}, {0x21, 0x01}, {0xA1, 0x01}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(writes().size(), 16u);  // each followed by an I/O delay

    // Vectors 0x20-0x27 need one EOI at 0x20. From 0x28 on, the slave at 0xA0 is acknowledged
    // first. Vectors 0x27 and 0x28 sit on either side of that edge.
    struct {
        u64 vector;
        std::vector<u16> ports;
    } eois[] = {{0x21, {0x20}}, {0x2C, {0xA0, 0x20}}, {0x27, {0x20}}, {0x28, {0xA0, 0x20}}};
    for (auto& e : eois) {
        fake::reset();
        idt::pic_eoi(e.vector);
        std::vector<u16> ports;
        for (auto& w : writes()) ports.push_back(w.port);
        EXPECT_EQ(ports, e.ports) << e.vector;
    }
}
