// The AHCI driver against a register-level fake HBA: what QEMU's model does
// not show (the firmware hand-off, ports that never link, commands that end
// in a task-file error or never end, disks of other sector sizes).
#include "kernel/drv/blk/ahci.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/booted.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

constexpr u64 MiB = 1024 * 1024;
constexpr u64 BAR5 = 0xFEBF1000;
// The BAR is reached through the APIC window: its offset within the window (BAR5 masked by
// WINDOW_SIZE - 1) is added to WINDOW_BASE.
constexpr u64 REGS = apic::WINDOW_BASE + (BAR5 & (apic::WINDOW_SIZE - 1));

// Reads a T from a host address with memcpy, so it also works at unaligned addresses in the
// command tables.
template <typename T> T rd(u64 a) {
    T v;
    std::memcpy(&v, reinterpret_cast<void*>(a), sizeof v);
    return v;
}

enum class Dev { none, disk, atapi };

struct Port {
    Dev dev = Dev::none;
    // tfd starts at 0x50, the same value exec writes after a command completes.
    u32 clb = 0, clbu = 0, fb = 0, fbu = 0, is = 0, ie = 0, cmd = 0, tfd = 0x50, ci = 0, serr = 0;
    u64 ssts_reads = 0;
    u64 late = 0;  // reads of CI that still show the finished command
    // sig and ssts follow dev, and an empty port reads 0 from SSTS, meaning no link.
    u32 sig() const { return dev == Dev::disk ? 0x101 : dev == Dev::atapi ? 0xEB140101 : 0xFFFFFFFF; }
    u32 ssts() const { return dev == Dev::none ? 0 : 0x113; }
};

// An HBA with 32 ports, of which PI says which exist; one disk as a byte vector.
struct FakeHba {
    u32 cap = 0x80001F00;  // S64A, 32 slots
    u32 ghc = 0, pi = 0, cap2 = 0, bohc = 0;
    // When this is set, the firmware never lets go of the controller, because the BOHC write keeps
    // bit 4 raised.
    bool bb_stuck = false;
    Port port[32];
    std::vector<u8> disk;
    u16 ident[256] = {};
    std::set<u64> bad;  // sectors whose commands end in a task-file error
    bool hang = false;  // commands are taken and never finished
    u64 slow = 0;       // each command shows as running for this many more reads of CI
    std::vector<u8> commands;
    // Holds the PRDT length of the last command, for the split tests.
    u64 prdt_entries_seen = 0;

