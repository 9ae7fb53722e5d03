// ofs format and mount.
#include "kernel/block/blk.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/fslock.hpp"

namespace fs {

namespace {
// Without the journal the disk's order is the volume's: bitmaps, then the
// inode table, then what names inodes and blocks. Blocks of one of these
// never name each other, so each goes to the disk as one batch.
void order_groups(Kd kd) {
    u64 starts[2] = {itable(kd), data_start(kd)};
    blk::order_groups(kd, starts, 2);
}
}  // namespace

namespace detail {
void set_version(Kd kd, u64 v);
void set_root(Kd kd, u64 r);
void set_ready(Kd kd, bool on);
// The map of inode-table blocks that may hold a free inode: the block of
// inode holds none.
void free_map_none(Kd kd, u64 inode);
void set_checking(Kd kd, bool on);
}  // namespace detail

namespace {

u64 get(u64 addr) { return ofsj::get64(addr); }
void put(u64 addr, u64 v) { ofsj::put64(addr, v); }
u64 ceil_div(u64 a, u64 b) { return a / b + (a % b != 0 ? 1 : 0); }

void set_bit(u64 bm, u64 bit) {
    u8* p = reinterpret_cast<u8*>(bm + bit / 8);
    *p = static_cast<u8>(*p | (1u << (bit % 8)));
}

void default_geometry(Kd kd) {
    geom(kd, 128, 34);
    geom_total(kd, 0);
    geom3(kd, 1, 1, 2, 128, 4, 32, 24);
}

// Format and mount switch the journal under the lock, so no transaction
// another CPU holds open can lose its staged blocks to them.
struct Section {
    Kd kd;
    u64 token;
    explicit Section(Kd k) : kd(k), token(enter(k)) { ofsj::disable(k); }
    ~Section() { leave(kd, token); }
};

}  // namespace

const char* lq() { return "fs"; }

bool format(Kd kd) { return format_as(kd, kstate::mode_on(kd, mode::ofs3fmt) ? 3 : 2, FORMAT_INODES); }

bool format_as(Kd kd, u64 ver, u64 inodes) {
    Section s(kd);
    detail::set_version(kd, ver);
    u64 t = blk::blocks(kd);
    bool v3 = ver > 2;
    u64 isz = v3 ? 256 : 128, ipb = BLOCK / isz, esz = v3 ? 264 : 32, nlen = v3 ? 256 : 24;
    u64 bmb = v3 ? ceil_div(t, 4096) : 1;
    if (bmb == 0) bmb = 1;
    if (inodes == 0) inodes = FORMAT_INODES;
    u64 it = bmb + 1, itb = ceil_div(inodes, ipb);
    u64 js = it + itb;
    u64 jl = v3 && kstate::mode_on(kd, mode::jrnlfmt) ? ofsj::AREA : 0;
    u64 ds = js + jl;
    if (t < ds + 8) return false;
    // One bitmap block covers 4096 blocks: recording more would make the
    // volume unmountable on a larger window.
    u64 total = t < bmb * 4096 ? t : bmb * 4096;
    geom3(kd, 1, bmb, it, isz, ipb, esz, nlen);
    geom(kd, inodes, ds);
    geom_j(kd, jl != 0 ? js : 0, jl);
    geom_total(kd, total);

    u64 sbuf = block_buf(kd, buf::super);
    __builtin_memset(reinterpret_cast<void*>(sbuf), 0, BLOCK);
    put(sbuf + sb::magic, MAGIC);
    put(sbuf + sb::block_size, BLOCK);
    put(sbuf + sb::total, total);
    put(sbuf + sb::inodes, inodes);
    put(sbuf + sb::bm_start, 1);
    put(sbuf + sb::itable, it);
    put(sbuf + sb::data_start, ds);
    put(sbuf + sb::root, 1);
    put(sbuf + sb::version, ver);
    if (v3) {
        put(sbuf + sb::bm_blocks, bmb);
        put(sbuf + sb::inode_size, isz);
        put(sbuf + sb::dirent_size, esz);
        put(sbuf + sb::name_len, nlen);
    }
    if (jl != 0) {
        put(sbuf + sb::jstart, js);
        put(sbuf + sb::jlen, jl);
    }

    u64 bm = block_buf(kd, buf::bitmap);
    for (u64 b = 0; b < bmb; ++b) {
        __builtin_memset(reinterpret_cast<void*>(bm), 0, BLOCK);
        u64 lo = b * 4096, hi = lo + 4096;
        for (u64 x = lo; x < hi && x < ds; ++x) set_bit(bm, x - lo);
        for (u64 x = total > lo ? total : lo; x < hi; ++x) set_bit(bm, x - lo);
        if (blk::write(kd, 1 + b, bm) == 0) return false;
    }
    u64 z = block_buf(kd, buf::zero);
    __builtin_memset(reinterpret_cast<void*>(z), 0, BLOCK);
    for (u64 i = 0; i < itb; ++i) blk::write(kd, it + i, z);

    detail::set_root(kd, 1);
    order_groups(kd);
    detail::set_ready(kd, true);
    if (inode_alloc(kd, T_DIR) != 1 || !dir_init(kd, 1, 1)) {
        detail::set_ready(kd, false);
        return false;
    }
    set_meta(kd, 1, 0755, 0, 0);
    if (jl != 0) ofsj::clear(kd, js, jl);
    if (blk::write(kd, 0, sbuf) == 0) {
        detail::set_ready(kd, false);
        return false;
    }
    blk::flush(kd);
    if (jl != 0) ofsj::setup(kd, js, jl);
    ofsj::track(kd, true);
    return true;
}

namespace {

// Files and directories unlinked while open that a crash or power loss
// left behind (link count 0): the rebuild frees them, never with a blind
// cut of what they map, which a block another inode names may be on a
// disk that says something else than its checks. A volume mounted again
// while its files are open keeps them. The scan goes in steps of
// STEP_BLOCKS table blocks, each one locked section; in between the
// volume is being checked, so no change goes in and what a step found
// stays true.
struct Scan {
    u64 inode = 1;
    bool free_seen = false;
    bool found = false;
};

// One step; false once the scan is over (found, or every inode seen).
bool orphans_step(Kd kd, Scan& s) {
    Guard g(kd);
    // The volume went (unmounted) before the scan ended.
    if (!ready(kd) || !checking(kd)) return false;
    u64 n = inode_count(kd), ipb = inodes_per_block(kd), blocks = 0;
    // The scan reads every table block: what it finds full, the search for
    // a free inode passes without reading it again.
    for (; s.inode <= n && blocks < STEP_BLOCKS; ++s.inode) {
        u64 i = s.inode, t = inode_field(kd, i, f::type);
        if (t == T_FREE) {
            s.free_seen = true;
        } else if (i != root(kd) && inode_field(kd, i, f::links) == 0 && !file::holds_ofs(kd, i)) {
            s.found = true;
            return false;
        }
        if (i % ipb == 0 || i == n) {
            if (!s.free_seen) detail::free_map_none(kd, i);
            s.free_seen = false;
            ++blocks;
        }
    }
    return s.inode <= n;
}

bool refuse(Kd kd) {
    detail::set_ready(kd, false);
    return false;
}

// The mount itself in one locked section, which leaves the volume being
// checked for the orphan scan; unclean: the superblock says the volume was
// changed without the journal since its bitmap was last rebuilt.
bool mount_in(Kd kd, bool* unclean) {
    Guard g(kd);
    // Another mount's check is under way: it keeps the volume, journal and all.
    if (checking(kd)) return false;
    ofsj::disable(kd);
    detail::set_ready(kd, false);
    geom_j(kd, 0, 0);
    u64 sbuf = block_buf(kd, buf::super);
    if (blk::read(kd, 0, sbuf) == 0) {
        klog::say(kd, 1, lq(), "Superblock nicht lesbar, kein Einhängen");
        return false;
    }
    if (get(sbuf + sb::magic) != MAGIC) {
        klog::sayh(kd, 1, lq(), "falsche Kennung im Superblock, ", get(sbuf + sb::magic));
        return false;
    }
    u64 w = blk::blocks(kd);
    u64 j = get(sbuf + sb::jstart), l = get(sbuf + sb::jlen), jend = 0;
    bool area_fits = j != 0 && l >= ofsj::AREA && add_ok(j, l, &jend) && jend <= w;
    if (area_fits) {
        u64 n = ofsj::replay(kd, j, l);
        if (n != 0) {
            serial::puts("ofsj: nachgetragen=");
            serial::dec(n);
            serial::nl();
            if (blk::read(kd, 0, sbuf) == 0 || get(sbuf + sb::magic) != MAGIC) return false;
            j = get(sbuf + sb::jstart);
            l = get(sbuf + sb::jlen);
            area_fits = j != 0 && l >= ofsj::AREA && add_ok(j, l, &jend) && jend <= w;
        }
    }
    if (get(sbuf + sb::block_size) != BLOCK) return false;
    u64 ver = get(sbuf + sb::version);
    if (ver == 0) ver = 1;
    if (ver > 3) return false;
    detail::set_version(kd, ver);
    u64 bmb = get(sbuf + sb::bm_blocks), isz = get(sbuf + sb::inode_size);
    u64 esz = get(sbuf + sb::dirent_size), nlen = get(sbuf + sb::name_len);
    if (bmb == 0) bmb = 1;
    if (isz == 0) isz = 128;
    if (esz == 0) esz = 32;
    if (nlen == 0) nlen = 24;
    if (isz < 128 || isz > 512 || BLOCK % isz != 0) return false;
    if (esz < 32 || esz > 512 || nlen < 24 || nlen + 8 > esz) return false;
    u64 bms = get(sbuf + sb::bm_start);
    if (bms == 0) return false;
    // Bitmap blocks past the window cannot exist; the bound also keeps the
    // coverage product from overflowing.
    if (bmb > w) return false;
    u64 coverage = bmb * 4096, total = get(sbuf + sb::total);
    if (coverage < w && total > coverage) return false;
    u64 ipb = BLOCK / isz, it = get(sbuf + sb::itable), bm_end = 0;
    if (!add_ok(bms, bmb, &bm_end)) return false;
    geom3(kd, bms, bmb, it, isz, ipb, esz, nlen);
    u64 inodes = get(sbuf + sb::inodes), ds = get(sbuf + sb::data_start);
    if (inodes == 0) inodes = 128;
    if (ds == 0) ds = 34;
    u64 itb = ceil_div(inodes, ipb), it_end = 0;
    if (it < bm_end || !add_ok(it, itb, &it_end) || ds < it_end || ds >= w) return false;
    geom(kd, inodes, ds);
    geom_total(kd, total == 0 || total > w ? w : total);
    u64 r = get(sbuf + sb::root);
    detail::set_root(kd, r);
    if (r == 0 || r > inodes || inode_type(kd, r) != T_DIR) {
        detail::set_root(kd, 0);
        default_geometry(kd);
        return refuse(kd);
    }
    klog::say2(kd, 1, lq(), "eingehängt, Fassung/Blöcke ", version(kd), total_blocks(kd));
    order_groups(kd);
    detail::set_ready(kd, true);
    if (area_fits && it_end <= j && jend <= ds) {
        geom_j(kd, j, l);
        ofsj::setup(kd, j, l);
    }
    bool marked = get(sbuf + sb::state) != 0;
    ofsj::track(kd, !marked);
    *unclean = marked;
    // Ready, but no change goes in before the orphan scan, and the rebuild
    // it may call for, have checked it.
    detail::set_checking(kd, true);
    return true;
}

}  // namespace

bool mount(Kd kd) {
    bool unclean = false;
    bool in = false;
    {
        // No name call is between its walk and its act as a check begins:
        // the ones that come later see it and wait.
        fslock::tree_take(kd, fslock::UPDATE);
        fslock::tree_exclusive(kd);
        in = mount_in(kd, &unclean);
        fslock::tree_give(kd);
    }
    if (!in) return false;
    if (!unclean) {
        // Between the steps the readers go on (the changers wait for the end).
        Scan s;
        do between_steps(kd);
        while (orphans_step(kd, s));
        if (!s.found) {
            {
                Guard g(kd);
                detail::set_checking(kd, false);
            }
            // The callers that waited for the check go on.
            sched::poll_kick(kd);
            return true;
        }
    }
    Rebuild r;
    // Between the steps the readers go on (the changers wait for the end).
    while (rebuild_step(kd, r)) between_steps(kd);
    // Orphans whose last holder let go meanwhile.
    reap_left(kd);
    if (r.phase == rb::DONE) {
        // One line of counts: label and number pairs.
        auto line = [](const char* const* labels, const u64* values, u64 n) {
            for (u64 i = 0; i < n; ++i) {
                serial::puts(labels[i]);
                serial::dec(values[i]);
            }
            serial::nl();
        };
        const char* const blocks[] = {"ofs: Bitmap neu  frei=", "  inodes=", "  gekürzt="};
        const u64 block_counts[] = {r.freed, r.inodes, r.cut};
        line(blocks, block_counts, 3);
        // What only a cut in a rename or a directory delete, or a damaged
        // disk, leaves to mend.
        const char* const names[] = {"ofs: Namen neu  Zähler=", "  Namen=", "  markiert="};
        const u64 name_counts[] = {r.links, r.names, r.taken};
        if (r.links != 0 || r.names != 0 || r.taken != 0) line(names, name_counts, 3);
    } else {
        serial::puts("ofs: Bitmap nicht neu\n");
    }
    return true;
}

}  // namespace fs
