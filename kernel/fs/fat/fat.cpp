// FAT32: the frame (state, nodes, buffers, lock bracket, byte routines),
// the mount probe, FSInfo and the cluster chains.
#include "kernel/fs/fat/fat.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

namespace fat {

namespace {

constexpr u64 FSINFO_LEAD = 0x41615252, FSINFO_STRUCT = 0x61417272, UNKNOWN = 0xFFFFFFFF;
constexpr u64 ENTRY_MASK = 0x0FFFFFFF;

u8* at(u64 p) { return reinterpret_cast<u8*>(p); }

u64 buf_offset(u64 which) {
    switch (which) {
        case b::fat: return layout::FAT_BUF_FAT;
        case b::dir: return layout::FAT_BUF_DIR;
        case b::data: return layout::FAT_BUF_DATA;
        case b::lfn: return layout::FAT_BUF_LFN;
        default: return layout::FAT_BUF_SEARCH;
    }
}

// A cluster whose block lies inside the data area and whose entry inside the FAT.
bool real(State& s, u64 c) { return c >= 2 && c <= s.count + 1; }

// The FAT sector index of a cluster's entry.
u64 fat_sector_of(u64 cluster) { return cluster * 4 / SECTOR; }

}  // namespace

// State, nodes, buffers.

u64 buf(Kd kd, u64 which) { return kd + buf_offset(which); }

// Byte and text routines.


void put16(u64 p, u64 v) {
    at(p)[0] = static_cast<u8>(v & 0xFF);
    at(p)[1] = static_cast<u8>((v >> 8) & 0xFF);
}

void put32(u64 p, u64 v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, (v >> 16) & 0xFFFF);
}

