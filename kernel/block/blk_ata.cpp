// ATA on the legacy primary channel (28-bit LBA, polled, one command at a
// time): PIO, bus-master DMA where the IDE function has it, and the 8-entry
// read-ahead cache in front of it.
#include "kernel/arch/arch.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/meter.hpp"
#include "kernel/serial.hpp"

namespace blk {

namespace {

constexpr u16 DATA = 0x1F0;
constexpr u16 COUNT = 0x1F2;
constexpr u16 LBA0 = 0x1F3;
constexpr u16 LBA1 = 0x1F4;
constexpr u16 LBA2 = 0x1F5;
constexpr u16 DRIVE = 0x1F6;
constexpr u16 STATUS = 0x1F7;  // command on write
constexpr u16 CONTROL = 0x3F6; // alternate status on read

constexpr u8 BSY = 0x80, DF = 0x20, DRQ = 0x08, ERR = 0x01;
constexpr u8 CMD_READ = 0x20, CMD_WRITE = 0x30, CMD_FLUSH = 0xE7, CMD_IDENTIFY = 0xEC;
constexpr u8 CMD_READ_DMA = 0xC8, CMD_WRITE_DMA = 0xCA;
constexpr u64 CMD_IO = 0x01, CMD_MASTER = 0x04;  // PCI command register

// Status reads before a command is given up on. An emulated drive on a
// loaded host answers a PIO read late (4 million reads ran out once); a dead
// drive is still given up on within seconds.
constexpr u64 WAIT_READS = 40000000;
constexpr u64 RESET_POLLS = 1000000;

// Error record words.
constexpr u64 ERRORS = 0, PRINTED = 1, LAST_LBA = 2, LAST_ST = 3;

u64 err_get(u64 f) { return kstate::get(arch::kdata_base(), layout::BLK_ATA_ERRORS + f * 8); }
void err_set(u64 f, u64 v) { kstate::set(arch::kdata_base(), layout::BLK_ATA_ERRORS + f * 8, v); }

u8 drive_byte(u64 slave) { return slave != 0 ? 0xF0 : 0xE0; }

u64 dma_get(Kd kd, u64 f) { return kstate::get(kd, layout::ATA_DMA_WORDS + index_in(f, dma::WORDS) * 8); }
void dma_set(Kd kd, u64 f, u64 v) { kstate::set(kd, layout::ATA_DMA_WORDS + index_in(f, dma::WORDS) * 8, v); }
void dma_count(Kd kd, u64 f) { dma_set(kd, f, dma_get(kd, f) + 1); }

// Where the controller reaches a buffer: kernel addresses in the first GiB
// are physical addresses, and a PRD names 32 bits of them.
bool dma_reaches(u64 buf, u64 bytes) {
    u64 end = 0;
    return buf != 0 && add_ok(buf, bytes, &end) && end <= mem::LOW_END && end <= 0x100000000ull;
}

// Sectors at or above 2^28 cannot be addressed: the drive/head register
// keeps only bits 24-27, so a larger number would reach another sector.
bool lba28_ok(u64 lba, u64 n) {
    u64 end = 0;
    return add_ok(lba, n, &end) && end <= LBA28_LIMIT;
}

u64 min3(u64 a, u64 b, u64 c) {
    u64 m = a < b ? a : b;
    return m < c ? m : c;
}

}  // namespace

u16 in16(u16 port) { return arch::dev_in16(port); }
void out16(u16 port, u16 v) { arch::dev_out16(port, v); }

// A sector's words in one string instruction, not a call and a loop turn
// per word: the polled read's stretch with interrupts off is shorter.
void insw(u16 port, u64 buf, u64 n) { arch::dev_in16_many(port, buf, n); }

u64 present(Kd) {
    serial::out8(DRIVE, 0xE0);
    serial::io_wait();
    u8 st = serial::in8(STATUS);
    return st != 0x00 && st != 0xFF ? 1 : 0;
}

u64 ata1_present(Kd) {
    serial::out8(DRIVE, 0xF0);
    serial::io_wait();
    serial::io_wait();
    u8 st = serial::in8(STATUS);
    serial::out8(DRIVE, 0xE0);
    serial::io_wait();
    return st != 0x00 && st != 0xFF ? 1 : 0;
}

namespace {

u64 ata_poll(u64 want_drq) {
    for (u64 i = 0; i < WAIT_READS; ++i) {
        u8 st = serial::in8(STATUS);
        if (st & BSY) continue;
        if (st & ERR) return 0;
        if (want_drq == 0) return 1;
        if (st & DRQ) return 1;
    }
    return 0;
}

void count_device_write() {
    if (meter::enabled()) meter::disk_write_hook();
}

}  // namespace

u64 ata_wait(u64 want_drq) {
    u64 from = meter::disk_wait_begin();
    u64 got = ata_poll(want_drq);
    meter::disk_wait_end(from);
    return got;
}

void ata_select_n(u64 lba, u64 slave, u64 count) {
    serial::out8(DRIVE, static_cast<u8>(drive_byte(slave) | ((lba >> 24) & 0x0F)));
    serial::out8(COUNT, trunc<u8>(count));
    serial::out8(LBA0, trunc<u8>(lba));
    serial::out8(LBA1, trunc<u8>(lba >> 8));
    serial::out8(LBA2, trunc<u8>(lba >> 16));
}

void ata_select_on(u64 lba, u64 slave) { ata_select_n(lba, slave, 1); }

void ata_recover(u64 slave) {
    serial::out8(CONTROL, 4);
    for (u64 i = 0; i < 1000; ++i) serial::io_wait();
    serial::out8(CONTROL, 0);
    for (u64 i = 0; i < RESET_POLLS; ++i)
        if ((serial::in8(STATUS) & BSY) == 0) break;
    serial::out8(DRIVE, drive_byte(slave));
    serial::io_wait();
}

void ata_melden(u64 lba, u64 is_write) {
    u8 st = serial::in8(STATUS);
    u64 n = err_get(ERRORS) + 1;
    err_set(ERRORS, n);
    err_set(LAST_LBA, lba);
    err_set(LAST_ST, st);
    if (err_get(PRINTED) >= 8) return;
    err_set(PRINTED, err_get(PRINTED) + 1);
    serial::puts(is_write != 0 ? "ata: write fehl b=" : "ata: read fehl b=");
    serial::dec(lba);
    serial::puts("  st=");
    serial::hex(st);
    serial::puts("  n=");
    serial::dec(n);
    serial::nl();
}

u64 ata_read_on(u64 lba, u64 buf, u64 slave) {
    if (!lba28_ok(lba, 1)) return 0;
    count_device_read(arch::kdata_base());
    if (ata_dma_run(lba, buf, 1, slave, 0) != 0) return 1;
    ata_select_on(lba, slave);
    serial::out8(STATUS, CMD_READ);
    if (ata_wait(1) == 0) {
        ata_melden(lba, 0);
        ata_recover(slave);
        return 0;
    }
    insw(DATA, buf, 256);
    return 1;
}

u64 ata_write_on(u64 lba, u64 buf, u64 slave) {
    if (!lba28_ok(lba, 1)) return 0;
    count_device_write();
    if (ata_dma_run(lba, buf, 1, slave, 1) != 0) return 1;
    ata_select_on(lba, slave);
    serial::out8(STATUS, CMD_WRITE);
    if (ata_wait(1) == 0) {
        ata_melden(lba, 1);
        ata_recover(slave);
        return 0;
    }
    for (u64 i = 0; i < 256; ++i) out16(DATA, arch::dev_read16(buf + i * 2));
    return ata_wait(0);
}

u64 ata_read_run(u64 lba, u64 buf, u64 n, u64 slave) {
    if (n == 0 || n > RUN_MAX || !lba28_ok(lba, n)) return 0;
    count_device_read(arch::kdata_base());
    if (ata_dma_run(lba, buf, n, slave, 0) != 0) return 1;
    ata_select_n(lba, slave, n);
    serial::out8(STATUS, CMD_READ);
    for (u64 i = 0; i < n; ++i) {
        if (ata_wait(1) == 0) {
            ata_melden(lba + i, 0);
            ata_recover(slave);
            return 0;
        }
        insw(DATA, buf + i * BLOCK, 256);
        for (u64 k = 0; k < 4; ++k) serial::in8(CONTROL);
    }
    return 1;
}

u64 ata_write_run(u64 lba, u64 buf, u64 n, u64 slave) {
    if (n == 0 || n > RUN_MAX || !lba28_ok(lba, n)) return 0;
    count_device_write();
    if (ata_dma_run(lba, buf, n, slave, 1) != 0) return 1;
    ata_select_n(lba, slave, n);
    serial::out8(STATUS, CMD_WRITE);
    // The drive asks for each sector in turn (DRQ) and takes it to its
    // buffer; BSY without DRQ after the last one means it is still writing.
    for (u64 i = 0; i < n; ++i) {
        if (ata_wait(1) == 0) {
            ata_melden(lba + i, 1);
            ata_recover(slave);
            return 0;
        }
        u64 at = buf + i * BLOCK;
        for (u64 k = 0; k < 256; ++k) out16(DATA, arch::dev_read16(at + k * 2));
        for (u64 k = 0; k < 4; ++k) serial::in8(CONTROL);
    }
    if (ata_wait(0) == 0) {
        ata_melden(lba + n - 1, 1);
        ata_recover(slave);
        return 0;
    }
    return 1;
}

u64 ata_read_twice(u64 lba, u64 buf, u64 slave) {
    if (ata_read_on(lba, buf, slave) != 0) return 1;
    return ata_read_on(lba, buf, slave);
}

u64 ata_write_twice(u64 lba, u64 buf, u64 slave) {
    if (ata_write_on(lba, buf, slave) != 0) return 1;
    ata_recover(slave);
    return ata_write_on(lba, buf, slave);
}

u64 ata_flush(u64 slave) {
    count_device_write();
    serial::out8(DRIVE, drive_byte(slave));
    serial::io_wait();
    serial::out8(STATUS, CMD_FLUSH);
    serial::io_wait();
    return ata_wait(0);
}

u64 ata_error() { return err_get(ERRORS); }
u64 ata_last_lba() { return err_get(LAST_LBA); }
u64 ata_letzter_st() { return err_get(LAST_ST); }

u64 identify(Kd kd, u64 slave) {
    if ((slave != 0 ? ata1_present(kd) : present(kd)) == 0) return 0;
    serial::out8(DRIVE, slave != 0 ? 0xB0 : 0xA0);
    serial::io_wait();
    serial::io_wait();
    serial::out8(COUNT, 0);
    serial::out8(LBA0, 0);
    serial::out8(LBA1, 0);
    serial::out8(LBA2, 0);
    serial::out8(STATUS, CMD_IDENTIFY);
    serial::io_wait();
    u8 st = serial::in8(STATUS);
    if (st == 0x00 || st == 0xFF) {
        serial::out8(DRIVE, 0xE0);
        return 0;
    }
    if (ata_wait(1) == 0) {
        ata_recover(0);
        serial::out8(DRIVE, 0xE0);
        return 0;
    }
    u64 count28 = 0, count48 = 0;
    bool lba48 = false, can_dma = false;
    for (u64 i = 0; i < 256; ++i) {
        u64 word = in16(DATA);
        if (i == 49) can_dma = (word & 0x100) != 0;
        if (i == 60) count28 |= word;
        if (i == 61) count28 |= word << 16;
        if (i == 83) lba48 = (word & 0x400) != 0;
        if (i >= 100 && i <= 103) count48 |= word << ((i - 100) * 16);
    }
    serial::out8(DRIVE, 0xE0);
    dma_set(kd, slave != 0 ? dma::drive1 : dma::drive0, can_dma ? 1 : 0);
    u64 n = lba48 && count48 > count28 ? count48 : count28;
    return n < LBA28_LIMIT ? n : LBA28_LIMIT;
}

u64 probe_ata0(Kd kd) {
    wset(kd, w::ata0_size, 0);
    if (present(kd) != 0) wset(kd, w::ata0_size, identify(kd, 0));
    if (wget(kd, w::ata0_size) != 0) ata_dma_setup(kd);
    return wget(kd, w::ata0_size);
}

u64 probe_ata1(Kd kd, u64 blocks) {
    wset(kd, w::ata1_size, 0);
    if (ata1_present(kd) == 0) return 0;
    u64 sector[BLOCK / 8];
    if (ata_read_on(0, reinterpret_cast<u64>(sector), 1) == 0) return 0;
    // The disk's own size where it tells it: a volume larger than the size
    // assumed for it would otherwise end in refused reads.
    u64 told = identify(kd, 1);
    if (told != 0) blocks = told;
    wset(kd, w::ata1_size, blocks < LBA28_LIMIT ? blocks : LBA28_LIMIT);
    ata_dma_setup(kd);
    return 1;
}

u64 capacity(Kd kd) { return identify(kd, 0); }

// Bus-master DMA.

u64 ata_dma_get(Kd kd, u64 f) { return dma_get(kd, f); }

u64 ata_prd_build(u64 table, u64 phys, u64 bytes, u64 max) {
    if (bytes == 0 || (phys & 1) != 0 || (bytes & 1) != 0 || !dma_reaches(phys, bytes)) return 0;
    u64 n = 0;
    while (bytes != 0) {
        if (n == max) return 0;
        // A region ends at the next 64 KiB boundary; a count of 0 means 64 KiB.
        u64 room = 0x10000 - (phys & 0xFFFF);
        u64 len = bytes < room ? bytes : room;
        bytes -= len;
        u64 entry = (phys & 0xFFFFFFFF) | (len & 0xFFFF) << 32 | (bytes == 0 ? dma::EOT : 0);
        kstate::set(table, n * 8, entry);
        phys += len;
        ++n;
    }
    return n;
}

u64 ata_dma_setup(Kd kd) {
    if (dma_get(kd, dma::said) != 0) return dma_get(kd, dma::on);
    dma_set(kd, dma::said, 1);
    dma_set(kd, dma::on, 0);
    u64 i = pci::find_class(kd, 0x01, 0x01, pci::ANY_PROG_IF);
    u64 port = 0;
    // Bit 7 of the interface: bus master; bit 0: the primary channel in
    // native mode, at ports of its own that this driver does not use.
    if (i < pci::CAPACITY) {
        u64 pif = pci::get(kd, i, pci::F_PROG_IF);
        if ((pif & 0x80) != 0 && (pif & 0x01) == 0 && pci::bar_is_io(kd, i, 4)) port = pci::bar(kd, i, 4);
    }
    u64 table = kd + layout::ATA_DMA_PRDT;
    if (port != 0 && port + 8 <= 0x10000 && dma_reaches(table, layout::ATA_DMA_PRDS * 8)) {
        u64 bdf = pci::get(kd, i, pci::F_BDF);
        // I/O space for the bus-master registers; bus mastering from the
        // first DMA command on (ata_dma_rest turns it off before a sleep).
        u64 cmd = (pci::cfg_read16(bdf, 0x04) | CMD_IO) & ~CMD_MASTER;
        pci::cfg_write32(bdf, 0x04, cmd);
        dma_set(kd, dma::cmd, cmd);
        dma_set(kd, dma::master, 0);
        // The drive's interrupt on (nIEN clear), as after a reset: the end
        // of a command shows in the bus master's status.
        serial::out8(CONTROL, 0);
        u16 bm = static_cast<u16>(port);
        serial::out8(bm + dma::CMD, 0);
        if (serial::in8(bm + dma::STATUS) != 0xFF) {
            dma_set(kd, dma::port, port);
            dma_set(kd, dma::bdf, bdf);
            dma_set(kd, dma::on, 1);
        }
    }
    if (dma_get(kd, dma::on) == 0) return 0;
    serial::puts("ata: dma=1  bm=");
    serial::hex(dma_get(kd, dma::port));
    serial::nl();
    return 1;
}

u64 ata_dma_run(u64 lba, u64 buf, u64 n, u64 slave, u64 is_write) {
    Kd kd = arch::kdata_base();
    if (dma_get(kd, dma::on) == 0 || dma_get(kd, slave != 0 ? dma::drive1 : dma::drive0) == 0) return 0;
    u64 table = kd + layout::ATA_DMA_PRDT;
    if (n == 0 || n > RUN_MAX || ata_prd_build(table, buf, n * BLOCK, layout::ATA_DMA_PRDS) == 0) {
        dma_count(kd, dma::pio);
        return 0;
    }
    u16 bm = static_cast<u16>(dma_get(kd, dma::port));
    if (dma_get(kd, dma::master) == 0) {
        // After a sleep the function may have lost its ports (the firmware
        // does not give them back); without them it is not ours to drive.
        u64 bdf = dma_get(kd, dma::bdf);
        if ((pci::cfg_read32(bdf, 0x20) & 0xFFFC) != bm) {
            dma_set(kd, dma::on, 0);
            return 0;
        }
        // Switching bus mastering costs the machine a remap of its memory
        // view: it stays on between commands.
        pci::cfg_write32(bdf, 0x04, dma_get(kd, dma::cmd) | CMD_MASTER);
        dma_set(kd, dma::master, 1);
    }
    u8 dir = is_write != 0 ? 0 : dma::TO_MEMORY;
    arch::barrier();
    serial::out8(bm + dma::CMD, dir);
    // Write-one-to-clear: the old error and interrupt bits go, the drives'
    // capability bits stay.
    serial::out8(bm + dma::STATUS, static_cast<u8>(serial::in8(bm + dma::STATUS) | dma::ERROR | dma::IRQ));
    arch::dev_out32(static_cast<u16>(bm + dma::PRDT), static_cast<u32>(table));
    ata_select_n(lba, slave, n);
    serial::out8(STATUS, is_write != 0 ? CMD_WRITE_DMA : CMD_READ_DMA);
    serial::out8(bm + dma::CMD, static_cast<u8>(dir | dma::START));
    // The drive's interrupt at the end of the command shows in the
    // controller's status, its error bit stands for a transfer it could not
    // do. A drive whose interrupt is switched off shows the end only in its
    // own status (neither busy nor asking for data), read now and then.
    u8 bs = 0;
    bool ended = false;
    u64 from = meter::disk_wait_begin();
    for (u64 i = 0; i < WAIT_READS && !ended; ++i) {
        bs = serial::in8(bm + dma::STATUS);
        ended = (bs & (dma::IRQ | dma::ERROR)) != 0;
        if (!ended && i % 16 == 15) ended = (serial::in8(CONTROL) & (BSY | DRQ)) == 0;
    }
    bs = serial::in8(bm + dma::STATUS);
    serial::out8(bm + dma::CMD, dir);
    u8 st = serial::in8(STATUS);
    for (u64 i = 0; i < WAIT_READS && ended && (st & BSY) != 0; ++i) st = serial::in8(STATUS);
    meter::disk_wait_end(from);
    serial::out8(bm + dma::STATUS, static_cast<u8>(bs | dma::ERROR | dma::IRQ));
    arch::barrier();
    // Still active after the interrupt: the drive moved less than the table
    // asked for, so the data is not all there.
    if (ended && (bs & (dma::ERROR | dma::ACTIVE)) == 0 && (st & (BSY | DF | DRQ | ERR)) == 0) {
        dma_count(kd, dma::done);
        return 1;
    }
    dma_set(kd, dma::last_bm, bs);
    dma_set(kd, dma::last_st, st);
    if (ended) {
        dma_count(kd, dma::failed);
    } else {
        // A controller that never ends a command would cost every later
        // one the whole wait: PIO from here on.
        dma_count(kd, dma::lost);
        dma_set(kd, dma::on, 0);
    }
    ata_recover(slave);
    return 0;
}

void ata_dma_rest(Kd kd) {
    if (dma_get(kd, dma::master) == 0) return;
    pci::cfg_write32(dma_get(kd, dma::bdf), 0x04, dma_get(kd, dma::cmd));
    dma_set(kd, dma::master, 0);
}

void say_dma(Kd kd) {
    if (dma_get(kd, dma::said) == 0) return;
    serial::puts("ata: dma=");
    serial::dec(dma_get(kd, dma::on));
    serial::puts("  befehle=");
    serial::dec(dma_get(kd, dma::done));
    serial::puts("  fehl=");
    serial::dec(dma_get(kd, dma::failed));
    serial::puts("  verloren=");
    serial::dec(dma_get(kd, dma::lost));
    serial::puts("  pio=");
    serial::dec(dma_get(kd, dma::pio));
    serial::nl();
}

// Read-ahead cache.

u64 cg(Kd kd, u64 counter) { return kstate::get(kd, layout::BLK_CACHE_COUNTERS + index_in(counter, c::COUNTERS) * 8); }
void cs(Kd kd, u64 counter, u64 v) { kstate::set(kd, layout::BLK_CACHE_COUNTERS + index_in(counter, c::COUNTERS) * 8, v); }

u64 wg(Kd kd, u64 i, u64 f) {
    return kstate::get(kd, layout::BLK_CACHE_ENTRIES + index_in(i, 8) * 32 + index_in(f, 4) * 8);
}
void ws(Kd kd, u64 i, u64 f, u64 v) {
    kstate::set(kd, layout::BLK_CACHE_ENTRIES + index_in(i, 8) * 32 + index_in(f, 4) * 8, v);
}
u64 gone_data(Kd kd, u64 i) { return kd + layout::BLK_CACHE_DATA + index_in(i, 8) * 0x1000; }

u64 ata_read_cached(Kd kd, u64 lba, u64 buf, u64 dev, u64 limit) {
    for (u64 i = 0; i < 8; ++i) {
        if (wg(kd, i, e::valid) != 1 || wg(kd, i, e::dev) != dev) continue;
        u64 first = wg(kd, i, e::first);
        if (lba < first || lba - first >= wg(kd, i, e::count)) continue;
        cs(kd, c::hits, cg(kd, c::hits) + 1);
        cs(kd, c::last_hit, lba);
        copy(gone_data(kd, i) + (lba - first) * BLOCK, buf);
        return 1;
    }
    cs(kd, c::misses, cg(kd, c::misses) + 1);
    cs(kd, c::runs, cg(kd, c::runs) + 1);
    u64 slave = dev == DEV_ATA1 ? 1 : 0;
    if (lba >= limit || lba >= LBA28_LIMIT) return 0;
    u64 v = cg(kd, c::victim) & 7;
    cs(kd, c::victim, (v + 1) & 7);
    u64 n = min3(8, limit - lba, LBA28_LIMIT - lba);
    ws(kd, v, e::valid, 0);
    cs(kd, c::cmds, cg(kd, c::cmds) + 1);
    if (ata_read_run(lba, gone_data(kd, v), n, slave) != 0) {
        ws(kd, v, e::first, lba);
        ws(kd, v, e::count, n);
        ws(kd, v, e::dev, dev);
        ws(kd, v, e::valid, 1);
        copy(gone_data(kd, v), buf);
        return 1;
    }
    return ata_read_twice(lba, buf, slave);
}

void cache_invalidate(Kd kd) {
    for (u64 i = 0; i < 8; ++i) ws(kd, i, e::valid, 0);
}

void cache_reset(Kd kd) {
    cache_invalidate(kd);
    for (u64 k = 0; k < c::COUNTERS; ++k) cs(kd, k, 0);
}

u64 cache_hits(Kd kd) { return cg(kd, c::hits); }
u64 cache_misses(Kd kd) { return cg(kd, c::misses); }
u64 cache_cmds(Kd kd) { return cg(kd, c::cmds); }
u64 cache_runs(Kd kd) { return cg(kd, c::runs); }
u64 device_reads(Kd kd) { return cg(kd, c::device_reads); }

void count_device_read(Kd kd) {
    cs(kd, c::device_reads, cg(kd, c::device_reads) + 1);
    if (meter::enabled()) meter::disk_read_hook();
}

void say_cache(Kd kd) {
    serial::puts("blk: treffer=");
    serial::dec(cache_hits(kd));
    serial::puts("  fehl=");
    serial::dec(cache_misses(kd));
    serial::puts("  zuege=");
    serial::dec(cache_runs(kd));
    serial::puts("  befehle=");
    serial::dec(cache_cmds(kd));
    serial::nl();
}

}  // namespace blk
