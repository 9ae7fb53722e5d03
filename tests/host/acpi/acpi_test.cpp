// Firmware table access through the bounded window: the RSDP search, root
// tables, the enumeration the AML loader walks, the checks that keep every
// read inside the window and inside each table, and the MADT's IO-APIC and
// interrupt source overrides (QEMU's own MADT).
#include "kernel/acpi/acpi.hpp"

#include <gtest/gtest.h>

#include "kernel/mm/mem.hpp"
#include "tests/host/acpi/firmware.hpp"
#include "tests/host/fake/fake_machine.hpp"

namespace {

constexpr u64 T1 = 0x7000000, T2 = 0x7001000, XSDT = 0x7002000;

struct Fw {
    fw::Memory mem;
    fake::Kdata k;
    u64 kd() const { return k.kd(); }
    void table(u64 at, const char* sig, u64 len) {
        mem.header(at, sig, len);
        mem.seal(at, len, 9);
    }
};

TEST(Acpi, EnumerationStartsWithTheDsdt) {
    Fw f;
    f.table(T1, "DSDT", 36);
    f.table(T2, "SSDT", 40);
    f.mem.firmware(T1, {T2});
    EXPECT_EQ(acpi::table_count(f.kd()), 3u);  // DSDT, FADT, SSDT
    EXPECT_EQ(acpi::table_at(f.kd(), 0), T1);
    EXPECT_EQ(acpi::table_at(f.kd(), 1), fw::Memory::FADT);
    EXPECT_EQ(acpi::table_at(f.kd(), 2), T2);
    EXPECT_EQ(acpi::table_at(f.kd(), 3), 0u);
    EXPECT_EQ(acpi::table(f.kd(), "SSDT"), T2);
    EXPECT_EQ(acpi::table(f.kd(), "XXXX"), 0u);
}

TEST(Acpi, TableLengthsAndChecksumsAreChecked) {
    struct Case {
        u64 len;
        bool sealed, ok;
    } cases[] = {{35, true, false}, {36, true, true}, {0x100000, true, true}, {0x100001, true, false},
                 {64, false, false}};
    for (const Case& c : cases) {
        Fw f;
        f.mem.header(T1, "SSDT", c.len);
        if (c.sealed) f.mem.seal(T1, c.len < 36 ? 36 : c.len, 9);
        f.mem.put32(T1 + 4, c.len);
        if (c.sealed && c.len >= 36) f.mem.seal(T1, c.len, 9);
        f.mem.firmware(0, {T1});
        EXPECT_EQ(acpi::table(f.kd(), "SSDT") != 0, c.ok) << c.len;
    }
}

TEST(Acpi, TablesOutsideTheWindowAreNotReached) {
    Fw f;
    // A table whose length runs past the window's end, and a root entry
    // pointing beyond it.
    u64 last = fw::Memory::TOP - 0x40;
    f.mem.header(last, "SSDT", 0x40);
    f.mem.put32(last + 4, 0x80);
    f.mem.firmware(0, {last, fw::Memory::TOP + 0x1000, 0x800});
    EXPECT_EQ(acpi::table(f.kd(), "SSDT"), 0u);
    EXPECT_EQ(acpi::table_at(f.kd(), 1), 0u);
    EXPECT_EQ(acpi::table_at(f.kd(), 2), 0u);
    EXPECT_EQ(acpi::table_at(f.kd(), 3), 0u);  // below 0x1000
    EXPECT_EQ(acpi::map(fw::Memory::TOP - 4, 8), 0u);
    EXPECT_EQ(acpi::rd32(fw::Memory::TOP - 2), 0u);
}

// The kernel's window: tables near the top of a large RAM are read through
// the direct map every space shares, never by their identity address.
TEST(Acpi, KernelWindowReachesHighTablesThroughTheDirectMap) {
    constexpr u64 D = mem::DIRECT_BASE, LIMIT = 8ull << 30;
    acpi::window_identity(LIMIT);
    fake::m().direct = D;
    struct Case {
        u64 phys, len, want;
    } const cases[] = {
        {0xE0000, 20, 0xE0000},                   // the BIOS area: the shared first GiB
        {0x3FFFFFF0, 16, 0x3FFFFFF0},
        {0x3FFFFFF0, 17, D + 0x3FFFFFF0},         // reaching into GiB 1: whole through the direct map
        {0x7FFE1ADC, 36, D + 0x7FFE1ADC},         // the top of 2 GiB, where QEMU puts the tables
        {LIMIT - 8, 8, D + LIMIT - 8},
        {LIMIT - 8, 9, 0},                        // past the window
    };
    for (const Case& c : cases) EXPECT_EQ(acpi::map(c.phys, c.len), c.want) << std::hex << c.phys;
    fake::m().direct = 0;
    acpi::window_identity(acpi::REACH);
}

TEST(Acpi, XsdtNeedsASaneRsdpLength) {
    for (u64 len : {u64{36}, u64{4096}, u64{4097}, u64{20}}) {
        Fw f;
        f.table(T1, "SSDT", 36);
        f.table(T2, "OEM1", 36);
        f.mem.firmware(0, {T1});
        f.mem.header(XSDT, "XSDT", 44);
        f.mem.put64(XSDT + 36, T2);
        f.mem.seal(XSDT, 44, 9);
        u64 r = fw::Memory::RSDP;
        f.mem.put8(r + 15, 2);
        f.mem.put32(r + 20, len);
        f.mem.put64(r + 24, XSDT);
        f.mem.seal(r, 20, 8);
        f.mem.seal(r, len >= 36 && len <= 4096 ? len : 36, 32);
        bool xsdt = len >= 36 && len <= 4096;
        EXPECT_EQ(acpi::table(f.kd(), "OEM1") != 0, xsdt) << len;
        EXPECT_EQ(acpi::table(f.kd(), "SSDT"), T1) << len;  // still found through the RSDT
    }
}

TEST(Acpi, QemuMadtGivesIoApicAndOverrides) {
    Fw f;
    f.mem.qemu("pc");
    EXPECT_EQ(acpi::find(f.kd()), 1u);
    EXPECT_EQ(acpi::ioapic_addr(f.kd()), 0xFEC00000u);
    EXPECT_EQ(acpi::ioapic_gsi_base(f.kd()), 0u);
    EXPECT_EQ(acpi::override_count(f.kd()), 5u);
    EXPECT_EQ(acpi::isa_gsi(f.kd(), 0), 2u);
    EXPECT_EQ(acpi::isa_gsi(f.kd(), 1), 1u);
    EXPECT_EQ(acpi::isa_flags(f.kd(), 1), 0u);
    for (u64 irq : {5, 9, 10, 11}) {
        EXPECT_EQ(acpi::isa_gsi(f.kd(), irq), irq);
        EXPECT_EQ(acpi::isa_flags(f.kd(), irq), 0xDu) << irq;  // level, active high
    }
}

TEST(Acpi, MadtEntryRunningPastTheTableIsRefused) {
    Fw f;
    u64 m = T1;
    f.mem.header(m, "APIC", 44 + 8 + 12);
    f.mem.put8(m + 44, 0);  // processor, id 3, enabled
    f.mem.put8(m + 45, 8);
    f.mem.put8(m + 47, 3);
    f.mem.put32(m + 48, 1);
    f.mem.put8(m + 52, 1);  // IO-APIC entry claiming 40 bytes
    f.mem.put8(m + 53, 40);
    f.mem.put32(m + 56, 0xFEC00000);
    f.mem.seal(m, 64, 9);
    f.mem.firmware(0, {m});
    EXPECT_EQ(acpi::find(f.kd()), 1u);
    EXPECT_EQ(acpi::cpus(f.kd(), 0), 3u);
    EXPECT_EQ(acpi::ioapic_addr(f.kd()), 0u);
}

}  // namespace

