/*
 * Checks the kernel's PCI layer against a simulated configuration space. Each test builds
 * functions with pci_add, device or bridge, then either calls the raw config accessors or runs
 * pci::scan. The scan fills a device table inside the kernel data block kd, which the tests read
 * back through count, get, bar, find_class and find_bdf. Printed output is captured in the
 * simulated COM1 buffer and compared as whole strings. Loops over several cases call
 * fake::pci_reset between cases, so functions from one case do not carry into the next.
 */
#include "kernel/bus/pci.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

using fake::pci_add;
using fake::pci_bdf;
using fake::PciFunction;

// SetUp clears the simulated machine and the serial state, so each test starts with an empty bus
// and empty output.
class Pci : public ::testing::Test {
   protected:
    void SetUp() override {
        fake::reset();
        serial::state_reset();
    }
    // Output from pci::hexn, pci::kind and pci::list collects here; tests clear it before each
    // call.
    std::string& sent() { return fake::m().com1.sent; }
    // Returns the F_BDF field of each recorded entry in table order. The u16 cast fits because a
    // BDF packs the bus in the high byte, the device in bits 7..3 and the function in bits 2..0.
    std::vector<u16> recorded() {
        std::vector<u16> out;
        for (u64 i = 0; i < pci::count(kd.kd()); ++i)
            out.push_back(static_cast<u16>(pci::get(kd.kd(), i, pci::F_BDF)));
        return out;
    }
    // The scan writes its table, its count and its bus bitmap into this block; kd.kd() is passed
    // to every table call.
    fake::Kdata kd;
};

// A plain device with nothing but its identity.
PciFunction& device(u32 bus, u32 dev, u32 fn, u8 header = 0) {
    // The arguments are BDF, vendor, device ID, class, subclass, prog-if and header type. Using
    // device ID 0x1000 plus the device number keeps the entries distinct, and header 0x80 marks a
    // multi-function device.
    return pci_add(pci_bdf(bus, dev, fn), 0x1AF4, static_cast<u16>(0x1000 + dev), 2, 0, 0, header);
}

// Class 6, subclass 4 is what the scan descends into. bridge_buses gets the bridge's own bus, the
// secondary bus and 0xFF.
PciFunction& bridge(u32 bus, u32 dev, u8 secondary, u8 header = 1) {
    return pci_add(pci_bdf(bus, dev, 0), 0x1B36, 0x0001, 6, 4, 0, header)
        .bridge_buses(static_cast<u8>(bus), secondary, 0xFF);
}

}  // namespace

// The address is 0x80000000 | bdf << 8 | (reg & 0xFC), with reg taken modulo 256. For example, bdf
// 0x0108 with reg 0x3D gives 0x80000000 | 0x010800 | 0x3C = 0x8001083C.
TEST_F(Pci, ConfigurationAddress) {
    struct Case {
        u64 bdf, reg, addr;
    };
    const Case cases[] = {
        {0x0000, 0x00, 0x80000000},
        {0x0108, 0x3D, 0x8001083C},  // bus 1, device 1: low register bits cleared
        {0xFFFF, 0xFF, 0x80FFFFFC},
        {0x0010, 0x100, 0x80001000},  // 0x100 and above wrap into the first 256 bytes
        {0x0010, 0x1FE, 0x800010FC},
    };
    for (const Case& c : cases) EXPECT_EQ(pci::addr_of(c.bdf, c.reg), c.addr) << c.bdf << " " << c.reg;
    // 0x1A0B splits into bus 0x1A from the high byte, device 0x0B >> 3 = 1 and function 0x0B & 7 =
    // 3.
    EXPECT_EQ(pci::bdf_bus(0x1A0B), 0x1Au);
    EXPECT_EQ(pci::bdf_dev(0x1A0B), 1u);
    EXPECT_EQ(pci::bdf_fn(0x1A0B), 3u);
}

