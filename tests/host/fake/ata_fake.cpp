/*
 * Models the primary ATA channel for host tests as one static AtaChannel reached through ata(),
 * driven by the port accesses that the machine fake forwards to ata_port_out and ata_port_in. A
 * byte written to 0x1F7 goes to command(), which either finishes at once, loads a sector into buf
 * for PIO, or marks a DMA command pending. PIO data then moves one 16-bit word per data-port
 * access, and every 256th word calls sector_done to advance or end the run. DMA commands wait for
 * the bus-master start bit, or run at once if it is already set, and dma_run copies sectors
 * between the disk vector and the PRD addresses. Tests inject failures through counters and sets
 * on the channel and drives, and every command is logged in commands before any check.
 */
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/fake_machine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

// A function-local static, so ata_reset can overwrite it in place and references handed out
// earlier stay valid.
AtaChannel& ata() {
    static AtaChannel ch;
    return ch;
}

// Replaces every field with its default, dropping drives, hooks, logs and injected failures; the
// channel is off again until ata_disk sets on.
void ata_reset() { ata() = AtaChannel{}; }

// Switches the channel on and gives drive which a zeroed disk, e.g. 2048 sectors makes a 1 MiB
// vector. Only size28 is set, so IDENTIFY reports no 48-bit size or DMA unless the test sets those
// fields.
void ata_disk(int which, u64 sectors) {
    AtaChannel& ch = ata();
    ch.on = true;
    AtaDrive& d = ch.drive[which];
    d.present = true;
    d.disk.assign(sectors * 512, 0);
    d.size28 = sectors;
}

// Builds the image in a temporary file with the shell tools, then copies its first 34 sectors over
// the start of the drive's existing disk, so ata_disk must come first. The temporary file is
// removed on every path after mkstemp succeeds.
bool ata_gpt(int which, const std::string& sgdisk_args) {
    char path[] = "/tmp/vesk-gpt-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    std::string cmd = "truncate -s 8M " + std::string(path) + " && PATH=$PATH:/usr/sbin:/sbin sgdisk -o " +
                      sgdisk_args + " " + path + " >/dev/null 2>&1";
    bool ok = std::system(cmd.c_str()) == 0;
    auto& d = ata().drive[which].disk;
    if (ok) ok = d.size() >= 34 * 512 && pread(fd, d.data(), 34 * 512, 0) == 34 * 512;
    close(fd);
    std::remove(path);
    return ok;
}