    // Runs the command in slot 0 when CI is written while the port is started: it reads the header
    // at the list base, the table address, the command byte, and the 48-bit LBA and count from the
    // FIS, then moves data through the PRDT.
    void exec(u64 p) {
        Port& pt = port[p];
        u64 clist = pt.clb | u64{pt.clbu} << 32;
        u32 h0 = rd<u32>(clist);
        u64 table = rd<u32>(clist + 8) | u64{rd<u32>(clist + 12)} << 32;
        u64 prdtl = h0 >> 16;
        // Header dword 0 holds the PRDT length in bits 16 and up and the write flag in bit 6.
        bool write = h0 & 0x40;
        u8 c = rd<u8>(table + 2);
        // The command is logged before the hang check, so a command that never ends is still
        // counted.
        commands.push_back(c);
        prdt_entries_seen = prdtl;
        if (hang) return;
        u64 lba = 0;
        // LBA bytes 0 to 2 sit at FIS offsets 4 to 6 and bytes 3 to 5 at offsets 8 to 10; the
        // count is the 16 bits at 12 and 13.
        for (int i = 0; i < 3; ++i) lba |= u64{rd<u8>(table + 4 + i)} << (8 * i);
        for (int i = 0; i < 3; ++i) lba |= u64{rd<u8>(table + 8 + i)} << (24 + 8 * i);
        u64 count = rd<u8>(table + 12) | rd<u8>(table + 13) << 8;
        if (bad.count(lba)) {
            // An error value in tfd and IS bit 30 report the failure to the driver.
            pt.tfd = 0x451;
            pt.is |= 1u << 30;
            return;  // the slot stays issued until the port is stopped
        }
        std::vector<u8> data;
        // 0xEC returns ident, 0x25 copies sectors from disk, and 0x35 takes a zeroed buffer that
        // the PRDT fills before it is copied onto the disk; other commands move no data.
        if (c == 0xEC) data.assign(reinterpret_cast<u8*>(ident), reinterpret_cast<u8*>(ident) + 512);
        if (c == 0x25) data.assign(disk.begin() + lba * 512, disk.begin() + (lba + count) * 512);
        if (c == 0x35) data.resize(count * 512);
        u64 at = 0;
        for (u64 e = 0; e < prdtl; ++e) {
            u64 base = table + 0x80 + e * 16;
            u64 addr = rd<u32>(base) | u64{rd<u32>(base + 4)} << 32;
            // The byte-count field holds the length minus one in its low 22 bits.
            u64 n = (rd<u32>(base + 12) & 0x3FFFFF) + 1;
            if (at + n > data.size()) {
                ADD_FAILURE() << "the PRDT describes more than the command moves";
                break;
            }
            if (write) std::memcpy(data.data() + at, reinterpret_cast<void*>(addr), n);
            else std::memcpy(reinterpret_cast<void*>(addr), data.data() + at, n);
            at += n;
        }
        if (c == 0x35) std::memcpy(disk.data() + lba * 512, data.data(), data.size());
        pt.tfd = 0x50;
        // Success clears CI, but slow keeps the next late reads of CI showing slot 0 busy.
        pt.ci = 0;
        pt.late = slow;
    }

    bool read(u64 off, u64* out) {
        // Offsets below 0x100 are the global registers, and port p's registers start at 0x100 + p
        // * 0x80, so port 2's CI is at 0x100 + 0x100 + 0x38 = 0x238.
        if (off < 0x100) {
            *out = off == 0x00 ? cap : off == 0x04 ? ghc : off == 0x0C ? pi : off == 0x24 ? cap2 : off == 0x28 ? bohc : 0;
            return true;
        }
        u64 p = (off - 0x100) / 0x80, r = (off - 0x100) % 0x80;
        if (p >= 32) return false;
        Port& pt = port[p];
        switch (r) {
        case 0x10: *out = pt.is; break;
        case 0x18: *out = pt.cmd; break;
        case 0x20: *out = pt.tfd; break;
        case 0x24: *out = pt.sig(); break;
        // SSTS reads are counted so that tests can see how long a port was polled.
        case 0x28: ++pt.ssts_reads; *out = pt.ssts(); break;
        case 0x30: *out = pt.serr; break;
        case 0x38:
            *out = pt.late > 0 ? pt.ci | 1 : pt.ci;
            if (pt.late > 0) --pt.late;
            break;
        default: *out = 0;
        }
        return true;
    }

    bool write(u64 off, u64 v32) {
        u32 v = static_cast<u32>(v32);
        if (off < 0x100) {
            if (off == 0x04) ghc = (v & ~1u);  // the reset ends at once
            if (off == 0x28) {
                bohc = v;
                // Writing bit 1 asks for ownership: normally bits 0 and 4 drop at once, but with
                // bb_stuck bit 4 is raised and stays.
                if (v & 2) bohc = bb_stuck ? (v | 0x10) : (v & ~0x11u);
            }
            return true;
        }
        u64 p = (off - 0x100) / 0x80, r = (off - 0x100) % 0x80;
        if (p >= 32) return false;
        Port& pt = port[p];
        switch (r) {
        case 0x00: pt.clb = v; break;
        case 0x04: pt.clbu = v; break;
        case 0x08: pt.fb = v; break;
        case 0x0C: pt.fbu = v; break;
        // IS and SERR are cleared by writing ones.
        case 0x10: pt.is &= ~v; break;
        case 0x14: pt.ie = v; break;
        case 0x18:
            // Command list and FIS engines follow ST and FRE at once; stopping clears the slots.
            pt.cmd = (v & ~0xC000u) | ((v & 1) ? 0x8000 : 0) | ((v & 0x10) ? 0x4000 : 0);
            if ((v & 1) == 0) pt.ci = 0;
            break;
        case 0x30: pt.serr &= ~v; break;
        case 0x38:
            // CI bits accumulate, and a command runs only if ST, bit 0 of cmd, is set.
            pt.ci |= v;
            if (pt.cmd & 1) exec(p);
            break;
        default: break;
        }
        return true;
    }
};