TEST_F(Pci, ReadsPickTheirBitsOfTheDword) {
    u16 bdf = pci_bdf(0, 3, 0);
    pci_add(bdf, 0x8086, 0x100E, 2, 0, 0).irq(11, 1);
    EXPECT_EQ(pci::cfg_read32(bdf, 0), 0x100E8086u);
    EXPECT_EQ(pci::cfg_read16(bdf, 2), 0x100Eu);
    // A 16-bit read at offset 3 returns the same half as offset 2, so bit 0 of the offset is
    // dropped. Offset 0x13C wraps to 0x3C.
    EXPECT_EQ(pci::cfg_read16(bdf, 3), 0x100Eu);
    EXPECT_EQ(pci::cfg_read8(bdf, 0x0B), 2u);
    EXPECT_EQ(pci::cfg_read8(bdf, 0x3D), 1u);
    EXPECT_EQ(pci::cfg_read8(bdf, 0x13C), 11u);
    EXPECT_EQ(pci::cfg_read32(pci_bdf(0, 4, 0), 0), 0xFFFFFFFFu);
    // Port 0xCF8 still holds the address of the last access, so the read went through the address
    // port.
    EXPECT_EQ(pci::in32(0xCF8), pci::addr_of(pci_bdf(0, 4, 0), 0));
}

// A write narrower than a dword reaches only its own bytes, so the status
// register's write-one-to-clear bits survive a command register update.
TEST_F(Pci, NarrowWritesLeaveTheRestOfTheDword) {
    u16 bdf = pci_bdf(0, 3, 0);
    PciFunction& f = pci_add(bdf, 0x8086, 0x100E, 2, 0, 0).irq(11, 1);
    // The command half is 0x0001 and the status half is 0x4210. Status bits here are
    // write-one-to-clear, so writing back the whole old dword would clear them.
    f.set32(0x04, 0x42100001);  // status: signalled system error, capabilities
    // enable_master rewrites only the 16-bit command register, turning 0x0001 into 0x0007 while
    // status stays 0x4210.
    pci::enable_master(bdf);
    EXPECT_EQ(f.get32(0x04), 0x42100007u);
    pci::cfg_write8(bdf, 0x3C, 5);
    // The byte write of 5 keeps pin 1 at 0x3D, giving 0x00000105.
    EXPECT_EQ(f.get32(0x3C), 0x00000105u);
    pci::cfg_write16(bdf, 0x3E, 0xABCD);
    EXPECT_EQ(f.get32(0x3C), 0xABCD0105u);
    // Every config write is logged with its register and width; the widths below show that none of
    // the three writes was widened to a dword.
    const auto& w = fake::pci().writes;
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].reg, 0x04u);
    EXPECT_EQ(w[0].width, 2);
    EXPECT_EQ(w[1].reg, 0x3Cu);
    EXPECT_EQ(w[1].width, 1);
    EXPECT_EQ(w[2].reg, 0x3Eu);
    EXPECT_EQ(w[2].width, 2);
    // Writing bit 30 as one clears 0x4000 in status, leaving 0x0210.
    pci::cfg_write32(bdf, 0x04, 0x40000007);  // a full dword write does clear it
    EXPECT_EQ(f.get32(0x04), 0x02100007u);
}

// enable_master ORs 0x6 into the command register. disable_master clears 0x4 and sets 0x2, so
// 0x0000 becomes 0x0002. master_on reports bit 2.
TEST_F(Pci, BusMasterSwitches) {
    struct Case {
        u16 before;
        void (*op)(u64);
        u16 after;
        bool master;
    };
    const Case cases[] = {
        {0x0001, pci::enable_master, 0x0007, true},
        {0x0007, pci::disable_master, 0x0003, false},
        {0x0004, pci::disable_master, 0x0002, false},
        {0x0000, pci::disable_master, 0x0002, false},
    };
    u16 bdf = pci_bdf(0, 5, 0);
    PciFunction& f = device(0, 5, 0);
    for (const Case& c : cases) {
        f.set16(0x04, c.before);
        c.op(bdf);
        // The value is masked to the low 16 bits because the status half shares the dword.
        EXPECT_EQ(f.get32(0x04) & 0xFFFF, c.after);
        EXPECT_EQ(pci::master_on(bdf), c.master);
    }
}

