/*
 * Drives one SATA disk on the first AHCI controller. init maps BAR5, takes the controller from
 * firmware, resets it, picks a port with an ATA signature through find_disk, starts it and reads
 * IDENTIFY for the size and sector shift. All state is in the Record at a fixed layout offset. A
 * run of 4 frames holds the command list, FIS and command table (page 0), the IDENTIFY data (page
 * 1) and two data buffers. Every command goes through run on slot 0: PRDT, header and FIS are
 * built, PxCI bit 0 is set and the port is polled. A timed-out command sets dead, which makes run
 * refuse every command until init runs again.
 */
#include "kernel/drv/blk/ahci.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/time/time.hpp"

namespace ahci {

namespace {

constexpr u64 PAGE = 4096;
constexpr u64 LOW_4G = 1ull << 32;
constexpr u64 PAGES = 4;
// Page indices in the frame run; the data buffers are pages 2 and 3.
constexpr u64 P_CMD = 0, P_IDENT = 1, P_DATA = 2;
// The command table's PRDT could run to the end of its page (120 entries);
// a run of MAX_BYTES at any offset takes at most 17.
constexpr u64 CLIST = 0, FIS = 0x400, CTABLE = 0x800, PRDT = 0x80, PRDT_MAX = 32;
// The command table at 0x800 plus the PRDT at 0x80 plus 32 entries of 16 bytes ends at 0xA80,
// inside the page.
static_assert(CTABLE + PRDT + PRDT_MAX * 16 <= PAGE);
// 65536/4096 + 1 = 17 entries for an unaligned run.
static_assert(MAX_BYTES / PAGE + 1 <= PRDT_MAX);

constexpr u64 CAP = 0x00, GHC = 0x04, PI = 0x0C, CAP2 = 0x24, BOHC = 0x28;
constexpr u64 GHC_HR = 1, GHC_AE = 1ull << 31;
constexpr u64 PXCLB = 0x00, PXCLBU = 0x04, PXFB = 0x08, PXFBU = 0x0C, PXIS = 0x10, PXIE = 0x14, PXCMD = 0x18,
              PXTFD = 0x20, PXSIG = 0x24, PXSSTS = 0x28, PXSERR = 0x30, PXCI = 0x38;
constexpr u64 ST = 0x1, SUD = 0x2, POD = 0x4, FRE = 0x10, FR = 0x4000, CR = 0x8000;
constexpr u64 IS_TFES = 1ull << 30;
constexpr u64 ATA_IDENTIFY = 0xEC, ATA_READ = 0x25, ATA_WRITE = 0x35, ATA_FLUSH = 0xEA;
constexpr u64 SIG_ATA = 0x101;

constexpr u64 US_6S = 6000000, US_3S = 3000000, US_03S = 300000;
constexpr u64 LONG_READS = 2000000, SHORT_READS = 1000000, EMPTY_READS = 100000;
constexpr u64 READ_STRETCH = 16;  // a command's wait: at most this many times SHORT_READS

const char* lq() { return "ahci"; }

u64 rd32(Kd kd, u64 off) { return arch::dev_read32(sc(kd).base + off); }
void wr32(Kd kd, u64 off, u64 v) { arch::dev_write32(sc(kd).base + off, trunc<u32>(v)); }
// Port registers are 0x80 apart from 0x100; port 2's PxCI is at 0x100 + 0x100 + 0x38 = 0x238.
u64 port_reg(Kd kd, u64 p, u64 off) { return sc(kd).base + 0x100 + p * 0x80 + off; }
u64 prd(Kd kd, u64 p, u64 off) { return arch::dev_read32(port_reg(kd, p, off)); }
void pwr(Kd kd, u64 p, u64 off, u64 v) { arch::dev_write32(port_reg(kd, p, off), trunc<u32>(v)); }

u64 page(Kd kd, u64 i) { return sc(kd).memory + i * PAGE; }
// Clears in 8-byte words, so byte counts must be multiples of 8; callers pass 64, 512, 0x400 and
// 0x500.
void zero(u64 p, u64 bytes) { arch::fill_words(p, 0, bytes / 8); }
void m8(u64 a, u64 v) { arch::dev_write8(a, trunc<u8>(v)); }
void m32(u64 a, u64 v) { arch::dev_write32(a, trunc<u32>(v)); }

// Deadlines in TSC cycles; 0 means none (the TSC rate is unknown), and then
// only the count of reads bounds a wait.
u64 frist(Kd kd, u64 us) {
    u64 hz = apic::tsc_hz(kd);
    if (hz == 0) return 0;
    // Divides before multiplying. At 3 GHz a microsecond is 3000 cycles, so 6 s is 18,000,000,000
    // cycles.
    return apic::tsc() + hz / 1000000 * us;
}
bool fristab(u64 deadline) { return deadline != 0 && apic::tsc() >= deadline; }

// Polls until done() or the deadline or the read count runs out.
template <typename F> bool wait_for(u64 deadline, u64 reads, F done) {
    for (u64 i = 0; i < reads; ++i) {
        if (done()) return true;
        if (fristab(deadline)) return false;
        arch::pause();
    }
    // One last look after the reads run out, so a condition met during the final pause still
    // counts; a passed deadline returns false without it.
    return done();
}

bool handoff(Kd kd) {
    // Without CAP2 bit 0 there is no firmware ownership to take.
    if ((rd32(kd, CAP2) & 1) == 0) return true;
    wr32(kd, BOHC, rd32(kd, BOHC) | 2);
    // Sets BOHC bit 1 and waits until bits 0 and 4 (mask 0x11) both read zero.
    return wait_for(frist(kd, US_6S), LONG_READS, [&] { return (rd32(kd, BOHC) & 0x11) == 0; });
}

bool hba_reset(Kd kd) {
    wr32(kd, GHC, rd32(kd, GHC) | GHC_HR);
    // HR clears itself when the reset is done. AE is then written again before any port register
    // is used.
    if (!wait_for(frist(kd, US_6S), LONG_READS, [&] { return (rd32(kd, GHC) & GHC_HR) == 0; })) return false;
    wr32(kd, GHC, rd32(kd, GHC) | GHC_AE);
    return true;
}

bool port_stop(Kd kd, u64 p) {
    u64 deadline = frist(kd, US_6S);
    // FRE is cleared only after CR reads zero. Both waits share one 6-second deadline.
    pwr(kd, p, PXCMD, prd(kd, p, PXCMD) & ~ST);
    if (!wait_for(deadline, LONG_READS, [&] { return (prd(kd, p, PXCMD) & CR) == 0; })) return false;
    pwr(kd, p, PXCMD, prd(kd, p, PXCMD) & ~FRE);
    return wait_for(deadline, LONG_READS, [&] { return (prd(kd, p, PXCMD) & FR) == 0; });
}

bool port_arm(Kd kd, u64 p) {
    if (!port_stop(kd, p)) return false;
    // Every port is pointed at the same page 0, so only one port may be running at a time;
    // port_setup stops the rest.
    u64 cl = page(kd, P_CMD) + CLIST, fis = page(kd, P_CMD) + FIS;
    pwr(kd, p, PXCLB, cl & 0xFFFFFFFF);
    pwr(kd, p, PXCLBU, cl >> 32);
    pwr(kd, p, PXFB, fis & 0xFFFFFFFF);
    pwr(kd, p, PXFBU, fis >> 32);
    // Writing back the values read clears the set error and status bits. Port interrupts stay off
    // because completion is polled.
    pwr(kd, p, PXSERR, prd(kd, p, PXSERR));
    pwr(kd, p, PXIS, prd(kd, p, PXIS));
    pwr(kd, p, PXIE, 0);
    pwr(kd, p, PXCMD, prd(kd, p, PXCMD) | SUD | POD);
    pwr(kd, p, PXCMD, prd(kd, p, PXCMD) | FRE);
    return wait_for(frist(kd, US_6S), LONG_READS, [&] { return (prd(kd, p, PXCMD) & FR) != 0; });
}

bool await_idle(Kd kd, u64 p) {
    // Idle means bits 7 and 3 of the task file (mask 0x88) are both clear; on timeout the last
    // value is kept for diagnosis.
    if (wait_for(frist(kd, US_3S), SHORT_READS, [&] { return (prd(kd, p, PXTFD) & 0x88) == 0; })) return true;
    sc(kd).last_tfd = prd(kd, p, PXTFD);
    return false;
}

bool link_up(Kd kd, u64 p) {
    u64 deadline = frist(kd, US_6S), empty_deadline = frist(kd, US_03S);
    bool linked = false;
    for (u64 i = 0; i < LONG_READS && !fristab(deadline); ++i) {
        u64 ssts = prd(kd, p, PXSSTS);
        u64 det = ssts & 0xF, ipm = (ssts >> 8) & 0xF;
        // DET 3 with IPM 1 counts as a linked, active device.
        if (det == 3 && ipm == 1) {
            linked = true;
            break;
        }
        // DET still 0 past EMPTY_READS reads or 0.3 s means no device, instead of waiting the full
        // 6 s.
        if (det == 0 && (i > EMPTY_READS || fristab(empty_deadline))) return false;
        arch::pause();
    }
    if (!linked) return false;
    // The signature is not yet valid while it reads 0 or all ones.
    if (!wait_for(deadline, LONG_READS, [&] {
            u64 s = prd(kd, p, PXSIG);
            return s != 0 && s != 0xFFFFFFFF;
        }))
        return false;
    return await_idle(kd, p);
}

bool port_setup(Kd kd, u64 p) {
    Record& r = sc(kd);
    // Stops every other implemented port so none still uses the shared page 0; successes are
    // counted in others_stopped.
    for (u64 q = 0; q < 32; ++q) {
        if (q == p || (r.pi >> q & 1) == 0) continue;
        if (port_stop(kd, q)) r.others_stopped += 1;
    }
    // Clears the command table and PRDT (0x800..0xC00) before the port starts.
    zero(page(kd, P_CMD) + CTABLE, 0x400);
    if (!port_arm(kd, p)) return false;
    pwr(kd, p, PXCMD, prd(kd, p, PXCMD) | ST);
    return await_idle(kd, p);
}

void recover(Kd kd, u64 p) {
    // Stop, wait for CR, clear the errors and restart. A failed wait is not checked, and ST is set
    // again regardless.
    pwr(kd, p, PXCMD, prd(kd, p, PXCMD) & ~ST);
    wait_for(frist(kd, US_6S), LONG_READS, [&] { return (prd(kd, p, PXCMD) & CR) == 0; });
    pwr(kd, p, PXSERR, prd(kd, p, PXSERR));
    pwr(kd, p, PXIS, prd(kd, p, PXIS));
    pwr(kd, p, PXCMD, prd(kd, p, PXCMD) | ST);
}

// Fills the PRDT, one entry per page touched; false when that takes more
// than PRDT_MAX entries.
bool build_prdt(u64 table, u64 buf, u64 bytes, u64* entries) {
    u64 n = prdt_entries(buf, bytes);
    if (n > PRDT_MAX) return false;
    u64 at = buf, left = bytes;
    for (u64 i = 0; i < n; ++i) {
        // Bytes up to the page end. A buffer at 0x10F00 of 512 bytes gives 256 bytes, then 256 at
        // 0x11000: two entries.
        u64 len = PAGE - (at & 0xFFF);
        if (len > left) len = left;
        u64 e = table + PRDT + i * 16;
        m32(e + 0, at & 0xFFFFFFFF);
        m32(e + 4, at >> 32);
        m32(e + 8, 0);
        // The byte count is stored minus one.
        m32(e + 12, len - 1);
        at += len;
        left -= len;
    }
    *entries = n;
    return true;
}

void build_fis(u64 table, u64 command, u64 lba, u64 count) {
    zero(table, 64);
    // FIS type 0x27 with byte 1 = 0x80 marks a host-to-device command.
    m8(table + 0, 0x27);
    m8(table + 1, 0x80);
    m8(table + 2, command);
    // The 48-bit LBA is split over bytes 4..6 and 8..10. LBA 0x123456789A gives 9A 78 56 and then
    // 34 12 00. Byte 7 = 0x40 selects LBA addressing.
    m8(table + 4, lba);
    m8(table + 5, lba >> 8);
    m8(table + 6, lba >> 16);
    m8(table + 7, 0x40);
    m8(table + 8, lba >> 24);
    m8(table + 9, lba >> 32);
    m8(table + 10, lba >> 40);
    m8(table + 12, count);
    m8(table + 13, count >> 8);
}

void build_hdr(u64 header, u64 write, u64 entries, u64 table) {
    // FIS length of 5 dwords, bit 6 for a write, PRDT entry count from bit 16. A write with 2
    // entries gives 0x20045.
    m32(header + 0, 5 | (write != 0 ? 0x40 : 0) | entries << 16);
    m32(header + 4, 0);
    m32(header + 8, table & 0xFFFFFFFF);
    m32(header + 12, table >> 32);
    for (u64 w = 4; w < 8; ++w) m32(header + 4 * w, 0);
}

u64 run(Kd kd, u64 command, u64 lba, u64 count, u64 buf, u64 bytes, u64 write) {
    Record& r = sc(kd);
    // Refused unless the controller is mapped (mode 1), no timeout has marked the port dead, and
    // the frames exist.
    if (r.mode != 1 || r.dead != 0 || r.memory == 0) return 0;
    u64 p = r.port;
    if (!await_idle(kd, p)) {
        r.errors += 1;
        return 0;
    }
    u64 table = page(kd, P_CMD) + CTABLE, entries = 0;
    // An HBA without 64-bit addressing would cut the upper half off.
    if (r.s64 == 0 && bytes != 0 && buf + bytes > LOW_4G) return 0;
    if (bytes != 0 && !build_prdt(table, buf, bytes, &entries)) return 0;
    build_hdr(page(kd, P_CMD) + CLIST, write, entries, table);
    build_fis(table, command, lba, count);
    // The tables must be visible to the device before the issue bit is set.
    arch::barrier_write();
    // Stale status is cleared first, so an old TFES cannot end this command.
    pwr(kd, p, PXIS, prd(kd, p, PXIS));
    pwr(kd, p, PXSERR, prd(kd, p, PXSERR));
    pwr(kd, p, PXCI, 1);
    r.commands += 1;
    time_::PollFloor wait(apic::tsc_hz(kd), US_3S, SHORT_READS, READ_STRETCH);
    for (u64 i = 0; !wait.over(i); ++i) {
        // Bit 0 of PxCI clears when slot 0 completes. Task-file bit 0 still marks a device error.
        if ((prd(kd, p, PXCI) & 1) == 0) {
            arch::barrier_read();
            r.last_tfd = prd(kd, p, PXTFD);
            if (r.last_tfd & 1) {
                r.errors += 1;
                return 0;
            }
            return 1;
        }
        // A task-file error stops the port, so recover restarts it before the failure is returned.
        if (prd(kd, p, PXIS) & IS_TFES) {
            r.last_tfd = prd(kd, p, PXTFD);
            r.errors += 1;
            recover(kd, p);
            return 0;
        }
        arch::pause();
    }
    // The command may still complete later; with the port refused until the
    // next bring-up no later command can take its completion for its own.
    r.last_tfd = prd(kd, p, PXTFD);
    r.errors += 1;
    // dead stays set until init clears it; ready 0 also makes usable_512 refuse block I/O.
    r.dead += 1;
    r.ready = 0;
    recover(kd, p);
    return 0;
}

// IDENTIFY word i, read as 16 bits from page 1.
u64 w(Kd kd, u64 i) { return arch::dev_read16(ident(kd) + 2 * i); }

bool identify(Kd kd) {
    Record& r = sc(kd);
    zero(ident(kd), 512);
    if (run(kd, ATA_IDENTIFY, 0, 0, ident(kd), 512, 0) == 0) return false;
    u64 cap = 0;
    // Word 83 bit 10 means 48-bit addressing with the capacity in words 100..103; otherwise the
    // 28-bit words 60..61 are used.
    if (w(kd, 83) & 0x400) cap = w(kd, 100) | w(kd, 101) << 16 | w(kd, 102) << 32 | w(kd, 103) << 48;
    if (cap == 0) cap = w(kd, 60) | w(kd, 61) << 16;
    if (cap == 0) return false;
    u64 shift = 9;
    u64 w106 = w(kd, 106);
    // Word 106 must be valid (bits 15..14 = 01) and report long logical sectors (bit 12). The size
    // in words is in 117..118.
    if ((w106 & 0xD000) == 0x5000) {
        u64 bytes = (w(kd, 117) | w(kd, 118) << 16) * 2;
        u64 s = 0;
        while (s < 63 && (2ull << s) <= bytes) ++s;
        shift = (bytes != 0 && s >= 9 && s <= 16) ? s : 9;
    }
    r.blocks = cap;
    r.shift = shift;
    return true;
}

// Records the reason and returns 0, so init can return fail(...) directly.
u64 fail(Kd kd, u64 why) {
    sc(kd).why = why;
    return 0;
}

u64 many(Kd kd, u64 command, u64 lba, u64 count, u64 buf, u64 write) {
    // 65536 / 512 = 128 blocks at most per command, and only on a 512-byte-sector disk.
    if (count == 0 || count * 512 > MAX_BYTES || usable_512(kd) == 0) return 0;
    return run(kd, command, lba, count, buf, count * 512, write);
}

}  // namespace

Record& sc(Kd kd) { return *reinterpret_cast<Record*>(kd + layout::AHCI_RECORD); }

u64 present(Kd kd) { return pci::find_class(kd, 0x01, 0x06, 0x01) < pci::CAPACITY ? 1 : 0; }

u64 ide_mode(Kd kd) {
    if (present(kd) != 0) return 0;
    // Checked only when no AHCI controller exists, and for any prog-if of class 01/01.
    return pci::find_class(kd, 0x01, 0x01, pci::ANY_PROG_IF) < pci::CAPACITY ? 1 : 0;
}

u64 init(Kd kd) {
    Record& r = sc(kd);
    // memory is not reset, so a repeated init reuses the same frames instead of taking new ones.
    r.ready = r.mode = r.errors = r.commands = r.ports_seen = r.why = r.dead = 0;
    u64 index = pci::find_class(kd, 0x01, 0x06, 0x01);
    if (index >= pci::CAPACITY) {
        // Mode 2 records an IDE controller found in place of AHCI.
        if (ide_mode(kd) != 0) r.mode = 2;
        klog::say(kd, klog::INFO, lq(), "kein AHCI-Regler; IDE-Rückfall geprüft");
        return fail(kd, WHY_NONE_THERE);
    }
    u64 bar5 = pci::bar(kd, index, 5);
    if (bar5 == 0 || pci::bar_is_io(kd, index, 5)) return fail(kd, WHY_BAR);
    u64 base = apic::map_device(kd, bar5);
    if (base == 0) return fail(kd, WHY_WINDOW);
    r.pci_index = index;
    r.base = base;
    r.bdf = pci::get(kd, index, pci::F_BDF);
    // Mode 1 from here on, once the registers are mapped, even if a later step fails.
    r.mode = 1;
    u64 cap = rd32(kd, CAP);
    if (cap == 0 || cap == 0xFFFFFFFF) return fail(kd, WHY_CAP);
    // Command slots from CAP bits 12..8 plus one. Bit 31 is 64-bit addressing.
    r.slots = ((cap >> 8) & 0x1F) + 1;
    r.s64 = cap >> 31 & 1;
    if (r.memory == 0) r.memory = mem::frame_run(kd, PAGES);
    // Without 64-bit addressing the frames must end below 4 GiB.
    if (r.memory == 0 || (r.s64 == 0 && r.memory + PAGES * PAGE > LOW_4G)) return fail(kd, WHY_WINDOW);
    // Bus mastering is enabled before the handoff and reset, so the port's DMA can run afterwards.
    pci::enable_master(r.bdf);
    if (!handoff(kd)) return fail(kd, WHY_HANDOFF);
    wr32(kd, GHC, rd32(kd, GHC) | GHC_AE);
    if (!hba_reset(kd)) return fail(kd, WHY_RESET);
    r.pi = rd32(kd, PI);
    if (r.pi == 0) return fail(kd, WHY_PI);
    u64 p = find_disk(kd, r.pi);
    if (p == NO_PORT) return fail(kd, WHY_NO_DISK);
    r.port = p;
    if (!port_setup(kd, p)) return fail(kd, WHY_PORT);
    if (!identify(kd)) return fail(kd, WHY_IDENTIFY);
    r.ready = 1;
    return 1;
}

u64 find_disk(Kd kd, u64 pi) {
    Record& r = sc(kd);
    for (u64 p = 0; p < 32; ++p) {
        if ((pi >> p & 1) == 0) continue;
        // Clears the command list and FIS area (0x500 bytes) before each port is armed on the
        // shared page.
        zero(page(kd, P_CMD), 0x500);
        if (!port_arm(kd, p) || !link_up(kd, p)) continue;
        r.ports_seen += 1;
        r.last_sig = prd(kd, p, PXSIG);
        // Only the ATA signature 0x101 is taken; other linked devices are counted and skipped. The
        // first match wins.
        if (r.last_sig == SIG_ATA) return p;
    }
    return NO_PORT;
}

u64 prdt_entries(u64 buf, u64 bytes) {
    u64 n = 0, at = buf, left = bytes;
    while (left != 0) {
        // A buffer at 0x1800 of 8192 bytes takes 2048 + 4096 + 2048 bytes: 3 entries. 0 bytes
        // gives 0 entries.
        u64 len = PAGE - (at & 0xFFF);
        if (len > left) len = left;
        at += len;
        left -= len;
        ++n;
    }
    return n;
}

// A disk of larger logical sectors would overrun the 512-byte buffers.
u64 read_block(Kd kd, u64 lba, u64 buf) {
    if (usable_512(kd) == 0) return 0;
    return run(kd, ATA_READ, lba, 1, buf, 512, 0);
}

u64 write_block(Kd kd, u64 lba, u64 buf) {
    if (usable_512(kd) == 0) return 0;
    // A failed write returns at once; a successful one is followed by a cache flush.
    if (run(kd, ATA_WRITE, lba, 1, buf, 512, 1) == 0) return 0;
    return flush(kd);
}

u64 read_many(Kd kd, u64 lba, u64 count, u64 buf) { return many(kd, ATA_READ, lba, count, buf, 0); }

u64 write_many(Kd kd, u64 lba, u64 count, u64 buf) {
    if (many(kd, ATA_WRITE, lba, count, buf, 1) == 0) return 0;
    return flush(kd);
}

u64 write_run(Kd kd, u64 lba, u64 count, u64 buf) { return many(kd, ATA_WRITE, lba, count, buf, 1); }

u64 flush(Kd kd) {
    // Checks only mode. run still refuses it once the port is dead.
    if (sc(kd).mode != 1) return 0;
    return run(kd, ATA_FLUSH, 0, 0, 0, 0, 0);
}

u64 blocks(Kd kd) { return sc(kd).blocks; }
u64 block_shift(Kd kd) { return sc(kd).shift; }
u64 port(Kd kd) { return sc(kd).port; }
u64 bdf(Kd kd) { return sc(kd).bdf; }
u64 mode(Kd kd) { return sc(kd).mode; }
u64 ports_seen(Kd kd) { return sc(kd).ports_seen; }
u64 slots(Kd kd) { return sc(kd).slots; }
u64 cmds(Kd kd) { return sc(kd).commands; }
u64 errs(Kd kd) { return sc(kd).errors; }
u64 last_tfd(Kd kd) { return sc(kd).last_tfd; }
u64 dead(Kd kd) { return sc(kd).dead; }
u64 why(Kd kd) { return sc(kd).why; }
u64 sig(Kd kd) { return sc(kd).last_sig; }
u64 abar(Kd kd) { return sc(kd).base; }
u64 ready(Kd kd) { return sc(kd).ready; }
u64 alive(Kd kd) { return sc(kd).ready; }
u64 ident(Kd kd) { return sc(kd).memory == 0 ? 0 : page(kd, P_IDENT); }
u64 pr(Kd kd) { return port_reg(kd, sc(kd).port, 0); }
u64 buffer(Kd kd, u64 i) {
    if (sc(kd).memory == 0) return 0;
    // i of 1 gives page 3; any other i gives page 2.
    return page(kd, P_DATA + (i == 1 ? 1 : 0));
}
u64 usable_512(Kd kd) { return sc(kd).ready != 0 && sc(kd).shift == 9 ? 1 : 0; }

}  // namespace ahci
