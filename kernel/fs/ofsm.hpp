// The ofs metadata memo: copies of the blocks ofs reads again and again
// (inode table, directory and pointer blocks), so a lookup, a stat or a
// listing reads them from memory instead of through the journal and the
// block cache each time. A copy always equals what a journal read of its
// block would return: every journal write updates it, a dropped transaction
// (the journal's drop counter moves), a mount or a new journal forget all,
// and a copy taken through another window of the disk never serves: the
// window is checked once, as an outermost locked section begins.
// The caller holds the file-system lock.
#pragma once
#include "kernel/lib/types.hpp"

namespace ofsm {

// Counters.
namespace w {
constexpr u64 clock = 0, hits = 1, misses = 2, updates = 3, last = 4, dev = 5, first = 6;
constexpr u64 COUNT = 8;
}

// The address of a copy of block (read through the journal on a miss), 0
// when it cannot be read. Valid until the next call of this module.
u64 view(Kd kd, u64 block);
// The memo holds a copy of block, elsewhere than buf, equal to buf: a
// write of buf as block would change nothing.
bool same(Kd kd, u64 block, u64 buf);
// The journal wrote buf as block: a copy of it takes the new contents.
void wrote(Kd kd, u64 block, u64 buf);
// A write of block failed: its copy goes.
void lost(Kd kd, u64 block);
void clear(Kd kd);
// An outermost locked section begins: copies read through another window
// than the one open now go.
void enter(Kd kd);
u64 counter(Kd kd, u64 which);

}  // namespace ofsm