TEST_F(Pci, HexDigitsAndClassNames) {
    struct Hex {
        u64 v, n;
        const char* text;
    };
    // hexn prints the low n nibbles in lowercase and zero-pads beyond 16 digits; n = 0 prints
    // nothing. For example, 0x1234 with n = 2 prints "34".
    const Hex hex[] = {{10, 2, "0a"},
                       {10, 0, ""},
                       {0x1234, 4, "1234"},
                       {0x1234, 2, "34"},
                       {0xABCDEF0123456789, 16, "abcdef0123456789"},
                       {0x5, 18, "000000000000000005"}};
    for (const Hex& h : hex) {
        sent().clear();
        pci::hexn(h.v, h.n);
        EXPECT_EQ(sent(), h.text);
    }
    struct Kind {
        u64 cls, sub, pi;
        const char* name;
    };
    // kind chooses by class, then subclass, then prog-if where that matters. 1:6:1 is ahci but
    // 1:6:0 falls back to storage, 1:8 needs prog-if 2 to be nvme, and an unlisted class such as 4
    // prints unknown.
    const Kind kinds[] = {
        {6, 0, 0, "host-bridge"},   {6, 1, 0, "isa-bridge"}, {6, 4, 1, "pci-bridge"}, {6, 0x80, 0, "bridge"},
        {1, 1, 0x80, "ide"},        {1, 6, 1, "ahci"},       {1, 6, 0, "storage"},    {1, 8, 2, "nvme"},
        {1, 8, 1, "storage"},       {1, 0, 0, "scsi"},       {1, 5, 0, "storage"},    {2, 0, 0, "network"},
        {2, 0x80, 0, "network"},    {3, 0, 0, "vga"},        {3, 2, 0, "display"},    {0x0C, 3, 0x30, "usb"},
        {0x0C, 5, 0, "serial-bus"}, {4, 3, 0, "unknown"},    {0xFF, 0, 0, "unknown"},
    };
    for (const Kind& k : kinds) {
        sent().clear();
        pci::kind(k.cls, k.sub, k.pi);
        EXPECT_EQ(sent(), k.name) << k.cls << ":" << k.sub << ":" << k.pi;
    }
}

// The walk is depth first: once a class 6:4 bridge is recorded, its secondary bus is walked before
// the next device on the current bus.
TEST_F(Pci, ScanOrderAndTopologies) {
    struct Case {
        const char* name;
        std::function<void()> build;
        std::vector<u16> order;
    };
    const std::vector<Case> cases = {
        {"single-function device: functions 1..7 ignored",
         [] {
             device(0, 0, 0);
             // Header 0 on function 0 means functions 1..7 are not recorded, even though they
             // exist.
             for (u32 fn = 1; fn < 8; ++fn) device(0, 0, fn);
         },
         {pci_bdf(0, 0, 0)}},
        {"multi-function device: present functions in order",
         [] {
             device(0, 2, 0, 0x80);
             device(0, 2, 2);
             device(0, 2, 5);
         },
         {pci_bdf(0, 2, 0), pci_bdf(0, 2, 2), pci_bdf(0, 2, 5)}},
        {"function 0 missing: the device is absent", [] { device(0, 4, 1); }, {}},
        {"bridges: each subtree right after its bridge",
         [] {
             // A host bridge is class 6:0, so it is recorded but not descended into.
             pci_add(pci_bdf(0, 0, 0), 0x8086, 0x1237, 6, 0, 0);
             bridge(0, 1, 1);
             bridge(1, 0, 2);
             device(2, 3, 0);
             device(1, 5, 0);
             device(0, 2, 0);
         },
         {pci_bdf(0, 0, 0), pci_bdf(0, 1, 0), pci_bdf(1, 0, 0), pci_bdf(2, 3, 0), pci_bdf(1, 5, 0),
          pci_bdf(0, 2, 0)}},
        {"bridge behind function 3 of a multi-function device",
         [] {
             device(0, 1, 0, 0x80);
             // This function is entered because of its class 6:4, not its function number. Bus 4
             // is walked before function 4 on bus 0.
             pci_add(pci_bdf(0, 1, 3), 0x1B36, 1, 6, 4, 0, 1).bridge_buses(0, 4, 4);
             device(0, 1, 4);
             device(4, 0, 0);
         },
         {pci_bdf(0, 1, 0), pci_bdf(0, 1, 3), pci_bdf(4, 0, 0), pci_bdf(0, 1, 4)}},
        {"secondary bus equal to or below its own bus: not entered",
         [] {
             // Secondary 0 is not above bus 0, and secondary 1 is below bus 3, so neither bus is
             // entered and 01:00.0 is never seen.
             bridge(0, 1, 0);
             bridge(0, 2, 3);
             bridge(3, 0, 1);
             device(1, 0, 0);
         },
         {pci_bdf(0, 1, 0), pci_bdf(0, 2, 0), pci_bdf(3, 0, 0)}},
        {"two bridges claiming one secondary bus: listed once",
         [] {
             bridge(0, 1, 1);
             bridge(0, 2, 1);
             device(1, 0, 0);
         },
         {pci_bdf(0, 1, 0), pci_bdf(1, 0, 0), pci_bdf(0, 2, 0)}},
        {"a class 6:4 function whose secondary is 0xFF",
         [] {
             // Bus 0xFF and device 31 are the top values of their fields, and the walk still
             // reaches them.
             bridge(0, 31, 0xFF);
             device(0xFF, 31, 0);
         },
         {pci_bdf(0, 31, 0), pci_bdf(0xFF, 31, 0)}},
    };
    for (const Case& c : cases) {
        // Only the bus is cleared between cases; the counts below show that scan replaces the
        // previous table contents rather than appending to them.
        fake::pci_reset();
        c.build();
        u64 n = pci::scan(kd.kd());
        EXPECT_EQ(recorded(), c.order) << c.name;
        EXPECT_EQ(n, c.order.size()) << c.name;
        EXPECT_EQ(pci::count(kd.kd()), c.order.size()) << c.name;
    }
}

