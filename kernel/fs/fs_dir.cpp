// ofs directories, path resolution, the name operations and the directory
// walk.
#include "kernel/fs/dirx.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/fscan.hpp"
#include "kernel/fs/nidx.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/fs/ofsm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/fslock.hpp"

namespace fs {

namespace {

u64 get(u64 addr) { return ofsj::get64(addr); }
void put(u64 addr, u64 v) { ofsj::put64(addr, v); }
u64 addr(const void* p) { return reinterpret_cast<u64>(p); }

// Name buffers hold 256 bytes; a disk may declare a longer name field.
u64 name_cap(Kd kd) {
    u64 n = name_len(kd);
    return n < 256 ? n : 256;
}

// These run inside a locked section.
bool is_dir(Kd kd, u64 inode) { return inode_field(kd, inode, f::type) == T_DIR; }

// Slots a directory can have: its size in whole entries, never more than
// the volume or the largest mappable file holds, so a damaged size cannot
// make a scan run for ages.
u64 slots_of(Kd kd, u64 dir) {
    u64 size = inode_field(kd, dir, f::size), cap = max_file(kd), vol = total_blocks(kd) * BLOCK;
    if (cap > vol) cap = vol;
    if (size > cap) size = cap;
    return size / dirent_size(kd);
}

// The name field of the entry in buf.
const char* entry_name(u64 buf) { return reinterpret_cast<const char*>(buf + 8); }

bool is_name(const char* a, const char* b) {
    u64 i = 0;
    for (; a[i] != 0 && a[i] == b[i]; ++i) {
    }
    return a[i] == b[i];
}

}  // namespace

u64 strlen(const char* s) {
    u64 n = 0;
    while (s[n] != 0) ++n;
    return n;
}

u64 strcopy(const char* src, char* dst, u64 cap) {
    if (cap == 0) return 0;
    u64 n = 0;
    while (n + 1 < cap && src[n] != 0) {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = 0;
    return n;
}

bool punktname(const char* name) { return is_name(name, ".") || is_name(name, ".."); }

u64 dir_entries(Kd kd, u64 dir) {
    Guard g(kd);
    return slots_of(kd, dir);
}

namespace {

// Bytes [off, off + n) of directory dir as read_at gives them, block by
// block from the metadata memo, so walking and listing a directory does not
// map and copy its blocks again for every entry, nor for an entry that
// straddles two blocks.
u64 dir_read(Kd kd, u64 dir, u64 off, u64 buf, u64 n) {
    u64 size = inode_field(kd, dir, f::size);
    if (off >= size) return 0;
    if (n > size - off) n = size - off;
    for (u64 done = 0; done < n;) {
        u64 pos = off + done, in = pos % BLOCK;
        u64 chunk = BLOCK - in < n - done ? BLOCK - in : n - done;
        u64 b = block_at(kd, dir, pos / BLOCK);
        if (b == 0) {
            __builtin_memset(reinterpret_cast<void*>(buf + done), 0, chunk);
        } else {
            u64 v = ofsm::view(kd, b);
            if (v == 0) return done;
            __builtin_memcpy(reinterpret_cast<void*>(buf + done), reinterpret_cast<const void*>(v + in), chunk);
        }
        done += chunk;
    }
    return n;
}

}  // namespace

namespace {
u64 entry_in(Kd kd, u64 dir, u64 i, u64 buf) {
    u64 e = dirent_size(kd);
    if (dir_read(kd, dir, i * e, buf, e) != e) return 0;
    return get(buf);
}
}  // namespace

u64 entry_read(Kd kd, u64 dir, u64 i, u64 buf) {
    Guard g(kd);
    return entry_in(kd, dir, i, buf);
}

namespace {
bool name_eq_within(const char* a, const char* b, u64 n) {
    for (u64 i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}
}  // namespace

bool name_eq(Kd kd, const char* a, const char* b) { return name_eq_within(a, b, name_len(kd)); }

namespace {

// A directory's entries looked at in place in the metadata memo where one
// lies within a block (copied to buf where it straddles two), each block
// mapped once while the entries are taken in order. Nothing else may call
// the memo between two calls of at(), so a view it holds stays valid. An
// entry that cannot be read is all zeros, a hole's piece reads as zeros,
// as entry_read has them.
class Entries {
   public:
    Entries(Kd kd, u64 dir, u64 buf) : kd_(kd), dir_(dir), e_(dirent_size(kd)), buf_(buf) {}

    // Entry i, which the caller has checked lies below slots_of.
    u64 at(u64 i) {
        u64 off = i * e_;
        for (u64 done = 0; done < e_;) {
            u64 pos = off + done, in = pos % BLOCK;
            u64 chunk = BLOCK - in < e_ - done ? BLOCK - in : e_ - done;
            u64 v = 0;
            if (!view(pos / BLOCK, &v)) {
                __builtin_memset(reinterpret_cast<void*>(buf_), 0, e_);
                return buf_;
            }
            if (v != 0 && chunk == e_) return v + in;
            if (v == 0)
                __builtin_memset(reinterpret_cast<void*>(buf_ + done), 0, chunk);
            else
                __builtin_memcpy(reinterpret_cast<void*>(buf_ + done), reinterpret_cast<const void*>(v + in), chunk);
            done += chunk;
        }
        return buf_;
    }

   private:
    // The copy of the directory's block k in *v (0 for a hole); false when
    // it cannot be read.
    bool view(u64 k, u64* v) {
        if (k != k_) {
            u64 b = block_at(kd_, dir_, k);
            v_ = b == 0 ? 0 : ofsm::view(kd_, b);
            ok_ = b == 0 || v_ != 0;
            k_ = ok_ ? k : ~0ull;
        }
        *v = v_;
        return ok_;
    }

    Kd kd_;
    u64 dir_, e_, buf_;
    u64 k_ = ~0ull, v_ = 0;
    bool ok_ = false;
};

// The first slot below n from `from` on for which hit(slot, entry) is true;
// n when none is. hit must not call into the metadata memo.
template <class Hit>
u64 first_below(Kd kd, u64 dir, u64 n, Hit hit, u64 from = 0) {
    Entries es(kd, dir, block_buf(kd, buf::dirent));
    for (u64 i = from; i < n; ++i)
        if (hit(i, es.at(i))) return i;
    return n;
}

template <class Hit>
u64 first_slot(Kd kd, u64 dir, Hit hit, u64 from = 0) {
    return first_below(kd, dir, slots_of(kd, dir), hit, from);
}

u64 name_hash(Kd kd, const char* name) { return dirx::hash(name, name_len(kd)); }

}  // namespace

// Slots one step of an index build or a search reads: a few blocks' worth,
// a bounded stretch of work (and of disk reads) under the state lock,
// whatever the directory's size and the volume's entry size.
u64 dir_step_slots(Kd kd) {
    u64 n = STEP_BLOCKS * BLOCK / dirent_size(kd);
    return n == 0 ? 1 : n;
}

namespace {

// One step of tag's build: the next step's slots of dir (n slots).
void index_step(Kd kd, u64 dir, u64 tag, u64 n) {
    u64 from = dirx::limit(kd, tag);
    if (from >= n) {
        dirx::grown(kd, tag, dirx::MAX_SLOTS, false);
        return;
    }
    u64 step = dir_step_slots(kd);
    u64 to = n - from > step ? from + step : n;
    // The hint stays the lowest slot that may be free: below from, the
    // earlier steps (and the adds and removes since) kept it so.
    u64 free = dirx::hint(kd, tag) >= from ? to : dirx::hint(kd, tag);
    u64 full = first_below(
        kd, dir, to,
        [&](u64 s, u64 entry) {
            if (get(entry) == 0) {
                if (free == to) free = s;
                return false;
            }
            return !dirx::insert(kd, tag, name_hash(kd, entry_name(entry)), s);
        },
        from);
    // Where the table runs full the index ends: the rest is walked.
    if (full < to) {
        dirx::grown(kd, tag, full, false);
        if (free == to) free = full;
    } else {
        dirx::grown(kd, tag, to < n ? to : dirx::MAX_SLOTS, to < n);
    }
    dirx::set_hint(kd, tag, free);
}

// The index tag serving dir, 0 when the directory is walked instead (small,
// or too large). With build, a directory with none yet gets one, and an
// index being built gets one more step; what lies past its limit is walked.
u64 indexed(Kd kd, u64 dir, u64 n, bool build = true) {
    if (n < dirx::MIN_SLOTS || n >= dirx::MAX_SLOTS) return 0;
    u64 gen = ofsj::counter(kd, ofsj::g::drops);
    u64 tag = dirx::find(kd, dir, gen);
    if (tag == dirx::TOO_BIG || (tag == 0 && !build)) return 0;
    if (tag == 0) tag = dirx::claim(kd, dir, gen);
    if (build && dirx::growing(kd, tag)) index_step(kd, dir, tag, n);
    return tag;
}

// Finds the first used slot named name; its slot index in *slot. With
// resume, what lies past the index is searched from *resume on for one
// step only: 0, *more set and the next slot in *resume while slots are left.
u64 find_slot(Kd kd, u64 dir, const char* name, u64* slot, u64* resume = nullptr, bool* more = nullptr) {
    u64 ino = 0, n = slots_of(kd, dir), cap = name_len(kd);
    // The stored field may lack its NUL on a damaged disk; compare within it only.
    auto named = [&](u64 entry) {
        ino = get(entry);
        return ino != 0 && name_eq_within(entry_name(entry), name, cap);
    };
    u64 from = 0;
    // A search going on uses what index there is and builds none: tasks
    // taking turns over more large directories than the index keeps would
    // otherwise push out each other's builds between their steps.
    if (u64 tag = indexed(kd, dir, n, resume == nullptr || *resume == 0); tag != 0) {
        u64 b = block_buf(kd, buf::dirent);
        bool hit = dirx::each(kd, tag, name_hash(kd, name), [&](u64 s) {
            if (s >= n || !named(Entries(kd, dir, b).at(s))) return false;
            *slot = s;
            return true;
        });
        if (hit) return ino;
        from = dirx::limit(kd, tag);
    }
    u64 upto = n;
    if (resume != nullptr) {
        if (*resume > from) from = *resume;
        if (n > from && n - from > dir_step_slots(kd)) upto = from + dir_step_slots(kd);
    }
    if (from >= upto) return 0;
    u64 at = first_below(kd, dir, upto, [&](u64, u64 entry) { return named(entry); }, from);
    if (at < upto) {
        *slot = at;
        return ino;
    }
    if (upto == n) return 0;
    *resume = upto;
    *more = true;
    return 0;
}

// A name is followed only to an inode in use: one to a free inode would
// open whatever file takes its number next.
u64 in_use(Kd kd, u64 ino) {
    if (ino == 0 || ino > inode_count(kd) || inode_field(kd, ino, f::type) == T_FREE) return 0;
    return ino;
}

}  // namespace

u64 dir_find(Kd kd, u64 dir, const char* name) {
    Guard g(kd);
    return dir_find_in(kd, dir, name);
}

bool dir_index_step(Kd kd, u64 dir, bool first) {
    Guard g(kd);
    if (dir == 0 || dir > inode_count(kd) || !is_dir(kd, dir)) return false;
    u64 n = slots_of(kd, dir);
    // An index another task took over between two steps is not begun
    // again: the search covers what it lacks.
    if (!first && indexed(kd, dir, n, false) == 0) return false;
    u64 tag = indexed(kd, dir, n);
    return tag != 0 && dirx::growing(kd, tag);
}

u64 dir_find_in(Kd kd, u64 dir, const char* name) {
    u64 slot = 0;
    return in_use(kd, find_slot(kd, dir, name, &slot));
}

u64 dir_find_step(Kd kd, u64 dir, const char* name, u64* at) {
    Guard g(kd);
    if (dir == 0 || dir > inode_count(kd) || !is_dir(kd, dir)) return 0;
    u64 slot = 0;
    bool more = false;
    // What a damaged entry names is checked before the answer: its number
    // may be any, FIND_MORE's too.
    u64 ino = in_use(kd, find_slot(kd, dir, name, &slot, at, &more));
    return more ? FIND_MORE : ino;
}

namespace {

// A name's key in a spot: its bytes within name_len, hashed.
u64 spot_key(Kd kd, const char* name) {
    u64 v = 0xCBF29CE484222325ull, cap = name_len(kd);
    for (u64 i = 0; i < cap && name[i] != 0; ++i) v = wrap_mul<u64>(v ^ static_cast<u8>(name[i]), 0x100000001B3ull);
    return v;
}

u64 drops(Kd kd) { return ofsj::counter(kd, ofsj::g::drops); }

// The search's last step: the entry found, else the slot a new one takes.
u64 spot_end(Kd kd, u64 n, Spot& s, u64 slot, u64 ino) {
    s.done = true;
    s.ino = ino;
    if (ino != 0) s.slot = slot;
    else if (s.stale != ~0ull) s.slot = s.stale;
    else s.slot = s.free < n ? s.free : n;
    return in_use(kd, ino);
}

}  // namespace

u64 spot_step(Kd kd, u64 dir, const char* name, Spot& s) {
    Guard g(kd);
    if (dir == 0 || dir > inode_count(kd) || !is_dir(kd, dir)) {
        s = Spot{};
        return 0;
    }
    u64 n = slots_of(kd, dir), cap = name_len(kd);
    u64 live = 0, slot = 0;
    // A name's entry counts when it names an inode in use; one naming a
    // free inode is kept as the place a new entry of that name takes over,
    // so the name never gets a second entry behind it. (Each entry the
    // index leads to is read on its own, so the memo may be asked between.)
    auto seen = [&](u64 i, u64 entry) {
        u64 ino = get(entry);
        if (ino == 0) {
            if (i < s.free) s.free = i;
            return false;
        }
        if (!name_eq_within(entry_name(entry), name, cap)) return false;
        if (in_use(kd, ino) == 0) {
            if (i < s.stale) s.stale = i;
            return false;
        }
        live = ino;
        slot = i;
        return true;
    };
    if (s.phase == 0) {
        // The generation of the first step stands for the whole search: a
        // change between two steps makes the answer one that does not hold.
        s = Spot{};
        s.dir = dir;
        s.key = spot_key(kd, name);
        s.gen = dirx::gen_of(kd, dir);
        s.drops = drops(kd);
        s.phase = 1;
        if (u64 tag = indexed(kd, dir, n); tag != 0) {
            u64 b = block_buf(kd, buf::dirent);
            bool hit = dirx::each(kd, tag, name_hash(kd, name), [&](u64 i) {
                return i < n && seen(i, Entries(kd, dir, b).at(i));
            });
            // An entry the hash led to is no free slot found in order.
            s.free = ~0ull;
            if (hit) return spot_end(kd, n, s, slot, live);
            s.lo = dirx::limit(kd, tag) < n ? dirx::limit(kd, tag) : n;
            s.hint = dirx::hint(kd, tag) < s.lo ? dirx::hint(kd, tag) : s.lo;
        }
        s.at = s.lo;
    }
    if (s.phase == 1) {
        // What lies past the index, a step at a time. Whether a name's
        // inode is in use is asked between two runs of the walk over the
        // entries: it reads the inode table through the memo.
        u64 upto = s.at < n && n - s.at > dir_step_slots(kd) ? s.at + dir_step_slots(kd) : n;
        u64 named = 0;
        auto next = [&](u64 i, u64 entry) {
            named = get(entry);
            if (named == 0) {
                if (i < s.free) s.free = i;
                return false;
            }
            return name_eq_within(entry_name(entry), name, cap);
        };
        for (u64 from = s.at; from < upto;) {
            u64 at = first_below(kd, dir, upto, next, from);
            if (at >= upto) break;
            if (in_use(kd, named) != 0) return spot_end(kd, n, s, at, named);
            if (at < s.stale) s.stale = at;
            from = at + 1;
        }
        s.at = upto;
        if (upto < n) return FIND_MORE;
        // Not there. Below the index's limit the lowest free slot lies at
        // or past its hint: looked for there too, unless a slot is
        // already to be taken over.
        if (s.stale != ~0ull || s.hint >= s.lo) return spot_end(kd, n, s, 0, 0);
        s.phase = 2;
        s.at = s.hint;
    }
    u64 top = s.lo < n ? s.lo : n;
    u64 upto = s.at < top && top - s.at > dir_step_slots(kd) ? s.at + dir_step_slots(kd) : top;
    if (s.at < top) {
        u64 f = first_below(kd, dir, upto, [](u64, u64 entry) { return get(entry) == 0; }, s.at);
        if (f < upto) {
            s.free = f;
            return spot_end(kd, n, s, 0, 0);
        }
    }
    s.at = upto;
    return upto < top ? FIND_MORE : spot_end(kd, n, s, 0, 0);
}

u64 names_gen(Kd kd, u64 dir) {
    Guard g(kd);
    return dirx::gen_of(kd, dir);
}

u64 paths_gen(Kd kd) {
    Guard g(kd);
    return dirx::paths_gen(kd);
}

bool spot_holds(Kd kd, u64 dir, const char* name, const Spot& s) {
    Guard g(kd);
    if (!s.done || s.dir != dir || dir == 0 || dir > inode_count(kd) || !is_dir(kd, dir)) return false;
    if (s.key != spot_key(kd, name) || s.gen != dirx::gen_of(kd, dir) || s.drops != drops(kd)) return false;
    u64 n = slots_of(kd, dir);
    if (s.slot > n || (s.ino != 0 && s.slot == n)) return false;
    if (s.slot == n) return true;
    // The entry itself is read again: one block, and no act ever trusts a
    // slot whose entry says otherwise.
    u64 entry = Entries(kd, dir, block_buf(kd, buf::dirent)).at(s.slot);
    u64 ino = get(entry);
    bool named = ino != 0 && name_eq_within(entry_name(entry), name, name_len(kd));
    if (s.ino != 0) return named && ino == s.ino && in_use(kd, ino) != 0;
    return ino == 0 || (named && in_use(kd, ino) == 0);
}

namespace {
// The whole search in one section, for the kernel's own calls by path.
void spot_find(Kd kd, u64 dir, const char* name, Spot& s) {
    Guard g(kd);
    s = Spot{};
    while (spot_step(kd, dir, name, s) == FIND_MORE) {
    }
}

// The file-change ring hears of every entry but "." and "..".
void note_entry(Kd kd, u64 kind, u64 dir, u64 inode, const char* name) {
    if (punktname(name)) return;
    u64 type = inode_type(kd, inode);
    u64 size = type == T_FREE ? 0 : inode_size(kd, inode);
    // The name as the entry stores it: at most name_len - 1 characters.
    char stored[nidx::NAME + 1] = {};
    for (u64 i = 0; i < nidx::NAME && i + 1 < name_len(kd) && name[i] != 0; ++i) stored[i] = name[i];
    nidx::note(kd, kind, dir, inode, type, size, stored);
}
}  // namespace

namespace {

// The entry name -> inode written at slot (a free one, one naming a free
// inode, or the end: the directory grows by one entry).
bool dir_add_at(Kd kd, u64 dir, const char* name, u64 inode, u64 slot) {
    Guard g(kd);
    u64 b = block_buf(kd, buf::dirent), e = dirent_size(kd);
    u64 tag = indexed(kd, dir, slots_of(kd, dir), false);
    // An entry taken over leaves the index first.
    bool over = slot < slots_of(kd, dir) && entry_in(kd, dir, slot, b) != 0;
    __builtin_memset(reinterpret_cast<void*>(b), 0, e);
    put(b, inode);
    char* field = reinterpret_cast<char*>(b + 8);
    u64 nl = name_len(kd);
    for (u64 i = 0; i + 1 < nl && name[i] != 0; ++i) field[i] = name[i];
    u64 size = inode_field(kd, dir, f::size);
    if (write_at(kd, dir, slot * e, b, e) != e) {
        // A directory grows by whole entries only: an entry cut short where
        // its next block could not be had goes again, with that growth.
        if (inode_field(kd, dir, f::size) != size) shrink_to(kd, dir, size);
        dirx::forget(kd, dir);
        dirx::changed(kd, dir);
        return false;
    }
    if (over) dirx::changed(kd, dir);
    else dirx::marked_change(kd, dir, slot, true);
    if (tag != 0) {
        u64 h = name_hash(kd, field);
        if (over) dirx::remove(kd, tag, h, slot);
        // Past the table's room the name joins the walked tail.
        if (slot >= dirx::limit(kd, tag) || !dirx::insert(kd, tag, h, slot)) dirx::cut(kd, tag, slot);
        if (dirx::hint(kd, tag) == slot) dirx::set_hint(kd, tag, slot + 1);
    }
    note_entry(kd, nidx::ADDED, dir, inode, name);
    return true;
}

// The entry at slot, named name, goes.
u64 dir_remove_at(Kd kd, u64 dir, const char* name, u64 slot) {
    Guard g(kd);
    u64 b = block_buf(kd, buf::dirent), e = dirent_size(kd);
    u64 ino = entry_in(kd, dir, slot, b);
    if (ino == 0) return 0;
    // A walk that let the tree lock go learns that its way may be gone.
    if (in_use(kd, ino) != 0 && inode_type(kd, ino) != T_FILE) dirx::paths_changed(kd);
    // The name matched the stored one within name_len: their hashes agree.
    u64 h = name_hash(kd, name);
    __builtin_memset(reinterpret_cast<void*>(b), 0, e);
    u64 tag = dirx::find(kd, dir, drops(kd));
    if (write_at(kd, dir, slot * e, b, e) != e) {
        dirx::forget(kd, dir);
        dirx::changed(kd, dir);
    } else {
        dirx::marked_change(kd, dir, slot, false);
        if (tag != 0 && tag != dirx::TOO_BIG) {
            dirx::remove(kd, tag, h, slot);
            if (slot < dirx::hint(kd, tag)) dirx::set_hint(kd, tag, slot);
        }
    }
    note_entry(kd, nidx::REMOVED, dir, ino, name);
    return ino;
}

}  // namespace

bool dir_add(Kd kd, u64 dir, const char* name, u64 inode) {
    Guard g(kd);
    u64 tag = indexed(kd, dir, slots_of(kd, dir));
    auto empty = [](u64, u64 entry) { return get(entry) == 0; };
    u64 slot = tag != 0 ? first_slot(kd, dir, empty, dirx::hint(kd, tag)) : first_slot(kd, dir, empty);
    return dir_add_at(kd, dir, name, inode, slot);
}

u64 dir_remove(Kd kd, u64 dir, const char* name) {
    Guard g(kd);
    u64 slot = 0;
    if (find_slot(kd, dir, name, &slot) == 0) return 0;
    return dir_remove_at(kd, dir, name, slot);
}

bool dir_init(Kd kd, u64 dir, u64 parent) {
    Guard g(kd);
    return dir_add(kd, dir, ".", dir) && dir_add(kd, dir, "..", parent);
}

u64 entry_at(Kd kd, u64 dir, u64 n, u64 buf) {
    Guard g(kd);
    // A listing asks for entry n, then n + 1: it goes on from the mark the
    // last answer left, so a whole listing walks the directory once, not
    // once per entry.
    u64 gen = ofsj::counter(kd, ofsj::g::drops), seen = 0, from = 0, found = 0;
    if (!dirx::mark_of(kd, dir, gen, &seen, &from) || seen > n) seen = from = 0;
    u64 at = first_slot(
        kd, dir,
        [&](u64, u64 entry) {
            if (get(entry) == 0 || seen++ != n) return false;
            found = entry;
            // Copied here: the memo's copy of the block may go with its next call.
            if (found != buf)
                __builtin_memcpy(reinterpret_cast<void*>(buf), reinterpret_cast<const void*>(found), dirent_size(kd));
            return true;
        },
        from);
    if (at == slots_of(kd, dir)) return 0;
    dirx::mark(kd, dir, gen, n, at);
    return get(buf);
}

u64 entry_slot(Kd kd, u64 dir, u64 slot, u64 buf) {
    Guard g(kd);
    if (slot >= slots_of(kd, dir)) return 0;
    return entry_in(kd, dir, slot, buf);
}

u64 slot_count(Kd kd, u64 dir) {
    Guard g(kd);
    return slots_of(kd, dir);
}

// ---- Paths -----------------------------------------------------------------

namespace {

// Rewrites the working path for the link whose component spans
// [start, end) of it; rest is where the text after the component begins.
bool seq(Kd kd, u64 start, u64 rest, u64 link) {
    u64 len = inode_size(kd, link);
    if (len == 0 || len > LINK_BYTES) return false;
    char* target = path_buf(kd, pa::target);
    if (read_at(kd, link, 0, addr(target), len) != len) return false;
    target[len] = 0;
    char* work = path_buf(kd, pa::work);
    char* out = path_buf(kd, pa::rewrite);
    // A task confined to a container root meets links as seen from inside
    // it: the rewrite is built below the root and confined again, so an
    // absolute target starts at the root and ".." stops there.
    // A worker resolving for a process meets them as that process.
    u64 slot = release::acting(kd, sched::current(kd));
    u64 inner = ctr::inside(kd, slot, addr(work), start);
    u64 n = 0;
    auto add = [&](char c) {
        if (n < PATH_BYTES - 1) out[n++] = c;
    };
    if (target[0] != '/')
        for (u64 i = inner; i < start; ++i) add(work[i]);
    for (u64 i = 0; target[i] != 0; ++i) add(target[i]);
    if (work[rest] != 0) {
        if (n == 0 || out[n - 1] != '/') add('/');
        for (u64 i = rest; work[i] != 0; ++i) add(work[i]);
    }
    out[n] = 0;
    if (inner != 0 && ctr::jail(kd, slot, addr(out), n, PATH_BYTES) == 0) return false;
    strcopy(out, work, PATH_BYTES);
    return true;
}

}  // namespace

u64 resolve(Kd kd, const char* p, bool follow_last) { return resolve_seen(kd, p, follow_last, nullptr, nullptr); }

u64 resolve_seen(Kd kd, const char* p, bool follow_last, Searched searched, void* ctx) {
    Guard g(kd);
    char* work = path_buf(kd, pa::work);
    char* comp = path_buf(kd, pa::comp);
    strcopy(p, work, PATH_BYTES);
    u64 cur = root(kd), expansions = 0, pos = 0, nl = name_cap(kd);
    for (;;) {
        while (work[pos] == '/') ++pos;
        if (work[pos] == 0) return cur;
        u64 start = pos, k = 0;
        while (work[pos] != 0 && work[pos] != '/') {
            if (k + 1 < nl) comp[k++] = work[pos];
            ++pos;
        }
        comp[k] = 0;
        if (!is_dir(kd, cur)) return 0;
        if (searched != nullptr && !searched(kd, cur, expansions != 0, ctx)) return 0;
        u64 child = dir_find(kd, cur, comp);
        if (child == 0) return 0;
        u64 rest = pos;
        while (work[rest] == '/') ++rest;
        bool more = work[rest] != 0;
        if (inode_field(kd, child, f::type) == T_LINK && (more || follow_last) && follows_links(kd)) {
            if (expansions == MAX_EXPANSIONS) return 0;
            ++expansions;
            if (!seq(kd, start, rest, child)) return 0;
            cur = root(kd);
            pos = 0;
            continue;
        }
        cur = child;
    }
}

u64 path(Kd kd, const char* p) { return resolve(kd, p, true); }
u64 path_nofollow(Kd kd, const char* p) { return resolve(kd, p, false); }

u64 dir_path(Kd kd, u64 dir, char* out, u64 cap) {
    Guard g(kd);
    if (cap < 2 || !is_dir(kd, dir)) return 0;
    // Built backwards from the end of out, one ".." step at a time; a tree
    // deeper than a path can be, or a loop on a damaged disk, gives up.
    u64 top = root(kd), pos = cap - 1, cur = dir, nl = name_cap(kd);
    out[pos] = 0;
    for (u64 steps = 0; cur != top; ++steps) {
        u64 slot = 0, parent = find_slot(kd, cur, "..", &slot);
        if (parent == 0 || parent == cur || steps == PATH_BYTES / 2) return 0;
        u64 b = block_buf(kd, buf::dirent), n = slots_of(kd, parent), len = 0;
        bool found = false;
        for (u64 i = 0; i < n && !found; ++i) {
            if (entry_in(kd, parent, i, b) != cur) continue;
            const char* name = entry_name(b);
            if (punktname(name)) continue;
            while (len + 1 < nl && name[len] != 0) ++len;
            found = true;
        }
        if (!found || len == 0 || len + 1 >= pos) return 0;
        pos -= len;
        for (u64 i = 0; i < len; ++i) out[pos + i] = entry_name(b)[i];
        out[--pos] = '/';
        cur = parent;
    }
    if (pos == cap - 1) out[--pos] = '/';
    u64 n = cap - 1 - pos;
    for (u64 i = 0; i <= n; ++i) out[i] = out[pos + i];
    return n;
}

u64 parent_of(Kd kd, const char* p, char* namebuf) {
    Guard g(kd);
    char* copy = path_buf(kd, pa::parent);
    u64 len = strcopy(p, copy, PATH_BYTES);
    if (len == 0) return 0;
    while (len > 1 && copy[len - 1] == '/') copy[--len] = 0;
    u64 cut = len;
    for (u64 i = len; i > 0; --i) {
        if (copy[i - 1] == '/') {
            cut = i - 1;
            break;
        }
    }
    u64 parent = 0;
    const char* name = copy;
    if (cut == len) {
        parent = root(kd);
    } else {
        copy[cut] = 0;
        name = copy + cut + 1;
        parent = cut == 0 ? root(kd) : path(kd, copy);
    }
    if (parent == 0 || !is_dir(kd, parent)) return 0;
    if (strcopy(name, namebuf, name_cap(kd)) == 0) return 0;
    return parent;
}

u64 parent_ino(Kd kd, const char* p) {
    Guard g(kd);
    return parent_of(kd, p, path_buf(kd, pa::name_last));
}

u64 readlink_at(Kd kd, u64 inode, u64 buf, u64 cap) {
    if (cap == 0) return 0;
    Guard g(kd);
    if (inode_type(kd, inode) != T_LINK) return 0;
    u64 size = inode_size(kd, inode);
    u64 n = size < cap ? size : cap - 1;
    u64 got = read_at(kd, inode, 0, buf, n);
    reinterpret_cast<char*>(buf)[got] = 0;
    return got;
}

u64 link_target_len(Kd kd, u64 inode) {
    Guard g(kd);
    return inode_type(kd, inode) == T_LINK ? inode_size(kd, inode) : 0;
}

// ---- Unlinked but open inodes ------------------------------------------

namespace {

// An inode whose last name goes while an open-file entry still names it
// keeps its type and blocks with link count 0. The mark is the inode's
// own and on the disk: the entries that name it are its holders, the last
// of them to go frees it, and a crash leaves it for the next mount to free.
bool orphan(Kd kd, u64 inode) {
    return inode != 0 && inode <= inode_count(kd) && inode_type(kd, inode) != T_FREE &&
           inode_get(kd, inode, f::links) == 0;
}

void free_inode(Kd kd, u64 inode) {
    inode_set(kd, inode, f::links, 0);
    inode_set(kd, inode, f::type, T_FREE);
}

void release(Kd kd, u64 inode) {
    file_truncate(kd, inode);
    free_inode(kd, inode);
}

// The last name is gone: the inode goes now when nobody holds it and one
// step of a cut frees all its blocks; else it stays an orphan, freed with
// its last holder or, after this section, by closed().
void drop_inode(Kd kd, u64 inode) {
    if (!file::holds_ofs(kd, inode) && cut_step(kd, inode, 0) == CUT_DONE) {
        free_inode(kd, inode);
        return;
    }
    inode_set(kd, inode, f::links, 0);
}

// Orphans whose last holder let go under a spin lock, their blocks not all
// freed yet: inode numbers, 0 for a free slot; after them a word that says
// the list ran full, so the next reaper looks at every inode. Under the
// state lock.
constexpr u64 LEFT = 16, FULL = LEFT;
u64& left_at(Kd kd, u64 i) { return reinterpret_cast<u64*>(kd + layout::OFS_REAP)[index_in(i, LEFT + 1)]; }

void leave_for_later(Kd kd, u64 inode) {
    u64 free = LEFT;
    for (u64 i = 0; i < LEFT; ++i) {
        if (left_at(kd, i) == inode) return;
        if (left_at(kd, i) == 0 && free == LEFT) free = i;
    }
    if (free == LEFT) left_at(kd, FULL) = 1;
    else left_at(kd, free) = inode;
}

bool unheld_orphan(Kd kd, u64 inode) { return orphan(kd, inode) && !file::holds_ofs(kd, inode); }

// An orphan nobody holds: its blocks go in steps, the inode with the last
// of them. Each step looks again: another reaper may have freed it, and a
// new file taken its number, meanwhile. A caller that cannot let the
// interrupts in between steps (a spin lock held, or the state lock) cuts
// one step and leaves the rest for reap_left.
void reap(Kd kd, u64 inode) {
    bool steps = !fslock::mine(kd) && fslock::can_sleep(kd);
    if (steps) {
        {
            Guard g(kd);
            if (!unheld_orphan(kd, inode)) return;
        }
        // The first step too: what the caller wrote just before (the unlink
        // that took the last name and cut a step, another orphan's last
        // step) ends its stretch with interrupts off there.
        between_steps(kd);
    }
    for (;;) {
        u64 s = CUT_FAILED;
        {
            Guard g(kd);
            if (!unheld_orphan(kd, inode)) return;
            s = cut_step(kd, inode, 0);
            if (s == CUT_DONE) free_inode(kd, inode);
            if ((s == CUT_MORE && !steps) || (s == CUT_FAILED && checking(kd))) {
                leave_for_later(kd, inode);
                return;
            }
        }
        if (s != CUT_MORE) return;
        between_steps(kd);
    }
}

// True when dir lies at or below top; walks ".." up to the root.
bool below(Kd kd, u64 dir, u64 top) {
    u64 b = block_buf(kd, buf::dirent);
    for (u64 hops = 0; hops <= inode_count(kd); ++hops) {
        if (dir == top) return true;
        if (dir == root(kd) || dir == 0) return false;
        u64 up = entry_slot(kd, dir, 1, b);
        if (up == 0 || up == dir) return false;
        dir = up;
    }
    return true;
}

// Only "." and ".." left.
bool dir_empty(Kd kd, u64 dir) {
    u64 used = 0;
    first_slot(kd, dir, [&](u64, u64 entry) { return get(entry) != 0 && ++used > 2; });
    return used <= 2;
}

// One name of the inode went away: one link less, or the inode goes.
void forget_name(Kd kd, u64 inode) {
    u64 links = inode_get(kd, inode, f::links);
    // Files and symbolic links may have several names.
    if (inode_type(kd, inode) != T_DIR && links > 1) {
        inode_set(kd, inode, f::links, links - 1);
        return;
    }
    drop_inode(kd, inode);
}

}  // namespace

// Looked at again under the lock: the number may have been freed and
// taken by a new file since the entry went, which then stays.
void closed(Kd kd, u64 inode) {
    if (inode != 0) reap(kd, inode);
    reap_left(kd);
}

void reap_left(Kd kd) {
    if (fslock::mine(kd) || !fslock::can_sleep(kd)) return;
    for (u64 i = 0; i <= LEFT; ++i) {
        if (left_at(kd, i) == 0) continue;
        u64 inode = 0;
        {
            Guard g(kd);
            inode = left_at(kd, i);
            left_at(kd, i) = 0;
        }
        if (i < LEFT && inode != 0) reap(kd, inode);
        if (i < LEFT || inode == 0) continue;
        // The list ran full: every orphan nobody holds, a table block's
        // worth of inodes a section.
        u64 n = inode_count(kd), per = inodes_per_block(kd);
        for (u64 at = 1; at <= n;) {
            u64 found = 0;
            {
                Guard g(kd);
                for (u64 end = at + per; at < end && at <= n && found == 0; ++at)
                    if (at != root(kd) && unheld_orphan(kd, at)) found = at;
            }
            if (found != 0) reap(kd, found);
        }
    }
}

// ---- Name operations -------------------------------------------------------

namespace {

// The name acts, on the directory and spot a search found, in the
// caller's section: STALE when the spot no longer holds.
u64 create_in(Kd kd, u64 parent, const char* name, u64 type, const Spot& s) {
    if (refuses(kd)) return 0;
    if (!spot_holds(kd, parent, name, s)) return STALE;
    if (s.ino != 0) return 0;
    u64 ino = inode_alloc(kd, type);
    if (ino == 0) return 0;
    // A failed create gives back the blocks and the inode it took.
    if ((type == T_DIR && !dir_init(kd, ino, parent)) || !dir_add_at(kd, parent, name, ino, s.slot)) {
        release(kd, ino);
        return 0;
    }
    return ino;
}

u64 symlink_in(Kd kd, const char* target, u64 parent, const char* name, const Spot& s) {
    if (version(kd) < 3) return 0;
    u64 len = strlen(target);
    if (len == 0 || len > LINK_BYTES) return 0;
    char* text = path_buf(kd, pa::linktext);
    strcopy(target, text, PATH_BYTES);
    u64 ino = create_in(kd, parent, name, T_LINK, s);
    if (ino == STALE || ino == 0) return ino;
    if (write_at(kd, ino, 0, addr(text), len) != len) {
        Spot again;
        spot_find(kd, parent, name, again);
        if (again.ino == ino) dir_remove_at(kd, parent, name, again.slot);
        forget_name(kd, ino);
        return 0;
    }
    return ino;
}

u64 unlink_in(Kd kd, u64 parent, const char* name, const Spot& s) {
    if (refuses(kd)) return 0;
    // "." and ".." name the directory itself or its parent, never an entry
    // that may go.
    if (parent == 0 || punktname(name)) return 0;
    if (!spot_holds(kd, parent, name, s)) return STALE;
    u64 target = s.ino;
    if (target == 0) return 0;
    if (inode_type(kd, target) == T_DIR && !dir_empty(kd, target)) return 0;
    dir_remove_at(kd, parent, name, s.slot);
    forget_name(kd, target);
    return target;
}

// The rename; *replaced_out names the file whose name it took.
u64 rename_in(Kd kd, u64 old_parent, const char* old_name, const Spot& os, u64 new_parent, const char* new_name,
              const Spot& ns, u64* replaced_out) {
    if (refuses(kd)) return E_ROFS;
    if (old_parent == 0 || new_parent == 0) return E_NOENT;
    if (punktname(old_name) || punktname(new_name)) return E_INVAL;
    if (!spot_holds(kd, old_parent, old_name, os) || !spot_holds(kd, new_parent, new_name, ns)) return STALE;
    u64 moved = os.ino;
    if (moved == 0) return E_NOENT;
    u64 replaced = ns.ino;
    // Two names of one file: nothing to do.
    if (replaced == moved) return 0;
    bool moved_dir = inode_type(kd, moved) == T_DIR;
    // A directory moved below itself would leave the tree.
    if (moved_dir && below(kd, new_parent, moved)) return E_INVAL;
    if (replaced != 0) {
        bool replaced_dir = inode_type(kd, replaced) == T_DIR;
        if (replaced_dir && !moved_dir) return E_ISDIR;
        if (!replaced_dir && moved_dir) return E_NOTDIR;
        if (replaced_dir && !dir_empty(kd, replaced)) return E_NOTEMPTY;
    }
    // The name changes its inode in one section: every other caller sees
    // the old file or the new one, never neither. A name of a free inode
    // there is taken over.
    if (replaced != 0) dir_remove_at(kd, new_parent, new_name, ns.slot);
    if (!dir_add_at(kd, new_parent, new_name, moved, ns.slot)) {
        if (replaced != 0) dir_add_at(kd, new_parent, new_name, replaced, ns.slot);
        return E_NOSPC;
    }
    if (dir_remove_at(kd, old_parent, old_name, os.slot) == 0) {
        dir_remove_at(kd, new_parent, new_name, ns.slot);
        if (replaced != 0) dir_add_at(kd, new_parent, new_name, replaced, ns.slot);
        return E_NOENT;
    }
    if (moved_dir && old_parent != new_parent) {
        dir_remove(kd, moved, "..");
        dir_add(kd, moved, "..", new_parent);
    }
    if (replaced != 0) forget_name(kd, replaced);
    *replaced_out = replaced;
    return 0;
}

u64 link_in(Kd kd, u64 target, u64 parent, const char* name, const Spot& s) {
    if (refuses(kd)) return E_ROFS;
    if (target == 0 || in_use(kd, target) == 0) return E_NOENT;
    u64 type = inode_type(kd, target);
    if (type != T_FILE && type != T_LINK) return E_PERM;
    if (!spot_holds(kd, parent, name, s)) return STALE;
    if (s.ino != 0) return E_EXIST;
    if (!dir_add_at(kd, parent, name, target, s.slot)) return E_NOSPC;
    inode_set(kd, target, f::links, wrap_add<u64>(inode_get(kd, target, f::links), 1));
    return 0;
}

// The parent of p with its last name in name, and the search for it there.
u64 parent_spot(Kd kd, const char* p, char* name, Spot& s) {
    u64 parent = parent_of(kd, p, name);
    if (parent != 0) spot_find(kd, parent, name, s);
    return parent;
}

}  // namespace

u64 create_path(Kd kd, const char* p, u64 type) {
    wait_checked(kd);
    Guard g(kd);
    char* name = path_buf(kd, pa::name_a);
    Spot s;
    u64 parent = parent_spot(kd, p, name, s);
    if (parent == 0) return 0;
    u64 ino = create_in(kd, parent, name, type, s);
    return ino == STALE ? 0 : ino;
}

u64 symlink_path(Kd kd, const char* target, const char* p) {
    wait_checked(kd);
    Guard g(kd);
    char* name = path_buf(kd, pa::name_a);
    Spot s;
    u64 parent = parent_spot(kd, p, name, s);
    if (parent == 0) return 0;
    u64 ino = symlink_in(kd, target, parent, name, s);
    return ino == STALE ? 0 : ino;
}

bool unlink_path(Kd kd, const char* p, u64* left) {
    u64 target = 0;
    wait_checked(kd);
    {
        Guard g(kd);
        char* name = path_buf(kd, pa::name_a);
        Spot s;
        u64 parent = parent_spot(kd, p, name, s);
        target = parent == 0 ? 0 : unlink_in(kd, parent, name, s);
    }
    if (target == 0 || target == STALE) return false;
    if (left != nullptr) *left = target;
    else closed(kd, target);
    return true;
}

u64 rename_path(Kd kd, const char* old_path, const char* new_path, u64* left) {
    u64 replaced = 0, r = 0;
    wait_checked(kd);
    {
        Guard g(kd);
        char* old_name = path_buf(kd, pa::name_a);
        char* new_name = path_buf(kd, pa::name_b);
        Spot os, ns;
        u64 old_parent = parent_spot(kd, old_path, old_name, os);
        u64 new_parent = parent_spot(kd, new_path, new_name, ns);
        r = rename_in(kd, old_parent, old_name, os, new_parent, new_name, ns, &replaced);
        if (r == STALE) r = E_NOENT;
    }
    if (left != nullptr) *left = replaced;
    else if (replaced != 0) closed(kd, replaced);
    return r;
}

u64 link_path(Kd kd, const char* old_path, const char* new_path) {
    wait_checked(kd);
    Guard g(kd);
    if (refuses(kd)) return E_ROFS;
    // A symbolic link named last gets the new name itself, as on Linux.
    u64 target = path_nofollow(kd, old_path);
    if (target == 0) return E_NOENT;
    char* name = path_buf(kd, pa::name_b);
    Spot s;
    u64 parent = parent_spot(kd, new_path, name, s);
    if (parent == 0) return E_NOENT;
    u64 r = link_in(kd, target, parent, name, s);
    return r == STALE ? E_NOENT : r;
}

namespace {
// A name as an entry keeps it, as parent_of cuts it.
char* entry_copy(Kd kd, const char* name, u64 which) {
    char* buf = path_buf(kd, which);
    strcopy(name, buf, name_cap(kd));
    return buf;
}
}  // namespace

u64 create_at(Kd kd, u64 dir, const char* name, u64 type, const Spot& s) {
    Guard g(kd);
    return create_in(kd, dir, entry_copy(kd, name, pa::name_a), type, s);
}

u64 symlink_at(Kd kd, const char* target, u64 dir, const char* name, const Spot& s) {
    Guard g(kd);
    return symlink_in(kd, target, dir, entry_copy(kd, name, pa::name_a), s);
}

u64 unlink_at(Kd kd, u64 dir, const char* name, const Spot& s) {
    Guard g(kd);
    return unlink_in(kd, dir, entry_copy(kd, name, pa::name_a), s);
}

u64 rename_at(Kd kd, u64 old_dir, const char* old_name, const Spot& os, u64 new_dir, const char* new_name,
              const Spot& ns, u64* left) {
    Guard g(kd);
    *left = 0;
    return rename_in(kd, old_dir, entry_copy(kd, old_name, pa::name_a), os, new_dir,
                     entry_copy(kd, new_name, pa::name_b), ns, left);
}

u64 link_at(Kd kd, u64 target, u64 dir, const char* name, const Spot& s) {
    Guard g(kd);
    return link_in(kd, target, dir, entry_copy(kd, name, pa::name_b), s);
}

// ---- Directory walk --------------------------------------------------------

namespace {

void scan_fill(Kd kd, u64 rec, u64 ino, u64 dir, u64 entry, u64 slot) {
    put(rec, ino);
    put(rec + 8, dir);
    put(rec + 0x10, inode_size(kd, ino));
    put(rec + 0x18, inode_type(kd, ino));
    __builtin_memcpy(reinterpret_cast<void*>(rec + 0x20), reinterpret_cast<const void*>(entry + 8), 24);
    put(rec + 0x38, slot);
}

bool reportable(u64 entry) { return get(entry) != 0 && !punktname(entry_name(entry)); }

}  // namespace

u64 scan(Kd kd, u64 cursor_address, u64 out, u64 max) { return scan_as(kd, cursor_address, out, max, nullptr, 0); }

u64 scan_as(Kd kd, u64 cursor_address, u64 out, u64 max, ScanFilter allow, u64 who) {
    Guard g(kd);
    u64 cursor = get(cursor_address);
    u64 d = cursor >> 20, s = cursor & 0xFFFFF;
    if (d == 0) d = 1;
    u64 count = 0, e = dirent_size(kd), n = inode_count(kd);
    if (d > n) return 0;
    bool full = false;
    u64 walk = block_buf(kd, buf::zero);
    while (d <= n && !full) {
        if (inode_type(kd, d) == T_DIR && (allow == nullptr || allow(kd, who, d))) {
            u64 slots = slots_of(kd, d);
            if (slots > 0xFFFFF) slots = 0xFFFFF;
            while (s < slots && !full) {
                u64 first = s, last = s + 1;
                if (BLOCK % e == 0) {
                    u64 per = BLOCK / e, base = s / per;
                    u64 got = read_at(kd, d, base * BLOCK, walk, BLOCK);
                    if (got == 0) break;
                    last = (base + 1) * per;
                    if (last > slots) last = slots;
                    if (last > base * per + got / e) last = base * per + got / e;
                    if (last <= s) break;
                    for (u64 t = first; t < last; ++t) {
                        u64 ent = walk + (t - base * per) * e;
                        if (!reportable(ent)) continue;
                        if (count == max) {
                            full = true;
                            last = t;
                            break;
                        }
                        scan_fill(kd, out + count * SCAN_RECORD, get(ent), d, ent, t);
                        ++count;
                    }
                } else if (entry_in(kd, d, s, walk) != 0 && reportable(walk)) {
                    // A slot that cannot be read is skipped, never taken
                    // from what the buffer held before.
                    if (count == max) {
                        full = true;
                        last = s;
                    } else {
                        scan_fill(kd, out + count * SCAN_RECORD, get(walk), d, walk, s);
                        ++count;
                    }
                }
                s = last;
            }
        }
        if (!full) {
            s = 0;
            ++d;
        }
    }
    put(cursor_address, (d << 20) | s);
    return count;
}

}  // namespace fs
