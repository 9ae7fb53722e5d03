// The block switch and the root window. The ATA driver and its read-ahead
// cache are in blk_ata.cpp.
#include "kernel/block/blk.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/block/bcache.hpp"
#include "kernel/crypto/krypto.hpp"
#include "kernel/drv/blk/ahci.hpp"
#include "kernel/drv/blk/nvme.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/serial.hpp"
#include "kernel/usb/usb.hpp"

namespace blk {

namespace {

using usb::msc_blocks_at;
using usb::msc_read_at;
using usb::msc_ready_at;
using usb::msc_write_at;
bool krypto_active(Kd kd) { return krypto::active(kd) != 0; }
u64 krypto_decrypt_sector(Kd kd, u64 b, u64 in, u64 out) { return krypto::decrypt_sector(kd, b, in, out); }
u64 krypto_encrypt_sector(Kd kd, u64 b, u64 in, u64 out) { return krypto::encrypt_sector(kd, b, in, out); }
u64 bounce_sector(Kd kd) { return kd + layout::BLK_BOUNCE; }

bool is_ata(u64 dev) { return dev == DEV_ATA0 || dev == DEV_ATA1; }

u64 ram_read(Kd kd, u64 lba, u64 buf) {
    u64 base = wget(kd, w::ram_base);
    if (base == 0) return 0;
    copy(base + lba * BLOCK, buf);
    return 1;
}

u64 ram_write(Kd kd, u64 lba, u64 buf) {
    u64 base = wget(kd, w::ram_base);
    if (base == 0) return 0;
    copy(buf, base + lba * BLOCK);
    return 1;
}

// One block of dev at absolute lba, bounds already checked by the caller;
// limit is where ATA read-ahead must stop.
// The ATA driver counts its own commands (its read-ahead answers some
// reads from memory); the other disks' reads reach the device each time,
// the RAM disk's are memory copies that wait for nothing.
u64 dispatch_read(Kd kd, u64 dev, u64 lba, u64 buf, u64 limit) {
    if (is_ata(dev)) return ata_read_cached(kd, lba, buf, dev, limit);
    if (dev == DEV_NVME || dev == DEV_AHCI || is_usb(dev)) count_device_read(kd);
    if (dev == DEV_NVME) return nvme::read_block(kd, lba, buf);
    if (is_usb(dev)) return msc_read_at(kd, usb_slot(dev), lba, buf);
    if (dev == DEV_AHCI) return ahci::read_block(kd, lba, buf);
    return ram_read(kd, lba, buf);
}

u64 dispatch_write(Kd kd, u64 dev, u64 lba, u64 buf) {
    cache_invalidate(kd);
    if (dev == DEV_ATA0) return ata_write_twice(lba, buf, 0);
    if (dev == DEV_ATA1) return ata_write_twice(lba, buf, 1);
    if (dev == DEV_NVME) return nvme::write_block(kd, lba, buf);
    if (is_usb(dev)) return msc_write_at(kd, usb_slot(dev), lba, buf);
    if (dev == DEV_AHCI) return ahci::write_block(kd, lba, buf);
    return ram_write(kd, lba, buf);
}

// ---- The shared block cache --------------------------------------------

// Disks whose blocks the cache keeps: not the RAM disk, which is memory
// already, nor a removable stick, whose medium can change under it.
bool cacheable(u64 dev) { return is_ata(dev) || dev == DEV_NVME || dev == DEV_AHCI; }

// The cache is used only by the holder of the file-system lock; a reader
// without it (the blind race readers) goes to the disk as before.
bool lock_mine(Kd kd) { return fslock::mine(kd); }
bool cache_on(Kd kd, u64 dev) { return cacheable(dev) && bcache::capacity(kd) != 0; }

// Where ATA read-ahead stops: the window's end on the window's disk.
u64 ata_limit(Kd kd, u64 dev) {
    if (dev != wget(kd, w::dev)) return blocks_on(kd, dev);
    u64 limit = 0;
    return add_ok(wget(kd, w::first), wget(kd, w::blocks), &limit) ? limit : ~0ull;
}

u64 run_read(Kd kd, u64 dev, u64 lba, u64 n, u64 buf) {
    if (n == 1) return dispatch_read(kd, dev, lba, buf, is_ata(dev) ? ata_limit(kd, dev) : 0);
    if (!is_ata(dev)) count_device_read(kd);
    if (dev == DEV_NVME) return nvme::read_many(kd, lba, n, buf);
    if (dev == DEV_AHCI) return ahci::read_many(kd, lba, n, buf);
    if (is_ata(dev)) return ata_read_run(lba, buf, n, dev == DEV_ATA1 ? 1 : 0);
    return 0;
}

// Written back before a flush: no flush of its own per command.
u64 run_write(Kd kd, u64 dev, u64 lba, u64 n, u64 buf) {
    if (dev == DEV_NVME) return nvme::write_run(kd, lba, n, buf);
    if (dev == DEV_AHCI) return ahci::write_run(kd, lba, n, buf);
    if (is_ata(dev) && n > 1) {
        cache_invalidate(kd);
        if (ata_write_run(lba, buf, n, dev == DEV_ATA1 ? 1 : 0) != 0) return 1;
        // Which sectors reached the disk is unknown: each goes again on
        // its own, with the single write's retry.
    }
    for (u64 j = 0; j < n; ++j)
        if (dispatch_write(kd, dev, lba + j, buf + j * BLOCK) == 0) return 0;
    return 1;
}

// Up to a batch of runs through the NVMe driver's commands at once.
void on_nvme(Kd kd, bcache::Run* runs, u64 n, u64 (*op)(Kd, nvme::Piece*, u64)) {
    nvme::Piece pieces[bcache::BATCH];
    if (n > bcache::BATCH) n = bcache::BATCH;
    for (u64 r = 0; r < n; ++r) pieces[r] = nvme::Piece{runs[r].lba, runs[r].n, runs[r].buf, 0};
    op(kd, pieces, n);
    for (u64 r = 0; r < n; ++r) runs[r].ok = pieces[r].ok;
}

// NVMe takes a write-back's runs together; the others one at a time.
void run_writes(Kd kd, u64 dev, bcache::Run* runs, u64 n) {
    if (dev != DEV_NVME) {
        // After a failed run the others stay unwritten: what follows may
        // name what it held.
        bool failed = false;
        for (u64 r = 0; r < n; ++r) {
            runs[r].ok = !failed && run_write(kd, dev, runs[r].lba, runs[r].n, runs[r].buf) != 0 ? 1 : 0;
            failed = failed || runs[r].ok == 0;
        }
        return;
    }
    on_nvme(kd, runs, n, nvme::write_runs);
}

// Scattered reads go together only where the controller takes several
// commands at once.
void run_reads(Kd kd, u64 dev, bcache::Run* runs, u64 n) {
    if (dev == DEV_NVME) {
        for (u64 r = 0; r < n && r < bcache::BATCH; ++r) count_device_read(kd);
        return on_nvme(kd, runs, n, nvme::read_runs);
    }
    for (u64 r = 0; r < n && r < bcache::BATCH; ++r) runs[r].ok = 0;
}

u64 through_write(Kd kd, u64 dev, u64 lba, u64, u64 buf) { return dispatch_write(kd, dev, lba, buf); }

// Most blocks of one command: NVMe moves 128 KiB (the driver splits what
// its controller takes in fewer), AHCI its MAX_BYTES, IDE runs stay at RUN.
u64 longest(u64 dev) {
    if (dev == DEV_NVME) return bcache::LONG_RUN;
    if (dev == DEV_AHCI) return ahci::MAX_BYTES / BLOCK;
    if (is_ata(dev)) return bcache::RUN;
    return 1;
}

constexpr bcache::Io LATER{run_read, run_write, longest, flush_device, run_writes, run_reads};
constexpr bcache::Io THROUGH{run_read, through_write, longest, flush_device};

// Blocks that may be read at once on a miss: the controllers that take runs
// get a run (NVMe the read-ahead buffer's, split at its largest transfer),
// never past limit.
u64 ahead_of(u64 dev, u64 lba, u64 limit) {
    if (!is_ata(dev) && dev != DEV_NVME && dev != DEV_AHCI) return 1;
    if (is_ata(dev) && limit > LBA28_LIMIT) limit = LBA28_LIMIT;
    u64 n = limit > lba ? limit - lba : 1, most = dev == DEV_NVME ? nvme::READ_MAX : longest(dev);
    return n < most ? n : most;
}

// Set while a KeepReads stands (always under the file-system state lock).
bool keep_reads = false;

u64 cached_read(Kd kd, u64 dev, u64 lba, u64 buf, u64 limit) {
    if (!lock_mine(kd) || !cache_on(kd, dev)) return dispatch_read(kd, dev, lba, buf, limit);
    return bcache::read(kd, LATER, dev, lba, buf, ahead_of(dev, lba, limit), keep_reads);
}

u64 cached_write(Kd kd, u64 dev, u64 lba, u64 buf, bool later, bool fresh = false) {
    if (!cacheable(dev)) return dispatch_write(kd, dev, lba, buf);
    Exclusive g(kd);
    if (bcache::capacity(kd) == 0) return dispatch_write(kd, dev, lba, buf);
    return bcache::write(kd, later ? LATER : THROUGH, dev, lba, buf, later, fresh);
}

// Absolute block of window block b; false when the window's end lies past
// the last representable block.
bool window_block(Kd kd, u64 b, u64* abs) {
    if (b >= wget(kd, w::blocks)) return false;
    return add_ok(wget(kd, w::first), b, abs);
}

void set_window(Kd kd, u64 dev, u64 first, u64 blocks) {
    // What the old window left dirty goes to its disk before the window moves.
    if (bcache::capacity(kd) != 0) {
        Exclusive g(kd);
        bcache::write_back_unheard(kd, LATER, wget(kd, w::dev));
    }
    if (cacheable(dev)) cache_setup(kd);
    wset(kd, w::dev, dev);
    wset(kd, w::first, first);
    wset(kd, w::blocks, blocks);
    // Whoever mounts from a partition notes it after moving the window.
    wset(kd, w::root_part, w::NO_PART);
    // A window onto part of the RAM disk (the data area of a volume on it)
    // still reads the RAM disk; a window on a disk ends it, so its size is no
    // longer that of a RAM disk.
    if (dev != DEV_RAM) {
        wset(kd, w::ram_base, 0);
        wset(kd, w::ram_size, 0);
    }
}

}  // namespace

KeepReads::KeepReads() : was_(keep_reads) { keep_reads = true; }
KeepReads::~KeepReads() { keep_reads = was_; }

Exclusive::Exclusive(Kd kd) : kd_(kd), token_(fslock::enter(kd)) {}

Exclusive::~Exclusive() { fslock::leave(kd_, token_); }

u64 wget(Kd kd, u64 f) { return kstate::get(kd, layout::BLK_WINDOW + index_in(f, w::FIELDS) * 8); }
void wset(Kd kd, u64 f, u64 v) { kstate::set(kd, layout::BLK_WINDOW + index_in(f, w::FIELDS) * 8, v); }

void ram_init(Kd kd, u64 base, u64 blocks) {
    // A RAM disk whose end wraps the address space could never be copied safely.
    u64 bytes = 0, end = 0;
    if (!mul_ok(blocks, BLOCK, &bytes) || !add_ok(base, bytes, &end)) base = 0;
    set_window(kd, DEV_RAM, 0, blocks);
    wset(kd, w::ram_base, base);
    wset(kd, w::ram_size, base != 0 ? blocks : 0);
}

void use_at(Kd kd, u64 dev, u64 first, u64 blocks) { set_window(kd, dev, first, blocks); }
void use_ata(Kd kd, u64 blocks) { set_window(kd, DEV_ATA0, 0, blocks); }
void use_nvme(Kd kd, u64 blocks) { set_window(kd, DEV_NVME, 0, blocks); }
void use_ahci(Kd kd, u64 blocks) { set_window(kd, DEV_AHCI, 0, blocks); }

u64 blocks(Kd kd) { return wget(kd, w::blocks); }
u64 first(Kd kd) { return wget(kd, w::first); }
u64 device(Kd kd) { return wget(kd, w::dev); }

u64 read_raw(Kd kd, u64 b, u64 buf) {
    u64 a = 0;
    if (!window_block(kd, b, &a)) return 0;
    u64 dev = wget(kd, w::dev);
    u64 limit = 0;
    if (!add_ok(wget(kd, w::first), wget(kd, w::blocks), &limit)) limit = ~0ull;
    return cached_read(kd, dev, a, buf, limit);
}

void prefetch(Kd kd, const u64* blocks, u64 n, u64 most) {
    u64 dev = wget(kd, w::dev);
    // Only NVMe takes scattered reads together; elsewhere they would go one
    // at a time, as the reads that follow would.
    if (dev != DEV_NVME || !lock_mine(kd) || !cache_on(kd, dev)) return;
    u64 lbas[bcache::BATCH * 4];
    while (n > 0 && most > 0) {
        u64 k = 0;
        for (; k < n && k < bcache::BATCH * 4; ++k)
            if (!window_block(kd, blocks[k], &lbas[k])) lbas[k] = ~0ull;
        u64 reads = device_reads(kd);
        bcache::prefetch(kd, LATER, dev, lbas, k, most);
        u64 sent = device_reads(kd) - reads;
        most = sent < most ? most - sent : 0;
        blocks += k;
        n -= k;
    }
}

u64 write_raw(Kd kd, u64 b, u64 buf) {
    u64 a = 0;
    if (!window_block(kd, b, &a)) return 0;
    return cached_write(kd, wget(kd, w::dev), a, buf, false);
}

u64 write_later(Kd kd, u64 b, u64 buf, bool fresh) {
    u64 a = 0;
    if (!window_block(kd, b, &a)) return 0;
    u64 raw = buf;
    if (krypto_active(kd)) {
        raw = bounce_sector(kd);
        if (krypto_encrypt_sector(kd, b, buf, raw) == 0) return 0;
    }
    return cached_write(kd, wget(kd, w::dev), a, raw, true, fresh);
}

bool keeps(Kd kd) { return lock_mine(kd) && cache_on(kd, wget(kd, w::dev)); }

u64 move_later(Kd kd, u64 from, u64 to) {
    u64 a = 0, z = 0;
    if (krypto_active(kd) || !window_block(kd, from, &a) || !window_block(kd, to, &z)) return 0;
    u64 dev = wget(kd, w::dev);
    if (!cacheable(dev) || !lock_mine(kd) || bcache::capacity(kd) == 0) return 0;
    return bcache::move(kd, dev, a, z);
}

u64 read(Kd kd, u64 b, u64 buf) {
    if (krypto_active(kd)) {
        u64 bounce = bounce_sector(kd);
        if (read_raw(kd, b, bounce) == 0) return 0;
        return krypto_decrypt_sector(kd, b, bounce, buf);
    }
    return read_raw(kd, b, buf);
}

u64 write(Kd kd, u64 b, u64 buf) {
    if (krypto_active(kd)) {
        u64 bounce = bounce_sector(kd);
        if (krypto_encrypt_sector(kd, b, buf, bounce) == 0) return 0;
        return write_raw(kd, b, bounce);
    }
    return write_raw(kd, b, buf);
}

u64 flush(Kd kd) {
    u64 dev = wget(kd, w::dev);
    if (write_back(kd, dev) == 0) {
        // The device still gets its flush: what did reach it is kept.
        flush_device(kd, dev);
        return 0;
    }
    return flush_device(kd, dev);
}

u64 write_back(Kd kd, u64 dev) {
    if (!cacheable(dev) || bcache::capacity(kd) == 0) return 1;
    Exclusive g(kd);
    return bcache::write_back(kd, LATER, dev);
}

void keep_order(Kd kd, bool on) {
    Exclusive g(kd);
    bcache::keep_order(kd, wget(kd, w::dev), on);
}

void order_groups(Kd kd, const u64* starts, u64 n) {
    u64 lbas[bcache::GROUP_STARTS];
    if (n > bcache::GROUP_STARTS) n = 0;
    for (u64 i = 0; i < n; ++i)
        if (!window_block(kd, starts[i], &lbas[i])) n = 0;
    Exclusive g(kd);
    bcache::order_groups(kd, wget(kd, w::dev), lbas, n);
}

void cache_allow(Kd kd) {
    bcache::reset(kd);
    kstate::set(kd, layout::BCACHE_STATE + bcache::s::allowed * 8, 1);
}

void cache_setup(Kd kd) {
    if (kstate::get(kd, layout::BCACHE_STATE + bcache::s::allowed * 8) == 0) return;
    if (kstate::get(kd, layout::BCACHE_STATE + bcache::s::tried * 8) != 0) return;
    kstate::set(kd, layout::BCACHE_STATE + bcache::s::tried * 8, 1);
    // Frames from the first GiB: the controllers take these addresses as
    // bus addresses, as they do the kernel's own buffers.
    constexpr u64 PAGES = bcache::LONG_RUN * bcache::BLOCK / 4096;
    u64 bounce = mem::frame_run(kd, PAGES);
    if (bounce != 0) {
        bcache::give_bounce(kd, bounce, bcache::LONG_RUN);
    } else {
        bounce = mem::frame_run(kd, 2);
        if (bounce == 0) return;
        bcache::give_bounce(kd, bounce, bcache::RUN);
    }
    // The read-ahead buffer of long reads (a shorter one when memory is
    // short); the cache works without it.
    constexpr u64 AHEAD_PAGES = bcache::AHEAD_RUN * bcache::BLOCK / 4096;
    u64 ahead = mem::frame_run(kd, AHEAD_PAGES), blocks = bcache::AHEAD_RUN;
    if (ahead == 0) {
        ahead = mem::frame_run(kd, PAGES);
        blocks = bcache::LONG_RUN;
    }
    if (ahead != 0) bcache::give_ahead(kd, ahead, blocks);
    for (u64 f = 0; f < bcache::FRAMES; ++f) {
        u64 frame = mem::frame_alloc(kd);
        if (frame == 0 || !bcache::give(kd, frame)) break;
    }
}

void say_bcache(Kd kd) {
    if (bcache::counter(kd, bcache::s::lookups) == 0) return;
    serial::puts("bcache: treffer=");
    serial::dec(bcache::counter(kd, bcache::s::hits));
    serial::puts("  fehl=");
    serial::dec(bcache::counter(kd, bcache::s::misses));
    serial::puts("  lesen=");
    serial::dec(bcache::counter(kd, bcache::s::reads));
    serial::puts("  schreiben=");
    serial::dec(bcache::counter(kd, bcache::s::writes));
    serial::puts("  bloecke=");
    serial::dec(bcache::counter(kd, bcache::s::written));
    serial::nl();
}

u64 flush_device(Kd kd, u64 dev) {
    // The slave's write cache needs the same flush as the master's: reporting
    // success without one would break the journal's ordering on that disk.
    if (dev == DEV_ATA0) return ata_flush(0);
    if (dev == DEV_ATA1) return ata_flush(1);
    // The NVMe and AHCI block writes flush already; this one covers whatever
    // reached the controllers by other paths before the journal's commit.
    if (dev == DEV_NVME) return nvme::flush(kd);
    if (dev == DEV_AHCI) return ahci::flush(kd);
    return 1;
}

u64 blocks_on(Kd kd, u64 dev) {
    if (dev == DEV_ATA0) {
        u64 n = wget(kd, w::ata0_size);
        return n != 0 ? n : wget(kd, w::blocks);
    }
    if (dev == DEV_ATA1) return wget(kd, w::ata1_size);
    if (is_usb(dev)) return msc_blocks_at(kd, usb_slot(dev));
    if (dev == DEV_AHCI) return ahci::usable_512(kd) != 0 ? ahci::blocks(kd) : 0;
    // The namespace's own size: the window's count would let a read run past
    // the namespace or hide the part of it beyond the window.
    if (dev == DEV_NVME) return nvme::usable_512(kd) != 0 ? nvme::blocks(kd) : 0;
    u64 ram = wget(kd, w::ram_size);
    return ram != 0 ? ram : wget(kd, w::blocks);
}

u64 present_on(Kd kd, u64 dev) {
    if (dev == DEV_ATA0) return present(kd);
    if (dev == DEV_ATA1) return ata1_present(kd);
    if (is_usb(dev)) return msc_ready_at(kd, usb_slot(dev));
    if (dev == DEV_AHCI) return ahci::blocks(kd) != 0 ? 1 : 0;
    if (dev == DEV_NVME) return nvme::ready(kd);
    return 1;
}

u64 read_on(Kd kd, u64 dev, u64 lba, u64 buf) {
    u64 limit = blocks_on(kd, dev);
    if (lba >= limit) return 0;
    // A block the cache holds may be newer than the disk; the others are
    // read as before, without filling the cache.
    if (lock_mine(kd) && cache_on(kd, dev) && bcache::peek(kd, dev, lba, buf) != 0) return 1;
    return dispatch_read(kd, dev, lba, buf, limit);
}

u64 write_on(Kd kd, u64 dev, u64 lba, u64 buf) {
    if (lba >= blocks_on(kd, dev)) return 0;
    return cached_write(kd, dev, lba, buf, false);
}

void forget_on(Kd kd, u64 dev) {
    if (bcache::capacity(kd) == 0) return;
    Exclusive g(kd);
    bcache::drop(kd, dev);
}

u64 is_usb(u64 dev) { return dev == 4 || (dev >= 6 && dev <= 8) ? 1 : 0; }
u64 removable(u64 dev) { return is_usb(dev); }

u64 usb_slot(u64 dev) {
    if (dev == 4) return 0;
    if (dev >= 6 && dev <= 8) return dev - 5;
    return NO_USB_SLOT;
}

u64 usb_dev(u64 slot) {
    if (slot == 0) return 4;
    if (slot >= 1 && slot <= 3) return slot + 5;
    return 4;
}

u64 dev_name(u64 dev) { return dev; }

void copy(u64 src, u64 dst) {
    arch::copy_words(dst, src, BLOCK / 8);
}

}  // namespace blk
