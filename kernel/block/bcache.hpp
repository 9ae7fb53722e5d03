// The block cache every disk shares: 512-byte blocks keyed by device and
// absolute block, held in frames of the frame allocator, found through hash
// chains and replaced by a clock. A block written "later" stays dirty in the
// cache until write_back, which writes the device's dirty blocks in block
// order, contiguous runs in one command; an eviction of a dirty block writes
// back all of its device first. So nothing written later reaches the disk
// after a write_back that followed it, which is the ordering a journal's
// flush asks for. A read that continues the last one (a file read front to
// back) fetches a long run into the read-ahead buffer instead, and the blocks
// of that run are served from there without passing through the entries: it
// always holds what a read must answer, since it takes the newer cached
// copies when it is filled and forgets its run at any write into it. A
// block written later as new (one that nothing on the disk names yet) goes
// out before the device's other dirty blocks, with the device's flush
// between them, so nothing that names it reaches the disk before it does.
// Once a write-back of a device failed, nothing written later to it goes
// out: the blocks not yet written are forgotten, and until a write-back
// answered the failure (an eviction's has nobody to answer to) later writes
// to the device are refused. The caller holds the file-system lock around every call. Results: 1 done,
// 0 failed.
#pragma once
#include "kernel/lib/types.hpp"