// A chain of buses where every bus has two bridges to the next one: without
// the visited set the walk would double with every level.
TEST_F(Pci, BridgeLadderIsWalkedOncePerBus) {
    // Buses 0..39 each hold two bridges to the next bus, giving 80 bridges across 41 buses.
    // Without a visited set, bus n would be walked 2^n times.
    for (u32 bus = 0; bus < 40; ++bus) {
        bridge(bus, 1, static_cast<u8>(bus + 1));
        bridge(bus, 2, static_cast<u8>(bus + 1));
    }
    // The table holds 32 entries, so only 32 of the 80 bridges are recorded.
    EXPECT_EQ(pci::scan(kd.kd()), 32u);
    // The budget allows two data reads per device slot on each of the 41 buses, plus 40 reads per
    // bridge.
    EXPECT_LT(fake::pci().data_reads, 41u * 32 * 2 + 80u * 40);
}

TEST_F(Pci, ThirtyThirdFunctionIsDroppedAndBridgesStillEntered) {
    // Forty functions on bus 0, each device marked multi-function, overflow the table after 32.
    for (u32 dev = 0; dev < 5; ++dev)
        for (u32 fn = 0; fn < 8; ++fn) device(0, dev, fn, fn == 0 ? 0x80 : 0);
    // Function 36 is a bridge: not recorded, but its bus is still entered.
    pci_add(pci_bdf(0, 4, 3), 0x1B36, 1, 6, 4, 0, 1).bridge_buses(0, 7, 7);
    device(7, 0, 0);
    u8* mem = reinterpret_cast<u8*>(kd.kd());
    // Everything after the 32-byte bus bitmap, up to PCI_TABLE_END, is filled with 0xAA. The loop
    // below shows the scan wrote none of those bytes.
    std::memset(mem + layout::PCI_BUS_SEEN + 32, 0xAA, layout::PCI_TABLE_END - layout::PCI_BUS_SEEN - 32);
    EXPECT_EQ(pci::scan(kd.kd()), 32u);
    EXPECT_EQ(kstate::get(kd.kd(), layout::PCI_COUNT), 32u);
    auto got = recorded();
    ASSERT_EQ(got.size(), 32u);
    for (u32 i = 0; i < 32; ++i) EXPECT_EQ(got[i], pci_bdf(0, i / 8, i % 8));
    // Bus 7 was walked, but its device had no room in the table, so find_bdf returns CAPACITY.
    EXPECT_EQ(pci::find_bdf(kd.kd(), pci_bdf(7, 0, 0)), pci::CAPACITY);
    // Bit 7 of the bitmap's first word is set: bus 7 was entered even though 0:4.3 was not
    // recorded.
    EXPECT_EQ(kstate::get(kd.kd(), layout::PCI_BUS_SEEN) & 0x80, 0x80u);
    for (u64 off = layout::PCI_BUS_SEEN + 32; off < layout::PCI_TABLE_END; ++off)
        ASSERT_EQ(mem[off], 0xAA) << off;
    EXPECT_EQ(mem[layout::PCI_TABLE - 1], 0);
}

