// The ofs directory index: for up to four large directories, where each
// name lies, so a lookup, a create or an unlink reads one entry instead of
// walking the whole directory. A directory is indexed by a walk on first
// use, in steps of a bounded number of slots (each step extends the limit
// below which it is complete), and kept current by every entry added or
// removed, also between two steps of its build; the index is a
// copy of what the journal holds and is forgotten whole when a transaction
// is dropped (the generation moves), when a mount changes the volume, or,
// for one directory, when its inode is freed or made anew. An indexed
// directory's answer is complete below its limit: a name not in the index
// is not there unless it lies at or past the limit (where the build has
// not come yet, or the table ran full), and only that tail is walked.
// Entries pack a 14-bit name hash, the slot and the directory's tag into
// 32 bits, in one open-addressed table the four share.
#pragma once
#include "kernel/lib/layout.hpp"
#include "kernel/lib/types.hpp"

namespace dirx {

constexpr u64 DIRS = 4;
constexpr u64 ENTRIES = layout::OFS_DIRX_ENTRIES;
constexpr u64 MIN_SLOTS = 64;      // smaller directories are walked: one or two blocks
constexpr u64 MAX_SLOTS = 0xFFF0;  // slot + 1 fits the entry's 16 bits
constexpr u64 TOO_BIG = ~0ull;     // find: the directory outgrew the table, walk it

// 14 bits of the name up to its NUL or cap bytes.
u64 hash(const char* name, u64 cap);

// Forgets everything.
void clear(Kd kd);
// Forgets directory dir (its inode was freed or made anew).
void forget(Kd kd, u64 dir);
// The tag (1..DIRS) of dir's index made under generation gen, 0 when none,
// TOO_BIG when the directory did not fit. A generation other than the one
// the index was made under forgets everything first.
u64 find(Kd kd, u64 dir, u64 gen);
// A tag for dir, the least recently used one given up for it: nothing
// indexed yet (limit 0), its build to come.
u64 claim(Kd kd, u64 dir, u64 gen);
// Marks tag's directory as not fitting: its entries go.
void too_big(Kd kd, u64 tag);
// Every used slot of tag's directory below its limit is in the index (all
// of them until the table ran full); the slots from the limit on are walked.
u64 limit(Kd kd, u64 tag);
// The slots from slot on are no longer all in the index (and no build
// step adds them).
void cut(Kd kd, u64 tag, u64 slot);
// The build of tag's index has slots left to index from its limit on.
bool growing(Kd kd, u64 tag);
// A build step indexed every used slot below upto; more: slots are left.
void grown(Kd kd, u64 tag, u64 upto, bool more);
// False when the table is too full: the caller gives the directory up.
bool insert(Kd kd, u64 tag, u64 h, u64 slot);
void remove(Kd kd, u64 tag, u64 h, u64 slot);
// The lowest slot that may be free.
u64 hint(Kd kd, u64 tag);
void set_hint(Kd kd, u64 tag, u64 slot);

// The listing mark of one directory (any size): `count` used entries lie
// before slot `slot`, as of generation gen, so a listing that asks for
// entry n and then n + 1 goes on from where the last one was found instead
// of walking from the start. Entries added or removed keep it true; it goes
// with forget and clear like an index.
void mark(Kd kd, u64 dir, u64 gen, u64 count, u64 slot);
// False when dir has no mark made under gen.
bool mark_of(Kd kd, u64 dir, u64 gen, u64* count, u64* slot);
// An entry of dir was added (or removed) at slot.
void marked_change(Kd kd, u64 dir, u64 slot, bool added);

// A directory's name generation: it moves with every change of its
// entries (marked_change, or changed where the index did not follow),
// never back to an earlier value,
// so a search's answer is still true while it stays. The last few changed
// directories keep their own; the others share the highest one pushed out
// of that list.
u64 gen_of(Kd kd, u64 dir);
void changed(Kd kd, u64 dir);
// Every directory's generation moves (a mount).
void changed_all(Kd kd);
// The paths' generation: it moves whenever a name that a path may lead
// through goes (one naming a directory or a link, a move included) and
// with every mount, so a walk's way so far still leads where it did
// while it stays.
u64 paths_gen(Kd kd);
void paths_changed(Kd kd);

// Candidate slots of tag with hash h, in probe order, until f(slot) says
// true; true when it did.
u32* table(Kd kd);
u64 start(u64 tag, u64 h);
inline u32 packed(u64 tag, u64 h, u64 slot) {
    return static_cast<u32>((tag - 1) << 30 | (h & 0x3FFF) << 16 | (slot + 1));
}
constexpr u32 TOMB = 0xFFFFFFFFu;
template <class F>
bool each(Kd kd, u64 tag, u64 h, F f) {
    u32* t = table(kd);
    u64 want = packed(tag, h, 0) & 0xFFFF0000u;
    for (u64 i = 0, at = start(tag, h); i < ENTRIES; ++i, at = (at + 1) % ENTRIES) {
        u32 e = t[at];
        if (e == 0) return false;
        if (e != TOMB && (e & 0xFFFF0000u) == want && f((e & 0xFFFFu) - 1)) return true;
    }
    return false;
}

}  // namespace dirx