u64 upper(u64 c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
u64 lower(u64 c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

u64 rd(Kd kd, u64 slot, u64 block, u64 buffer) { return blk::read_on(kd, mnt::dev(kd, slot), block, buffer); }
u64 wr(Kd kd, u64 slot, u64 block, u64 buffer) { return blk::write_on(kd, mnt::dev(kd, slot), block, buffer); }

u64 segment(const char* path, u64 pos, char* out, u64 cap) {
    while (path[pos] == '/') ++pos;
    u64 n = 0;
    for (; path[pos] != 0 && path[pos] != '/'; ++pos)
        if (n + 1 < cap) out[n++] = path[pos];
    out[n] = 0;
    return pos;
}

bool name_eq(const char* a, const char* b) {
    u64 i = 0;
    for (; a[i] != 0 && b[i] != 0; ++i)
        if (upper(static_cast<u8>(a[i])) != upper(static_cast<u8>(b[i]))) return false;
    return a[i] == 0 && b[i] == 0;
}

u64 copy_name(char* dst, const char* src, u64 cap) {
    u64 n = 0;
    for (; src[n] != 0 && n + 1 < cap; ++n) dst[n] = src[n];
    dst[n] = 0;
    return n;
}

// Nodes.

u64 node_find(Kd kd, u64 slot, u64 first, u64 sector, u64 offset) {
    for (u64 id = 1; id <= NODES; ++id) {
        Node& n = nd(kd, id);
        if (n.tag == slot + 1 && n.sector == sector && n.offset == offset && n.first == first) return id;
    }
    return 0;
}

namespace {
u64& refs(Kd kd, u64 id) { return *reinterpret_cast<u64*>(kd + layout::FAT_REFS + ((id - 1) % NODES) * 8); }
}  // namespace

u64 node_refs(Kd kd, u64 id) { return id >= 1 && id <= NODES ? refs(kd, id) : 0; }

u64 node_get(Kd kd, u64 slot, u64 first, u64 size, u64 attr, u64 sector, u64 offset) {
    u64 id = node_find(kd, slot, first, sector, offset);
    if (id != 0) {
        nd(kd, id).size = size;
        nd(kd, id).attr = attr;
        return id;
    }
    // A free record first, then one no open file holds, of any FAT mount:
    // the entry it stood for is on disk and makes a new record when met
    // again.
    u64 pick = 0;
    for (id = 1; id <= NODES && pick == 0; ++id)
        if (nd(kd, id).tag == 0 && refs(kd, id) == 0) pick = id;
    for (id = 1; id <= NODES && pick == 0; ++id)
        if (refs(kd, id) == 0) pick = id;
    if (pick == 0) return 0;
    nd(kd, pick) = Node{slot + 1, first, size, attr, sector, offset};
    return pick;
}

void node_forget(Kd kd, u64 id) {
    if (id < 1 || id > NODES) return;
    Node& x = nd(kd, id);
    if (refs(kd, id) == 0) {
        x = Node{};
        return;
    }
    // Still open: the record stays the mount's, out of every lookup, until
    // the last holder lets go.
    x.first = 0;
    x.size = 0;
    x.sector = REMOVED;
    x.offset = 0;
}

void node_hold(Kd kd, u64 node) {
    if (node < 1 || node > NODES) return;
    u64 t = enter(kd);
    refs(kd, node) += 1;
    leave(kd, t);
}

void node_drop(Kd kd, u64 node) {
    if (node < 1 || node > NODES) return;
    u64 t = enter(kd);
    if (refs(kd, node) > 0) refs(kd, node) -= 1;
    leave(kd, t);
}

void release(Kd kd, u64 slot) {
    fnode::last_forget(kd, slot);
    for (u64 id = 1; id <= NODES; ++id)
        if (nd(kd, id).tag == slot + 1) {
            nd(kd, id) = Node{};
            refs(kd, id) = 0;
        }
}

// Mount probe.

namespace {

u64 refuse(u64 reason) {
    serial::puts("fat: not fat32 (");
    serial::dec(reason);
    serial::nl();
    return 0;
}

u64 mount_probe_inner(Kd kd, u64 slot) {
    fnode::last_forget(kd, slot);
    u64 start = mnt::first(kd, slot);
    State& s = sb(kd, slot);
    s.used = 0;
    u64 bs = buf(kd, b::dir);
    if (rd(kd, slot, start, bs) == 0) return 0;
    if (at(bs)[510] != 0x55 || at(bs)[511] != 0xAA) return refuse(why::signature);
    if (le16(bs + 11) != SECTOR) return refuse(why::sector_size);
    u64 spc = at(bs)[13], reserved = le16(bs + 14), nfats = at(bs)[16];
    if (spc == 0 || reserved == 0 || nfats == 0) return refuse(why::zero_field);
    u64 fat_size = le32(bs + 36);
    if (le16(bs + 17) != 0 || le16(bs + 22) != 0 || fat_size == 0) return refuse(why::not_fat32);
    u64 root = le32(bs + 44);
    if (root < 2) return refuse(why::root);
    u64 total = le16(bs + 19) != 0 ? le16(bs + 19) : le32(bs + 32);
    u64 meta = reserved + nfats * fat_size;
    if (total <= meta) return refuse(why::no_data);
    u64 count = (total - meta) / spc;
    // A FAT too short for the data area would put the entries of its last
    // clusters into the next copy or the data: those clusters do not exist.
    u64 entries = fat_size * (SECTOR / 4);
    if (count + 2 > entries) count = entries - 2;
    u64 fsinfo = le16(bs + 48);

    s = State{};
    s.spc = spc;
    s.fat_start = start + reserved;
    s.data_start = start + meta;
    s.root = root;
    s.count = count;
    s.fat_size = fat_size;
    s.nfats = nfats;
    s.used = 1;
    s.fsinfo = fsinfo;
    s.hint = 2;
    fsinfo_load(kd, slot);
    serial::puts("fat: spc=");
    serial::dec(spc);
    serial::puts(" clusters=");
    serial::dec(count);
    serial::puts(" root=");
    serial::dec(root);
    serial::nl();
    // The mount table keeps the root's id for walks into the mount: the
    // record stays this mount's until unmount.
    u64 id = node_get(kd, slot, root, 0, A_DIR, 0, 0);
    if (id != 0 && refs(kd, id) == 0) refs(kd, id) = 1;
    return id;
}

u64 sync_inner(Kd kd, u64 slot) {
    State& s = sb(kd, slot);
    if (s.used == 0) return 0;
    if (s.free_known == 0) {
        u64 fb = buf(kd, b::fat), loaded = ~0ull, n = 0;
        for (u64 c = 2; c <= s.count + 1; ++c) {
            u64 sec = fat_sector_of(c);
            if (sec >= s.fat_size) break;
            if (sec != loaded) {
                if (rd(kd, slot, s.fat_start + sec, fb) == 0) return n;
                loaded = sec;
            }
            if ((le32(fb + c * 4 % SECTOR) & ENTRY_MASK) == 0) ++n;
        }
        s.free = n;
        s.free_known = 1;
    }
    fsinfo_store(kd, slot, 1);
    s.dirty = 0;
    return s.free;
}

// Reads the FSInfo sector into the data buffer; its address when it exists
// and both signatures hold, else 0.
u64 fsinfo_read(Kd kd, u64 slot) {
    State& s = sb(kd, slot);
    if (s.fsinfo == 0 || s.fsinfo == 0xFFFF) return 0;
    u64 p = buf(kd, b::data);
    if (rd(kd, slot, mnt::first(kd, slot) + s.fsinfo, p) == 0) return 0;
    if (le32(p) != FSINFO_LEAD || le32(p + 484) != FSINFO_STRUCT) return 0;
    return p;
}

}  // namespace

u64 mount_probe(Kd kd, u64 slot) {
    u64 t = enter(kd);
    u64 r = mount_probe_inner(kd, slot);
    leave(kd, t);
    return r;
}

u64 sync(Kd kd, u64 slot) {
    u64 t = enter(kd);
    u64 r = sync_inner(kd, slot);
    leave(kd, t);
    return r;
}

// FSInfo and the free count.

void fsinfo_load(Kd kd, u64 slot) {
    State& s = sb(kd, slot);
    u64 p = fsinfo_read(kd, slot);
    if (p == 0) return;
    u64 free = le32(p + 488), next = le32(p + 492);
    if (free == UNKNOWN || free > s.count) return;
    s.free = free;
    s.free_known = 1;
    s.hint = next > 1 && next < s.count + 2 ? next : 2;
}

void fsinfo_store(Kd kd, u64 slot, u64 clean) {
    State& s = sb(kd, slot);
    u64 p = fsinfo_read(kd, slot);
    if (p == 0) return;
    put32(p + 488, clean != 0 ? s.free : UNKNOWN);
    put32(p + 492, clean != 0 ? 2 : UNKNOWN);
    wr(kd, slot, mnt::first(kd, slot) + s.fsinfo, p);
}

void mark_dirty(Kd kd, u64 slot) {
    State& s = sb(kd, slot);
    if (s.dirty == 1) return;
    s.dirty = 1;
    fsinfo_store(kd, slot, 0);
}

void free_add(Kd kd, u64 slot, u64 n) {
    State& s = sb(kd, slot);
    if (s.free_known != 0) s.free += n;
}

void free_sub(Kd kd, u64 slot, u64 n) {
    State& s = sb(kd, slot);
    if (s.free_known == 0) return;
    if (s.free >= n)
        s.free -= n;
    else
        s.free_known = 0;
}

// FAT entries.

u64 fat_get(Kd kd, u64 slot, u64 cluster) {
    State& s = sb(kd, slot);
    // An entry outside the FAT reads as an end of chain: never followed,
    // never taken as free.
    if (fat_sector_of(cluster) >= s.fat_size) return EOC;
    u64 fb = buf(kd, b::fat);
    if (rd(kd, slot, s.fat_start + fat_sector_of(cluster), fb) == 0) return 0;
    return le32(fb + cluster * 4 % SECTOR) & ENTRY_MASK;
}

u64 fat_set(Kd kd, u64 slot, u64 cluster, u64 value) {
    State& s = sb(kd, slot);
    if (fat_sector_of(cluster) >= s.fat_size) return 0;
    u64 fb = buf(kd, b::fat);
    for (u64 i = 0; i < s.nfats; ++i) {
        u64 block = s.fat_start + i * s.fat_size + fat_sector_of(cluster);
        if (rd(kd, slot, block, fb) == 0) return 0;
        u64 p = fb + cluster * 4 % SECTOR;
        put32(p, (le32(p) & 0xF0000000) | (value & ENTRY_MASK));
        if (wr(kd, slot, block, fb) == 0) return 0;
    }
    return 1;
}

bool is_eoc(u64 entry) { return entry >= 0x0FFFFFF8; }

u64 clus_lba(Kd kd, u64 slot, u64 cluster) {
    State& s = sb(kd, slot);
    return s.data_start + (cluster - 2) * s.spc;
}

namespace {

// The FAT sectors a step touches, one at a time in the FAT buffer: each is
// read once and, when changed, written to every copy before the next is
// read, so what a step changed reaches the disk in the order it changed
// it. Counts its commands against the step's.
struct Fat {
    Kd kd;
    u64 slot;
    bool unbounded;  // one call's whole work in its hold
    u64 fb = 0, sec = ~0ull, cmds = 0;
    bool dirty = false, failed = false;

    Fat(Kd k, u64 s, bool all) : kd(k), slot(s), unbounded(all), fb(buf(k, b::fat)) {}
    State& st() const { return sb(kd, slot); }
    // Cluster c's entry still fits the step (the first sector always does).
    bool fits(u64 c) const {
        return unbounded || cmds == 0 || fat_sector_of(c) == sec || cmds + 1 + st().nfats <= STEP_COMMANDS;
    }
    bool flush() {
        if (!dirty || failed) return !failed;
        dirty = false;
        State& s = st();
        for (u64 i = 0; i < s.nfats; ++i) {
            ++cmds;
            if (wr(kd, slot, s.fat_start + i * s.fat_size + sec, fb) == 0) failed = true;
        }
        return !failed;
    }
    bool load(u64 c) {
        u64 want = fat_sector_of(c);
        if (failed || want >= st().fat_size) return false;
        if (want == sec) return true;
        if (!flush()) return false;
        ++cmds;
        sec = ~0ull;
        if (rd(kd, slot, st().fat_start + want, fb) == 0) {
            failed = true;
            return false;
        }
        sec = want;
        return true;
    }
    // An entry outside the FAT, or that cannot be read, is an end of chain.
    u64 get(u64 c) { return load(c) ? le32(fb + c * 4 % SECTOR) & ENTRY_MASK : EOC; }
    bool set(u64 c, u64 v) {
        if (!load(c)) return false;
        u64 p = fb + c * 4 % SECTOR;
        put32(p, (le32(p) & 0xF0000000) | (v & ENTRY_MASK));
        dirty = true;
        return true;
    }
};

u64& frees_word(Kd kd, u64 slot) { return *reinterpret_cast<u64*>(kd + layout::FAT_FREES + (slot % MOUNTS) * 8); }

// The first free cluster from the hint on, wrapping round to cluster 2,
// as far as the step reaches; the hint moves past the taken ones looked
// at, and *passed counts them (all of them: the volume is full). 0 when
// none was found.
u64 free_find(Fat& f, u64* passed) {
    State& s = f.st();
    u64 last = s.count + 1;
    u64 c = s.hint < 2 || s.hint > last ? 2 : s.hint;
    while (*passed < s.count && f.fits(c)) {
        u64 e = f.get(c);
        if (f.failed) return 0;
        if (e == 0) {
            s.hint = c;
            return c;
        }
        ++*passed;
        c = c == last ? 2 : c + 1;
        s.hint = c;
    }
    return 0;
}

// A free cluster found in f's step, marked as a chain of one, the hint
// past it; 0 when there was none within the step.
u64 take_free(Kd kd, u64 slot, Fat& f, u64* passed) {
    u64 c = free_find(f, passed);
    if (c == 0 || !f.set(c, EOC)) return 0;
    State& s = f.st();
    s.hint = c + 1;
    free_sub(kd, slot, 1);
    return c;
}

}  // namespace

u64 clus_alloc(Kd kd, u64 slot) {
    Fat f(kd, slot, true);
    u64 passed = 0;
    u64 c = take_free(kd, slot, f, &passed);
    return f.flush() ? c : 0;
}

u64 frees(Kd kd, u64 slot) { return frees_word(kd, slot); }

u64 chain_free_step(Kd kd, u64 slot, u64 c) {
    State& s = sb(kd, slot);
    s.cc_first = s.cc_index = s.cc_cluster = 0;
    frees_word(kd, slot) += 1;
    Fat f(kd, slot, false);
    while (real(s, c) && f.fits(c)) {
        u64 next = f.get(c);
        // A free entry ends the chain: it was never part of it, or the
        // chain ran back into what was freed already.
        if (f.failed || next == 0) {
            c = 0;
            break;
        }
        f.set(c, 0);
        free_add(kd, slot, 1);
        c = next;
    }
    if (!f.flush()) return 0;
    return real(s, c) ? c : 0;
}

void chain_free(Kd kd, u64 slot, u64 first) {
    for (u64 c = first; c != 0;) c = chain_free_step(kd, slot, c);
}

void chain_free_steps(Kd kd, u64 slot, u64 first) {
    u64 dev = mnt::dev(kd, slot), start = mnt::first(kd, slot);
    for (u64 c = first; c != 0;) {
        fs::between_steps(kd);
        u64 t = enter(kd);
        bool same = mnt::used(kd, slot) && sb(kd, slot).used != 0 && mnt::dev(kd, slot) == dev &&
                    mnt::first(kd, slot) == start;
        c = same ? chain_free_step(kd, slot, c) : 0;
        leave(kd, t);
    }
}

u64 reach_step(Kd kd, u64 slot, Reach& r, u64 n, bool grow) {
    State& s = sb(kd, slot);
    if (!real(s, r.first)) return REACH_FAILED;
    // A chain freed meanwhile may have taken the clusters walked so far.
    if (r.frees != frees_word(kd, slot) || !real(s, r.cluster) || r.index > n) {
        r.index = 0;
        r.cluster = r.first;
        r.frees = frees_word(kd, slot);
        r.passed = 0;
        r.mark = 0;
    }
    if (s.cc_first == r.first && real(s, s.cc_cluster) && s.cc_index <= n && s.cc_index > r.index &&
        (r.index > r.at || s.cc_index <= r.at)) {
        r.index = s.cc_index;
        r.cluster = s.cc_cluster;
    }
    if (r.index == r.at) r.mark = r.cluster;
    Fat f(kd, slot, false);
    // Every step goes at least one cluster on or looks at one more FAT
    // sector, whatever a cluster's and the FATs' size make its commands
    // cost; else the next step would begin where this one did.
    const u64 from = r.index, looked = r.passed;
    auto moved = [&] { return r.index != from || r.passed != looked; };
    while (r.index < n) {
        if (!f.fits(r.cluster)) break;
        u64 next = f.get(r.cluster);
        if (f.failed) return REACH_FAILED;
        if (!real(s, next)) {
            // A chain that names a cluster outside the volume ends there for
            // reading; growing it would cut off that tail.
            if (!grow || (next >= 2 && !is_eoc(next))) {
                f.flush();
                return REACH_FAILED;
            }
            // A new cluster costs its zeroing and its sector's writes.
            if (moved() && f.cmds + s.spc + s.nfats + 1 > STEP_COMMANDS) break;
            next = take_free(kd, slot, f, &r.passed);
            if (next == 0) {
                if (f.failed || r.passed >= s.count) {
                    f.flush();
                    return REACH_FAILED;
                }
                // No FAT sector beside this one fits a step of many FATs.
                if (!moved()) {
                    f.unbounded = true;
                    continue;
                }
                if (!f.flush()) return REACH_FAILED;
                break;
            }
            r.passed = 0;
            // Zeroed before anything names it, named once it is ended.
            if (clus_zero(kd, slot, next) == 0 || !f.set(r.cluster, next)) {
                f.flush();
                return REACH_FAILED;
            }
            f.cmds += s.spc;
        }
        r.cluster = next;
        ++r.index;
        if (r.index == r.at) r.mark = r.cluster;
    }
    if (!f.flush()) return REACH_FAILED;
    if (r.index < n) return REACH_MORE;
    if (r.mark != 0 && r.at <= n) {
        s.cc_first = r.first;
        s.cc_index = r.at;
        s.cc_cluster = r.mark;
    }
    return REACH_DONE;
}

u64 clus_zero(Kd kd, u64 slot, u64 cluster) {
    u64 p = buf(kd, b::data);
    zero(p, SECTOR);
    u64 lba = clus_lba(kd, slot, cluster);
    for (u64 i = 0; i < sb(kd, slot).spc; ++i)
        if (wr(kd, slot, lba + i, p) == 0) return 0;
    return 1;
}

u64 chain_at(Kd kd, u64 slot, u64 first, u64 n, u64 grow) {
    State& s = sb(kd, slot);
    if (!real(s, first)) return 0;
    u64 i = 0, c = first;
    if (s.cc_first == first && s.cc_cluster >= 2 && s.cc_index <= n) {
        i = s.cc_index;
        c = s.cc_cluster;
    }
    while (i < n) {
        u64 next = fat_get(kd, slot, c);
        if (!real(s, next)) {
            // A chain that names a cluster outside the volume ends there
            // for reading; growing it would cut off that tail, so it stops.
            if (grow == 0 || (next >= 2 && !is_eoc(next))) return 0;
            next = clus_alloc(kd, slot);
            if (next == 0) return 0;
            if (fat_set(kd, slot, c, next) == 0 || clus_zero(kd, slot, next) == 0) return 0;
        }
        c = next;
        ++i;
    }
    s.cc_first = first;
    s.cc_index = n;
    s.cc_cluster = c;
    return c;
}

u64 dir_sectors(Kd kd, u64 slot, u64 first) {
    State& s = sb(kd, slot);
    u64 n = 0, c = first;
    for (u64 k = 0; k < 65536 && real(s, c); ++k) {
        n += s.spc;
        u64 next = fat_get(kd, slot, c);
        if (is_eoc(next)) break;
        c = next;
    }
    return n;
}

u64 dir_sector(Kd kd, u64 slot, u64 first, u64 i) {
    State& s = sb(kd, slot);
    u64 c = chain_at(kd, slot, first, i / s.spc, 0);
    return c == 0 ? 0 : clus_lba(kd, slot, c) + i % s.spc;
}

}  // namespace fat
