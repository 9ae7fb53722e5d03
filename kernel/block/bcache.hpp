// The block cache every disk shares: 512-byte blocks keyed by device and
// absolute block, held in frames of the frame allocator, found through hash
// chains and replaced by a clock. A block written "later" stays dirty in the
// cache until write_back, which writes the device's dirty blocks in block
// order, contiguous runs in one command; an eviction of a dirty block writes
// back all of its device first. So nothing written later reaches the disk
// after a write_back that followed it, which is the ordering a journal's
// flush asks for. The caller holds the file-system lock around every call.
// Results: 1 done, 0 failed.
#pragma once
#include "kernel/lib/types.hpp"

namespace bcache {

constexpr u64 ENTRIES = 1024;
constexpr u64 PER_FRAME = 8;
constexpr u64 FRAMES = ENTRIES / PER_FRAME;
constexpr u64 BUCKETS = 256;
constexpr u64 RUN = 16;  // blocks of one command: two pages of bounce buffer
constexpr u64 BLOCK = 512;
constexpr u64 DEV_LIMIT = 255;

// State words.
namespace s {
constexpr u64 entries = 0, bounce = 1, hand = 2, lookups = 3, hits = 4, misses = 5, reads = 6, writes = 7,
              written = 8, evicted = 9, write_backs = 10, failed = 11, allowed = 12, tried = 13;
constexpr u64 COUNT = 32;
}

// The device side: n blocks at lba of dev from or to buf, 1 done. read runs
// and write runs are at most RUN blocks and lie in the bounce buffer when
// longer than one block.
struct Io {
    u64 (*read)(Kd kd, u64 dev, u64 lba, u64 n, u64 buf);
    u64 (*write)(Kd kd, u64 dev, u64 lba, u64 n, u64 buf);
};

void reset(Kd kd);
// Adds a 4 KiB frame (kernel address) of eight entries; the bounce buffer is
// two contiguous pages.
bool give(Kd kd, u64 frame);
void give_bounce(Kd kd, u64 pages2);
u64 capacity(Kd kd);

// Block lba of dev into buf. On a miss ahead blocks from lba on (at most RUN,
// at least 1) are fetched in one command and kept.
u64 read(Kd kd, const Io& io, u64 dev, u64 lba, u64 buf, u64 ahead);
// The cached copy only: 1 when there was one.
u64 peek(Kd kd, u64 dev, u64 lba, u64 buf);
// later: keep it dirty; else write it through to the device and keep a clean
// copy of it.
u64 write(Kd kd, const Io& io, u64 dev, u64 lba, u64 buf, bool later);
// Every dirty block of dev to the device, in block order; 0 when any write
// failed (the block is forgotten).
u64 write_back(Kd kd, const Io& io, u64 dev);
// Forgets every block of dev, dirty or not (new media, a fresh bring-up).
void drop(Kd kd, u64 dev);
u64 dirty(Kd kd, u64 dev);
bool cached(Kd kd, u64 dev, u64 lba);
u64 counter(Kd kd, u64 which);

}  // namespace bcache