struct Ahci : ::testing::Test {
    fake::Arena arena{16 * MiB};
    fake::Kdata k;
    Kd kd = k.kd();
    FakeHba hba;
    u64 buf = 0;

    void SetUp() override {
        ASSERT_NE(arena.base(), 0u);
        fake::boot_machine(arena, kd);
        // Adds a PCI device of class 01, subclass 06, interface 01 with BAR 5 at BAR5, so the
        // driver finds an AHCI controller there.
        fake::pci_add(fake::pci_bdf(0, 4, 0), 0x8086, 0x2922, 0x01, 0x06, 0x01).mem_bar(5, BAR5, 0x1000);
        pci::scan(kd);
        // 0x1100 bytes cover the 0x100 global bytes plus 32 ports of 0x80 each.
        fake::route_mmio(REGS, 0x1100, hba);
        // Reserves 40 frames for data buffers; the split tests clear and use up to 40 * 4096
        // bytes.
        buf = mem::frame_run(kd, 40);
        disk_at(0, 2000);
    }
    void TearDown() override { fake::m() = fake::Machine{}; }

    void disk_at(u64 p, u64 sectors) {
        hba.pi |= 1u << p;
        hba.port[p].dev = Dev::disk;
        hba.disk.resize(sectors * 512);
        // Byte i of sector s holds s * 5 + i modulo 256, so each sector differs from its
        // neighbours.
        for (u64 i = 0; i < hba.disk.size(); ++i) hba.disk[i] = static_cast<u8>(i / 512 * 5 + i % 512);
        std::memset(hba.ident, 0, sizeof hba.ident);
        // IDENTIFY words 60 and 61 give the 28-bit sector count, low word first.
        hba.ident[60] = static_cast<u16>(sectors);
        hba.ident[61] = static_cast<u16>(sectors >> 16);
    }
    u64 count(u8 c) const {
        u64 n = 0;
        for (u8 x : hba.commands) n += x == c;
        return n;
    }
};

}  // namespace

TEST_F(Ahci, BringsUpReadsWritesAndFlushes) {
    ASSERT_EQ(ahci::init(kd), 1u) << ahci::why(kd);
    // The 2000 blocks come from IDENTIFY, the shift of 9 means 512-byte blocks, and the 32 slots
    // come from CAP.
    EXPECT_EQ(ahci::blocks(kd), 2000u);
    EXPECT_EQ(ahci::block_shift(kd), 9u);
    EXPECT_EQ(ahci::slots(kd), 32u);
    EXPECT_EQ(ahci::mode(kd), 1u);
    ASSERT_EQ(blk::read_on(kd, blk::DEV_AHCI, 11, buf), 1u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(buf), hba.disk.data() + 11 * 512, 512), 0);
    std::memset(reinterpret_cast<void*>(buf), 0x3C, 512);
    ASSERT_EQ(blk::write_on(kd, blk::DEV_AHCI, 12, buf), 1u);
    EXPECT_EQ(hba.disk[12 * 512 + 100], 0x3C);
    EXPECT_EQ(count(0xEA), 1u);  // the write was flushed
    blk::use_ahci(kd, 100);
    // After use_ahci, blk::flush reaches this disk and sends one more flush command.
    EXPECT_EQ(blk::flush(kd), 1u);
    EXPECT_EQ(count(0xEA), 2u);
}

