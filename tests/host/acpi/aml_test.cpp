// The AML layer on real firmware: the DSDTs of QEMU's pc and q35 machines
// (dumped by tools/acpi_dump.py from a running QEMU), behind a small RSDT and
// FADT, load and give QEMU's 128 PCI interrupt routes through their link
// devices, as SeaBIOS left the interrupt routers or from reset.
#include <gtest/gtest.h>

#include "kernel/acpi/aml.hpp"
#include "kernel/modewords.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/acpi/firmware.hpp"

namespace {

using amlobj::Value;

struct Machine {
    fw::Memory mem;
    fw::Aml aml;
    explicit Machine(const char* name) { mem.qemu(name); }
    u64 kd() const { return aml.kd(); }
};

// The interrupt router's four link registers (PIIX3 0x60..0x63, ICH9 0x60..0x63
// and 0x68..0x6B), writable as on the chip.
fake::PciFunction& router(u16 bdf, u16 device, const std::vector<u8>& regs) {
    fake::PciFunction& f = fake::pci_add(bdf, 0x8086, device, 6, 1, 0);
    for (u64 i = 0; i < regs.size(); ++i) f.set8(static_cast<u32>(0x60 + i), regs[i]);
    f.writable[0x60 / 4] = 0xFFFFFFFF;
    f.writable[0x68 / 4] = 0xFFFFFFFF;
    return f;
}

u64 route_gsi(u64 kd, u64 i) { return amlns::st(kd).route_table[2 * i + 1]; }
u64 route_key(u64 kd, u64 i) { return amlns::st(kd).route_table[2 * i]; }

void load_and_route(Machine& m, u64 pic) {
    aml::load_all(m.kd());
    ASSERT_EQ(amlns::err(m.kd()), 0u);
    ASSERT_EQ(amlns::st(m.kd()).tables, 1u);
    aml::pic_set(m.kd(), pic);
    aml::eval_prt(m.kd(), false);
    ASSERT_EQ(amlns::err(m.kd()), 0u);
    ASSERT_EQ(aml::route_count(m.kd()), 128u);
    EXPECT_TRUE(aml::prt_ok(m.kd()));
}

// PIIX: slot s, pin p uses link (s + p - 1) & 3 (LNKA..LNKD); the SCI device
// 1 INTA is LNKS (interrupt 9).
u64 pc_gsi(u64 slot, u64 pin, const u64 link_irq[4]) {
    if (slot == 1 && pin == 0) return 9;
    return link_irq[(slot + pin + 3) & 3];
}

TEST(AmlQemuPc, SeabiosRoutesThroughTheFourLinks) {
    Machine m("pc");
    router(fake::pci_bdf(0, 1, 0), 0x7000, {10, 10, 11, 11});
    load_and_route(m, 1);
    const u64 irq[4] = {10, 10, 11, 11};
    for (u64 i = 0; i < 128; ++i) {
        u64 slot = i / 4, pin = i % 4;
        EXPECT_EQ(route_key(m.kd(), i), aml::route_key(0, slot, pin)) << i;
        EXPECT_EQ(route_gsi(m.kd(), i), pc_gsi(slot, pin, irq)) << i;
    }
    // A -device e1000 in slot 3 gets interrupt 11, as QEMU's "info pci" says.
    EXPECT_EQ(aml::gsi_for(m.kd(), 0, 3, 0), 11u);
    EXPECT_EQ(amlns::st(m.kd()).links, 5u);  // LNKA-D and LNKS, each resolved once
    // Nothing wrote the router: the links were all enabled.
    for (const auto& w : fake::pci().writes) EXPECT_NE(w.reg & 0xFC, 0x60u);
}

TEST(AmlQemuPc, DisabledLinksAreSwitchedOnWithTheirFirstInterrupt) {
    Machine m("pc");
    router(fake::pci_bdf(0, 1, 0), 0x7000, {0x80, 0x80, 0x80, 0x80});
    load_and_route(m, 1);
    const u64 irq[4] = {5, 5, 5, 5};
    for (u64 i = 0; i < 128; ++i) EXPECT_EQ(route_gsi(m.kd(), i), pc_gsi(i / 4, i % 4, irq)) << i;
    const fake::PciFunction& f = fake::pci().fns.at(fake::pci_bdf(0, 1, 0));
    for (u32 r = 0x60; r < 0x64; ++r) EXPECT_EQ(f.get8(r), 5u) << r;
}

TEST(AmlQemuPc, RepeatedLinkReadsGiveTheHeapBack) {
    Machine m("pc");
    router(fake::pci_bdf(0, 1, 0), 0x7000, {10, 10, 11, 11});
    load_and_route(m, 1);
    amlns::st(m.kd()).kept_arena = m.aml.base();  // evaluate as the event layer would
    u64 crs = m.aml.node("\\_SB_.LNKA._CRS");
    ASSERT_NE(crs, amlns::NONE);
    Value v{};
    ASSERT_TRUE(aml::eval_node(m.kd(), crs, &v));
    u64 top = amlns::st(m.kd()).heap_top;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(aml::eval_node(m.kd(), crs, &v));
        ASSERT_EQ(v.type, amlobj::T_BUF);
        EXPECT_EQ(amlobj::res_first_irq(m.kd(), v.v1, v.v2), 10u);
    }
    EXPECT_EQ(amlns::st(m.kd()).heap_top, top);
}