namespace {

// An RSDP outside the BIOS areas is found in the ACPI regions of the
// loader's memory map only.
TEST(Acpi, RsdpInTheMemoryMapsAcpiRegions) {
    for (u64 type : {u64{1}, u64{3}, u64{4}}) {
        Fw f;
        u64 r = 0x6000010;
        f.mem.firmware(0, {});
        std::memcpy(f.mem.at(r), f.mem.at(fw::Memory::RSDP), 20);
        std::memset(f.mem.at(fw::Memory::RSDP), 0, 20);
        u64 mbi = 0x9000, map = 0x9100;
        f.mem.put32(mbi, 0x40);
        f.mem.put32(mbi + 44, 48);
        f.mem.put32(mbi + 48, map);
        f.mem.put32(map, 20);  // usable low memory
        f.mem.put64(map + 4, 0);
        f.mem.put64(map + 12, 0x9F000);
        f.mem.put32(map + 20, 1);
        f.mem.put32(map + 24, 20);
        f.mem.put64(map + 28, 0x6000000);
        f.mem.put64(map + 36, 0x10000);
        f.mem.put32(map + 44, type);
        kstate::set(f.kd(), layout::MULTIBOOT, mbi);
        EXPECT_EQ(acpi::table_count(f.kd()) != 0, type != 1) << type;
    }
}

}  // namespace