TEST_F(Ahci, FirmwareHandOff) {
    // CAP2 bit 0 offers the hand-off, so with BOHC bit 0 set the driver must ask for the
    // controller before using it.
    hba.cap2 = 1;
    hba.bohc = 1;  // the firmware owns the controller
    EXPECT_EQ(ahci::init(kd), 1u);
    hba.bb_stuck = true;
    hba.bohc = 1;
    // With bb_stuck the firmware keeps bit 4, so bring-up fails with WHY_HANDOFF and reads are
    // refused.
    EXPECT_EQ(ahci::init(kd), 0u);
    EXPECT_EQ(ahci::why(kd), ahci::WHY_HANDOFF);
    EXPECT_EQ(ahci::read_block(kd, 0, buf), 0u);
}

TEST_F(Ahci, TheDiskPortIsTheFirstWithAnAtaSignature) {
    hba.pi = 1u << 0 | 1u << 1 | 1u << 2 | 1u << 5;  // an optical drive, an empty port, two disks
    hba.port[0].dev = Dev::atapi;
    hba.port[2].dev = Dev::disk;
    hba.port[5].dev = Dev::disk;
    ASSERT_EQ(ahci::init(kd), 1u);
    // Port 0 carries the ATAPI signature and is passed over, which leaves port 2 as the first
    // disk.
    EXPECT_EQ(ahci::port(kd), 2u);
    EXPECT_EQ(ahci::ports_seen(kd), 2u);
    EXPECT_EQ(hba.port[5].ssts_reads, 0u);  // ports above the disk's are not touched
    // The empty port was given up after its read budget, not after 2,000,000 reads.
    EXPECT_LE(hba.port[1].ssts_reads, 100002u);
    EXPECT_GT(hba.port[1].ssts_reads, 100000u);
}

TEST_F(Ahci, NoDiskAndNoController) {
    // Port 0, set up as a disk in SetUp, now answers as ATAPI, so no disk is found.
    hba.port[0].dev = Dev::atapi;
    EXPECT_EQ(ahci::init(kd), 0u);
    EXPECT_EQ(ahci::why(kd), ahci::WHY_NO_DISK);
    fake::pci_reset();
    // A controller of class 01, subclass 01 is IDE rather than AHCI, so none is found and the mode
    // reads 2.
    fake::pci_add(fake::pci_bdf(0, 1, 0), 0x8086, 0x7010, 0x01, 0x01, 0x80);
    pci::scan(kd);
    EXPECT_EQ(ahci::init(kd), 0u);
    EXPECT_EQ(ahci::why(kd), ahci::WHY_NONE_THERE);
    EXPECT_EQ(ahci::mode(kd), 2u);
    EXPECT_EQ(ahci::ide_mode(kd), 1u);
}