// In the flags, bit 0 means I/O, 4 means a 64-bit memory BAR and 8 means prefetchable, so a
// prefetchable 64-bit BAR reports 0xC. A 64-bit BAR consumes the next slot, which then reads as
// zero.
TEST_F(Pci, BarDecoding) {
    struct Slot {
        u64 base, size, flags;
    };
    struct Case {
        const char* name;
        u8 header;
        std::function<void(PciFunction&)> setup;
        std::vector<Slot> want;  // slots 0..5; missing ones are all zero
        u32 bar_regs;            // registers the scan may write
    };
    const std::vector<Case> cases = {
        {"32-bit memory and I/O",
         0,
         [](PciFunction& f) {
             // mem_bar takes slot, base and size, then optional 64-bit and prefetchable flags.
             f.mem_bar(0, 0xFEB80000, 0x20000);
             f.io_bar(1, 0xC000, 0x40);
         },
         {{0xFEB80000, 0x20000, 0}, {0xC000, 0x40, 1}},
         6},
        {"prefetchable 32-bit memory",
         0,
         [](PciFunction& f) { f.mem_bar(0, 0xFD000000, 0x1000000, false, true); },
         {{0xFD000000, 0x1000000, 8}},
         6},
        {"64-bit in slot 0 fills slot 0 and zeros slot 1",
         0,
         [](PciFunction& f) { f.mem_bar(0, 0x800000000, 0x4000, true, true); },
         {{0x800000000, 0x4000, 0xC}, {0, 0, 0}},
         6},
        {"64-bit larger than 4 GiB in slot 2, then 32-bit in slot 4",
         0,
         [](PciFunction& f) {
             // A size of 0x200000000 only shows up when both halves of the 64-bit size mask are
             // read.
             f.mem_bar(2, 0x400000000, 0x200000000, true);
             f.mem_bar(4, 0xFE000000, 0x1000);
         },
         {{0, 0, 0}, {0, 0, 0}, {0x400000000, 0x200000000, 4}, {0, 0, 0}, {0xFE000000, 0x1000, 0}},
         6},
        {"I/O BAR of 32 ports reading back 0xFFFFFFE1",
         0,
         [](PciFunction& f) { f.io_bar(0, 0xC040, 0x20); },
         {{0xC040, 0x20, 1}},
         6},
        {"I/O BAR decoding 16 address bits",
         0,
         [](PciFunction& f) { f.io_bar(3, 0xD000, 0x100, true); },
         {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0xD000, 0x100, 1}},
         6},
        {"no BAR implemented", 0, [](PciFunction&) {}, {}, 6},
        {"64-bit type in the last register of a device header",
         0,
         [](PciFunction& f) {
             // Slot 5 is the last BAR of a type 0 header, so its upper half is not taken from
             // 0x28. Base and size come from 0x24 alone, while the flags still report 64-bit.
             f.mem_bar(5, 0xFE100000, 0x1000, true);
             f.set32(0x28, 0x12345678);  // CardBus CIS pointer, no BAR
         },
         {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0xFE100000, 0x1000, 4}},
         6},
        {"bridge: two BARs, 64-bit type in the second",
         1,
         [](PciFunction& f) {
             f.mem_bar(0, 0xFE200000, 0x1000);
             // A type 1 header has BARs only at 0x10 and 0x14, so this 64-bit BAR also uses its
             // low dword alone.
             f.mem_bar(1, 0xFE300000, 0x100, true);
             f.bridge_buses(0, 0, 0);
             f.set32(0x1C, 0xC0C1);
         },
         {{0xFE200000, 0x1000, 0}, {0xFE300000, 0x100, 4}},
         2},
        {"CardBus bridge: one BAR",
         2,
         [](PciFunction& f) {
             f.mem_bar(0, 0xFE400000, 0x1000);
             f.set32(0x14, 0x02000080);
         },
         {{0xFE400000, 0x1000, 0}},
         1},
    };
    for (const Case& c : cases) {
        fake::pci_reset();
        u16 bdf = pci_bdf(0, 6, 0);
        PciFunction& f =
            pci_add(bdf, 0x8086, 0x1234, c.header == 0 ? 2 : 6, c.header == 2 ? 7 : 0x80, 0, c.header);
        // Command 0x7 has I/O and memory decoding on; the scan must turn both off while probing
        // and restore them afterwards.
        f.set16(0x04, 0x0007);
        c.setup(f);
        // This register snapshot is compared after the scan, showing each BAR was written back
        // with its original value.
        PciFunction before = f;
        ASSERT_EQ(pci::scan(kd.kd()), 1u) << c.name;
        for (u64 n = 0; n < pci::BARS; ++n) {
            Slot w = n < c.want.size() ? c.want[n] : Slot{0, 0, 0};
            EXPECT_EQ(pci::bar(kd.kd(), 0, n), w.base) << c.name << " bar " << n;
            EXPECT_EQ(pci::bar_size(kd.kd(), 0, n), w.size) << c.name << " bar " << n;
            EXPECT_EQ(pci::bar_flags(kd.kd(), 0, n), w.flags) << c.name << " bar " << n;
            EXPECT_EQ(pci::bar_is_io(kd.kd(), 0, n), (w.flags & 1) != 0) << c.name << " bar " << n;
        }
        // Every register is back as found, BARs were probed with decoding
        // off, and nothing outside the header's BARs was written.
        EXPECT_EQ(std::memcmp(before.dw, f.dw, sizeof f.dw), 0) << c.name;
        // The loop replays the write log. command tracks the latest write to 0x04, and every other
        // write must hit one of this header's BAR registers while bits 0 and 1 of command are
        // clear.
        u32 command = 0x7;
        for (const auto& w : fake::pci().writes) {
            if (w.reg == 0x04) {
                command = w.value;
                continue;
            }
            EXPECT_TRUE(w.reg >= 0x10 && w.reg < 0x10 + 4 * c.bar_regs) << c.name << " wrote " << w.reg;
            EXPECT_EQ(command & 3, 0u) << c.name;
        }
        EXPECT_EQ(command, 0x7u) << c.name;
    }
}

