/*
 * Keeps the shared directory-index table, the per-tag heads, the listing mark and the name
 * generations in fixed areas past kd. A caller asks find for a tag under the current generation
 * and takes one with claim when there is none. It fills the tag through insert while grown or cut
 * moves the limit below which the index is complete. Insert and remove keep the tag current as
 * entries change, and too_big gives a directory up. Changes go through marked_change or changed,
 * which move a directory's name generation from a shared counter; changed_all and paths_changed
 * move every directory's generation and the paths' generation.
 */
#include "kernel/fs/dirx.hpp"

#include "kernel/lib/checked.hpp"

namespace dirx {

namespace {

// Head of one indexed directory.
namespace h {
// Fields of a tag's head, eight words each. State FREE means the tag is unused, and stamp orders
// the tags for claim's least-recently-used choice.
constexpr u64 dir = 0, gen = 1, hint = 2, stamp = 3, state = 4, limit = 5, growing = 6;
}
constexpr u64 FREE = 0, READY = 1, BIG = 2;
// Counters after the heads, then the listing mark (mark_dir 0: none).
namespace c {
constexpr u64 clock = 0, live = 1, tombs = 2, mark_dir = 3, mark_gen = 4, mark_count = 5, mark_slot = 6;
}

// Tag t's head starts at word (t - 1) * 8; the counters follow the DIRS heads at byte DIRS * 64.
u64& head(Kd kd, u64 tag, u64 f) { return reinterpret_cast<u64*>(kd + layout::OFS_DIRX_HEADS)[index_in(tag - 1, DIRS) * 8 + f]; }
u64& ctr(Kd kd, u64 f) { return reinterpret_cast<u64*>(kd + layout::OFS_DIRX_HEADS + DIRS * 64)[f]; }

// Past this many used or dead entries probes grow long: start afresh.
constexpr u64 FULL = ENTRIES * 7 / 8;

void drop_tag(Kd kd, u64 tag) {
    u32* t = table(kd);
    for (u64 i = 0; i < ENTRIES; ++i) {
        // An entry's top two bits hold tag - 1. Dropped entries become TOMB, not 0, because 0 ends
        // every probe in each and remove and would hide other tags' entries lying past it.
        if (t[i] == 0 || t[i] == TOMB || (t[i] >> 30) + 1 != tag) continue;
        t[i] = TOMB;
        ctr(kd, c::live) -= 1;
        ctr(kd, c::tombs) += 1;
    }
}

// Name generations: the counter, the highest generation pushed out of the
// list, then (directory, generation) pairs.
constexpr u64 GENS = 8;
// Word 0 is the counter and word 1 the floor; pair i sits at words 2 + 2i and 3 + 2i, and the
// paths' generation lies just past the pairs.
u64& gen_word(Kd kd, u64 i) { return reinterpret_cast<u64*>(kd + layout::OFS_DIRX_GENS)[index_in(i, 2 + 2 * GENS)]; }
constexpr u64 COUNTER = 0, FLOOR = 1;
u64& gen_dir(Kd kd, u64 i) { return gen_word(kd, 2 + 2 * i); }
u64& gen_at(Kd kd, u64 i) { return gen_word(kd, 3 + 2 * i); }
u64& paths_word(Kd kd) { return reinterpret_cast<u64*>(kd + layout::OFS_DIRX_GENS)[2 + 2 * GENS]; }

void drop_dir(Kd kd, u64 dir) {
    // dir's listing mark goes along with its index.
    if (ctr(kd, c::mark_dir) == dir) ctr(kd, c::mark_dir) = 0;
    for (u64 tag = 1; tag <= DIRS; ++tag) {
        if (head(kd, tag, h::state) == FREE || head(kd, tag, h::dir) != dir) continue;
        drop_tag(kd, tag);
        head(kd, tag, h::state) = FREE;
        head(kd, tag, h::dir) = 0;
    }
}

}  // namespace

u64 gen_of(Kd kd, u64 dir) {
    for (u64 i = 0; i < GENS; ++i)
        if (gen_dir(kd, i) == dir && dir != 0) return gen_at(kd, i);
    return gen_word(kd, FLOOR);
}

void changed(Kd kd, u64 dir) {
    if (dir == 0) return;
    // The counter moves first, so the directory's new generation exceeds any value it or the floor
    // held.
    u64 now = gen_word(kd, COUNTER) = wrap_add<u64>(gen_word(kd, COUNTER), 1);
    u64 pick = 0;
    for (u64 i = 0; i < GENS; ++i) {
        if (gen_dir(kd, i) == dir) {
            pick = i;
            break;
        }
        // pick ends at dir's own pair if it is listed, else at an empty pair, else at the pair
        // with the lowest generation.
        if (gen_dir(kd, i) == 0 || (gen_dir(kd, pick) != 0 && gen_at(kd, i) < gen_at(kd, pick))) pick = i;
    }
    // The one pushed out shares the floor from now on: raising it to its
    // generation keeps every directory's answer from ever going back.
    if (gen_dir(kd, pick) != 0 && gen_dir(kd, pick) != dir && gen_at(kd, pick) > gen_word(kd, FLOOR))
        gen_word(kd, FLOOR) = gen_at(kd, pick);
    // Example: with the floor at 5 and dir 9 pushed out at generation 12, the floor becomes 12,
    // and gen_of(9) still gives 12 rather than falling back to 5.
    gen_dir(kd, pick) = dir;
    gen_at(kd, pick) = now;
}

void changed_all(Kd kd) {
    u64 now = gen_word(kd, COUNTER) = wrap_add<u64>(gen_word(kd, COUNTER), 1);
    // The floor takes the new value and the list empties, so gen_of gives every directory that
    // value.
    gen_word(kd, FLOOR) = now;
    for (u64 i = 0; i < GENS; ++i) gen_dir(kd, i) = 0;    paths_changed(kd);
}

u64 paths_gen(Kd kd) { return paths_word(kd); }
void paths_changed(Kd kd) { paths_word(kd) = wrap_add<u64>(paths_word(kd), 1); }

u32* table(Kd kd) { return reinterpret_cast<u32*>(kd + layout::OFS_DIRX_TABLE); }

u64 start(u64 tag, u64 hv) { return ((hv & 0x3FFF) * 0x9E37 + tag * 0x3B9) % ENTRIES; }

u64 hash(const char* name, u64 cap) {
    u64 v = 0x811C9DC5;
    for (u64 i = 0; i < cap && name[i] != 0; ++i) v = ((v ^ static_cast<u8>(name[i])) * 0x01000193) & 0xFFFFFFFF;
    // Folds the 32-bit value into its low 14 bits by xoring shifted copies, the width an entry
    // holds.
    return (v ^ v >> 14 ^ v >> 28) & 0x3FFF;
}

// FREE is 0, so zeroing a head frees its tag; the clock and the generations are kept.
void clear(Kd kd) {
    for (u64 tag = 1; tag <= DIRS; ++tag)
        for (u64 f = 0; f < 8; ++f) head(kd, tag, f) = 0;
    u32* t = table(kd);
    for (u64 i = 0; i < ENTRIES; ++i) t[i] = 0;
    ctr(kd, c::live) = 0;
    ctr(kd, c::tombs) = 0;
    ctr(kd, c::mark_dir) = 0;
}

void forget(Kd kd, u64 dir) { drop_dir(kd, dir); }

u64 find(Kd kd, u64 dir, u64 gen) {
    for (u64 tag = 1; tag <= DIRS; ++tag) {
        if (head(kd, tag, h::state) == FREE) continue;
        // One head under another generation means the journal's copy moved on: everything goes,
        // not only that tag.
        if (head(kd, tag, h::gen) != gen) {
            clear(kd);
            return 0;
        }
    }
    for (u64 tag = 1; tag <= DIRS; ++tag) {
        if (head(kd, tag, h::state) == FREE || head(kd, tag, h::dir) != dir) continue;
        // The clock bump marks this tag as the most recently used for claim.
        ctr(kd, c::clock) += 1;
        head(kd, tag, h::stamp) = ctr(kd, c::clock);
        return head(kd, tag, h::state) == BIG ? TOO_BIG : tag;
    }
    return 0;
}

u64 claim(Kd kd, u64 dir, u64 gen) {
    // Any earlier index of dir goes first, so a directory never holds two tags.
    drop_dir(kd, dir);
    // Dead entries lengthen every probe: past a quarter of the table, or
    // with no room left, every directory starts afresh.
    if (ctr(kd, c::live) + ctr(kd, c::tombs) >= FULL || ctr(kd, c::tombs) > ENTRIES / 4) clear(kd);
    u64 pick = 1;
    for (u64 tag = 1; tag <= DIRS; ++tag) {
        if (head(kd, tag, h::state) == FREE) {
            pick = tag;
            break;
        }
        // With no free tag, the one with the lowest stamp, the least recently used, is given up.
        if (head(kd, tag, h::stamp) < head(kd, pick, h::stamp)) pick = tag;
    }
    if (head(kd, pick, h::state) != FREE) drop_tag(kd, pick);
    ctr(kd, c::clock) += 1;
    head(kd, pick, h::dir) = dir;
    head(kd, pick, h::gen) = gen;
    head(kd, pick, h::hint) = 0;
    head(kd, pick, h::limit) = 0;
    // growing 1 with limit 0: the build starts from slot 0.
    head(kd, pick, h::growing) = 1;
    head(kd, pick, h::stamp) = ctr(kd, c::clock);
    head(kd, pick, h::state) = READY;
    return pick;
}

// The head stays, with state BIG, so find keeps answering TOO_BIG until the tag is claimed again
// or cleared.
void too_big(Kd kd, u64 tag) {
    drop_tag(kd, tag);
    head(kd, tag, h::state) = BIG;
}

bool insert(Kd kd, u64 tag, u64 hv, u64 slot) {
    // slot + 1 must fit the entry's 16 bits, and the table stops taking entries at FULL so that
    // probes stay short.
    if (slot >= MAX_SLOTS || ctr(kd, c::live) + ctr(kd, c::tombs) >= FULL) return false;
    u32* t = table(kd);
    u64 at = start(tag, hv);
    for (u64 i = 0; i < ENTRIES; ++i, at = (at + 1) % ENTRIES) {
        // The first empty or dead entry on the probe is taken; a reused tomb comes off the dead
        // count.
        if (t[at] != 0 && t[at] != TOMB) continue;
        if (t[at] == TOMB) ctr(kd, c::tombs) -= 1;
        t[at] = packed(tag, hv, slot);
        ctr(kd, c::live) += 1;
        return true;
    }
    return false;
}

void remove(Kd kd, u64 tag, u64 hv, u64 slot) {
    u32* t = table(kd);
    u32 want = packed(tag, hv, slot);
    u64 at = start(tag, hv);
    for (u64 i = 0; i < ENTRIES; ++i, at = (at + 1) % ENTRIES) {
        // An empty entry ends the probe, since insert never places an entry past one; a missing
        // entry is left as it is.
        if (t[at] == 0) return;
        if (t[at] != want) continue;
        t[at] = TOMB;
        ctr(kd, c::live) -= 1;
        ctr(kd, c::tombs) += 1;
        return;
    }
}

u64 limit(Kd kd, u64 tag) { return head(kd, tag, h::limit); }

void cut(Kd kd, u64 tag, u64 slot) {
    // The limit only ever falls here: with limit 200, cut at 150 sets it to 150, and cut at 300
    // changes nothing.
    if (slot >= head(kd, tag, h::limit)) return;
    head(kd, tag, h::limit) = slot;
    // What lies past the new limit may be indexed already: a build going on
    // from there would index it twice.
    head(kd, tag, h::growing) = 0;
}

bool growing(Kd kd, u64 tag) { return head(kd, tag, h::growing) != 0; }

void grown(Kd kd, u64 tag, u64 upto, bool more) {
    head(kd, tag, h::limit) = upto;
    head(kd, tag, h::growing) = more ? 1 : 0;
}

u64 hint(Kd kd, u64 tag) { return head(kd, tag, h::hint); }
void set_hint(Kd kd, u64 tag, u64 slot) { head(kd, tag, h::hint) = slot; }

void mark(Kd kd, u64 dir, u64 gen, u64 count, u64 slot) {
    // There is one mark for the whole system: marking dir replaces any other directory's mark.
    ctr(kd, c::mark_dir) = dir;
    ctr(kd, c::mark_gen) = gen;
    ctr(kd, c::mark_count) = count;
    ctr(kd, c::mark_slot) = slot;
}

bool mark_of(Kd kd, u64 dir, u64 gen, u64* count, u64* slot) {
    if (dir == 0 || ctr(kd, c::mark_dir) != dir || ctr(kd, c::mark_gen) != gen) return false;
    *count = ctr(kd, c::mark_count);
    *slot = ctr(kd, c::mark_slot);
    return true;
}

void marked_change(Kd kd, u64 dir, u64 slot, bool added) {
    // The name generation moves whether or not dir has a mark.
    changed(kd, dir);
    // Only entries before the mark's slot shift its count: with 10 counted before slot 40, an add
    // at slot 12 makes 11, and one at slot 50 leaves 10.
    if (dir == 0 || ctr(kd, c::mark_dir) != dir || slot >= ctr(kd, c::mark_slot)) return;
    u64& n = ctr(kd, c::mark_count);
    if (added) {
        n += 1;
    } else if (n != 0) {
        n -= 1;
    } else {
        // Fewer entries before the mark than it said: it cannot be trusted.
        ctr(kd, c::mark_dir) = 0;
    }
}

}  // namespace dirx
