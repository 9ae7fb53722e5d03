// The rebuild after an unclean stop: what the inodes and directories name
// decides what stays taken.
#include "kernel/block/blk.hpp"
#include "kernel/fs/dirx.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"

namespace fs {

namespace detail {
void set_checking(Kd kd, bool on);
void set_stepping(Kd kd, bool on);
}  // namespace detail

namespace {

static_assert(rb::WINDOW == layout::OFS_LEAK_SET_BYTES * 8);
static_assert(rb::IWIN * 8 == layout::OFS_LEAK_SET_BYTES);

// Work of one step: an inode costs 1, a block read 8. Apart from that a
// step sends at most STEP_BLOCKS reads to the disk, however fast it answers
// them (what the block cache holds costs none): a step holds the state lock
// with interrupts off.
constexpr u64 STEP = 256, READ = 8;
constexpr u64 DONE_INODE = ~0ull;
// Disk reads one inode of the fix pass may need (its table block, a
// directory's first block and its pointer block, the table block again),
// and one of the cut pass (its table block and a pointer block per level).
constexpr u64 FIX_READS = 4, CUT_READS = 4;

// The disk reads of one step.
struct Reads {
    Kd kd;
    u64 from = blk::device_reads(kd);
    // n more still fit in the step.
    bool fit(u64 n) const { return blk::device_reads(kd) - from + n <= STEP_BLOCKS; }
};

u64 get(u64 addr) { return ofsj::get64(addr); }
u8* set_at(Kd kd) { return reinterpret_cast<u8*>(kd + layout::OFS_LEAK_SET); }
bool bit_of(Kd kd, u64 i) { return (set_at(kd)[i / 8] >> (i % 8) & 1) != 0; }
void bit_on(Kd kd, u64 i) { set_at(kd)[i / 8] = static_cast<u8>(set_at(kd)[i / 8] | 1u << (i % 8)); }
// Buffers 1..5 (0 holds the superblock for the state word while it is
// written, and one entry of a ".." lookup in between): 1 the inode
// table block, 2..4 the pointer blocks of the levels below the inode, the
// deepest in 4, and 5 a directory's data block.
u64 buf_at(Kd kd, u64 i) { return kd + layout::OFS_LEAK_BUF + 512 * i; }
void clear_set(Kd kd) { __builtin_memset(set_at(kd), 0, layout::OFS_LEAK_SET_BYTES); }
void put(u64 addr, u64 v) { ofsj::put64(addr, v); }

// The names pass keeps two words per inode of its window: the names found
// (with flags from the table and the walk), and the directory whose name
// of it stays: the first found, or for a directory named more than once
// (MANY) the best of them by PRIO. SEEN: the second walk met that name.
constexpr u32 HAS = 1u << 31, FREE_T = 1u << 30, DIR_T = 1u << 29, MANY = 1u << 28, SEEN = 1u << 27;
constexpr u32 PRIO_SHIFT = 25, PRIO = 3u << PRIO_SHIFT, COUNT = (1u << PRIO_SHIFT) - 1;
u32* rec(Kd kd, const Rebuild& r, u64 i) { return reinterpret_cast<u32*>(set_at(kd)) + 2 * (i - r.ilo); }
u64 win_hi(Kd kd, const Rebuild& r) {
    u64 n = inode_count(kd), hi = r.ilo + rb::IWIN - 1;
    return hi < n ? hi : n;
}
bool in_win(Kd kd, const Rebuild& r, u64 i) { return i >= r.ilo && i <= win_hi(kd, r); }

bool pointer_ok(Kd kd, u64 b) { return b >= data_start(kd) && b < total_blocks(kd) && b < max_blocks(kd); }

u64 limit_of(Kd kd) {
    u64 t = total_blocks(kd), m = max_blocks(kd);
    return t < m ? t : m;
}

// One step's walk of inode trees.
struct Walk {
    Kd kd;
    Rebuild& r;
    u64 used = 0;
    bool failed = false;
    Reads reads{kd};