// cap_find reads the list only when the status capabilities bit is set. It starts at 0x34 (0x14
// for header type 2) and masks the low two bits of each pointer. It stops at 0 or at a pointer
// below 0x40, and returns the offset of the first entry with the wanted ID, or 0.
TEST_F(Pci, CapabilityWalk) {
    struct Case {
        const char* name;
        u8 header;
        std::function<void(PciFunction&)> setup;
        u64 msi, msix;
    };
    const std::vector<Case> cases = {
        {"status bit clear", 0,
         [](PciFunction& f) {
             f.set8(0x34, 0x50);
             // Without caps() the status bit stays clear, so the entry at 0x50 is never read.
             f.cap(0x50, 5, 0);
         },
         0, 0},
        {"power management, MSI, MSI-X", 0,
         [](PciFunction& f) { f.caps(0x40).cap(0x40, 1, 0x50).cap(0x50, 5, 0x70).cap(0x70, 0x11, 0); }, 0x50,
         0x70},
        {"MSI-X only", 0, [](PciFunction& f) { f.caps(0x98).cap(0x98, 0x11, 0x00); }, 0, 0x98},
        {"looping list", 0, [](PciFunction& f) { f.caps(0x40).cap(0x40, 1, 0x48).cap(0x48, 9, 0x40); }, 0, 0},
        {"self loop", 0, [](PciFunction& f) { f.caps(0x60).cap(0x60, 5, 0x60); }, 0x60, 0},
        {"low pointer bits ignored", 0,
         [](PciFunction& f) { f.caps(0x53).cap(0x50, 1, 0x63).cap(0x60, 5, 0); }, 0x60, 0},
        {"head below 0x40", 0,
         [](PciFunction& f) {
             // A head of 0x3C points into the header, so the ID 5 byte placed there is not found.
             f.caps(0x3C);
             f.set8(0x3C, 5);
         },
         0, 0},
        {"next pointer into the header", 0, [](PciFunction& f) { f.caps(0x40).cap(0x40, 1, 0x08); }, 0, 0},
        {"empty list", 0, [](PciFunction& f) { f.caps(0x00); }, 0, 0},
        {"CardBus list head at 0x14", 2,
         [](PciFunction& f) {
             // caps(0x80, 0x14) puts the head at 0x14; the MSI entry reachable from 0x34 at 0xA0
             // is ignored for this header type.
             f.caps(0x80, 0x14).cap(0x80, 0x11, 0x90).cap(0x90, 5, 0);
             f.set8(0x34, 0xA0);
             f.cap(0xA0, 5, 0);
         },
         0x90, 0x80},
    };
    for (const Case& c : cases) {
        fake::pci_reset();
        u16 bdf = pci_bdf(0, 7, 0);
        PciFunction& f = pci_add(bdf, 0x8086, 0x1234, 2, 0, 0, c.header);
        c.setup(f);
        // Only the reads made by cap_find are counted.
        fake::pci().data_reads = 0;
        EXPECT_EQ(pci::cap_find(bdf, pci::CAP_MSI), c.msi) << c.name;
        // The limit is 3 reads to reach the list plus 2 per entry, for at most 48 entries: the
        // dword slots from 0x40 to 0xFF. The looping lists must stop within it.
        EXPECT_LE(fake::pci().data_reads, 3u + 2 * 48) << c.name;
        EXPECT_EQ(pci::cap_find(bdf, pci::CAP_MSIX), c.msix) << c.name;
        // scan stores the same offsets in each entry's F_MSI and F_MSIX fields.
        ASSERT_EQ(pci::scan(kd.kd()), 1u) << c.name;
        EXPECT_EQ(pci::get(kd.kd(), 0, pci::F_MSI), c.msi) << c.name;
        EXPECT_EQ(pci::get(kd.kd(), 0, pci::F_MSIX), c.msix) << c.name;
    }
}

