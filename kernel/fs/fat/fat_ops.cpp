// FAT32 file operations: read and write by byte offset, directory reads,
// attributes, create, unlink, rename and truncate, each under the lock
// bracket, and the DOS stamps of the entries they touch.
#include "kernel/fs/fat/fat.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/time/time.hpp"

namespace fat {

namespace {

constexpr u64 MAX_SIZE = 0xFFFFFFFF;  // the size field has 32 bits
constexpr u64 UP_LEVELS = 4096;       // deepest tree a rename looks up through

u8* at(u64 p) { return reinterpret_cast<u8*>(p); }

u64 cluster_bytes(State& s) { return s.spc * SECTOR; }

// A live record of this mount: a removed entry's record, still held by an
// open file, has no clusters any more and must not be written.
bool own(Kd kd, u64 slot, u64 node) {
    return node <= NODES && nd(kd, node).tag == slot + 1 && nd(kd, node).sector != REMOVED;
}

bool dot_name(const char* leaf) { return leaf[0] == '.' && (leaf[1] == 0 || (leaf[1] == '.' && leaf[2] == 0)); }

// The value a directory's ".." holds for a parent: 0 for the root.
u64 up_value(State& s, u64 parent_first) { return parent_first == s.root ? 0 : parent_first; }

u64 f_read_inner(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n) {
    vfs::tick(kd);
    State& s = sb(kd, slot);
    if (node == 0 || s.used == 0 || !own(kd, slot, node)) return 0;
    Node& x = nd(kd, node);
    if ((x.attr & A_DIR) != 0 || off >= x.size) return 0;
    if (n > x.size - off) n = x.size - off;
    u64 cb = cluster_bytes(s), data = buf(kd, b::data), done = 0;
    while (done < n) {
        u64 pos = off + done;
        u64 c = chain_at(kd, slot, x.first, pos / cb, 0);
        if (c == 0) return done;
        u64 within = pos % cb, o = within % SECTOR;
        u64 piece = SECTOR - o < n - done ? SECTOR - o : n - done;
        if (rd(kd, slot, clus_lba(kd, slot, c) + within / SECTOR, data) == 0) return done;
        __builtin_memcpy(reinterpret_cast<void*>(kbuf + done), at(data) + o, piece);
        done += piece;
    }
    return done;
}

u64 f_write_inner(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n) {
    vfs::tick(kd);
    State& s = sb(kd, slot);
    if (node == 0 || s.used == 0 || !own(kd, slot, node)) return 0;
    Node& x = nd(kd, node);
    if ((x.attr & A_DIR) != 0) return 0;
    if (x.first < 2) {
        u64 c = clus_alloc(kd, slot);
        if (c == 0) return 0;
        if (clus_zero(kd, slot, c) == 0) {
            fat_set(kd, slot, c, 0);
            free_add(kd, slot, 1);
            return 0;
        }
        x.first = c;
    }
    if (off >= MAX_SIZE) n = 0;
    else if (n > MAX_SIZE - off) n = MAX_SIZE - off;
    u64 cb = cluster_bytes(s), data = buf(kd, b::data), done = 0;
    while (done < n) {
        u64 pos = off + done;
        u64 c = chain_at(kd, slot, x.first, pos / cb, 1);
        if (c == 0) break;
        u64 within = pos % cb, o = within % SECTOR;
        u64 piece = SECTOR - o < n - done ? SECTOR - o : n - done;
        u64 lba = clus_lba(kd, slot, c) + within / SECTOR;
        if (piece < SECTOR && rd(kd, slot, lba, data) == 0) return done;
        __builtin_memcpy(at(data) + o, reinterpret_cast<const void*>(kbuf + done), piece);
        if (wr(kd, slot, lba, data) == 0) return done;
        done += piece;
    }
    // Nothing written past the end leaves the size alone: a size that ran
    // ahead of the chain would promise bytes no cluster holds.
    if (done > 0 && off + done > x.size) x.size = off + done;
    entry_update(kd, slot, node);
    mark_dirty(kd, slot);
    return done;
}

u64 f_readdir_inner(Kd kd, u64 slot, u64 dir, u64 n, char* name) {
    vfs::tick(kd);
    State& s = sb(kd, slot);
    if (dir == 0 || s.used == 0) return 0;
    Node& d = nd(kd, dir);
    if ((d.attr & A_DIR) == 0) return 0;
    u64 index;
    if (d.first == s.root) {
        if (n < 2) {
            copy_name(name, n == 0 ? "." : "..", NAME_BYTES);
            return dir;
        }
        index = n - 1;
    } else {
        index = n + 1;
    }
    return dir_walk(kd, slot, d.first, index, name, nullptr, nullptr);
}

u64 f_attr_inner(Kd kd, u64 slot, u64 node, u64 which) {
    vfs::tick(kd);
    if (node == 0) return 0;
    Node& x = nd(kd, node);
    bool dir = (x.attr & A_DIR) != 0;
    switch (which) {
        case vfs::attr::type: return dir ? vfs::N_DIR : vfs::N_FILE;
        case vfs::attr::size: return x.size;
        case vfs::attr::mode: return dir ? 0755 : (x.attr & A_RDONLY) != 0 ? 0444 : 0644;
        case vfs::attr::links: return 1;
        case vfs::attr::blksize: return cluster_bytes(sb(kd, slot));
        default: return 0;
    }
}

// The first sector of a new directory: "." and ".." with fresh stamps.
bool dir_init(Kd kd, u64 slot, u64 cluster, u64 up) {
    u64 db = buf(kd, b::dir), lba = clus_lba(kd, slot, cluster);
    if (rd(kd, slot, lba, db) == 0) return false;
    for (u64 e = 0; e < 2; ++e) {
        u64 p = db + e * 32;
        zero(p, 32);
        for (u64 i = 0; i < 11; ++i) at(p)[i] = ' ';
        at(p)[0] = '.';
        if (e == 1) at(p)[1] = '.';
        at(p)[11] = A_DIR;
        stamp(kd, p);
        u64 c = e == 0 ? cluster : up;
        put16(p + 20, c >> 16 & 0xFFFF);
        put16(p + 26, c & 0xFFFF);
    }
    return wr(kd, slot, lba, db) != 0;
}

u64 f_create_inner(Kd kd, u64 slot, const char* path, u64 type) {
    vfs::tick(kd);
    State& s = sb(kd, slot);
    if (s.used == 0) return 0;
    char leaf[NAME_BYTES];
    u64 parent = parent_of(kd, slot, path, leaf);
    if (parent == 0 || dot_name(leaf)) return 0;
    u64 pdir = nd(kd, parent).first;
    Hit h;
    if (dir_seek(kd, slot, pdir, leaf, false, h)) return 0;
    if (type != vfs::N_DIR) return dir_add(kd, slot, pdir, leaf, 0, A_ARCHIVE, 0);
    u64 c = clus_alloc(kd, slot);
    if (c == 0) return 0;
    // A directory that cannot be made gives its cluster back.
    if (clus_zero(kd, slot, c) == 0 || !dir_init(kd, slot, c, up_value(s, pdir)) ||
        !add_entry(kd, slot, pdir, leaf, c, A_DIR, 0, h)) {
        chain_free(kd, slot, c);
        return 0;
    }
    mark_dirty(kd, slot);
    return node_get(kd, slot, h.first, h.size, h.attr, h.sector, h.offset);
}

// The entry goes here; the chain it named, which nothing names then, is
// left in *chain for the caller to free in steps.
u64 f_unlink_inner(Kd kd, u64 slot, const char* path, u64* chain) {
    vfs::tick(kd);
    // A directory that goes may leave its clusters to another.
    fnode::last_forget(kd, slot);
    State& s = sb(kd, slot);
    if (s.used == 0) return errno_::eio;
    char leaf[NAME_BYTES];
    u64 parent = parent_of(kd, slot, path, leaf);
    if (parent == 0) return errno_::enoent;
    // "." and ".." are the directory itself and its parent, still named elsewhere.
    if (dot_name(leaf)) return errno_::einval;
    u64 pdir = nd(kd, parent).first;
    Hit h;
    if (!dir_seek(kd, slot, pdir, leaf, false, h)) return errno_::enoent;
    Hit third;
    if ((h.attr & A_DIR) != 0 && dir_nth(kd, slot, h.first, 3, nullptr, third)) return errno_::enotempty;
    if (!remove_entry(kd, slot, pdir, h)) return errno_::enoent;
    if (h.first >= 2) *chain = h.first;
    mark_dirty(kd, slot);
    return 0;
}

// Whether directory cluster inside lies in the tree of directory cluster top.
bool below(Kd kd, u64 slot, u64 top, u64 inside) {
    State& s = sb(kd, slot);
    u64 c = inside;
    for (u64 i = 0; i < UP_LEVELS; ++i) {
        if (c == top) return true;
        if (c < 2 || c == s.root) return false;
        Hit up;
        if (!dir_seek(kd, slot, c, "..", false, up)) return false;
        c = up.first == 0 ? s.root : up.first;
    }
    return true;  // deeper than any sane tree, or a loop: refuse
}

u64 f_rename_inner(Kd kd, u64 slot, const char* old_path, const char* new_path) {
    vfs::tick(kd);
    // A directory moved leads elsewhere.
    fnode::last_forget(kd, slot);
    State& s = sb(kd, slot);
    if (s.used == 0) return errno_::eio;
    char old_leaf[NAME_BYTES], new_leaf[NAME_BYTES];
    // The second walk may take the first parent's record for a new node:
    // its cluster is read at once.
    u64 op = parent_of(kd, slot, old_path, old_leaf);
    if (op == 0) return errno_::enoent;
    u64 odir = nd(kd, op).first;
    u64 np = parent_of(kd, slot, new_path, new_leaf);
    if (np == 0) return errno_::enoent;
    if (dot_name(old_leaf) || dot_name(new_leaf)) return errno_::einval;
    u64 ndir = nd(kd, np).first;
    Hit old, other;
    if (!dir_seek(kd, slot, odir, old_leaf, false, old)) return errno_::enoent;
    if (dir_seek(kd, slot, ndir, new_leaf, false, other)) return errno_::eexist;
    bool is_dir = (old.attr & A_DIR) != 0;
    // A directory moved into its own tree would be cut off from the root.
    if (is_dir && ndir != odir && old.first >= 2 && below(kd, slot, old.first, ndir)) return errno_::einval;
    // An open file keeps its record through the move: it follows the entry.
    u64 held = node_find(kd, slot, old.first, old.sector, old.offset);
    if (held != 0 && node_refs(kd, held) == 0) held = 0;
    u64 held_size = held != 0 ? nd(kd, held).size : 0;
    Hit made;
    if (!add_entry(kd, slot, ndir, new_leaf, old.first, old.attr, old.size, made)) return errno_::enospc;
    if (!remove_entry(kd, slot, odir, old)) return errno_::eio;
    if (held != 0) nd(kd, held) = Node{slot + 1, made.first, held_size, made.attr, made.sector, made.offset};
    if (is_dir && ndir != odir && old.first >= 2) {
        Hit up;
        if (dir_seek(kd, slot, old.first, "..", false, up)) {
            u64 db = buf(kd, b::dir), v = up_value(s, ndir);
            if (rd(kd, slot, up.sector, db) != 0) {
                put16(db + up.offset + 20, v >> 16 & 0xFFFF);
                put16(db + up.offset + 26, v & 0xFFFF);
                wr(kd, slot, up.sector, db);
            }
        }
    }
    return 0;
}

// The entry is emptied here, the chain it named left in *chain as for unlink.
u64 f_trunc_inner(Kd kd, u64 slot, u64 node, u64* chain) {
    vfs::tick(kd);
    if (node == 0) return errno_::ebadf;
    if (!own(kd, slot, node)) return errno_::enoent;
    Node& x = nd(kd, node);
    // A directory's clusters hold its entries.
    if ((x.attr & A_DIR) != 0) return errno_::eisdir;
    if (x.first >= 2) *chain = x.first;
    x.first = 0;
    x.size = 0;
    mark_dirty(kd, slot);
    // The chain stays taken should the entry keep naming it.
    if (entry_update(kd, slot, node) == 0) *chain = 0;
    return 0;
}

}  // namespace

namespace {

// Before a read or write: the node's chain walked (and, for a write,
// grown past its end with zeroed clusters) to the clusters the transfer
// reaches, in steps with the lock let go between them; the act then goes
// on from the cluster of off. False when there is nothing to prepare.
bool reach_before(Kd kd, u64 slot, u64 node, u64 off, u64 n, bool grow, Reach& r) {
    bool begun = false;
    for (;;) {
        u64 st = REACH_FAILED;
        u64 t = enter(kd);
        State& s = sb(kd, slot);
        if (s.used != 0 && node != 0 && own(kd, slot, node) && (nd(kd, node).attr & A_DIR) == 0 && n != 0 && off < MAX_SIZE) {
            Node& x = nd(kd, node);
            u64 cb = cluster_bytes(s);
            u64 last = grow ? off + (n < MAX_SIZE - off ? n : MAX_SIZE - off) - 1 : off;
            if (!grow && off >= x.size) {
                st = REACH_FAILED;
            } else if (x.first < 2 && grow) {
                // The first cluster, zeroed, and the entry naming it.
                u64 c = clus_alloc(kd, slot);
                if (c != 0 && clus_zero(kd, slot, c) == 0) {
                    chain_free(kd, slot, c);
                    c = 0;
                }
                if (c != 0) {
                    x.first = c;
                    entry_update(kd, slot, node);
                    mark_dirty(kd, slot);
                    st = REACH_MORE;
                }
            } else if (x.first >= 2) {
                if (!begun || r.first != x.first) r = Reach{x.first, 0, x.first, frees(kd, slot), off / cb, 0, 0};
                begun = true;
                st = reach_step(kd, slot, r, last / cb, grow);
            }
        }
        leave(kd, t);
        if (st != REACH_MORE) return begun && st == REACH_DONE;
        fs::between_steps(kd);
    }
}

// The act goes on from where the steps before it got, unless a chain was
// freed meanwhile.
void resume(Kd kd, u64 slot, u64 node, const Reach& r) {
    State& s = sb(kd, slot);
    if (r.mark == 0 || node == 0 || !own(kd, slot, node) || nd(kd, node).first != r.first || frees(kd, slot) != r.frees) return;
    s.cc_first = r.first;
    s.cc_index = r.at;
    s.cc_cluster = r.mark;
}

template <u64 (*Inner)(Kd, u64, u64, u64, u64, u64)>
u64 transfer(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n, bool grow) {
    Reach r{};
    bool ready = reach_before(kd, slot, node, off, n, grow, r);
    fs::between_steps(kd);
    u64 t = enter(kd);
    if (ready) resume(kd, slot, node, r);
    u64 got = Inner(kd, slot, node, off, kbuf, n);
    leave(kd, t);
    return got;
}

}  // namespace

u64 f_read(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n) {
    return transfer<f_read_inner>(kd, slot, node, off, kbuf, n, false);
}
u64 f_write(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n) {
    return transfer<f_write_inner>(kd, slot, node, off, kbuf, n, true);
}
u64 f_readdir(Kd kd, u64 slot, u64 dir, u64 n, char* name) {
    return fnode::locked<f_readdir_inner>(kd, slot, dir, n, name);
}
u64 f_attr(Kd kd, u64 slot, u64 node, u64 which) { return fnode::locked<f_attr_inner>(kd, slot, node, which); }
u64 f_create(Kd kd, u64 slot, const char* path, u64 type) { return fnode::locked<f_create_inner>(kd, slot, path, type); }
namespace {
// Inner under the lock, then the chain it let go of freed in steps.
template <auto Inner, typename... A>
u64 then_free(Kd kd, u64 slot, A... a) {
    u64 chain = 0;
    u64 t = enter(kd);
    u64 r = Inner(kd, slot, a..., &chain);
    leave(kd, t);
    chain_free_steps(kd, slot, chain);
    return r;
}
}  // namespace

u64 f_unlink(Kd kd, u64 slot, const char* path) { return then_free<f_unlink_inner>(kd, slot, path); }
u64 f_rename(Kd kd, u64 slot, const char* old_path, const char* new_path) {
    return fnode::locked<f_rename_inner>(kd, slot, old_path, new_path);
}
u64 f_trunc(Kd kd, u64 slot, u64 node) { return then_free<f_trunc_inner>(kd, slot, node); }

vfs::Ops& ops(vfs::Ops& rec) {
    rec = vfs::Ops{f_lookup, f_readdir, f_attr, f_read, f_write, f_create, f_unlink, f_rename, f_trunc, 0x1ff, "fat"};
    return rec;
}

u64 entry_update(Kd kd, u64 slot, u64 node) {
    Node& x = nd(kd, node);
    if (x.sector == 0) return 1;
    u64 db = buf(kd, b::dir);
    if (rd(kd, slot, x.sector, db) == 0) return 0;
    u64 p = db + x.offset % SECTOR;
    put16(p + 22, fat_time(kd));
    put16(p + 24, fat_date(kd));
    put16(p + 20, x.first >> 16 & 0xFFFF);
    put16(p + 26, x.first & 0xFFFF);
    put32(p + 28, x.size);
    return wr(kd, slot, x.sector, db);
}

u64 fat_date(Kd kd) {
    (void)kd;
    u64 y = time_::rtc_field(time_::F_YEAR), m = time_::rtc_field(time_::F_MONTH), d = time_::rtc_field(time_::F_DAY);
    if (y < 1980 || y > 2107 || m < 1 || m > 12 || d < 1 || d > 31) return 0x21;
    return (y - 1980) << 9 | m << 5 | d;
}

u64 fat_time(Kd kd) {
    (void)kd;
    u64 h = time_::rtc_field(time_::F_HOUR), m = time_::rtc_field(time_::F_MINUTE),
        s = time_::rtc_field(time_::F_SECOND);
    if (h >= 24 || m >= 60 || s >= 60) return 0;
    return h << 11 | m << 5 | s / 2;
}

void stamp(Kd kd, u64 entry) {
    u64 t = fat_time(kd), d = fat_date(kd);
    put16(entry + 14, t);
    put16(entry + 16, d);
    put16(entry + 18, d);
    put16(entry + 22, t);
    put16(entry + 24, d);
}

}  // namespace fat