    // No more work, or no read more, fits in the step.
    bool full() const { return used >= STEP || !reads.fit(1); }
    // A block named in the window of the block pass.
    void name(u64 b) {
        if (r.phase == rb::SCAN && b >= r.lo && b - r.lo < rb::WINDOW) bit_on(kd, b - r.lo);
    }
    // Reads pointer block b into buffer i (named first); false when b is no
    // data block or cannot be read.
    bool read(u64 b, u64 i) {
        if (!pointer_ok(kd, b)) return false;
        name(b);
        used += READ;
        if (!ofsj::read(kd, b, buf_at(kd, i))) {
            failed = true;
            return false;
        }
        return true;
    }
    u64 entry(u64 i, u64 e) const { return get(buf_at(kd, i) + e * 8); }

    // Calls visit(logical, block) for every data block inode (its fields
    // at at) maps from logical block k on, pointer blocks named on the way;
    // the block to go on from once visit says the step is full or the
    // step's reads ran out, else DONE_INODE. The pointer blocks are read
    // into buffers 2..4, the deepest level last.
    template <class Visit>
    u64 blocks_from(u64 at, u64 k, Visit&& visit) {
        u64 d = directs(kd);
        for (; k < d; ++k) {
            u64 p = get(at + f::direct + 8 * k);
            if (pointer_ok(kd, p) && !visit(k, p)) return k;
        }
        PtrTree trees[3];
        u64 count = ptr_trees(kd, trees);
        for (u64 t = 0; t < count; ++t) {
            const PtrTree& tr = trees[t];
            u64 end = tr.first + tr.span * 64;
            if (k >= end) continue;
            if (full()) return k;
            // Buffers by depth: the root in 4 - t, its children below it.
            u64 root_buf = 4 - t;
            if (read(get(at + tr.field), root_buf)) {
                u64 go = descend(root_buf, tr.first, tr.span, k, visit);
                if (go != DONE_INODE || failed) return go;
            }
            if (failed) return k;
            k = end;
        }
        return DONE_INODE;
    }