// ICH9 in APIC mode: slots 0..24 use PIRQ E..H as (slot + pin) & 3, GSI 16 + 4 + that.
TEST(AmlQemuQ35, ApicModeRoutesToGsi16To23) {
    Machine m("q35");
    router(fake::pci_bdf(0, 0x1F, 0), 0x2918, {10, 10, 11, 11, 0, 0, 0, 0, 10, 10, 11, 11});
    load_and_route(m, 1);
    for (u64 i = 0; i < 128; ++i) {
        u64 slot = i / 4, pin = i % 4, gsi = route_gsi(m.kd(), i);
        EXPECT_EQ(route_key(m.kd(), i), aml::route_key(0, slot, pin)) << i;
        EXPECT_GE(gsi, 16u) << i;
        EXPECT_LE(gsi, 23u) << i;
        if (slot <= 24) EXPECT_EQ(gsi, 20 + ((slot + pin) & 3)) << i;
    }
    EXPECT_EQ(aml::gsi_for(m.kd(), 0, 3, 0), 23u);
}

TEST(AmlQemuQ35, PicModeRoutesThroughTheLinks) {
    Machine m("q35");
    router(fake::pci_bdf(0, 0x1F, 0), 0x2918, {10, 10, 11, 11, 0, 0, 0, 0, 5, 10, 11, 9});
    load_and_route(m, 0);
    const u64 efgh[4] = {5, 10, 11, 9};
    for (u64 slot = 0; slot <= 24; ++slot)
        for (u64 pin = 0; pin < 4; ++pin)
            EXPECT_EQ(aml::gsi_for(m.kd(), 0, slot, pin), efgh[(slot + pin) & 3]) << slot << " " << pin;
}

// The kept namespace keeps its own copy of the tables: it still evaluates
// once the firmware's pages are gone from view.
TEST(AmlQemu, KeptNamespaceOutlivesTheTablePages) {
    Machine m("pc");
    router(fake::pci_bdf(0, 1, 0), 0x7000, {10, 10, 11, 11});
    fake::Arena frames{16 * 1024 * 1024};
    ASSERT_NE(frames.base(), 0u);
    fake::boot_memory(frames, m.kd());
    u64 free = mem::frames_free(m.kd());
    u64 base = aml::ns_hold(m.kd());
    ASSERT_NE(base, 0u);
    EXPECT_EQ(aml::ns_hold(m.kd()), base);
    EXPECT_EQ(mem::frames_free(m.kd()), free - amlns::ARENA_FRAMES);
    std::memset(m.mem.at(0x7FE0040), 0, 6476);
    Value v{};
    ASSERT_TRUE(aml::eval_node(m.kd(), m.aml.node("\\_SB_.PCI0._PRT"), &v));
    ASSERT_EQ(v.type, amlobj::T_PKG);
    EXPECT_EQ(v.v2, 128u);
    EXPECT_FALSE(aml::eval_node(m.kd(), 0, &v));
    aml::ns_drop(m.kd());
    EXPECT_EQ(mem::frames_free(m.kd()), free);
    EXPECT_FALSE(aml::eval_node(m.kd(), 1, &v));
}

TEST(AmlQemu, ShortenedDsdtStopsWithALengthError) {
    Machine m("pc");
    kstate::mode_add(m.kd(), mode::amlbad);
    aml::load_all(m.kd());
    EXPECT_EQ(amlns::err(m.kd()), amlns::E_LENGTH);
    EXPECT_EQ(amlns::st(m.kd()).tables, 1u);
    EXPECT_GT(amlns::nodes(m.kd()), 1u);
}

TEST(AmlQemu, NoTablesGiveError13) {
    fw::Memory mem;
    mem.firmware(0, {});
    fw::Aml a;
    aml::load_all(a.kd());
    EXPECT_EQ(amlns::err(a.kd()), amlns::E_NO_TABLE);
}

}  // namespace