TEST_F(Ahci, PrdtSplitsAtPagesUpToTheLongestRun) {
    // prdt_entries splits at 4 KiB boundaries: 0x10F00 + 512 crosses 0x11000 after 256 bytes,
    // giving two entries; 32768 aligned bytes take 8 pages, and starting 0x200 into a page adds
    // one more.
    EXPECT_EQ(ahci::prdt_entries(0x10F00, 512), 2u);
    EXPECT_EQ(ahci::prdt_entries(0x10000, 32768), 8u);
    EXPECT_EQ(ahci::prdt_entries(0x10200, 32768), 9u);
    EXPECT_EQ(ahci::prdt_entries(0x10200, ahci::MAX_BYTES), 17u);
    EXPECT_EQ(ahci::prdt_entries(0x10200, 131072), 33u);
    ASSERT_EQ(ahci::init(kd), 1u);
    // A single block at 0xF00 into a page is also split 256 + 256 in the command.
    ASSERT_EQ(ahci::read_block(kd, 3, buf + 0xF00), 1u);
    EXPECT_EQ(hba.prdt_entries_seen, 2u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(buf + 0xF00), hba.disk.data() + 3 * 512, 512), 0);
    struct Case {
        u64 offset, lba, count, entries;
    };
    // Each case gives the buffer offset, first LBA, block count and expected PRDT length; 128
    // blocks take 16 entries when aligned and 17 when not.
    for (const Case& c : {Case{0, 0, 64, 8}, Case{0x200, 10, 64, 9}, Case{0x200, 0, 128, 17},
                          Case{0x600, 7, 128, 17}, Case{0, 20, 128, 16}}) {
        SCOPED_TRACE(c.offset * 1000 + c.count);
        // The 0xEE fill exposes any byte that the read failed to deliver.
        std::memset(reinterpret_cast<void*>(buf), 0xEE, 40 * 4096);
        ASSERT_EQ(ahci::read_many(kd, c.lba, c.count, buf + c.offset), 1u);
        EXPECT_EQ(hba.prdt_entries_seen, c.entries);
        EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(buf + c.offset), hba.disk.data() + c.lba * 512, c.count * 512),
                  0);
    }
    // A write run from the middle of a page lands block for block.
    for (u64 i = 0; i < 100 * 512; ++i) reinterpret_cast<u8*>(buf + 0xA00)[i] = static_cast<u8>(i * 11 / 512 + i);
    // 100 blocks are 51200 bytes from 0xA00: 1536 bytes to the page end, 12 full pages, then 512
    // bytes, for 14 entries.
    ASSERT_EQ(ahci::write_run(kd, 300, 100, buf + 0xA00), 1u);
    EXPECT_EQ(hba.prdt_entries_seen, 14u);
    EXPECT_EQ(std::memcmp(hba.disk.data() + 300 * 512, reinterpret_cast<void*>(buf + 0xA00), 100 * 512), 0);
    u64 cmds = ahci::cmds(kd);
    // One block over MAX_BYTES and a zero count are refused before any command is issued, so cmds
    // and errs stay the same.
    EXPECT_EQ(ahci::read_many(kd, 0, ahci::MAX_BYTES / 512 + 1, buf), 0u);
    EXPECT_EQ(ahci::read_many(kd, 0, 0, buf), 0u);
    EXPECT_EQ(ahci::cmds(kd), cmds);
    EXPECT_EQ(ahci::errs(kd), 0u);
}

TEST_F(Ahci, ATaskFileErrorFailsOneCommandOnly) {
    ASSERT_EQ(ahci::init(kd), 1u);
    hba.bad.insert(7);
    EXPECT_EQ(ahci::read_block(kd, 7, buf), 0u);
    EXPECT_EQ(ahci::errs(kd), 1u);
    EXPECT_EQ(ahci::last_tfd(kd), 0x451u);
    // The fake leaves the failed slot issued until ST is cleared, so ready staying 1 and the next
    // read succeeding need the driver to stop and restart the port after the error.
    EXPECT_EQ(ahci::ready(kd), 1u);
    ASSERT_EQ(ahci::read_block(kd, 8, buf), 1u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(buf), hba.disk.data() + 8 * 512, 512), 0);
}

TEST_F(Ahci, ACommandThatNeverEndsRefusesTheDiskUntilTheNextBringUp) {
    ASSERT_EQ(ahci::init(kd), 1u);
    hba.hang = true;
    EXPECT_EQ(ahci::read_block(kd, 1, buf), 0u);
    // A hang marks the disk dead and not ready.
    EXPECT_EQ(ahci::dead(kd), 1u);
    EXPECT_EQ(ahci::ready(kd), 0u);
    hba.hang = false;
    u64 issued = hba.commands.size();
    EXPECT_EQ(ahci::read_block(kd, 1, buf), 0u);
    EXPECT_EQ(ahci::flush(kd), 0u);
    EXPECT_EQ(hba.commands.size(), issued);  // nothing reaches the port
    // Only a new init lifts the refusal.
    ASSERT_EQ(ahci::init(kd), 1u);
    EXPECT_EQ(ahci::read_block(kd, 1, buf), 1u);
}