TEST_F(Pci, FieldsAndLookups) {
    pci_add(pci_bdf(0, 0, 0), 0x8086, 0x29C0, 6, 0, 0);
    pci_add(pci_bdf(0, 1, 0), 0x8086, 0x2922, 1, 6, 1, 0x80).irq(10, 1);
    pci_add(pci_bdf(0, 1, 1), 0x8086, 0x2923, 1, 6, 0).irq(10, 2);
    pci_add(pci_bdf(0, 2, 0), 0x1B36, 0x0010, 1, 8, 2).irq(11, 1);
    Kd k = kd.kd();
    ASSERT_EQ(pci::scan(k), 4u);
    // find_class returns the index of the first entry with that class and subclass, comparing
    // prog-if unless ANY_PROG_IF is given. No match gives CAPACITY.
    EXPECT_EQ(pci::find_class(k, 1, 6, pci::ANY_PROG_IF), 1u);
    EXPECT_EQ(pci::find_class(k, 1, 6, 1), 1u);
    EXPECT_EQ(pci::find_class(k, 1, 6, 0), 2u);
    EXPECT_EQ(pci::find_class(k, 1, 6, 2), pci::CAPACITY);
    EXPECT_EQ(pci::find_class(k, 1, 8, 2), 3u);
    EXPECT_EQ(pci::find_class(k, 2, 0, pci::ANY_PROG_IF), pci::CAPACITY);
    // Index 2 is 0:1.1, recorded because function 0 of device 1 has header 0x80.
    EXPECT_EQ(pci::find_bdf(k, pci_bdf(0, 1, 1)), 2u);
    EXPECT_EQ(pci::find_bdf(k, pci_bdf(0, 3, 0)), pci::CAPACITY);
    struct Field {
        u64 index, selector, value;
    };
    const Field fields[] = {
        {1, pci::F_BDF, 0x0008},  {1, pci::F_VENDOR, 0x8086}, {1, pci::F_DEVICE, 0x2922},
        {1, pci::F_CLASS, 1},     {1, pci::F_SUBCLASS, 6},    {1, pci::F_PROG_IF, 1},
        {1, pci::F_HEADER, 0x80}, {1, pci::F_IRQ_LINE, 10},   {2, pci::F_IRQ_PIN, 2},
        {3, pci::F_HEADER, 0},    {0, pci::F_IRQ_PIN, 0},     {3, pci::F_MSI, 0},
    };
    for (const Field& f : fields)
        EXPECT_EQ(pci::get(k, f.index, f.selector), f.value) << f.index << " " << f.selector;
    // Entries are 0x100 bytes each, starting at PCI_TABLE. eget reads a field directly from an
    // entry pointer.
    EXPECT_EQ(pci::entry(k, 1), k + layout::PCI_TABLE + 0x100);
    EXPECT_EQ(pci::eget(pci::entry(k, 3), pci::F_DEVICE), 0x10u);
    // Index CAPACITY panics rather than being read.
    EXPECT_DEATH(pci::get(k, pci::CAPACITY, 0), "^panic: index out of bounds");
}