namespace {

constexpr u8 BSY = 0x80, DRDY = 0x40, DSC = 0x10, DRQ = 0x08, ERR = 0x01;

// Bit 4 of the device register picks drive 1; the reset value 0xA0 selects drive 0.
int sel(const AtaChannel& ch) { return (ch.dev >> 4) & 1; }
// 28-bit LBA with the device register's low nibble as bits 24-27, e.g. dev 0xE1, lba2 0x02, lba1
// 0x03, lba0 0x04 gives 0x1020304.
u64 lba_of(const AtaChannel& ch) {
    return u64(ch.dev & 0x0F) << 24 | u64(ch.lba2) << 16 | u64(ch.lba1) << 8 | ch.lba0;
}

// Every read is counted, including those that return 0xFF for a channel with no drives or 0x00 for
// an absent selected drive; stuck_busy overrides whatever status the last command left.
u8 read_status(AtaChannel& ch) {
    ch.status_reads++;
    if (!ch.drive[0].present && !ch.drive[1].present) return 0xFF;
    if (!ch.drive[sel(ch)].present) return 0x00;
    if (ch.stuck_busy) return BSY;
    return ch.status;
}

// The drive's interrupt at the end of a failed command also shows in the
// bus master's interrupt bit, as on the PIIX.
void fail(AtaChannel& ch) {
    ch.status = DRDY | ERR;
    ch.bm_status |= 0x04;
    ch.dma_pending = false;
    ch.buf.clear();
    ch.xfer_cmd = 0;
    ch.xfer_left = 0;
}

// A sector in bad ends the command through fail, so a multi-sector read stops at the first bad
// sector after the earlier ones were already read.
void load_sector(AtaChannel& ch) {
    const AtaDrive& d = ch.drive[sel(ch)];
    if (d.bad.count(ch.xfer_lba)) {
        fail(ch);
        return;
    }
    ch.buf.assign(256, 0);
    std::memcpy(ch.buf.data(), d.disk.data() + ch.xfer_lba * 512, 512);
    ch.pos = 0;
    ch.status = DRDY | DSC | DRQ;
}

// The transfer of a pending DMA command once the bus master runs: the PRD
// table is read from memory, the sectors move in order, the interrupt bit
// ends it. A table shorter than the command leaves the drive busy and the
// controller idle without an interrupt; a longer one leaves it active.
void dma_run(AtaChannel& ch) {
    // Clearing dma_pending first keeps a later start bit from rerunning this command; under
    // bm_hang the active bit stays set and the command never ends.
    ch.dma_pending = false;
    ch.bm_status |= 0x01;
    if (ch.bm_hang) return;
    ch.dma_transfers++;
    AtaDrive& d = ch.drive[sel(ch)];
    bool write = ch.xfer_cmd == 0xCA;
    ch.prds.clear();
    u64 table = ch.bm_prdt, room = 0;
    // Each PRD entry is 8 bytes: a 32-bit address, then a count word whose low 16 bits of 0 mean
    // 64 KiB and whose bit 0 is dropped, with bit 31 marking the last entry; at most 8192 entries
    // are read.
    for (int i = 0; i < 8192; ++i) {
        u32 addr = 0, word = 0;
        std::memcpy(&addr, reinterpret_cast<void*>(table + i * 8), 4);
        std::memcpy(&word, reinterpret_cast<void*>(table + i * 8 + 4), 4);
        u64 bytes = (word & 0xFFFF) == 0 ? 0x10000 : (word & 0xFFFE);
        bool last = (word & 0x80000000u) != 0;
        ch.prds.push_back(Prd{addr, bytes, last});
        room += bytes;
        if (last) break;
    }
    u64 want = ch.xfer_left * 512;
    // A controller abort moves no data; active clears, the error and interrupt bits set, and the
    // drive status carries no ERR.
    if (ch.bm_fail_next > 0) {
        ch.bm_fail_next--;
        ch.bm_status = static_cast<u8>((ch.bm_status & ~0x01) | 0x02 | 0x04);
        ch.status = DRDY | DSC;
        ch.xfer_cmd = 0;
        ch.xfer_left = 0;
        return;
    }
    // Sectors up to a bad one (or half of the command when told to fail)
    // move; then the drive ends with ERR.
    u64 good = ch.xfer_left;
    for (u64 s = 0; s < ch.xfer_left; ++s)
        if (d.bad.count(ch.xfer_lba + s) || (write && d.refuse.count(ch.xfer_lba + s))) {
            good = s;
            break;
        }
    bool fails = good < ch.xfer_left;
    if (ch.dma_fail_next > 0) {
        ch.dma_fail_next--;
        good = ch.xfer_left / 2;
        fails = true;
    }
    // limit is the smaller of what the command wants and what the table holds, end the bytes
    // before the first failing sector; e.g. 4 sectors with a 1024-byte table and a bad third
    // sector gives limit 1024 and end 1024, so two sectors move.
    u64 moved = 0, at = ch.xfer_lba * 512, limit = std::min(want, room), end = good * 512;
    for (const Prd& p : ch.prds) {
        if (moved >= limit || moved >= end) break;
        u64 len = std::min({p.bytes, limit - moved, end - moved});
        u8* mem = reinterpret_cast<u8*>(p.addr);
        if (write) std::memcpy(d.disk.data() + at + moved, mem, len);
        else std::memcpy(mem, d.disk.data() + at + moved, len);
        moved += len;
    }
    // on_write sees only whole sectors that reached the disk, one call per LBA.
    if (write && ch.on_write)
        for (u64 s = 0; s < moved / 512; ++s) ch.on_write(sel(ch), ch.xfer_lba + s, d.disk.data() + at + s * 512);
    ch.xfer_cmd = 0;
    ch.xfer_left = 0;
    if (fails) {
        ch.status = DRDY | ERR;
        ch.bm_status = static_cast<u8>((ch.bm_status & ~0x01) | 0x04);
        return;
    }
    // A short table leaves BSY from command() in status and sets neither ERR nor the interrupt
    // bit.
    if (room < want) {
        ch.bm_status &= static_cast<u8>(~0x01);  // drive still waits for data
        return;
    }
    // A table exactly the command's size ends cleanly; a larger one keeps active set alongside the
    // interrupt bit.
    ch.status = DRDY | DSC;
    ch.bm_status |= 0x04;
    if (room == want) ch.bm_status &= static_cast<u8>(~0x01);
}

// Logs the command with its sector count (count 0 means 256; IDENTIFY and flush log 0) before any
// presence or failure check, so commands sent to absent drives appear too.
void command(AtaChannel& ch, u8 cmd) {
    int which = sel(ch);
    AtaDrive& d = ch.drive[which];
    u64 n = ch.count == 0 ? 256 : ch.count;
    u64 lba = lba_of(ch);
    ch.commands.push_back(AtaCommand{cmd, which, lba, cmd == 0xEC || cmd == 0xE7 ? 0 : n});
    // While interrupts are off, each command counted as a read lengthens the current run kept in
    // the machine fake, whose irq_on and irq_restore reset it; the longest run is kept.
    if ((cmd == 0x20 || cmd == 0x24 || cmd == 0xC8 || cmd == 0x25) && !fake::m().irq) {
        fake::Machine& m = fake::m();
        if (++m.off_reads > m.off_reads_max) m.off_reads_max = m.off_reads;
    }
    if ((cmd == 0x30 || cmd == 0xCA || cmd == 0xE7) && !fake::m().irq) {
        fake::Machine& m = fake::m();
        if (++m.off_writes > m.off_writes_max) m.off_writes_max = m.off_writes;
    }
    // An absent drive's status is not touched; read_status reports 0x00 for it.
    if (!d.present) return;
    if (ch.fail_next > 0) {
        ch.fail_next--;
        fail(ch);
        return;
    }
    switch (cmd) {
    case 0xEC:
        ch.buf.assign(256, 0);
        // Words 60-61 carry the 28-bit sector count low word first, e.g. size28 0x12345 gives word
        // 60 0x2345 and word 61 0x0001.
        ch.buf[60] = static_cast<u16>(d.size28 & 0xFFFF);
        ch.buf[61] = static_cast<u16>((d.size28 >> 16) & 0xFFFF);
        if (d.lba48) ch.buf[83] = 0x400;
        if (d.dma) ch.buf[49] = 0x100;
        for (int i = 0; i < 4; ++i) ch.buf[100 + i] = static_cast<u16>((d.size48 >> (16 * i)) & 0xFFFF);
        ch.pos = 0;
        ch.xfer_cmd = cmd;
        ch.xfer_left = 1;
        ch.status = DRDY | DSC | DRQ;
        return;
    case 0x20:
    case 0x30:
        // The whole run must fit on the disk; for writes only the first sector is checked here
        // against bad and refuse, the later ones in sector_done.
        if (lba + n > d.sectors() || (cmd == 0x30 && (d.bad.count(lba) || d.refuse.count(lba)))) {
            fail(ch);
            return;
        }
        ch.xfer_cmd = cmd;
        ch.xfer_lba = lba;
        ch.xfer_left = n;
        if (cmd == 0x20) {
            load_sector(ch);
        } else {
            ch.buf.assign(256, 0);
            ch.pos = 0;
            ch.status = DRDY | DSC | DRQ;
        }
        return;
    case 0xC8:
    case 0xCA:
        // Only the range is checked here; bad and refused sectors are found in dma_run.
        if (lba + n > d.sectors()) {
            fail(ch);
            return;
        }
        ch.xfer_lba = lba;
        ch.xfer_left = n;
        ch.xfer_cmd = cmd;
        ch.dma_pending = true;
        ch.status = DRDY | DSC | BSY;
        // With the bus master already started the transfer runs inside this command write;
        // otherwise bm_out runs it when the start bit rises.
        if (ch.bm_cmd & 1) dma_run(ch);
        return;
    case 0xE7:
        // The flush is counted and on_flush called before status changes, so a replaying test sees
        // it in order with the on_write calls.
        d.flushes++;
        if (ch.on_flush) ch.on_flush(which);
        ch.status = DRDY | DSC;
        return;
    default:
        // Any other command byte leaves the transfer state as it was and reports ERR.
        ch.status = DRDY | ERR;
    }
}

// One sector's words moved: the next sector of a run, or the end of the command.
void sector_done(AtaChannel& ch) {
    AtaDrive& d = ch.drive[sel(ch)];
    // For writes the buffered sector is checked again, stored on the disk and only then reported
    // to on_write.
    if (ch.xfer_cmd == 0x30) {
        // A bad sector inside a run ends the command there, as its first does.
        if (d.bad.count(ch.xfer_lba) || d.refuse.count(ch.xfer_lba)) {
            fail(ch);
            return;
        }
        std::memcpy(d.disk.data() + ch.xfer_lba * 512, ch.buf.data(), 512);
        if (ch.on_write) ch.on_write(sel(ch), ch.xfer_lba, d.disk.data() + ch.xfer_lba * 512);
    }
    ch.xfer_left--;
    // IDENTIFY has xfer_left 1, so it always ends after its one block of words.
    if (ch.xfer_left > 0 && ch.xfer_cmd != 0xEC) {
        ch.xfer_lba++;
        if (ch.xfer_cmd == 0x20) {
            load_sector(ch);
        } else {
            ch.pos = 0;
            ch.status = DRDY | DSC | DRQ;
        }
        return;
    }
    ch.xfer_cmd = 0;
    ch.buf.clear();
    ch.status = DRDY | DSC;
}

// Only byte writes at offsets 0 and 2 and a 32-bit write at offset 4 have effects; every other
// access is accepted and ignored.
bool bm_out(AtaChannel& ch, u16 port, u32 v, int width) {
    u16 r = static_cast<u16>(port - ch.bm_base);
    if (r == 0 && width == 1) {
        // A pending command runs only on the start bit's 0-to-1 edge; writing 1 again while
        // started does nothing more.
        bool starts = !(ch.bm_cmd & 1) && (v & 1);
        ch.bm_cmd = static_cast<u8>(v & 0x09);
        if (!(v & 1)) ch.bm_status &= static_cast<u8>(~0x01);
        if (starts && ch.dma_pending) dma_run(ch);
    } else if (r == 2 && width == 1) {
        // Bits 1 and 2 clear when written as 1, bit 0 is kept and bits 5-6 take the written value;
        // e.g. status 0x05 written with 0x04 becomes 0x01.
        ch.bm_status = static_cast<u8>((ch.bm_status & ~(v & 0x06) & 0x07) | (v & 0x60));
    } else if (r == 4 && width == 4) {
        ch.bm_prdt = v & ~3u;
    }
    return true;
}

// Reads answer the same offsets and widths as bm_out; anything else reads 0.
bool bm_in(AtaChannel& ch, u16 port, int width, u32* out) {
    u16 r = static_cast<u16>(port - ch.bm_base);
    *out = r == 0 && width == 1 ? ch.bm_cmd : r == 2 && width == 1 ? ch.bm_status : r == 4 && width == 4 ? ch.bm_prdt : 0;
    return true;
}

}  // namespace