TEST_F(Ahci, ACommandIsAwaitedThreeSecondsOfTheTscBeyondItsReads) {
    ASSERT_EQ(ahci::init(kd), 1u);
    // 1 MHz, and every TSC read moves it 1 ms: the reads run out long
    // before 3 s have passed.
    kstate::set(kd, layout::APIC_STATE + 7 * 8, 1000000);
    // slow keeps slot 0 busy for 1001000 CI reads, past the point where the reads run out, so the
    // read succeeds only because waiting goes on by the TSC.
    hba.slow = 1000000 + 1000;
    EXPECT_EQ(ahci::read_block(kd, 1, buf), 1u);
    EXPECT_EQ(ahci::dead(kd), 0u);
    hba.slow = 0;
    hba.hang = true;
    // With hang set nothing ever completes, so the same wait ends in failure and the disk is
    // marked dead.
    EXPECT_EQ(ahci::read_block(kd, 2, buf), 0u);
    EXPECT_EQ(ahci::dead(kd), 1u);
}

TEST_F(Ahci, IdentifySizesAndLargerSectorsAreRefused) {
    // Word 83 bit 10 selects the 48-bit count from word 100 on, so words 100 and 101 give
    // 0x12345678.
    hba.ident[83] = 0x400;
    hba.ident[100] = 0x5678;
    hba.ident[101] = 0x1234;
    ASSERT_EQ(ahci::init(kd), 1u);
    EXPECT_EQ(ahci::blocks(kd), 0x12345678u);
    hba.ident[83] = 0;
    hba.ident[60] = 1000;
    hba.ident[61] = 0;
    hba.ident[106] = 0x5000;  // logical sector size given: 2048 words
    hba.ident[117] = 2048;
    ASSERT_EQ(ahci::init(kd), 1u);
    EXPECT_EQ(ahci::blocks(kd), 1000u);
    // Word 106 marks word 117 as the logical sector size in words: 2048 words are 4096 bytes,
    // giving a shift of 12.
    EXPECT_EQ(ahci::block_shift(kd), 12u);
    u64 issued = hba.commands.size();
    // Sectors other than 512 bytes are refused before any command is issued, and blk sees no
    // blocks.
    EXPECT_EQ(ahci::read_block(kd, 0, buf), 0u);
    EXPECT_EQ(ahci::write_block(kd, 0, buf), 0u);
    EXPECT_EQ(hba.commands.size(), issued);
    EXPECT_EQ(blk::blocks_on(kd, blk::DEV_AHCI), 0u);
    // A zero 28-bit count with no 48-bit support makes IDENTIFY fail.
    hba.ident[60] = 0;
    EXPECT_EQ(ahci::init(kd), 0u);
    EXPECT_EQ(ahci::why(kd), ahci::WHY_IDENTIFY);
}

TEST_F(Ahci, A32BitHbaTakesNoBufferAbove4GiB) {
    hba.cap = 0x00001F00;  // no S64A
    ASSERT_EQ(ahci::init(kd), 1u);
    u64 issued = hba.commands.size();
    // Without S64A the HBA takes only 32-bit addresses, so a buffer at 4 GiB, or one at 0xFFFFFF00
    // whose 512 bytes end at 0x100000100, is refused with no command issued.
    EXPECT_EQ(ahci::read_block(kd, 0, 0x100000000ull), 0u);
    EXPECT_EQ(ahci::read_block(kd, 0, 0xFFFFFF00ull), 0u);  // ends above 4 GiB
    EXPECT_EQ(hba.commands.size(), issued);
    EXPECT_EQ(ahci::read_block(kd, 0, buf), 1u);
}