TEST_F(Pci, RescanLeavesNoStaleBarSlots) {
    u16 bdf = pci_bdf(0, 3, 0);
    PciFunction& f = pci_add(bdf, 0x8086, 0x1234, 2, 0, 0);
    for (u32 n = 0; n < 6; ++n) f.mem_bar(n, 0xF0000000u + n * 0x100000u, 0x1000);
    ASSERT_EQ(pci::scan(kd.kd()), 1u);
    EXPECT_EQ(pci::bar_size(kd.kd(), 0, 5), 0x1000u);
    // The second scan sees a type 1 header with two BAR registers, so slots 1..5 must read zero
    // instead of keeping values from the first scan.
    fake::pci_reset();
    pci_add(bdf, 0x1B36, 0x0001, 6, 4, 0, 1).mem_bar(0, 0xFE000000, 0x100).bridge_buses(0, 0, 0);
    ASSERT_EQ(pci::scan(kd.kd()), 1u);
    EXPECT_EQ(pci::bar_size(kd.kd(), 0, 0), 0x100u);
    for (u64 n = 1; n < pci::BARS; ++n) {
        EXPECT_EQ(pci::bar(kd.kd(), 0, n), 0u) << n;
        EXPECT_EQ(pci::bar_size(kd.kd(), 0, n), 0u) << n;
    }
}

TEST_F(Pci, ListLines) {
    pci_add(pci_bdf(0, 0, 0), 0x8086, 0x1237, 6, 0, 0);
    pci_add(pci_bdf(0, 3, 0), 0x8086, 0x100E, 2, 0, 0)
        .mem_bar(0, 0xFEB80000, 0x20000)
        .io_bar(1, 0xC000, 0x40)
        .irq(11, 1);
    pci_add(pci_bdf(0, 4, 0), 0x1B36, 0x0001, 6, 4, 0, 1).bridge_buses(0, 1, 1).caps(0x4C).cap(0x4C, 5, 0);
    pci_add(pci_bdf(1, 0x1F, 7), 0x1B36, 0x0010, 1, 8, 2, 0)
        .mem_bar(0, 0x800000000, 0x4000, true)
        .irq(10, 1)
        .caps(0x40)
        .cap(0x40, 0x11, 0x80)
        .cap(0x80, 5, 0);
    // 01:1f.7 is not recorded because its device has no function 0; bus 1 itself is reached
    // through the bridge at 0:4.0.
    EXPECT_EQ(pci::scan(kd.kd()), 3u);  // 01:1f.7 is not function 0 of its device
    // Adding function 0 with header 0x80 lets the next scan record both functions of 01:1f.
    pci_add(pci_bdf(1, 0x1F, 0), 0x1B36, 0x000D, 0x0C, 3, 0x30, 0x80).irq(0, 0);
    EXPECT_EQ(pci::scan(kd.kd()), 5u);
    sent().clear();
    pci::list(kd.kd());
    // Each line shows bus:dev.fn, vendor:device and class:sub:prog-if in lowercase hex, then the
    // kind name. After that come two spaces before each present BAR (with an io prefix for I/O),
    // irq= with a decimal line number where one is set, and msi or msix. The 64-bit BAR prints its
    // full base.
    EXPECT_EQ(
        sent(),
        "pci: 00:00.0 8086:1237 class=06:00:00 host-bridge\n"
        "pci: 00:03.0 8086:100e class=02:00:00 network  bar0=0xfeb80000/0x20000  bar1=io0xc000/0x40  irq=11\n"
        "pci: 00:04.0 1b36:0001 class=06:04:00 pci-bridge  msi\n"
        "pci: 01:1f.0 1b36:000d class=0c:03:30 usb\n"
        "pci: 01:1f.7 1b36:0010 class=01:08:02 nvme  bar0=0x800000000/0x4000  irq=10  msi  msix\n"
        "pci: devices=5\n");
}

// A fresh kd holds no entries, so list prints only the total.
TEST_F(Pci, EmptyBusListsNoDevices) {
    EXPECT_EQ(pci::count(kd.kd()), 0u);
    EXPECT_EQ(pci::scan(kd.kd()), 0u);
    sent().clear();
    pci::list(kd.kd());
    EXPECT_EQ(sent(), "pci: devices=0\n");
}