    // The entries of the pointer block in buffer b, whose first entry maps
    // logical block first and each entry span blocks, from logical block k.
    template <class Visit>
    u64 descend(u64 b, u64 first, u64 span, u64 k, Visit&& visit) {
        u64 from = k > first ? (k - first) / span : 0;
        for (u64 e = from; e < 64; ++e) {
            u64 p = entry(b, e), at = first + e * span;
            if (!pointer_ok(kd, p)) continue;
            if (span == 1) {
                if (!visit(at, p)) return at;
                continue;
            }
            if (full()) return at > k ? at : k;
            if (!read(p, b + 1)) {
                if (failed) return at;
                continue;
            }
            u64 go = descend(b + 1, at, span / 64, k > at ? k : at, visit);
            if (go != DONE_INODE || failed) return go;
        }
        return DONE_INODE;
    }
};

// The blocks pass: every block an inode names, in the window.
bool blocks_step(Walk& w, u64 at, u64* next) {
    *next = w.blocks_from(at, w.r.k, [&](u64, u64 p) {
        w.name(p);
        return true;
    });
    return !w.failed;
}

// Follows ".." up from dir: true when the chain reaches the root within
// rb::HOPS directories.
bool reaches_root(Walk& w, u64 dir) {
    Kd kd = w.kd;
    u64 b = buf_at(kd, 0);
    const char* name = reinterpret_cast<const char*>(b + 8);
    for (u64 hops = 0; hops < rb::HOPS; ++hops) {
        if (dir == root(kd)) return true;
        if (dir == 0 || dir > inode_count(kd) || inode_field(kd, dir, f::type) != T_DIR) return false;
        w.used += READ;
        u64 up = entry_slot(kd, dir, 1, b);
        if (up == 0 || up == dir || !name_eq(kd, name, "..")) return false;
        dir = up;
    }
    return false;
}

// How good a name of directory d in dir is: its directory's chain reaches
// the root (2), and d's own ".." names that directory (1). A crafted name
// in a directory cut off from the tree never takes a real directory away
// from where the tree reaches it.
u32 rank(Walk& w, u64 d, u64 dir) {
    u64 b = buf_at(w.kd, 0);
    w.used += READ;
    bool own = entry_slot(w.kd, d, 1, b) == dir && name_eq(w.kd, reinterpret_cast<const char*>(b + 8), "..");
    return (reaches_root(w, dir) ? 2u : 0u) | (own ? 1u : 0u);
}

// The entries of directory dir (its fields at at) from the step's block
// on: seen(slot, inode) for each that begins there, names of "." and ".."
// and empty ones left out. drop(s) clears slot s (its block is read again
// by the next step that needs it).
template <class Seen>
bool entries_step(Walk& w, u64 dir, u64 at, u64* next, Seen&& seen) {
    Kd kd = w.kd;
    Rebuild& r = w.r;
    u64 size = get(at + f::size), e = dirent_size(kd), nblocks = size / BLOCK + (size % BLOCK != 0 ? 1 : 0);
    *next = w.blocks_from(at, r.k, [&](u64 k, u64 p) {
        if (k >= nblocks) return true;
        if (w.full()) return false;
        w.used += READ;
        u64 b = buf_at(kd, 5);
        if (!ofsj::read(kd, p, b)) {
            w.failed = true;
            return false;
        }
        // The entries that begin in this block: an entry's inode number
        // never straddles two blocks, entries being 8-byte aligned.
        u64 lo = k * BLOCK, hi = lo + BLOCK < size ? lo + BLOCK : size;
        for (u64 s = (lo + e - 1) / e; s * e < hi && s * e + 8 <= size && !w.failed; ++s) {
            u64 ino = get(b + (s * e - lo));
            if (s < 2 || ino == 0) continue;
            seen(s, ino);
        }
        return !w.failed;
    });
    return !w.failed;
}

// Clears the name in slot s of dir.
void drop(Walk& w, u64 dir, u64 s) {
    Kd kd = w.kd;
    u64 zero = 0;
    w.used += READ;
    if (write_at(kd, dir, s * dirent_size(kd), reinterpret_cast<u64>(&zero), 8) != 8) {
        w.failed = true;
        return;
    }
    dirx::forget(kd, dir);
    dirx::changed(kd, dir);
    w.r.names = wrap_add<u64>(w.r.names, 1);
}

// The names pass: the names of every inode of the window, counted (not
// "." and ".."); a name of a free inode, of one past the table or of the
// root goes; of a directory named more than once the best name is noted
// for the second walk; a directory with a name left is marked HAS.
bool names_step(Walk& w, u64 dir, u64 at, u64* next) {
    Kd kd = w.kd;
    Rebuild& r = w.r;
    return entries_step(w, dir, at, next, [&](u64 s, u64 ino) {
        if (ino > inode_count(kd) || ino == root(kd)) {
            drop(w, dir, s);
            return;
        }
        if (in_win(kd, r, ino)) {
            u32* x = rec(kd, r, ino);
            if ((x[0] & FREE_T) != 0) {
                drop(w, dir, s);
                return;
            }
            if ((x[0] & DIR_T) != 0 && (x[0] & COUNT) != 0) {
                if ((x[0] & MANY) == 0) {
                    x[0] |= MANY | rank(w, ino, x[1]) << PRIO_SHIFT;
                    r.dups = true;
                }
                u32 mine = rank(w, ino, dir);
                if (mine > (x[0] & PRIO) >> PRIO_SHIFT) {
                    x[0] = (x[0] & ~PRIO) | mine << PRIO_SHIFT;
                    x[1] = static_cast<u32>(dir);
                }
            } else if ((x[0] & COUNT) == 0) {
                x[1] = static_cast<u32>(dir);
            }
            if ((x[0] & COUNT) != COUNT) ++x[0];
        }
        if (in_win(kd, r, dir)) rec(kd, r, dir)[0] |= HAS;
    });
}

// The second walk, when the window has a directory named more than once:
// the name the first walk chose stays (the first of them in its
// directory), the others go; HAS is worked out again from the names left.
bool dups_step(Walk& w, u64 dir, u64 at, u64* next) {
    Kd kd = w.kd;
    Rebuild& r = w.r;
    return entries_step(w, dir, at, next, [&](u64 s, u64 ino) {
        if (in_win(kd, r, ino)) {
            u32* x = rec(kd, r, ino);
            if ((x[0] & MANY) != 0) {
                if (x[1] != dir || (x[0] & SEEN) != 0) {
                    drop(w, dir, s);
                    return;
                }
                x[0] |= SEEN;
            }
        }
        if (in_win(kd, r, dir)) rec(kd, r, dir)[0] |= HAS;
    });
}

// The inodes from r.inode on, each through pass, until the step's work runs
// out; the phase after it once the last is done.
template <class Pass>
bool inodes(Kd kd, Rebuild& r, u64 only_type, Pass&& pass, u64 then) {
    Walk w{kd, r};
    u64 n = inode_count(kd), tb = buf_at(kd, 1);
    while (r.inode <= n && !w.full()) {
        u64 blk_no = inode_block_of(kd, r.inode);
        if (blk_no != r.table) {
            // The table block and the pass's first read.
            if (!w.reads.fit(2)) break;
            w.used += READ;
            if (!ofsj::read(kd, blk_no, tb)) return false;
            r.table = blk_no;
        }
        u64 at = tb + inode_off(kd, r.inode);
        ++w.used;
        u64 type = get(at + f::type);
        if (type == T_FREE || (only_type != T_FREE && type != only_type)) {
            ++r.inode;
            continue;
        }
        u64 next = 0;
        if (!pass(w, r.inode, at, &next)) return false;
        if (next == DONE_INODE) {
            ++r.inode;
            r.k = 0;
        } else {
            r.k = next;
        }
    }
    if (r.inode > n) {
        r.phase = then;
        r.inode = 1;
        r.k = 0;
        r.table = 0;
    }
    return true;
}

// The window's inodes from r.inode on: free and directory flags from the
// table, until the step's work runs out; then the names pass.
bool types_step(Kd kd, Rebuild& r) {
    u64 hi = win_hi(kd, r), tb = buf_at(kd, 1), used = 0;
    Reads reads{kd};
    for (; r.inode <= hi && used < STEP; ++r.inode, ++used) {
        u64 blk_no = inode_block_of(kd, r.inode);
        if (blk_no != r.table) {
            if (!reads.fit(1)) break;
            used += READ;
            if (!ofsj::read(kd, blk_no, tb)) return false;
            r.table = blk_no;
        }
        u64 type = get(tb + inode_off(kd, r.inode) + f::type);
        if (type == T_FREE) rec(kd, r, r.inode)[0] |= FREE_T;
        if (type == T_DIR) rec(kd, r, r.inode)[0] |= DIR_T;
    }
    if (r.inode > hi) {
        r.phase = rb::NAMES;
        r.inode = 1;
        r.k = 0;
        r.table = 0;
    }
    return true;
}

// A named directory whose "." or ".." is not itself and the directory
// naming it is noted for the mend after the bitmap is right.
void check_dots(Kd kd, Rebuild& r, u64 dir, u64 up) {
    u64 b = buf_at(kd, 5);
    const char* name = reinterpret_cast<const char*>(b + 8);
    bool ok = slot_count(kd, dir) >= 2 && entry_slot(kd, dir, 0, b) == dir && name_eq(kd, name, ".") &&
              entry_slot(kd, dir, 1, b) == up && name_eq(kd, name, "..");
    if (ok) return;
    for (u64 i = 0; i < r.mends; ++i)
        if (r.mend_dir[i] == dir) return;
    if (r.mends == Rebuild::MENDS) {
        r.more_mends = true;
        return;
    }
    r.mend_dir[r.mends] = dir;
    r.mend_up[r.mends] = up;
    ++r.mends;
}

// The window's inodes from r.inode on, as the names pass counted them:
// those no directory names are freed without touching their blocks (the
// block pass gives back what nothing named maps, and a block another inode
// maps stays), as a cut between the write-back that removes a name and
// the one that frees its inode (or between the one that makes an inode and
// the one that names it) leaves them; a directory only when it names
// nothing, and one a volume mounted again holds open becomes an orphan its
// last close frees. A named inode's link count becomes its names (a
// directory's 1), so no unlink frees an inode another name reaches.
bool fix_step(Kd kd, Rebuild& r) {
    u64 hi = win_hi(kd, r), used = 0;
    Reads reads{kd};
    for (; r.inode <= hi && used < STEP && reads.fit(FIX_READS); ++r.inode, ++used) {
        u64 i = r.inode;
        u32 x = rec(kd, r, i)[0];
        if ((x & FREE_T) != 0) continue;
        u64 type = inode_field(kd, i, f::type), n = x & COUNT, links = inode_field(kd, i, f::links);
        if (type == T_FREE || type > T_LINK) continue;
        if (i == root(kd)) {
            check_dots(kd, r, i, i);
            continue;
        }
        used += READ;
        if (n == 0) {
            if (type == T_DIR && (x & HAS) != 0) continue;
            if (file::holds_ofs(kd, i)) {
                if (links != 0) inode_set(kd, i, f::links, 0);
                continue;
            }
            inode_set(kd, i, f::type, T_FREE);
            r.inodes = wrap_add<u64>(r.inodes, 1);
            continue;
        }
        u64 want = type == T_DIR ? 1 : n == COUNT && links > n ? links : n;
        if (links != want) {
            inode_set(kd, i, f::links, want);
            r.links = wrap_add<u64>(r.links, 1);
        }
        if (type == T_DIR) check_dots(kd, r, i, rec(kd, r, i)[1]);
    }
    if (r.inode > hi) {
        r.ilo += rb::IWIN;
        r.phase = r.ilo <= inode_count(kd) ? rb::TYPES : rb::CUT;
        r.inode = r.phase == rb::TYPES ? r.ilo : 1;
        r.table = 0;
        r.dups = false;
        if (r.phase == rb::TYPES) clear_set(kd);
    }
    return true;
}

// Writes entry slot of dir as name for inode, unless it is so already; an
// entry of another name there stays.
bool set_dot(Kd kd, u64 dir, u64 slot, const char* name, u64 inode) {
    u64 b = buf_at(kd, 5), e = dirent_size(kd);
    char* field = reinterpret_cast<char*>(b + 8);
    u64 now = slot < slot_count(kd, dir) ? entry_slot(kd, dir, slot, b) : 0;
    if (now != 0 && !punktname(field)) return true;
    if (now == inode && name_eq(kd, field, name)) return true;
    __builtin_memset(reinterpret_cast<void*>(b), 0, e);
    put(b, inode);
    strcopy(name, field, name_len(kd));
    if (write_at(kd, dir, slot * e, b, e) != e) return false;
    dirx::forget(kd, dir);
    dirx::changed(kd, dir);
    return true;
}

// The noted directories get their "." and "..", one a step; more than the
// list held: the names pass runs again.
bool dots_step(Kd kd, Rebuild& r) {
    if (r.at >= r.mends) {
        r.phase = r.more_mends ? rb::START : rb::MARK;
        return true;
    }
    u64 d = r.mend_dir[r.at], up = r.mend_up[r.at];
    ++r.at;
    if (inode_field(kd, d, f::type) != T_DIR || inode_field(kd, up, f::type) != T_DIR) return true;
    return set_dot(kd, d, 0, ".", d) && set_dot(kd, d, 1, "..", up);
}

// Clears the entries of pointer block blk (in buffer b; its first entry
// maps logical block first, each entry span blocks) that map only blocks
// at or past need, and goes down the one entry that straddles need; the
// block is written once it changed. False on a failed read or write.
bool prune(Walk& w, u64 blk, u64 b, u64 first, u64 span, u64 need, bool* cut) {
    bool dirty = false;
    for (u64 e = 0; e < 64; ++e) {
        u64 p = w.entry(b, e), at = first + e * span;
        if (p == 0 || at + span <= need) continue;
        if (at >= need) {
            ofsj::put64(buf_at(w.kd, b) + e * 8, 0);
            dirty = true;
        } else if (span > 1 && w.read(p, b + 1)) {
            if (!prune(w, p, b + 1, at, span / 64, need, cut)) return false;
        }
        if (w.failed) return false;
    }
    if (!dirty) return true;
    w.used += READ;
    *cut = true;
    return ofsj::write(w.kd, blk, buf_at(w.kd, b));
}

// What inode (its fields at at) maps at or past the end of its size (a
// write or truncate the cut stopped half way) is no longer named: the
// blocks pass gives it back. Only the pointer blocks on the path of the
// end are read. False on a failed read or write.
bool cut_inode(Walk& w, u64 inode, u64 at, bool* cut) {
    Kd kd = w.kd;
    u64 size = get(at + f::size), need = size / BLOCK + (size % BLOCK != 0 ? 1 : 0), d = directs(kd);
    for (u64 k = need; k < d; ++k) {
        if (get(at + f::direct + 8 * k) == 0) continue;
        w.used += READ;
        if (!inode_set(kd, inode, f::direct + 8 * k, 0)) return false;
        *cut = true;
    }
    PtrTree trees[3];
    u64 count = ptr_trees(kd, trees);
    for (u64 t = 0; t < count; ++t) {
        const PtrTree& tr = trees[t];
        u64 root_ptr = get(at + tr.field);
        if (root_ptr == 0 || tr.first + tr.span * 64 <= need) continue;
        if (tr.first >= need) {
            w.used += READ;
            if (!inode_set(kd, inode, tr.field, 0)) return false;
            *cut = true;
        } else if (w.read(root_ptr, 4 - t)) {
            if (!prune(w, root_ptr, 4 - t, tr.first, tr.span, need, cut)) return false;
        }
        if (w.failed) return false;
    }
    return true;
}

// The inodes from r.inode on lose what they map past their size, until the
// step's work runs out; nothing a volume mounted again holds open (a write
// of it may be under way). Orphans go.
bool cut_step(Kd kd, Rebuild& r) {
    Walk w{kd, r};
    u64 n = inode_count(kd), tb = buf_at(kd, 1);
    for (; r.inode <= n && !w.full() && w.reads.fit(CUT_READS); ++r.inode) {
        u64 blk_no = inode_block_of(kd, r.inode);
        if (blk_no != r.table) {
            w.used += READ;
            if (!ofsj::read(kd, blk_no, tb)) return false;
            r.table = blk_no;
        }
        u64 at = tb + inode_off(kd, r.inode), type = get(at + f::type);
        ++w.used;
        if (type == T_FREE || type > T_LINK || file::holds_ofs(kd, r.inode)) continue;
        // An orphan (link count 0, held by nobody) goes; the block pass
        // frees what nothing else names of what it maps.
        if (get(at + f::links) == 0 && r.inode != root(kd)) {
            w.used += READ;
            if (!inode_set(kd, r.inode, f::type, T_FREE)) return false;
            r.inodes = wrap_add<u64>(r.inodes, 1);
            r.table = 0;
            continue;
        }
        bool cut = false;
        if (!cut_inode(w, r.inode, at, &cut)) return false;
        if (cut) {
            r.cut = wrap_add<u64>(r.cut, 1);
            // The table block changed under the copy.
            r.table = 0;
        }
    }
    if (r.inode > n) {
        r.phase = rb::BSTART;
        r.lo = 0;
    }
    return true;
}

// The window's bitmap becomes what the inodes name: a marked bit nothing
// named goes back, an unmarked one something names is marked; one bitmap
// block a step.
bool apply(Kd kd, Rebuild& r) {
    u64 end = r.lo + rb::WINDOW, limit = limit_of(kd);
    if (end > limit) end = limit;
    if (r.at >= end) {
        r.lo += rb::WINDOW;
        r.phase = r.lo < limit ? rb::BSTART : rb::DOTS;
        r.at = 0;
        return true;
    }
    u64 to = (r.at / 4096 + 1) * 4096;
    if (to > end) to = end;
    u64 bm = buf_at(kd, 1);
    if (!ofsj::read(kd, bm_block_of(kd, r.at), bm)) return false;
    const u8* bits = reinterpret_cast<const u8*>(bm);
    for (u64 b = r.at; b < to; ++b) {
        bool marked = (bits[bm_byte(b)] >> (b % 8) & 1) != 0, named = bit_of(kd, b - r.lo);
        if (marked && !named) {
            block_free(kd, b);
            r.freed = wrap_add<u64>(r.freed, 1);
        } else if (!marked && named) {
            block_take(kd, b);
            r.taken = wrap_add<u64>(r.taken, 1);
        }
    }
    r.at = to;
    return true;
}

}  // namespace

namespace {

// One step in one locked section: false once the rebuild is over.
bool step_in(Kd kd, Rebuild& r) {
    Guard g(kd);
    if (!ready(kd) || read_only(kd)) {
        r.phase = rb::GAVE_UP;
        detail::set_checking(kd, false);
        return false;
    }
    // From the first step on the volume takes no other changes, so what a
    // pass found stays true until the rebuild ends.
    detail::set_checking(kd, true);
    detail::set_stepping(kd, true);
    if (r.phase == rb::START) {
        clear_set(kd);
        r.ilo = 1;
        r.inode = 1;
        r.k = 0;
        r.table = 0;
        r.mends = 0;
        r.more_mends = false;
        r.dups = false;
        r.phase = rb::TYPES;
    }
    if (r.phase == rb::BSTART) {
        clear_set(kd);
        r.inode = 1;
        r.k = 0;
        r.table = 0;
        r.phase = r.lo < limit_of(kd) ? rb::SCAN : rb::DOTS;
        r.at = 0;
    }
    bool ok = true;
    switch (r.phase) {
        case rb::TYPES: ok = types_step(kd, r); break;
        case rb::NAMES:
            ok = inodes(kd, r, T_DIR, names_step, rb::DUPS);
            if (ok && r.phase == rb::DUPS && r.dups) {
                for (u64 i = r.ilo; i <= win_hi(kd, r); ++i) rec(kd, r, i)[0] &= ~HAS;
            } else if (ok && r.phase == rb::DUPS) {
                r.phase = rb::FIX;
                r.inode = r.ilo;
            }
            break;
        case rb::DUPS:
            ok = inodes(kd, r, T_DIR, dups_step, rb::FIX);
            if (ok && r.phase == rb::FIX) r.inode = r.ilo;
            break;
        case rb::FIX: ok = fix_step(kd, r); break;
        case rb::CUT: ok = cut_step(kd, r); break;
        case rb::SCAN:
            ok = inodes(kd, r, T_FREE, [](Walk& w, u64, u64 at, u64* next) { return blocks_step(w, at, next); },
                        rb::APPLY);
            if (ok && r.phase == rb::APPLY) r.at = r.lo > data_start(kd) ? r.lo : data_start(kd);
            break;
        case rb::APPLY: ok = apply(kd, r); break;
        case rb::DOTS: ok = dots_step(kd, r); break;
        case rb::MARK:
            ok = ofsj::mark_clean(kd);
            if (ok) r.phase = rb::DONE;
            break;
        default: break;
    }
    // What the step freed and holds becomes writes now, inside its section.
    if (ok) ofsj::release_held(kd);
    if (!ok) r.phase = rb::GAVE_UP;
    detail::set_stepping(kd, false);
    bool more = r.phase != rb::DONE && r.phase != rb::GAVE_UP;
    if (!more) detail::set_checking(kd, false);
    return more;
}

}  // namespace

bool rebuild_step(Kd kd, Rebuild& r) {
    if (r.phase == rb::DONE || r.phase == rb::GAVE_UP) return false;
    bool more = step_in(kd, r);
    // The callers that waited for the check go on.
    if (!more) sched::poll_kick(kd);
    return more;
}

}  // namespace fs
