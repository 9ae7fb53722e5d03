// The write-ahead block journal of ofs. While a transaction is open every
// block ofs writes goes to a payload slot of the journal area and reads of it
// come back from there; the outermost commit writes the target lists, the
// head and a checksummed commit block, copies the payloads home and erases
// the commit block. Mount replays a committed transaction a crash left.
//
// Area (522 blocks from J): J head, J+1..J+8 target lists, J+9+s payload of
// slot s, J+521 commit block.
#pragma once
#include "kernel/lib/types.hpp"

namespace ofsj {

constexpr u64 SLOTS = 512;
constexpr u64 AREA = 522;
constexpr u64 LISTS = 8;
constexpr u64 HEAD_MAGIC = 0x444145484A53464Full;  // "OFSJHEAD" on disk
constexpr u64 COMM_MAGIC = 0x4D4D4F434A53464Full;  // "OFSJCOMM" on disk
constexpr u64 H0 = 0xcbf29ce484222325ull;
constexpr u64 PRIME = 0x100000001b3ull;

// Fields of the journal state (ofsj.counter).
namespace g {
constexpr u64 enabled = 0, start = 1, len = 2, depth = 3, used = 4, seq = 5, overflow = 6, commits = 7,
              replays = 8, last_replay = 9, chunks = 10, writes = 11, rewrites = 12, stuck = 13, drops = 14,
              io_errors = 15;  // device writes of ofs that failed, with the journal or without
constexpr u64 COUNT = 16;
}

bool setup(Kd kd, u64 j, u64 l);
void disable(Kd kd);
void clear(Kd kd, u64 j, u64 l);
u64 replay(Kd kd, u64 j, u64 l);
void begin(Kd kd);
bool commit(Kd kd);
void abort(Kd kd);
bool chunk(Kd kd);
bool write(Kd kd, u64 block, u64 buf);
// The same for a block just taken from the free ones, which nothing on the
// disk names yet.
bool write_new(Kd kd, u64 block, u64 buf);
bool read(Kd kd, u64 block, u64 buf);
// Without the journal, on a disk the block cache keeps, the writes of an
// outermost section wait in the cache; settle, at the section's end, writes
// them back and flushes the disk once, the new blocks before what names
// them. A write-back that fails, also an eviction's in the middle of the
// section, leaves the file system refusing changes (stuck) until the next
// mount; from the failure on nothing more of the section reaches the disk,
// and its writes after it fail.
void settle(Kd kd);
// Clears bits first .. first + n - 1 of block (a freed block's bitmap bit,
// a freed inode's type) once what named the thing they mark is on the disk:
// without the journal, on a disk the block cache keeps, the clear waits
// until settle has written the section and flushed the disk, so a failed
// write never leaves something free that the disk still names, and what
// the section frees is not handed out again within it. The caller removes
// every name of it before. False: nothing held, the caller clears the bits
// itself (with the journal, whose commit makes the section whole, or
// without the cache, where writes go out in the order they are made).
bool hold_clear(Kd kd, u64 block, u64 first, u64 n);
// Held clears written now (a full list, an allocation that found nothing
// free): the section so far goes to the disk first. False when nothing was
// held or the write-back failed.
bool release_held(Kd kd);
// Counters of the writes without the journal; mark: 1 while the first
// write without the journal still has to mark the volume changed; changes:
// every write ofs made (with the journal or without) and every mount.
namespace d {
constexpr u64 pending = 0, failed = 1, settles = 2, held = 3, releases = 4, mark = 5, changes = 6;
constexpr u64 COUNT = 8;
}
// The superblock's state word (fs::sb::state) as the mount found it or
// the rebuild left it: when it says clean, the first write without the
// journal first writes it CHANGED and flushes the disk, so no power cut
// leaves a volume the next mount takes for clean with blocks marked that
// nothing names. A write of the word that fails leaves the volume stuck.
void track(Kd kd, bool clean);
// The word written clean (the rebuild found the bitmap as the inodes name
// it): false when the disk refused it.
bool mark_clean(Kd kd);
u64 direct(Kd kd, u64 field);
bool enabled(Kd kd);
u64 room(Kd kd);
u64 slots(Kd kd);
u64 needed();
u64 counter(Kd kd, u64 field);
// A clear in the block is held back (without the journal): the block reads
// as before it until the clears go.
bool clears_held(Kd kd, u64 block);
u64 find(Kd kd, u64 block);
// True once the open transaction can no longer be committed whole.
bool poisoned(Kd kd);
// True after a commit failed past its commit block (nothing is written any
// more until the next mount replays the transaction), or after a settle
// failed.
bool stuck(Kd kd);

u64 mix(u64 h, u64 w);
u64 block_hash(u64 buf);

u64 head_blk(Kd kd);
u64 tgt_blk(Kd kd, u64 i);
u64 pay_blk(Kd kd, u64 s);
u64 commit_blk(Kd kd);
// The commit block's erase: delete_ leaves it for the next flush, erase
// flushes it.
void delete_(Kd kd);
void erase(Kd kd);

inline u64 get64(u64 addr) { return *reinterpret_cast<const u64*>(addr); }
inline void put64(u64 addr, u64 v) { *reinterpret_cast<u64*>(addr) = v; }

}  // namespace ofsj