// Returns false while off or for ports it does not own, so the machine fake's port_out falls
// through to later handlers; bus-master ports are matched before the fixed ones.
bool ata_port_out(u16 port, u32 v, int width) {
    AtaChannel& ch = ata();
    if (!ch.on) return false;
    if (ch.bm_base != 0 && port >= ch.bm_base && port < ch.bm_base + 8) return bm_out(ch, port, v, width);
    u8 b = static_cast<u8>(v);
    switch (port) {
    case 0x1F0:
        // The data port takes only 16-bit writes, and only during WRITE SECTORS with words still
        // owed; extra words are dropped.
        if (width != 2) return true;
        if (ch.xfer_cmd == 0x30 && ch.pos < ch.buf.size()) {
            ch.buf[ch.pos++] = static_cast<u16>(v);
            if (ch.pos == 256) sector_done(ch);
        }
        return true;
    case 0x1F1: return true;
    case 0x1F2: ch.count = b; return true;
    case 0x1F3: ch.lba0 = b; return true;
    case 0x1F4: ch.lba1 = b; return true;
    case 0x1F5: ch.lba2 = b; return true;
    case 0x1F6: ch.dev = b; return true;
    case 0x1F7: command(ch, b); return true;
    case 0x3F6:
        // A software reset happens when bit 2 of device control goes from 1 to 0: the transfer is
        // abandoned, drive 0 selected and status made ready.
        if ((ch.control & 4) && !(b & 4)) {
            ch.resets++;
            ch.xfer_cmd = 0;
            ch.xfer_left = 0;
            ch.buf.clear();
            ch.status = DRDY | DSC;
            ch.dev = 0xA0;
        }
        ch.control = b;
        return true;
    default: return false;
    }
}

bool ata_port_in(u16 port, int width, u32* out) {
    AtaChannel& ch = ata();
    if (!ch.on) return false;
    if (ch.bm_base != 0 && port >= ch.bm_base && port < ch.bm_base + 8) return bm_in(ch, port, width, out);
    switch (port) {
    case 0x1F0:
        // Data reads hand out buf words for any transfer command except WRITE SECTORS; otherwise
        // they return all ones for the width.
        if (width == 2 && ch.xfer_cmd != 0 && ch.xfer_cmd != 0x30 && ch.pos < ch.buf.size()) {
            *out = ch.buf[ch.pos++];
            if (ch.pos == 256) sector_done(ch);
        } else {
            *out = width == 2 ? 0xFFFF : 0xFF;
        }
        return true;
    case 0x1F2: *out = ch.count; return true;
    case 0x1F3: *out = ch.lba0; return true;
    case 0x1F4: *out = ch.lba1; return true;
    case 0x1F5: *out = ch.lba2; return true;
    case 0x1F6: *out = ch.dev; return true;
    case 0x1F7:
    case 0x3F6: *out = read_status(ch); return true;
    default: return false;
    }
}

}  // namespace fake
