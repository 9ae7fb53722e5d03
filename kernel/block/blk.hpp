// The block switch: one 512-byte block per call (through the shared block
// cache, kernel/block/bcache.hpp, on the disks it keeps) to or from the driver behind
// a block device number, the root window through which the native file
// system reads and writes, the RAM disk, and the ATA PIO driver of the
// primary channel with its read-ahead cache. Results: 1 done, 0 failed.
#pragma once
#include "kernel/lib/types.hpp"

namespace blk {

constexpr u64 BLOCK = 512;
constexpr u64 LBA28_LIMIT = 268435456;  // 2^28: no sector at or above it is addressable

// Block device numbers.
constexpr u64 DEV_RAM = 0;
constexpr u64 DEV_ATA0 = 1;
constexpr u64 DEV_NVME = 2;
constexpr u64 DEV_ATA1 = 3;
constexpr u64 DEV_USB0 = 4;
constexpr u64 DEV_AHCI = 5;
constexpr u64 NO_USB_SLOT = 4;

// Fields of the root window record (word index).
namespace w {
constexpr u64 ram_base = 0, blocks = 1, dev = 2, first = 3, ata0_size = 4, ata1_size = 5;
// Index (0..15) in the partition table of the partition the root was mounted
// from; NO_PART while the window is anything else.
constexpr u64 root_part = 6;
// Blocks of the RAM disk itself, which outlives a window onto part of it.
constexpr u64 ram_size = 7;
constexpr u64 FIELDS = 8;
constexpr u64 NO_PART = 16;
}

// Root window.
void ram_init(Kd kd, u64 base, u64 blocks);
void use_at(Kd kd, u64 dev, u64 first, u64 blocks);
void use_ata(Kd kd, u64 blocks);
void use_nvme(Kd kd, u64 blocks);
void use_ahci(Kd kd, u64 blocks);
u64 blocks(Kd kd);
u64 first(Kd kd);
u64 device(Kd kd);
u64 read(Kd kd, u64 b, u64 buf);
u64 write(Kd kd, u64 b, u64 buf);
u64 read_raw(Kd kd, u64 b, u64 buf);
// Blocks the caller is about to read one by one where they lie apart (a
// pointer block's blocks), read into the block cache together on a
// controller that takes several commands at once; nothing elsewhere. At
// most `most` of them go to the device (those cached already cost nothing).
void prefetch(Kd kd, const u64* blocks, u64 n, u64 most = ~0ull);
u64 write_raw(Kd kd, u64 b, u64 buf);
u64 flush(Kd kd);
// A write of window block b that may stay in the block cache until the next
// flush (or write_back) of the window's disk; the journal's writes. fresh:
// nothing on the disk names the block yet, so it goes out before the blocks
// written later without it (bcache.hpp).
u64 write_later(Kd kd, u64 b, u64 buf, bool fresh = false);
// True while write_later keeps the window's blocks in the block cache (the
// caller holds the file-system lock and the disk is one the cache keeps).
bool keeps(Kd kd);
// write_later of window block to with the contents of window block from,
// taken from from's clean cached copy without a copy of the data; 0 (and
// nothing done) when there is none or the blocks are encrypted, each under
// its own number.
u64 move_later(Kd kd, u64 from, u64 to);
// The dirty cached blocks of dev to the disk, without the disk's flush.
u64 write_back(Kd kd, u64 dev);
// The window's disk keeps the block order of its write-backs (a file
// system without a journal) or batches them; see bcache::keep_order.
void keep_order(Kd kd, bool on);
// That order kept a group of blocks at a time: the window blocks below
// starts[0], then below starts[1], ... (at most three starts, ascending).
void order_groups(Kd kd, const u64* starts, u64 n);
u64 flush_device(Kd kd, u64 dev);
// The block cache: allowed once the frame allocator runs (the kernel's
// start), given its frames when a window first opens on a disk.
void cache_allow(Kd kd);
void cache_setup(Kd kd);
// Forgets what the cache holds of dev (a fresh bring-up, new media).
void forget_on(Kd kd, u64 dev);
// Prints the cache's counter line ("bcache: treffer=...") once it was used.
void say_bcache(Kd kd);

// Absolute operations; they never decrypt.
u64 read_on(Kd kd, u64 dev, u64 lba, u64 buf);
u64 write_on(Kd kd, u64 dev, u64 lba, u64 buf);
u64 blocks_on(Kd kd, u64 dev);
u64 present_on(Kd kd, u64 dev);

u64 is_usb(u64 dev);
u64 removable(u64 dev);
u64 usb_slot(u64 dev);
u64 usb_dev(u64 slot);
u64 dev_name(u64 dev);
void copy(u64 src, u64 dst);

// ATA PIO, primary channel.
u64 present(Kd kd);
u64 ata1_present(Kd kd);
u64 identify(Kd kd, u64 drive);
u64 probe_ata0(Kd kd);
u64 probe_ata1(Kd kd, u64 blocks);
u64 capacity(Kd kd);
u64 ata_wait(u64 want_drq);
void ata_select_n(u64 lba, u64 slave, u64 count);
void ata_select_on(u64 lba, u64 slave);
u64 ata_read_on(u64 lba, u64 buf, u64 slave);
u64 ata_write_on(u64 lba, u64 buf, u64 slave);
// n consecutive sectors in one READ/WRITE SECTORS command (n at most
// RUN_MAX, the count register's 256); 0 when any sector failed.
constexpr u64 RUN_MAX = 256;
u64 ata_read_run(u64 lba, u64 buf, u64 n, u64 slave);
u64 ata_write_run(u64 lba, u64 buf, u64 n, u64 slave);
u64 ata_read_twice(u64 lba, u64 buf, u64 slave);
u64 ata_write_twice(u64 lba, u64 buf, u64 slave);
void ata_recover(u64 slave);
void ata_melden(u64 lba, u64 is_write);
u64 ata_flush(u64 slave);
u64 ata_error();
u64 ata_last_lba();
u64 ata_letzter_st();
u16 in16(u16 port);
void out16(u16 port, u16 v);
void insw(u16 port, u64 buf, u64 n);

// Bus-master DMA of the IDE function (PCI 01:01 with the bus-master bit in
// its programming interface, primary channel at the legacy ports): READ DMA
// and WRITE DMA through one PRD table, polled like the PIO commands. Each of
// the run and one-sector operations above tries it first when it is on, the
// drive said it can and the buffer lies where the controller reaches it;
// when it is off or the command fails the same transfer goes by PIO.
namespace dma {
// Record words: on (1 usable), the bus-master port base, bdf, DMA commands
// done, failed, given up (no completion), transfers that went by PIO while
// on, the last failure's bus-master and ATA status, per-drive capability,
// set up, the PCI command word without bus mastering, bus mastering on.
constexpr u64 on = 0, port = 1, bdf = 2, done = 3, failed = 4, lost = 5, pio = 6, last_bm = 7, last_st = 8,
              drive0 = 9, drive1 = 10, said = 11, cmd = 12, master = 13;
constexpr u64 WORDS = 16;
// Bus-master registers of the primary channel.
constexpr u16 CMD = 0, STATUS = 2, PRDT = 4;
constexpr u8 START = 0x01, TO_MEMORY = 0x08;
constexpr u8 ACTIVE = 0x01, ERROR = 0x02, IRQ = 0x04;
constexpr u64 EOT = 1ull << 63;
}
// Finds the bus-master function once and switches DMA on (1, and says
// "ata: dma=1  bm=" its ports) or leaves it off (0).
u64 ata_dma_setup(Kd kd);
u64 ata_dma_get(Kd kd, u64 f);
// PRD entries for [phys, phys + bytes) at table (at most max): no region
// crosses a 64 KiB boundary; 0 entries when the range cannot be described
// (odd address or length, past 4 GiB, too many entries).
u64 ata_prd_build(u64 table, u64 phys, u64 bytes, u64 max);
// n sectors by DMA; 1 when all of them moved, 0 when DMA was not tried or
// failed (the caller then uses PIO).
u64 ata_dma_run(u64 lba, u64 buf, u64 n, u64 slave, u64 is_write);
// Bus mastering off until the next DMA command, which first checks that the
// function still has its ports (before a sleep).
void ata_dma_rest(Kd kd);
// Once set up: "ata: dma=" on, "  befehle=" DMA commands, "  fehl=" failed,
// "  verloren=" never ended, "  pio=" transfers it could not take.
void say_dma(Kd kd);

// Read-ahead cache (8 entries of up to 8 sectors); with its counters the
// read commands that reached any device.
namespace c {
constexpr u64 hits = 0, misses = 1, cmds = 2, victim = 3, last_hit = 4, runs = 5, device_reads = 6;
constexpr u64 COUNTERS = 7;
}
namespace e {
constexpr u64 valid = 0, first = 1, count = 2, dev = 3;
}
u64 ata_read_cached(Kd kd, u64 lba, u64 buf, u64 dev, u64 limit);
void cache_invalidate(Kd kd);
void cache_reset(Kd kd);
u64 cache_hits(Kd kd);
u64 cache_misses(Kd kd);
u64 cache_cmds(Kd kd);
u64 cache_runs(Kd kd);
// Read commands sent to a disk so far (a cache's answer is none, nor is a
// RAM disk's copy; a run is one): a work step under the file-system lock
// counts its reads here, and they go on the hold meter's count.
u64 device_reads(Kd kd);
void count_device_read(Kd kd);
// Prints the cache's counter line ("blk: treffer=...").
void say_cache(Kd kd);
u64 cg(Kd kd, u64 counter);
void cs(Kd kd, u64 counter, u64 v);
u64 wg(Kd kd, u64 i, u64 f);
void ws(Kd kd, u64 i, u64 f, u64 v);
u64 gone_data(Kd kd, u64 i);

// The block layer's one lock is the file-system lock: the file systems hold
// it around their block I/O, and the other walkers of a disk (partition
// scans, media arrival) take its state lock here (re-entrant for its holder).
class Exclusive {
public:
    explicit Exclusive(Kd kd);
    ~Exclusive();
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

private:
    Kd kd_;
    u64 token_;
};

// While one stands, the blocks read are metadata read again and again (the
// ofs memo's misses): the cache keeps them even where a read that goes on
// from the last one is served by the read-ahead buffer, so a large
// directory walked from start to end stays in memory.
class KeepReads {
public:
    KeepReads();
    ~KeepReads();
    KeepReads(const KeepReads&) = delete;
    KeepReads& operator=(const KeepReads&) = delete;

private:
    bool was_;
};

// Window record accessors.
u64 wget(Kd kd, u64 f);
void wset(Kd kd, u64 f, u64 v);

}  // namespace blk