namespace bcache {

constexpr u64 ENTRIES = 1024;
constexpr u64 PER_FRAME = 8;
constexpr u64 FRAMES = ENTRIES / PER_FRAME;
constexpr u64 BUCKETS = 256;
constexpr u64 RUN = 16;        // blocks of a read run on a miss that starts no stream
constexpr u64 LONG_RUN = 256;  // most blocks of one write command: 128 KiB of bounce buffer
constexpr u64 AHEAD_RUN = 1024;  // most blocks of one read-ahead fill: 512 KiB
constexpr u64 BLOCK = 512;
constexpr u64 DEV_LIMIT = 255;

// State words.
namespace s {
constexpr u64 entries = 0, bounce = 1, hand = 2, lookups = 3, hits = 4, misses = 5, reads = 6, writes = 7,
              written = 8, evicted = 9, write_backs = 10, failed = 11, allowed = 12, tried = 13,
              // blocks of the bounce buffer; the read-ahead buffer, its size
              // and the run it holds (ahead_n 0: none); where a read that
              // continues the last one would start; reads served by the
              // read-ahead buffer.
              bounce_blocks = 14, ahead_buf = 15, ahead_size = 16, ahead_dev = 17, ahead_lba = 18, ahead_n = 19,
              next_dev = 20, next_lba = 21, ahead_hits = 22,
              // one bit per device whose dirty blocks an eviction or a
              // window move failed to write: the next write_back of that
              // device answers the failure.
              lost = 23,
              // one bit per device whose older blocks keep their order, see
              // keep_order.
              ordered = 27;
constexpr u64 LOST_WORDS = (DEV_LIMIT + 1) / 64;
constexpr u64 COUNT = 32;
static_assert(lost + LOST_WORDS <= ordered && ordered + LOST_WORDS <= COUNT);
}

// One run of a write-back: n blocks at lba from buf; ok is set by the
// device side (1 written).
struct Run {
    u64 lba, n, buf, ok;
};
constexpr u64 BATCH = 16;  // runs handed to the device side at once

// The device side: n blocks at lba of dev from or to buf, 1 done. Runs
// longer than one block lie in the bounce or the read-ahead buffer; a write
// run is at most longest(dev) blocks (RUN without it).
struct Io {
    u64 (*read)(Kd kd, u64 dev, u64 lba, u64 n, u64 buf);
    u64 (*write)(Kd kd, u64 dev, u64 lba, u64 n, u64 buf);
    u64 (*longest)(u64 dev) = nullptr;
    // The device's cache to its medium; without it new blocks are only
    // written first.
    u64 (*flush)(Kd kd, u64 dev) = nullptr;
    // Up to BATCH runs of a write-back at once, for a device that works on
    // several commands together; without it they go one at a time through
    // write. A device that takes them one after another leaves the runs
    // after a failed one unwritten.
    void (*write_runs)(Kd kd, u64 dev, Run* runs, u64 n) = nullptr;
    // Up to BATCH one-block reads at once, each run's own ok set; without it
    // prefetch reads nothing.
    void (*read_runs)(Kd kd, u64 dev, Run* runs, u64 n) = nullptr;
};

void reset(Kd kd);
// Adds a 4 KiB frame (kernel address) of eight entries. The bounce buffer
// and the read-ahead buffer are contiguous runs of blocks (at most LONG_RUN
// and AHEAD_RUN of them are used).
bool give(Kd kd, u64 frame);
void give_bounce(Kd kd, u64 buf, u64 blocks = RUN);
void give_ahead(Kd kd, u64 buf, u64 blocks);
u64 capacity(Kd kd);

// Block lba of dev into buf; ahead is how many blocks from lba on the device
// may be read (at least 1). On a miss that continues the last read a run of
// up to ahead blocks goes to the read-ahead buffer; on any other miss up to
// RUN of them (no more than the device's longest) are fetched in one
// command and kept. keep: the block is one read again and again (file-system
// metadata), kept also when the read-ahead buffer serves it.
u64 read(Kd kd, const Io& io, u64 dev, u64 lba, u64 buf, u64 ahead, bool keep = false);
// Blocks lbas[0 .. n) of dev that are not here yet, read together (BATCH
// commands at a time) into clean entries, for a caller about to read each
// of them where they lie apart (a pointer block's blocks). Nothing is read
// once no clean entry is free, nor past the first `most` blocks it reads
// (those already here cost nothing); a failed read leaves its block out.
// How many were kept.
u64 prefetch(Kd kd, const Io& io, u64 dev, const u64* lbas, u64 n, u64 most = ~0ull);
// The cached copy only: 1 when there was one.
u64 peek(Kd kd, u64 dev, u64 lba, u64 buf);
// later: keep it dirty; else write it through to the device and keep a clean
// copy of it. fresh (with later): the block is new, see above; it stays so
// until it was written back. A later write is refused (0) while the
// device's failed write-back is unanswered, also when its own eviction
// failed.
u64 write(Kd kd, const Io& io, u64 dev, u64 lba, u64 buf, bool later, bool fresh = false);
// Block from's clean copy becomes block to's, dirty, as a later write of the
// same contents to to would; from is then read from the device again. 0
// (nothing changed) when from has no clean copy here.
u64 move(Kd kd, u64 dev, u64 from, u64 to);
// Every dirty block of dev to the device, in block order, the new ones first
// and flushed before the others; 0 when a write failed, here or in a
// write-back nobody could answer since the last one (an eviction's). Then
// the failed blocks and every dirty block not written yet are forgotten
// unwritten.
u64 write_back(Kd kd, const Io& io, u64 dev);
// on: a write-back's dirty blocks other than the new ones reach dev in
// block order even where the device takes several commands at once, each
// run sent when the one before it is on the disk, so a failed run stops
// every run after it (a file system without a journal relies on that
// order); off: they go in batches.
void keep_order(Kd kd, u64 dev, bool on);
// The order a device keeps, in groups instead of runs: blocks below
// starts[0], then below starts[1], and so on, each group's runs in batches
// and each group sent when the one before it is on the disk (a file system
// whose blocks of one group never name each other). The first group names
// nothing: it goes with the new blocks. One device at a time; n = 0 goes
// back to one run at a time.
constexpr u64 GROUP_STARTS = 3;
void order_groups(Kd kd, u64 dev, const u64* starts, u64 n);
// A write-back whose caller cannot answer its failure: remembered for the
// device's next write_back.
void write_back_unheard(Kd kd, const Io& io, u64 dev);
// Forgets every block of dev, dirty or not (new media, a fresh bring-up).
void drop(Kd kd, u64 dev);
u64 dirty(Kd kd, u64 dev);
bool cached(Kd kd, u64 dev, u64 lba);
u64 counter(Kd kd, u64 which);

}  // namespace bcache
