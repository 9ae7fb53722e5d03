// ofs: the lock and mounted state, the inode table, block allocation and
// mapping, and the data path. Directories, paths and name operations are in
// fs_dir.cpp, format and mount in fs_mount.cpp.
#include "kernel/fs/fs.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/dirx.hpp"
#include "kernel/fs/nidx.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/fs/ofsm.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/time/time.hpp"
#include "kernel/sync/fslock.hpp"

namespace fs {

namespace {

// Geometry words, in order.
namespace gw {
constexpr u64 inodes = 0, data_start = 1, bm_start = 2, bm_blocks = 3, itable = 4, inode_bytes = 5, ipb = 6,
              dirent = 7, name_len = 8, hint = 9, total = 10, jstart = 11, jlen = 12, version = 13, root = 14,
              // No inode below it is free: where the search for a free one starts.
              ino_hint = 15;
constexpr u64 COUNT = 16;
}

void map_fill(Kd kd);
void bmap_fill(Kd kd);

u64& gword(Kd kd, u64 f) { return reinterpret_cast<u64*>(kd + layout::OFS_GEOMETRY)[index_in(f, gw::COUNT)]; }
u64 or_default(Kd kd, u64 f, u64 dflt) {
    u64 v = gword(kd, f);
    return v != 0 ? v : dflt;
}

// The free blocks and inodes as last counted, valid while the journal has
// dropped no transaction since (gen is the drop count + 1; 0: count again),
// and whose write the kernel makes now (0: the current task's; else the
// slot + 1, sched::SLOTS + 1 for the kernel's own).
namespace sh {
constexpr u64 gen = 0, blocks = 1, inodes = 2, writer = 3;
constexpr u64 COUNT = 4;
}
u64& sword(Kd kd, u64 f) { return reinterpret_cast<u64*>(kd + layout::OFS_SHARE)[index_in(f, sh::COUNT)]; }

constexpr u64 TOKEN_NESTED = 1ull << 63;
// A bound of reads that is none.
constexpr u64 ALL = ~0ull;

u64 get(u64 addr) { return ofsj::get64(addr); }
void put(u64 addr, u64 v) { ofsj::put64(addr, v); }
void zero_block(u64 b) { __builtin_memset(reinterpret_cast<void*>(b), 0, BLOCK); }
void copy_bytes(u64 dst, u64 src, u64 n) {
    __builtin_memcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n);
}

bool inode_valid(Kd kd, u64 inode) { return inode != 0 && inode <= inode_count(kd); }

// Blocks a pointer may name: the data area inside the bitmap's coverage. A
// pointer elsewhere comes from a damaged disk and is never followed, so no
// write through it can land on the superblock, bitmap, inodes or journal.
bool data_block(Kd kd, u64 b) {
    return b >= data_start(kd) && b < total_blocks(kd) && b < max_blocks(kd);
}

}  // namespace

// ---- Lock and state --------------------------------------------------------

u64 enter(Kd kd) {
    u64 token = fslock::enter(kd);
    bool nested = (token & TOKEN_NESTED) != 0;
    ofsj::begin(kd);
    if (!nested) ofsm::enter(kd);
    return token;
}

void leave(Kd kd, u64 token) {
    ofsj::commit(kd);
    if ((token & TOKEN_NESTED) == 0) ofsj::settle(kd);
    fslock::leave(kd, token);
}

bool free(Kd kd) { return !fslock::mine(kd); }
bool ready(Kd kd) { return kstate::get(kd, layout::OFS_MOUNTED) != 0; }

u64 version(Kd kd) {
    if (kstate::mode_on(kd, mode::ofsv2raw)) return 2;
    return or_default(kd, gw::version, 1);
}

u64 directs(Kd kd) { return version(kd) < 2 ? 11 : 8; }

u64 ptr_trees(Kd kd, PtrTree (&out)[3]) {
    u64 d = directs(kd);
    out[0] = {f::single, 0, d, 1};
    out[1] = {f::dbl, 1, d + 64, 64};
    out[2] = {f::triple, 2, d + 64 + 4096, 4096};
    return version(kd) >= 3 ? 3 : 2;
}

u64 total_blocks(Kd kd) {
    u64 t = gword(kd, gw::total), w = blk::blocks(kd);
    return t != 0 && t <= w ? t : w;
}

u64 max_blocks(Kd kd) { return bm_blocks(kd) * 4096; }

u64 max_file(Kd kd) {
    u64 blocks = directs(kd) + 64 + 4096;
    if (version(kd) >= 3) blocks += 262144;
    return blocks * BLOCK;
}

u64 bitmap_needed(u64 n) { return n / 4096 + (n % 4096 != 0 ? 1 : 0); }
bool journal_on(Kd kd) { return ofsj::enabled(kd); }
bool follows_links(Kd kd) { return !kstate::mode_on(kd, mode::nolinks); }
u64 now(Kd kd) { return time_::now_sec(kd); }
u64 root(Kd kd) { return gword(kd, gw::root); }
bool read_only(Kd kd) { return ofsj::stuck(kd); }

namespace {
// The check words: the volume is being checked; the rebuild's step runs
// (its holder has the state lock, so no other caller sees it set).
namespace ck {
constexpr u64 on = 0, step = 1;
}
u64 ckw(Kd kd, u64 w) { return kstate::get(kd, layout::OFS_CHECK + 8 * index_in(w, 2)); }
}  // namespace

bool checking(Kd kd) { return ckw(kd, ck::on) != 0; }
bool refuses(Kd kd) { return read_only(kd) || (checking(kd) && ckw(kd, ck::step) == 0); }

void wait_checked(Kd kd) {
    ready_to_make(kd);
    bool waited = false;
    while (checking(kd) && ready(kd) && !fslock::mine(kd) && fslock::can_sleep(kd)) {
        waited = true;
        u64 seq = sched::poll_seq(kd);
        if (!checking(kd)) break;
        // The rebuild's end kicks the pollers; the deadline only bounds a
        // missed kick.
        sched::poll_sleep(kd, seq, kstate::get(kd, layout::TICKS) + 10);
    }
    // During the check there was nothing to look for; what it left unknown
    // is looked for now in steps, not in the act's hold.
    if (waited) ready_to_make(kd);
}

namespace {
// The caller may wait for the check: it can sleep and holds no state lock.
bool may_wait(Kd kd) { return !fslock::mine(kd) && fslock::can_sleep(kd); }
// Under the lock: a check began after the caller's wait; it waits again.
bool check_began(Kd kd, bool waits) { return waits && checking(kd) && ready(kd); }
}  // namespace

namespace detail {
// Under the state lock; the rebuild's end kicks the waiters once it let go.
void set_checking(Kd kd, bool on) { kstate::set(kd, layout::OFS_CHECK + 8 * ck::on, on ? 1 : 0); }
void set_stepping(Kd kd, bool on) { kstate::set(kd, layout::OFS_CHECK + 8 * ck::step, on ? 1 : 0); }
}  // namespace detail

u64 inode_count(Kd kd) { return or_default(kd, gw::inodes, 128); }
u64 data_start(Kd kd) { return or_default(kd, gw::data_start, 34); }
u64 bm_start(Kd kd) { return or_default(kd, gw::bm_start, 1); }
u64 bm_blocks(Kd kd) { return or_default(kd, gw::bm_blocks, 1); }
u64 bitmap_blocks(Kd kd) { return bm_blocks(kd); }
u64 itable(Kd kd) { return or_default(kd, gw::itable, 2); }
u64 inode_bytes(Kd kd) { return or_default(kd, gw::inode_bytes, 128); }
u64 inodes_per_block(Kd kd) { return or_default(kd, gw::ipb, 4); }
u64 dirent_size(Kd kd) { return or_default(kd, gw::dirent, 32); }
u64 name_len(Kd kd) { return or_default(kd, gw::name_len, 24); }
u64 journal_start(Kd kd) { return gword(kd, gw::jstart); }
u64 journal_blocks(Kd kd) { return gword(kd, gw::jlen); }
u64 hint(Kd kd) { return gword(kd, gw::hint); }

void geom(Kd kd, u64 inodes, u64 ds) {
    gword(kd, gw::inodes) = inodes;
    gword(kd, gw::data_start) = ds;
    gword(kd, gw::ino_hint) = 1;
    map_fill(kd);
}

void geom3(Kd kd, u64 bitmap_start, u64 bitmap_blocks, u64 inode_table, u64 inode_size, u64 ipb, u64 entry_size,
           u64 nlen) {
    gword(kd, gw::bm_start) = bitmap_start;
    gword(kd, gw::bm_blocks) = bitmap_blocks;
    gword(kd, gw::itable) = inode_table;
    gword(kd, gw::inode_bytes) = inode_size;
    gword(kd, gw::ipb) = ipb;
    gword(kd, gw::dirent) = entry_size;
    gword(kd, gw::name_len) = nlen;
    gword(kd, gw::hint) = 0;
    bmap_fill(kd);
}

void geom_j(Kd kd, u64 js, u64 jl) {
    gword(kd, gw::jstart) = js;
    gword(kd, gw::jlen) = jl;
}

void geom_total(Kd kd, u64 total) { gword(kd, gw::total) = total; }

namespace detail {
void set_version(Kd kd, u64 v) { gword(kd, gw::version) = v; }
void set_root(Kd kd, u64 r) { gword(kd, gw::root) = r; }
void set_ready(Kd kd, bool on) {
    sword(kd, sh::gen) = 0;
    __builtin_memset(reinterpret_cast<void*>(kd + layout::OFS_TALLY), 0, 5 * 8);
    map_fill(kd);
    bmap_fill(kd);
    if (checking(kd)) set_checking(kd, false);
    set_stepping(kd, false);
    dirx::clear(kd);
    dirx::changed_all(kd);
    ofsm::clear(kd);
    kstate::set(kd, layout::OFS_MOUNTED, on ? 1 : 0);
}
}  // namespace detail

u64 block_buf(Kd kd, u64 which) { return kd + layout::OFS_BUFFERS + index_in(which, 8) * BLOCK; }

char* path_buf(Kd kd, u64 which) {
    u64 i = index_in(which, 9);
    u64 off = i < 4 ? i * 256 : 4 * 256 + (i - 4) * PATH_BYTES;
    return reinterpret_cast<char*>(kd + layout::OFS_PATH_AREA + off);
}

// ---- Race self-test --------------------------------------------------------

u64 race_ino(Kd kd, u64 cpu) {
    u64 ipb = inodes_per_block(kd);
    if (ipb == 0) return 1;
    u64 n = 0;
    if (!mul_ok(cpu, ipb, &n) || !add_ok<u64>(n, 1, &n)) return 1;
    return n > inode_count(kd) ? 1 : n;
}

u64 race_soll(Kd kd, u64 cpu) { return inode_get(kd, race_ino(kd, cpu), f::type); }

u64 race_core(Kd kd, u64 cpu, u64 expect, u64 n, bool blind) {
    u64 ino = race_ino(kd, cpu), bad = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 v = blind ? inode_get_blind(kd, ino, f::type) : inode_get(kd, ino, f::type);
        if (v != expect) ++bad;
    }
    return bad;
}

// The blind readers share a block of their own, so they only ever disturb
// each other, never an operation holding the lock.
u64 inode_get_blind(Kd kd, u64 inode, u64 offset) {
    if (!inode_valid(kd, inode) || offset + 8 > inode_bytes(kd)) return 0;
    u64 b = kd + layout::OFS_BLIND;
    if (blk::read(kd, inode_block_of(kd, inode), b) == 0) return 0;
    return get(b + inode_off(kd, inode) + offset);
}

// ---- The host root's reserve ----------------------------------------------

namespace {

u64 alloc_limit(Kd kd) {
    u64 t = total_blocks(kd), m = max_blocks(kd);
    return t < m ? t : m;
}

u64 drop_gen(Kd kd) { return wrap_add<u64>(ofsj::counter(kd, ofsj::g::drops), 1); }
bool counted(Kd kd) { return sword(kd, sh::gen) == drop_gen(kd); }

// The counts made in steps between other calls: begun at a drop count (gen,
// 0: none under way), the next inode to look at and how many below it are
// in use, then the next block and how many below it are free. A change of
// an inode or a block below its cursor is counted as it is made.
namespace ta {
constexpr u64 gen = 0, cursor = 1, used = 2, bcursor = 3, bfree = 4;
constexpr u64 COUNT = 5;
}
u64& tword(Kd kd, u64 f) { return reinterpret_cast<u64*>(kd + layout::OFS_TALLY)[index_in(f, ta::COUNT)]; }

// An inode became used (or free) while the count is under way.
void tally_change(Kd kd, u64 inode, bool used) {
    if (tword(kd, ta::gen) == 0 || inode >= tword(kd, ta::cursor)) return;
    u64& u = tword(kd, ta::used);
    if (used) ++u;
    else if (u > 0) --u;
}

// A block taken (or freed) while the count is under way.
void tally_block(Kd kd, u64 block, bool freed) {
    if (tword(kd, ta::gen) == 0 || block >= tword(kd, ta::bcursor)) return;
    u64& f = tword(kd, ta::bfree);
    if (freed) ++f;
    else if (f > 0) --f;
}

// The clear bits of bitmap buffer bm for blocks [from, to), all in one
// bitmap block.
u64 clear_bits(u64 bm, u64 from, u64 to) {
    u64 count = 0;
    for (u64 b = from; b < to;) {
        u8 byte = *reinterpret_cast<const u8*>(bm + bm_byte(b));
        if (b % 8 == 0 && to - b >= 8) {
            count += 8 - static_cast<u64>(__builtin_popcount(byte));
            b += 8;
        } else {
            if ((byte & (1u << (b % 8))) == 0) ++count;
            ++b;
        }
    }
    return count;
}

// Counts on through at most *left table and bitmap blocks (all with
// *left ALL), taking what it read off *left; true once the free counts are
// known. Under the lock; the inode and bitmap buffers are used.
bool count_step(Kd kd, u64* left) {
    if (counted(kd)) return true;
    u64 g = drop_gen(kd);
    if (tword(kd, ta::gen) != g) {
        tword(kd, ta::gen) = g;
        tword(kd, ta::cursor) = 1;
        tword(kd, ta::used) = 0;
        tword(kd, ta::bcursor) = 0;
        tword(kd, ta::bfree) = 0;
    }
    auto may_read = [&] { return *left > 0; };
    auto took = [&] {
        if (*left != ALL) --*left;
    };
    u64 n = inode_count(kd), ipb = inodes_per_block(kd), bytes = inode_bytes(kd), b = block_buf(kd, buf::inode);
    u64 i = tword(kd, ta::cursor), used = tword(kd, ta::used);
    for (; i <= n && may_read(); took()) {
        u64 blk_no = inode_block_of(kd, i);
        bool ok = ofsj::read(kd, blk_no, b);
        for (; i <= n && inode_block_of(kd, i) == blk_no; ++i)
            if (ok && get(b + ((i - 1) % ipb) * bytes + f::type) != T_FREE) ++used;
    }
    tword(kd, ta::cursor) = i;
    tword(kd, ta::used) = used;
    if (i <= n) return false;
    // Then the bitmap, as free_blocks counts it, a block at a time.
    u64 limit = alloc_limit(kd), at = tword(kd, ta::bcursor), free = tword(kd, ta::bfree);
    u64 bm = block_buf(kd, buf::bitmap);
    for (; at < limit && may_read(); took()) {
        u64 end = (at / 4096 + 1) * 4096;
        if (end > limit) end = limit;
        if (!ofsj::read(kd, bm_block_of(kd, at), bm)) {
            // As free_blocks: the count ends at a block it cannot read.
            at = limit;
            break;
        }
        free += clear_bits(bm, at, end);
        at = end;
    }
    tword(kd, ta::bcursor) = at;
    tword(kd, ta::bfree) = free;
    if (at < limit) return false;
    sword(kd, sh::blocks) = free;
    sword(kd, sh::inodes) = used < n ? n - used : 0;
    sword(kd, sh::gen) = g;
    tword(kd, ta::gen) = 0;
    return true;
}

// The free counts, counted again after a mount or a dropped transaction
// (which takes back what it allocated and freed); what steps before the
// call counted already is not counted again. Under the lock.
void count_free(Kd kd) {
    u64 all = ALL;
    count_step(kd, &all);
}

// One block or inode taken (more < 0) or given back; a count that would
// leave its range is counted again instead.
void note(Kd kd, u64 which, bool more, u64 n) {
    if (!counted(kd)) return;
    u64& c = sword(kd, which);
    u64 v = 0;
    if (more ? add_ok(c, n, &v) : n <= c) c = more ? v : c - n;
    else sword(kd, sh::gen) = 0;
}

// A bit per inode-table block: it may hold a free inode (clear: it holds
// none, as last read). Set whole at a mount and after a dropped transaction,
// which gives back inodes without a call here; the blocks past the map are
// always read.
constexpr u64 MAP_BLOCKS = layout::OFS_FREE_MAP_BLOCKS, MAP_WORDS = MAP_BLOCKS / 64;
u64& map_gen(Kd kd) { return *reinterpret_cast<u64*>(kd + layout::OFS_FREE_MAP); }
u64& map_word(Kd kd, u64 w) { return reinterpret_cast<u64*>(kd + layout::OFS_FREE_MAP + 16)[index_in(w, MAP_WORDS)]; }

void map_fill(Kd kd) {
    __builtin_memset(reinterpret_cast<void*>(kd + layout::OFS_FREE_MAP + 16), 0xFF, MAP_WORDS * 8);
    map_gen(kd) = drop_gen(kd);
}
void map_fresh(Kd kd) {
    if (map_gen(kd) != drop_gen(kd)) map_fill(kd);
}
void map_free(Kd kd, u64 inode) {
    u64 q = (inode - 1) / inodes_per_block(kd);
    if (q < MAP_BLOCKS) map_word(kd, q / 64) |= 1ull << (q % 64);
}
// Table block q (blk_no on the disk) holds no free inode as read; a clear
// held back in it may free one later, so its bit stays.
void map_none(Kd kd, u64 q, u64 blk_no) {
    if (q < MAP_BLOCKS && !ofsj::clears_held(kd, blk_no)) map_word(kd, q / 64) &= ~(1ull << (q % 64));
}
// The first table block from q to last whose bit is set (q itself past the
// map); last + 1 when none.
u64 map_next(Kd kd, u64 q, u64 last) {
    while (q <= last && q < MAP_BLOCKS) {
        u64 w = map_word(kd, q / 64) >> (q % 64);
        if (w != 0) {
            u64 at = q + static_cast<u64>(__builtin_ctzll(w));
            return at <= last ? at : last + 1;
        }
        q = (q / 64 + 1) * 64;
    }
    return q <= last ? q : last + 1;
}

// A bit per bitmap block: it may mark a free block of the data area (clear:
// it marks none, as last read). Set whole at a mount and after a dropped
// transaction, which takes back what it took without a call here; a freed
// block sets its block's bit. The bitmap blocks past the map are always read.
constexpr u64 BMAP_BLOCKS = layout::OFS_BLOCK_MAP_BLOCKS, BMAP_WORDS = BMAP_BLOCKS / 64;
u64& bmap_gen(Kd kd) { return *reinterpret_cast<u64*>(kd + layout::OFS_BLOCK_MAP); }
u64& bmap_word(Kd kd, u64 w) {
    return reinterpret_cast<u64*>(kd + layout::OFS_BLOCK_MAP + 16)[index_in(w, BMAP_WORDS)];
}

void bmap_fill(Kd kd) {
    __builtin_memset(reinterpret_cast<void*>(kd + layout::OFS_BLOCK_MAP + 16), 0xFF, BMAP_WORDS * 8);
    bmap_gen(kd) = drop_gen(kd);
}
void bmap_fresh(Kd kd) {
    if (bmap_gen(kd) != drop_gen(kd)) bmap_fill(kd);
}
void bmap_free(Kd kd, u64 block) {
    u64 q = block / 4096;
    if (q < BMAP_BLOCKS) bmap_word(kd, q / 64) |= 1ull << (q % 64);
}
// The first block from `from` on, below to, whose bitmap block may mark a
// free one: `from` itself when its bitmap block may, else the start of the
// next one that may (to when none).
u64 bmap_next(Kd kd, u64 from, u64 to) {
    u64 q = from / 4096;
    while (q < BMAP_BLOCKS) {
        u64 w = bmap_word(kd, q / 64) >> (q % 64);
        if (w != 0) {
            u64 at = q + static_cast<u64>(__builtin_ctzll(w));
            if (at == from / 4096) return from;
            return at * 4096 < to ? at * 4096 : to;
        }
        q = (q / 64 + 1) * 64;
        if (q * 4096 >= to) return to;
    }
    // Past the map every block is read.
    u64 at = q * 4096 > from ? q * 4096 : from;
    return at < to ? at : to;
}

// Bitmap block q, read into bm, marks every block of its part of the data
// area taken: its bit goes, unless a clear held back in it frees one later.
void bmap_seen(Kd kd, u64 q, u64 bm) {
    if (q >= BMAP_BLOCKS) return;
    u64 ds = data_start(kd), limit = alloc_limit(kd), lo = q * 4096, hi = lo + 4096;
    if (lo < ds) lo = ds;
    if (hi > limit) hi = limit;
    if (lo < hi && clear_bits(bm, lo, hi) != 0) return;
    if (ofsj::clears_held(kd, bm_start(kd) + q)) return;
    bmap_word(kd, q / 64) &= ~(1ull << (q % 64));
}

}  // namespace

namespace detail {
void free_map_none(Kd kd, u64 inode) { map_none(kd, (inode - 1) / inodes_per_block(kd), inode_block_of(kd, inode)); }
}  // namespace detail

namespace {

// The host's root, a worker acting for it, and the kernel's own files may
// use the reserve; every other user's allocation leaves it, also what the
// kernel writes for that user.
bool may_take_reserve(Kd kd) {
    u64 w = sword(kd, sh::writer);
    u64 slot = w != 0 ? w - 1 : release::acting(kd, sched::current(kd));
    return slot >= sched::SLOTS || perm::host_root(kd, slot);
}

// How many of n blocks (or inodes) the caller may take now.
u64 allowed(Kd kd, u64 which, u64 n) {
    if (may_take_reserve(kd)) return n;
    count_free(kd);
    u64 free = sword(kd, which), keep = which == sh::blocks ? reserved_blocks(kd) : reserved_inodes(kd);
    u64 room = free > keep ? free - keep : 0;
    return n < room ? n : room;
}

}  // namespace

// A twentieth, as much as other systems keep for their administrator.
u64 reserved_blocks(Kd kd) {
    u64 limit = alloc_limit(kd), ds = data_start(kd);
    return limit > ds ? (limit - ds) / 20 : 0;
}
u64 reserved_inodes(Kd kd) { return inode_count(kd) / 20; }

AsOwner::AsOwner(Kd kd, u64 slot) : g_(kd), kd_(kd), before_(sword(kd, sh::writer)) {
    sword(kd, sh::writer) = (slot < sched::SLOTS ? slot : sched::SLOTS) + 1;
}
AsOwner::~AsOwner() { sword(kd_, sh::writer) = before_; }

// ---- Inode table -----------------------------------------------------------

u64 inode_block_of(Kd kd, u64 inode) { return itable(kd) + (inode - 1) / inodes_per_block(kd); }
u64 inode_off(Kd kd, u64 inode) { return ((inode - 1) % inodes_per_block(kd)) * inode_bytes(kd); }

namespace {
// The memo's copy of a valid inode, 0 when its block cannot be read; one
// division finds both the block and the place in it.
u64 inode_at(Kd kd, u64 inode) {
    u64 ipb = inodes_per_block(kd), q = (inode - 1) / ipb;
    u64 b = ofsm::view(kd, itable(kd) + q);
    return b == 0 ? 0 : b + (inode - 1 - q * ipb) * inode_bytes(kd);
}
}  // namespace

u64 inode_field(Kd kd, u64 inode, u64 offset) {
    if (!inode_valid(kd, inode) || offset + 8 > inode_bytes(kd)) return 0;
    u64 at = inode_at(kd, inode);
    return at == 0 ? 0 : get(at + offset);
}

u64 inode_get(Kd kd, u64 inode, u64 offset) {
    if (!inode_valid(kd, inode)) return 0;
    Guard g(kd);
    return inode_field(kd, inode, offset);
}

bool inode_set(Kd kd, u64 inode, u64 offset, u64 value) {
    if (!inode_valid(kd, inode) || offset + 8 > inode_bytes(kd)) return false;
    Guard g(kd);
    u64 b = block_buf(kd, buf::inode), blk_no = inode_block_of(kd, inode);
    if (!ofsj::read(kd, blk_no, b)) return false;
    u64 at = b + inode_off(kd, inode) + offset;
    if (offset == f::type && (get(at) == T_FREE) != (value == T_FREE)) {
        note(kd, sh::inodes, value == T_FREE, 1);
        tally_change(kd, inode, value != T_FREE);
    }
    put(at, value);
    if (offset == f::type && value == T_FREE && inode < gword(kd, gw::ino_hint)) gword(kd, gw::ino_hint) = inode;
    if (offset == f::type && value == T_FREE) map_free(kd, inode);
    if (offset == f::type) dirx::forget(kd, inode);
    // An inode's last name gone (links 0, which mount takes for an orphan to
    // free) and its free (type 0) reach the disk only once no entry there
    // names it.
    static_assert(T_FREE == 0);
    if (value == 0 && (offset == f::type || offset == f::links) &&
        ofsj::hold_clear(kd, blk_no, (inode_off(kd, inode) + offset) * 8, 64))
        return true;
    return ofsj::write(kd, blk_no, b);
}

bool inode_attrs(Kd kd, u64 inode, Attrs& out) {
    Guard g(kd);
    return inode_attrs_in(kd, inode, out);
}

bool inode_attrs_in(Kd kd, u64 inode, Attrs& out) {
    out = Attrs{};
    if (!inode_valid(kd, inode) || inode_bytes(kd) < f::gid + 8) return false;
    u64 at = inode_at(kd, inode), v = version(kd);
    if (at == 0) return false;
    out.type = get(at + f::type);
    out.size = get(at + f::size);
    out.links = get(at + f::links);
    out.mode = v < 2 ? 0755 : get(at + f::mode) & 0xFFF;
    out.uid = v < 2 ? 0 : get(at + f::uid);
    out.gid = v < 2 ? 0 : get(at + f::gid);
    if (v >= 3 && inode_bytes(kd) >= f::atime + 8) {
        out.ctime = get(at + f::ctime);
        out.mtime = get(at + f::mtime);
        out.atime = get(at + f::atime);
    }
    return true;
}

u64 inode_type(Kd kd, u64 inode) { return inode_get(kd, inode, f::type); }
u64 inode_size(Kd kd, u64 inode) { return inode_get(kd, inode, f::size); }
u64 inode_links(Kd kd, u64 inode) { return inode_get(kd, inode, f::links); }

namespace {

// The first free inode in [from, to], a table block at a time; blocks the
// map says hold none are passed without a read. At most max blocks are read
// (0: no bound), how many into *read; *next is where the search would go on.
// 0 when none found.
u64 free_search(Kd kd, u64 from, u64 to, u64 max, u64* next, u64* read = nullptr) {
    map_fresh(kd);
    u64 b = block_buf(kd, buf::inode), ipb = inodes_per_block(kd), bytes = inode_bytes(kd), n = inode_count(kd);
    u64 i = from, reads = 0;
    while (i <= to) {
        u64 q = (i - 1) / ipb, skip = map_next(kd, q, (to - 1) / ipb);
        if (skip != q) {
            i = skip * ipb + 1;
            continue;
        }
        if (max != 0 && reads == max) break;
        ++reads;
        u64 blk_no = inode_block_of(kd, i), first = q * ipb + 1, last = first + ipb - 1;
        if (last > n) last = n;
        if (ofsj::read(kd, blk_no, b)) {
            u64 found = 0;
            bool any = false;
            for (u64 k = first; k <= last; ++k) {
                if (get(b + (k - first) * bytes + f::type) != T_FREE) continue;
                any = true;
                if (k >= i && k <= to) {
                    found = k;
                    break;
                }
            }
            if (found != 0) {
                *next = found;
                if (read != nullptr) *read = reads;
                return found;
            }
            if (!any) map_none(kd, q, blk_no);
        }
        i = last + 1;
    }
    *next = i > to ? to + 1 : i;
    if (read != nullptr) *read = reads;
    return 0;
}

u64 free_inode(Kd kd, u64 from, u64 to) {
    u64 next = 0;
    return free_search(kd, from, to, 0, &next);
}

}  // namespace

// The lowest free inode, as a search from 1 finds it; the hint only skips
// the ones known to be taken, and a search that finds none above it looks
// below it too (a transaction dropped after an allocation leaves one there).
u64 inode_alloc(Kd kd, u64 type) {
    Guard g(kd);
    if (refuses(kd) || allowed(kd, sh::inodes, 1) == 0) return 0;
    u64 n = inode_count(kd), h = gword(kd, gw::ino_hint);
    if (h == 0 || h > n) h = 1;
    u64 i = free_inode(kd, h, n);
    if (i == 0 && h > 1) i = free_inode(kd, 1, h - 1);
    if (i == 0) {
        // The map never hides a free inode: before none is reported, every
        // block is read.
        map_fill(kd);
        i = free_inode(kd, 1, n);
    }
    if (i == 0) {
        gword(kd, gw::ino_hint) = n + 1;
        return 0;
    }
    if (!inode_init(kd, i, type)) return 0;
    gword(kd, gw::ino_hint) = i + 1;
    return i;
}

namespace {
// Moves the hint up past the inodes in use, reading at most *left table
// blocks and taking them off it (the blocks the map passes cost none); true
// once it rests on a free inode (or past the last).
bool hint_step(Kd kd, u64* left) {
    u64 n = inode_count(kd), h = gword(kd, gw::ino_hint);
    if (h == 0) h = 1;
    if (h > n) return true;
    if (*left == 0) return false;
    u64 next = 0, read = 0, i = free_search(kd, h, n, *left, &next, &read);
    *left -= read < *left ? read : *left;
    gword(kd, gw::ino_hint) = i != 0 ? i : next;
    return i != 0 || next > n;
}

// Blocks the search before a call's act looks ahead for: a page of a
// write and the pointer blocks above it, so the act passes no bitmap block
// that was not looked at.
constexpr u64 LOOK_BLOCKS = 16;

// The search for free blocks before a call's act, across its holds: the
// hint it began at (~0: none), the next block to look at, whether it went
// on from the data area's start, and the free blocks it found.
struct Look {
    u64 hint = ~0ull, at = 0;
    bool wrapped = false;
    u64 found = 0;
};

// Looks at the bitmap blocks an allocation from the hint would read, as it
// reads them (from the hint on, then from the data area's start), until
// they mark LOOK_BLOCKS free blocks: the full ones leave the map, so the
// act passes them without a read. At most *left bitmap blocks are read
// (the ones the map passes cost nothing), taken off it; true once done.
// The hint stays: the act takes the blocks a plain search would.
bool block_step(Kd kd, u64* left, Look& l) {
    bmap_fresh(kd);
    u64 limit = alloc_limit(kd), ds = data_start(kd), h = hint(kd), bm = block_buf(kd, buf::bitmap);
    if (limit <= ds) return true;
    u64 start = h >= ds && h < limit ? h : ds;
    if (l.hint != h) l = Look{h, start};
    while (l.found < LOOK_BLOCKS) {
        // The first pass ends at the volume's end, the second where the first began.
        u64 to = l.wrapped ? start : limit;
        u64 at = bmap_next(kd, l.at, to);
        if (at >= to) {
            if (l.wrapped || start == ds) return true;
            l.wrapped = true;
            l.at = ds;
            continue;
        }
        if (*left == 0) {
            l.at = at;
            return false;
        }
        --*left;
        u64 q = at / 4096, end = (q + 1) * 4096 < to ? (q + 1) * 4096 : to;
        // A block that cannot be read: the act's own search meets it.
        if (!ofsj::read(kd, bm_block_of(kd, at), bm)) return true;
        l.found += clear_bits(bm, at, end);
        bmap_seen(kd, q, bm);
        l.at = end;
    }
    return true;
}
}  // namespace

// Before a call that may make something takes the lock for its act: what
// its first allocation after a mount would look for in one long stretch is
// looked for here, a few blocks per hold, so other calls run in between:
// the first free inode, the free counts, and the bitmap blocks the search
// for the first free blocks passes (all of them, on a full volume). Between
// two holds the interrupts come in (a call runs with them off).
void ready_to_make(Kd kd) {
    if (!ready(kd) || fslock::mine(kd)) return;
    Look look;
    for (bool done = false; !done;) {
        u64 reads = blk::device_reads(kd);
        {
            Guard g(kd);
            if (!ready(kd) || refuses(kd)) return;
            u64 left = STEP_BLOCKS;
            done = hint_step(kd, &left) && count_step(kd, &left) && block_step(kd, &left, look);
        }
        // The act's own reads do not add to the last hold's.
        if (!done || blk::device_reads(kd) != reads) between_steps(kd);
    }
}

namespace {
// The free counts known: counted in steps unless the caller holds the
// lock already (then at once, as before a call's act).
bool counts_known(Kd kd) {
    if (fslock::mine(kd)) {
        Guard g(kd);
        u64 left = ALL;
        return ready(kd) && count_step(kd, &left);
    }
    for (;;) {
        {
            Guard g(kd);
            if (!ready(kd)) return false;
            u64 left = STEP_BLOCKS;
            if (count_step(kd, &left)) return true;
        }
        between_steps(kd);
    }
}
}  // namespace

u64 free_blocks_counted(Kd kd) {
    if (!counts_known(kd)) return 0;
    Guard g(kd);
    return sword(kd, sh::blocks);
}

u64 used_inodes_counted(Kd kd) {
    if (!counts_known(kd)) return 0;
    Guard g(kd);
    u64 n = inode_count(kd), free = sword(kd, sh::inodes);
    return free < n ? n - free : 0;
}

bool inode_init(Kd kd, u64 inode, u64 type) {
    if (!inode_valid(kd, inode)) return false;
    Guard g(kd);
    u64 b = block_buf(kd, buf::inode), blk_no = inode_block_of(kd, inode);
    if (!ofsj::read(kd, blk_no, b)) return false;
    u64 at = b + inode_off(kd, inode);
    dirx::forget(kd, inode);
    if (get(at + f::type) == T_FREE && type != T_FREE) {
        note(kd, sh::inodes, false, 1);
        tally_change(kd, inode, true);
    } else if (get(at + f::type) != T_FREE && type == T_FREE) {
        tally_change(kd, inode, false);
    }
    __builtin_memset(reinterpret_cast<void*>(at), 0, inode_bytes(kd));
    put(at + f::type, type);
    put(at + f::links, 1);
    if (type == T_FREE) {
        map_free(kd, inode);
    } else {
        u64 ipb = inodes_per_block(kd), first = inode - (inode - 1) % ipb, bytes = inode_bytes(kd);
        bool any = false;
        for (u64 k = first; k < first + ipb && k <= inode_count(kd); ++k)
            if (get(b + (k - first) * bytes + f::type) == T_FREE) any = true;
        if (!any) map_none(kd, (inode - 1) / ipb, blk_no);
    }
    if (version(kd) >= 3 && inode_bytes(kd) >= f::atime + 8) {
        u64 t = now(kd);
        put(at + f::ctime, t);
        put(at + f::mtime, t);
        put(at + f::atime, t);
    }
    return ofsj::write(kd, blk_no, b);
}

u64 used_inodes(Kd kd) {
    Guard g(kd);
    u64 ipb = inodes_per_block(kd), n = inode_count(kd), used = 0;
    u64 b = block_buf(kd, buf::inode);
    for (u64 i = 0; i * ipb < n; ++i) {
        if (!ofsj::read(kd, itable(kd) + i, b)) continue;
        for (u64 j = 0; j < ipb && i * ipb + j < n; ++j)
            if (get(b + j * inode_bytes(kd)) != 0) ++used;
    }
    return used;
}

u64 inode_mode(Kd kd, u64 inode) {
    if (version(kd) < 2) return 0755;
    return inode_get(kd, inode, f::mode) & 0xFFF;
}
u64 inode_uid(Kd kd, u64 inode) { return version(kd) < 2 ? 0 : inode_get(kd, inode, f::uid); }
u64 inode_gid(Kd kd, u64 inode) { return version(kd) < 2 ? 0 : inode_get(kd, inode, f::gid); }
u64 inode_ctime(Kd kd, u64 inode) { return version(kd) < 3 ? 0 : inode_get(kd, inode, f::ctime); }
u64 inode_mtime(Kd kd, u64 inode) { return version(kd) < 3 ? 0 : inode_get(kd, inode, f::mtime); }
u64 inode_atime(Kd kd, u64 inode) { return version(kd) < 3 ? 0 : inode_get(kd, inode, f::atime); }

bool set_mode(Kd kd, u64 inode, u64 mode) {
    if (version(kd) < 2) return false;
    Guard g(kd);
    return inode_set(kd, inode, f::mode, mode & 0xFFF);
}

bool set_owner(Kd kd, u64 inode, u64 uid, u64 gid) {
    if (version(kd) < 2) return false;
    Guard g(kd);
    bool ok = true;
    if (uid != ~0ull) ok = inode_set(kd, inode, f::uid, uid);
    if (ok && gid != ~0ull) ok = inode_set(kd, inode, f::gid, gid);
    return ok;
}

// The three fields share one inode: one read and one write of its block.
bool set_meta(Kd kd, u64 inode, u64 mode, u64 uid, u64 gid) {
    if (version(kd) < 2 || !inode_valid(kd, inode) || f::gid + 8 > inode_bytes(kd)) return false;
    Guard g(kd);
    u64 b = block_buf(kd, buf::inode), blk_no = inode_block_of(kd, inode);
    if (!ofsj::read(kd, blk_no, b)) return false;
    u64 at = b + inode_off(kd, inode);
    put(at + f::mode, mode & 0xFFF);
    put(at + f::uid, uid);
    put(at + f::gid, gid);
    return ofsj::write(kd, blk_no, b);
}

bool set_times(Kd kd, u64 inode, u64 ctime, u64 mtime, u64 atime) {
    if (version(kd) < 3 || !inode_valid(kd, inode) || inode_bytes(kd) < f::atime + 8) return false;
    Guard g(kd);
    u64 b = block_buf(kd, buf::inode), blk_no = inode_block_of(kd, inode);
    if (!ofsj::read(kd, blk_no, b)) return false;
    u64 at = b + inode_off(kd, inode);
    if (ctime != 0) put(at + f::ctime, ctime);
    if (mtime != 0) put(at + f::mtime, mtime);
    if (atime != 0) put(at + f::atime, atime);
    return ofsj::write(kd, blk_no, b);
}

void touch_atime(Kd kd, u64 inode) {
    if (version(kd) < 3 || kstate::mode_on(kd, mode::noatime)) return;
    Guard g(kd);
    u64 t = now(kd);
    if (t != 0 && t != inode_get(kd, inode, f::atime)) set_times(kd, inode, 0, 0, t);
}

void touch_mtime(Kd kd, u64 inode) {
    if (version(kd) < 3) return;
    Guard g(kd);
    u64 t = now(kd);
    if (t != 0 && t != inode_get(kd, inode, f::mtime)) set_times(kd, inode, 0, t, 0);
}

// ---- Allocation --------------------------------------------------------------

u64 bm_block_of(Kd kd, u64 b) { return bm_start(kd) + b / 4096; }
u64 bm_byte(u64 b) { return (b % 4096) / 8; }

namespace {

// The first free block in [from, to), taken; bitmap blocks the map says
// mark none are passed without a read.
u64 suche(Kd kd, u64 from, u64 to, bool zeroed) {
    u64 bm = block_buf(kd, buf::bitmap);
    while ((from = bmap_next(kd, from, to)) < to) {
        u64 blk_no = bm_block_of(kd, from);
        if (!ofsj::read(kd, blk_no, bm)) return 0;
        u64 end = (from / 4096 + 1) * 4096;
        if (end > to) end = to;
        for (u64 b = from; b < end; ++b) {
            u8* byte = reinterpret_cast<u8*>(bm + bm_byte(b));
            if ((*byte & (1u << (b % 8))) != 0) continue;
            *byte = static_cast<u8>(*byte | (1u << (b % 8)));
            if (!ofsj::write(kd, blk_no, bm)) return 0;
            note(kd, sh::blocks, false, 1);
            tally_block(kd, b, false);
            gword(kd, gw::hint) = b;
            if (!zeroed) return b;
            u64 z = block_buf(kd, buf::zero);
            zero_block(z);
            ofsj::write_new(kd, b, z);
            return b;
        }
        bmap_seen(kd, from / 4096, bm);
        from = end;
    }
    return 0;
}

// The bitmap block a run of allocations works on: the block in buf (~0:
// none), and whether bits were set in it since it was read.
struct Held {
    u64 buf, block = ~0ull;
    bool dirty = false;
};
bool put_back(Kd kd, Held& h) {
    if (!h.dirty) return true;
    h.dirty = false;
    if (ofsj::write(kd, h.block, h.buf)) return true;
    // The bits it had set are not taken: the block may mark free ones.
    bmap_free(kd, (h.block - bm_start(kd)) * 4096);
    h.block = ~0ull;
    return false;
}

// The first clear bit in [from, to) as suche scans for it; NONE_FREE when
// there is none, FAILED when a bitmap block could not be read, SWITCH when
// the scan must leave the held block while it has bits to write back.
constexpr u64 NONE_FREE = ~0ull, FAILED = ~1ull, SWITCH = ~2ull;
u64 next_clear(Kd kd, Held& h, u64 from, u64 to) {
    while (from < to) {
        if (bm_block_of(kd, from) != h.block) from = bmap_next(kd, from, to);
        if (from >= to) break;
        u64 blk_no = bm_block_of(kd, from);
        if (blk_no != h.block) {
            if (h.dirty) return SWITCH;
            h.block = ~0ull;
            if (!ofsj::read(kd, blk_no, h.buf)) return FAILED;
            h.block = blk_no;
        }
        u64 end = (from / 4096 + 1) * 4096;
        if (end > to) end = to;
        const u8* bm = reinterpret_cast<const u8*>(h.buf);
        for (u64 b = from; b < end;) {
            u8 byte = bm[bm_byte(b)];
            if (b % 8 == 0 && end - b >= 8 && byte == 0xFF) {
                b += 8;
                continue;
            }
            if ((byte & (1u << (b % 8))) == 0) return b;
            ++b;
        }
        // What this run set counts as taken: a write-back that fails sets
        // the block's bit again.
        bmap_seen(kd, from / 4096, h.buf);
        from = end;
    }
    return NONE_FREE;
}

// Up to n blocks into out: the ones n calls of take_block(false) would hand
// out, in the same order, with one read and one write of each bitmap block
// instead of one each per block; how many were taken. The blocks of a
// bitmap block that could not be written back are not taken, and the hint
// goes back to where it was before them.
u64 take_run_in(Kd kd, u64 n, u64* out) {
    u64 limit = alloc_limit(kd), ds = data_start(kd);
    if (limit <= ds || refuses(kd)) return 0;
    bmap_fresh(kd);
    Held h{block_buf(kd, buf::bitmap)};
    u64 got = 0, group = 0, hint_before = hint(kd);
    auto lose_group = [&] {
        got = group;
        gword(kd, gw::hint) = hint_before;
    };
    while (got < n) {
        u64 hnt = hint(kd), start = hnt >= ds && hnt < limit ? hnt : ds;
        u64 b = next_clear(kd, h, start, limit);
        if (b == NONE_FREE || b == FAILED) b = next_clear(kd, h, ds, start);
        if (b == SWITCH) {
            if (!put_back(kd, h)) {
                lose_group();
                return got;
            }
            group = got;
            hint_before = hnt;
            continue;
        }
        if (b == FAILED || b == NONE_FREE) break;
        u8* byte = reinterpret_cast<u8*>(h.buf + bm_byte(b));
        *byte = static_cast<u8>(*byte | (1u << (b % 8)));
        h.dirty = true;
        gword(kd, gw::hint) = b;
        out[got++] = b;
    }
    if (!put_back(kd, h)) lose_group();
    return got;
}

// Blocks the section freed count once they may be taken: when nothing else
// is free.
u64 take_run(Kd kd, u64 n, u64* out) {
    Guard g(kd);
    u64 want = allowed(kd, sh::blocks, n);
    u64 got = take_run_in(kd, want, out);
    if (got == 0 && want != 0 && ofsj::release_held(kd)) got = take_run_in(kd, want, out);
    note(kd, sh::blocks, false, got);
    for (u64 i = 0; i < got; ++i) tally_block(kd, out[i], false);
    return got;
}

// A free block, zeroed unless the caller writes all of it in the same
// transaction.
u64 take_block(Kd kd, bool zeroed) {
    Guard g(kd);
    u64 limit = alloc_limit(kd), ds = data_start(kd);
    if (limit <= ds || refuses(kd) || allowed(kd, sh::blocks, 1) == 0) return 0;
    bmap_fresh(kd);
    u64 h = hint(kd);
    u64 start = h >= ds && h < limit ? h : ds;
    u64 b = suche(kd, start, limit, zeroed);
    if (b == 0) b = suche(kd, ds, start, zeroed);
    if (b == 0 && ofsj::release_held(kd)) b = suche(kd, ds, limit, zeroed);
    return b;
}

}  // namespace

u64 block_alloc(Kd kd) { return take_block(kd, true); }

void block_free(Kd kd, u64 block) {
    if (!data_block(kd, block)) return;
    Guard g(kd);
    u64 bm = block_buf(kd, buf::bitmap), blk_no = bm_block_of(kd, block);
    if (block < hint(kd)) gword(kd, gw::hint) = block;
    bmap_free(kd, block);
    // A held clear counts as free now: it is taken once nothing else is.
    if (ofsj::hold_clear(kd, blk_no, block % 4096, 1)) {
        note(kd, sh::blocks, true, 1);
        tally_block(kd, block, true);
        return;
    }
    if (!ofsj::read(kd, blk_no, bm)) return;
    u8* byte = reinterpret_cast<u8*>(bm + bm_byte(block));
    bool was = (*byte & (1u << (block % 8))) != 0;
    *byte = static_cast<u8>(*byte & ~(1u << (block % 8)));
    if (ofsj::write(kd, blk_no, bm) && was) {
        note(kd, sh::blocks, true, 1);
        tally_block(kd, block, true);
    }
}

void block_take(Kd kd, u64 block) {
    if (!data_block(kd, block)) return;
    Guard g(kd);
    u64 bm = block_buf(kd, buf::bitmap), blk_no = bm_block_of(kd, block);
    if (!ofsj::read(kd, blk_no, bm)) return;
    u8* byte = reinterpret_cast<u8*>(bm + bm_byte(block));
    if ((*byte & (1u << (block % 8))) != 0) return;
    *byte = static_cast<u8>(*byte | (1u << (block % 8)));
    if (ofsj::write(kd, blk_no, bm)) {
        note(kd, sh::blocks, false, 1);
        tally_block(kd, block, false);
    }
}

u64 free_blocks(Kd kd) {
    Guard g(kd);
    u64 limit = alloc_limit(kd), count = 0, b = 0;
    u64 bm = block_buf(kd, buf::bitmap);
    while (b < limit) {
        if (!ofsj::read(kd, bm_block_of(kd, b), bm)) return count;
        u64 end = (b / 4096 + 1) * 4096;
        if (end > limit) end = limit;
        count += clear_bits(bm, b, end);
        b = end;
    }
    return count;
}

// ---- Mapping -------------------------------------------------------------------

namespace {

// How a missing block is handled: left a hole, allocated zeroed, or (for
// the data block of a write that fills it whole in this transaction)
// allocated as it is, since its old contents are never seen.
enum How : u64 { LOOK = 0, ZEROED = 1, FILLED = 2 };
How how_of(bool alloc) { return alloc ? ZEROED : LOOK; }
// Pointer blocks are always zeroed.
How inner(How h) { return h == FILLED ? ZEROED : h; }

// Pointer field of an inode (direct or indirect root), allocating it when
// asked. A value that names no data block reads as a hole and is never
// replaced, so a damaged pointer cannot redirect writes.
u64 root_ptr(Kd kd, u64 inode, u64 field, How how) {
    u64 p = inode_field(kd, inode, field);
    if (p != 0) return data_block(kd, p) ? p : 0;
    if (how == LOOK) return 0;
    u64 b = take_block(kd, how == ZEROED);
    if (b == 0) return 0;
    if (!inode_set(kd, inode, field, b)) {
        block_free(kd, b);
        return 0;
    }
    return b;
}

// Entry index of pointer block blk, allocating it when asked; which is the
// buffer the block is read into. Returns 0 when the new pointer could not be
// stored: a block whose link failed is given back, never handed out.
u64 step(Kd kd, u64 blk_no, u64 index, How how, u64 which) {
    u64 v = ofsm::view(kd, blk_no);
    if (v == 0) return 0;
    u64 p = get(v + index * 8);
    if (p != 0) return data_block(kd, p) ? p : 0;
    if (how == LOOK) return 0;
    u64 b = block_buf(kd, which);
    u64 n = take_block(kd, how == ZEROED);
    if (n == 0) return 0;
    if (!ofsj::read(kd, blk_no, b)) {
        block_free(kd, n);
        return 0;
    }
    put(b + index * 8, n);
    if (!ofsj::write(kd, blk_no, b)) {
        block_free(kd, n);
        return 0;
    }
    return n;
}

u64 single_of(Kd kd, u64 inode, u64 j, How how) {
    u64 s = root_ptr(kd, inode, f::single, inner(how));
    if (s == 0) return 0;
    return step(kd, s, j, how, buf::ind1);
}

u64 double_of(Kd kd, u64 inode, u64 j, How how) {
    u64 d = root_ptr(kd, inode, f::dbl, inner(how));
    if (d == 0) return 0;
    u64 m = step(kd, d, j / 64, inner(how), buf::ind1);
    if (m == 0) return 0;
    return step(kd, m, j % 64, how, buf::ind2);
}

u64 triple_of(Kd kd, u64 inode, u64 j, How how) {
    if (inode_bytes(kd) < f::triple + 8) return 0;
    u64 t = root_ptr(kd, inode, f::triple, inner(how));
    if (t == 0) return 0;
    u64 a = step(kd, t, (j / 4096) % 64, inner(how), buf::ind1);
    if (a == 0) return 0;
    u64 b = step(kd, a, (j / 64) % 64, inner(how), buf::ind1);
    if (b == 0) return 0;
    return step(kd, b, j % 64, how, buf::ind1);
}

// Inside a locked section: every caller holds the lock.
u64 map(Kd kd, u64 inode, u64 k, How how) {
    u64 d = directs(kd);
    if (k < d) return root_ptr(kd, inode, f::direct + 8 * k, how);
    u64 j = k - d;
    if (j < 64) return single_of(kd, inode, j, how);
    if (j - 64 < 4096) return double_of(kd, inode, j - 64, how);
    if (version(kd) < 3) return 0;
    if (j - 4160 < 262144) return triple_of(kd, inode, j - 4160, how);
    return 0;
}

// Where the pointer of logical block k lives: in the inode (holder 0, for a
// direct block) or in a pointer block, which is made when missing as map
// would make it; the pointer's index there and how many blocks from k on
// have theirs in the same place. False when the path cannot be had.
bool leaf_of(Kd kd, u64 inode, u64 k, u64* holder, u64* index, u64* span) {
    u64 d = directs(kd), h = 0;
    if (k < d) {
        *holder = 0;
        *index = k;
        *span = d - k;
        return true;
    }
    u64 j = k - d;
    if (j < 64) {
        h = root_ptr(kd, inode, f::single, ZEROED);
        *index = j;
    } else if (j - 64 < 4096) {
        j -= 64;
        u64 dd = root_ptr(kd, inode, f::dbl, ZEROED);
        h = dd == 0 ? 0 : step(kd, dd, j / 64, ZEROED, buf::ind1);
        *index = j % 64;
    } else if (version(kd) >= 3 && inode_bytes(kd) >= f::triple + 8 && j - 4160 < 262144) {
        j -= 4160;
        u64 t = root_ptr(kd, inode, f::triple, ZEROED);
        u64 a = t == 0 ? 0 : step(kd, t, j / 4096, ZEROED, buf::ind1);
        h = a == 0 ? 0 : step(kd, a, (j / 64) % 64, ZEROED, buf::ind1);
        *index = j % 64;
    }
    *holder = h;
    *span = 64 - *index;
    return h != 0;
}

enum Run : u64 { GO, STOP, FAIL };

// Whole blocks from src into the holes at logical blocks k, k + 1, ... (at
// most count, all with their pointers in one place): taken in one
// allocation run, written as they are and then linked with one write of
// the block holding their pointers, so no block is named before its data
// was written. A block whose write failed stays taken but unnamed (as a
// block whose pointer could not be stored does), the ones after it are
// given back, and the next allocation starts where it would have. How many
// went in; 0 with GO when block k is mapped already, for the block-at-a-time
// path. STOP: no block (disk full, a pointer not stored); FAIL: a data
// block could not be written.
u64 write_run(Kd kd, u64 inode, u64 k, u64 src, u64 count, Run* how) {
    *how = GO;
    u64 holder = 0, index = 0, span = 0;
    if (!leaf_of(kd, inode, k, &holder, &index, &span)) return 0;
    if (count > span) count = span;
    u64 v = holder == 0 ? inode_at(kd, inode) : ofsm::view(kd, holder);
    if (v == 0) return 0;
    u64 first = holder == 0 ? f::direct : 0, r = 0;
    while (r < count && get(v + first + (index + r) * 8) == 0) ++r;
    if (r == 0) return 0;
    u64 taken[64];
    u64 got = take_run(kd, r, taken), ok = 0;
    while (ok < got && ofsj::write_new(kd, taken[ok], src + ok * BLOCK)) ++ok;
    if (ok < got) {
        for (u64 i = ok + 1; i < got; ++i) block_free(kd, taken[i]);
        gword(kd, gw::hint) = taken[ok];
    }
    *how = ok < got ? FAIL : ok < r ? STOP : GO;
    if (ok == 0) return 0;
    u64 b = block_buf(kd, holder == 0 ? buf::inode : buf::ind2);
    u64 blk_no = holder == 0 ? inode_block_of(kd, inode) : holder;
    u64 at = b + (holder == 0 ? inode_off(kd, inode) + f::direct : 0);
    bool linked = ofsj::read(kd, blk_no, b);
    if (linked) {
        for (u64 i = 0; i < ok; ++i) put(at + (index + i) * 8, taken[i]);
        linked = ofsj::write(kd, blk_no, b);
    }
    if (linked) return ok;
    for (u64 i = 0; i < ok; ++i) block_free(kd, taken[i]);
    *how = STOP;
    return 0;
}

}  // namespace

u64 file_block(Kd kd, u64 inode, u64 k, bool alloc) {
    Guard g(kd);
    return map(kd, inode, k, how_of(alloc));
}
u64 block_at(Kd kd, u64 inode, u64 k) { return map(kd, inode, k, LOOK); }
u64 single_block(Kd kd, u64 inode, u64 j, bool alloc) { return single_of(kd, inode, j, how_of(alloc)); }
u64 double_block(Kd kd, u64 inode, u64 j, bool alloc) { return double_of(kd, inode, j, how_of(alloc)); }
u64 triple_block(Kd kd, u64 inode, u64 j, bool alloc) { return triple_of(kd, inode, j, how_of(alloc)); }
u64 stufe(Kd kd, u64 block, u64 index, bool alloc) { return step(kd, block, index % 64, how_of(alloc), buf::ind1); }

// ---- Read, write, truncate -------------------------------------------------

u64 read_at(Kd kd, u64 inode, u64 offset, u64 kbuf, u64 n) {
    Guard g(kd);
    if (!inode_valid(kd, inode)) return 0;
    u64 size = inode_field(kd, inode, f::size);
    if (offset >= size) return 0;
    if (n > size - offset) n = size - offset;
    u64 done = 0, data = block_buf(kd, buf::data);
    while (done < n) {
        u64 pos = offset + done, in = pos % BLOCK;
        u64 chunk = BLOCK - in < n - done ? BLOCK - in : n - done;
        u64 b = map(kd, inode, pos / BLOCK, LOOK);
        if (b == 0) {
            __builtin_memset(reinterpret_cast<void*>(kbuf + done), 0, chunk);
        } else if (chunk == BLOCK) {
            // A whole block goes straight to the caller's buffer.
            if (!ofsj::read(kd, b, kbuf + done)) return done;
        } else {
            if (!ofsj::read(kd, b, data)) return done;
            copy_bytes(kbuf + done, data + in, chunk);
        }
        done += chunk;
    }
    return done;
}

namespace {
u64 write_in(Kd kd, u64 inode, u64 offset, u64 kbuf, u64 n);
}

u64 write_at(Kd kd, u64 inode, u64 offset, u64 kbuf, u64 n, u64* at) {
    bool waits = may_wait(kd);
    for (;;) {
        wait_checked(kd);
        Guard g(kd);
        if (check_began(kd, waits)) continue;
        if (offset == AT_END) {
            offset = inode_valid(kd, inode) ? inode_size(kd, inode) : 0;
            u64 end = 0;
            if (!add_ok(offset, n, &end) || static_cast<i64>(end) < 0) return 0;
        }
        if (at != nullptr) *at = offset;
        return write_in(kd, inode, offset, kbuf, n);
    }
}

namespace {
u64 write_in(Kd kd, u64 inode, u64 offset, u64 kbuf, u64 n) {
    if (!inode_valid(kd, inode) || refuses(kd)) return 0;
    u64 end = 0;
    if (!add_ok(offset, n, &end)) n = ~0ull - offset;
    // Bytes already committed by a chunk; a transaction dropped later can
    // only take back what followed them.
    u64 done = 0, kept = 0, data = block_buf(kd, buf::data);
    bool failed = false;
    while (done < n) {
        u64 pos = offset + done, in = pos % BLOCK;
        u64 chunk = BLOCK - in < n - done ? BLOCK - in : n - done;
        if (ofsj::enabled(kd) && ofsj::room(kd) < 16) {
            if (done > 0) {
                size_write(kd, inode, pos, true);
                touch_mtime(kd, inode);
            }
            if (!ofsj::chunk(kd)) {
                failed = true;
                break;
            }
            kept = done;
        }
        if (in == 0 && n - done >= BLOCK) {
            // Whole blocks into holes go a run at a time, within the slots
            // the transaction has left.
            u64 whole = (n - done) / BLOCK, room = ofsj::room(kd);
            if (ofsj::enabled(kd) && whole + 15 > room) whole = room > 16 ? room - 15 : 1;
            Run how = GO;
            u64 went = write_run(kd, inode, pos / BLOCK, kbuf + done, whole, &how);
            done += went * BLOCK;
            if (how == FAIL) failed = true;
            if (how != GO) break;
            if (went != 0) continue;
        }
        // A new block written whole in this transaction is not zeroed
        // first; without the journal a failed write could leave it mapped
        // with what it held before, so there it is.
        u64 b = map(kd, inode, pos / BLOCK, chunk == BLOCK && ofsj::enabled(kd) ? FILLED : ZEROED);
        if (b == 0) break;
        // A block written whole needs nothing of its old contents and is
        // written from the caller's buffer itself.
        u64 from = kbuf + done;
        if (chunk != BLOCK) {
            if (!ofsj::read(kd, b, data)) {
                failed = true;
                break;
            }
            copy_bytes(data + in, kbuf + done, chunk);
            from = data;
        }
        if (!ofsj::write(kd, b, from)) {
            failed = true;
            break;
        }
        done += chunk;
    }
    if (failed && ofsj::poisoned(kd)) return kept;
    if (done > 0) {
        // The size covers exactly what reached the blocks, also when the
        // write stopped half way.
        size_write(kd, inode, offset + done, true);
        touch_mtime(kd, inode);
    }
    if (ofsj::poisoned(kd)) return kept;
    return done;
}
}  // namespace

bool size_write(Kd kd, u64 inode, u64 new_size, bool grow_only) {
    if (!inode_valid(kd, inode)) return false;
    Guard g(kd);
    u64 b = block_buf(kd, buf::inode), blk_no = inode_block_of(kd, inode);
    if (!ofsj::read(kd, blk_no, b)) return false;
    u64 at = b + inode_off(kd, inode);
    u64 old = get(at + f::size);
    if (old == new_size) return true;
    if (grow_only && new_size < old) return true;
    put(at + f::size, new_size);
    bool regular = get(at + f::type) == T_FILE;
    if (!ofsj::write(kd, blk_no, b)) return false;
    if (regular) nidx::note(kd, nidx::RESIZED, 0, inode, T_FILE, new_size, nullptr);
    return true;
}

namespace {

// block_free of the 64 pointers of a pointer block read into buffer b, with
// one read and one write for each run of them in the same bitmap block
// instead of one for each block.
void free_all(Kd kd, u64 b) {
    u64 bm = block_buf(kd, buf::bitmap), at = 0, low = ~0ull;
    bool held = false;
    for (u64 i = 0; i < 64; ++i) {
        u64 p = get(b + i * 8);
        if (p == 0 || !data_block(kd, p)) continue;
        if (p < low) low = p;
        u64 blk_no = bm_block_of(kd, p);
        bmap_free(kd, p);
        if (ofsj::hold_clear(kd, blk_no, p % 4096, 1)) {
            note(kd, sh::blocks, true, 1);
            tally_block(kd, p, true);
            continue;
        }
        if (!held || blk_no != at) {
            if (held) ofsj::write(kd, at, bm);
            at = blk_no;
            held = ofsj::read(kd, at, bm);
            if (!held) continue;
        }
        u8* byte = reinterpret_cast<u8*>(bm + bm_byte(p));
        if ((*byte & (1u << (p % 8))) != 0) {
            note(kd, sh::blocks, true, 1);
            tally_block(kd, p, true);
        }
        *byte = static_cast<u8>(*byte & ~(1u << (p % 8)));
    }
    if (held) ofsj::write(kd, at, bm);
    if (low < hint(kd)) gword(kd, gw::hint) = low;
}

}  // namespace

namespace {
// A step of a cut holds the state lock, and so the interrupts off, about
// this long (TSC microseconds) before it lets the others in.
constexpr u64 STEP_US = 2000;
// A step leaves the journal this many slots at least: the frees of one
// pointer block may touch that many bitmap blocks.
constexpr u64 STEP_ROOM = 80;

// One step of a cut: the logical blocks from keep on go, from the last one
// down, until the step is over.
struct Cut {
    Kd kd;
    u64 keep;
    u64 deadline;  // TSC; 0: no clock, the step goes on to the end
    u64 reads;     // the device's read count as the step began
    // Frees reach the disk after what named the blocks anyway: the journal
    // commits the section whole, the cache holds the clears until settle.
    bool ordered;
    u64 top = 0;          // the last block mapped from keep on as the step began, + 1 (0: none)
    u64 below = ~0ull;    // from here on nothing is mapped any more
    u64 leaves = 0;       // pointer blocks of data blocks cut in this step
    bool stopped = false; // the step ended with more to cut
    bool rewrote = false; // a pointer block that stays was written
    bool failed = false;
};

u64 addr_of(const u64* p) { return reinterpret_cast<u64>(p); }

// The blocks a pointer block names from entry lo on, read together before
// they are read one by one, the last first as the cut comes to them: no
// more than the step's reads still leave room for, so a controller that
// takes all 64 at once does not read them in one hold.
void prefetch_named(const Cut& c, u64 ptrs, u64 lo) {
    u64 used = blk::device_reads(c.kd) - c.reads;
    if (used >= STEP_BLOCKS) return;
    u64 named[64], n = 0;
    for (u64 i = 64; i > lo;) {
        --i;
        u64 p = get(ptrs + i * 8);
        if (p != 0 && data_block(c.kd, p)) named[n++] = p;
    }
    blk::prefetch(c.kd, named, n, STEP_BLOCKS - used);
}

bool step_over(const Cut& c) {
    if (c.leaves == 0) return false;
    if (ofsj::enabled(c.kd) && ofsj::room(c.kd) < STEP_ROOM) return true;
    // A few disk reads per step, however fast the disk answers: the next
    // pointer block and its frees' bitmap blocks, and the step's end (the
    // inode), still fit in a second step's worth.
    if (blk::device_reads(c.kd) - c.reads >= STEP_BLOCKS) return true;
    return c.deadline != 0 && time_::tsc() >= c.deadline;
}

// Cuts what pointer block blk maps from c.keep on, following only the
// pointers that are there. level 0: its entries name data blocks; first:
// the logical block of its entry 0; span: the blocks one entry covers. A
// block that stays is written before the blocks it stopped naming are
// freed; true when it names nothing any more, so the caller clears its
// pointer and frees it (without the ordering, after writing it empty).
bool cut_block(Cut& c, u64 blk, u64 level, u64 first, u64 span) {
    u64 e[64], gone[64] = {};
    u64 v = ofsm::view(c.kd, blk);
    if (v == 0) {
        c.failed = true;
        return false;
    }
    copy_bytes(addr_of(e), v, BLOCK);
    u64 lo = c.keep > first ? (c.keep - first) / span : 0;
    if (level > 0) prefetch_named(c, addr_of(e), lo);
    bool changed = false;
    for (u64 i = 64; i > lo;) {
        --i;
        u64 p = e[i], at = first + i * span;
        if (p == 0) continue;
        bool named = data_block(c.kd, p);
        if (level == 0 || !named) {
            // A pointer that names no data block is dropped, never followed.
            if (named) {
                if (c.top == 0) c.top = at + 1;
                gone[i] = p;
            }
            e[i] = 0;
            changed = true;
            c.below = at;
            continue;
        }
        if (step_over(c)) {
            c.stopped = true;
            break;
        }
        bool empty = cut_block(c, p, level - 1, at, span / 64);
        if (c.failed) return false;
        if (empty) {
            gone[i] = p;
            e[i] = 0;
            changed = true;
        }
        if (c.stopped) break;
    }
    if (level == 0) ++c.leaves;
    bool empty = true;
    for (u64 i = 0; i < 64 && empty; ++i) empty = e[i] == 0;
    if (changed && !(empty && c.ordered)) {
        u64 b = block_buf(c.kd, buf::ind2);
        copy_bytes(b, addr_of(e), BLOCK);
        if (!ofsj::write(c.kd, blk, b)) {
            c.failed = true;
            return false;
        }
        c.rewrote = c.rewrote || !empty;
    }
    free_all(c.kd, addr_of(gone));
    return empty;
}

}  // namespace

u64 cut_step(Kd kd, u64 inode, u64 new_size) {
    if (!inode_valid(kd, inode)) return CUT_FAILED;
    Guard g(kd);
    if (refuses(kd)) return CUT_FAILED;
    dirx::forget(kd, inode);
    u64 gap = 0;
    if (!mul_ok<u64>(time_::khz(kd), STEP_US, &gap)) gap = 0;
    Cut c{kd, new_size / BLOCK + (new_size % BLOCK != 0 ? 1 : 0), gap == 0 ? 0 : time_::tsc() + gap / 1000,
          blk::device_reads(kd), ofsj::enabled(kd) || blk::keeps(kd)};
    u64 d = directs(kd);
    bool tri = version(kd) >= 3 && inode_bytes(kd) >= f::triple + 8;
    PtrTree trees[3];
    // The deepest tree first: the cut goes from the end backwards.
    ptr_trees(kd, trees);
    // The inode's pointers that go, and the blocks they named.
    u64 fields[14], gone[64] = {}, n = 0;
    for (u64 i = 0; i < 3; ++i) {
        const PtrTree& r = trees[2 - i];
        if (c.stopped) break;
        if ((r.field == f::triple && !tri) || r.first + r.span * 64 <= c.keep) continue;
        u64 p = inode_field(kd, inode, r.field);
        if (p == 0) continue;
        bool named = data_block(kd, p), empty = true;
        if (named) empty = cut_block(c, p, r.level, r.first, r.span);
        if (c.failed) return CUT_FAILED;
        if (!named) c.below = r.first;
        if (!empty) continue;
        fields[n] = r.field;
        gone[n++] = named ? p : 0;
    }
    for (u64 k = d; !c.stopped && k > c.keep;) {
        --k;
        u64 p = inode_field(kd, inode, f::direct + 8 * k);
        if (p == 0) continue;
        if (c.top == 0 && data_block(kd, p)) c.top = k + 1;
        fields[n] = f::direct + 8 * k;
        gone[n++] = p;
        c.below = k;
    }
    // Without the journal the cache writes the inode table before the
    // pointer blocks, so the size may follow this step's cut only where no
    // pointer block that stays was cut: else it covers what was mapped as
    // the step began, and the next step brings it down.
    bool exact = ofsj::enabled(kd) || !blk::keeps(kd) || !c.rewrote;
    bool done = !c.stopped && exact;
    u64 size = inode_field(kd, inode, f::size), to = new_size;
    if (done) {
        // The bytes after the new end in its block become zero, so growing
        // the file again later shows zeros there, not what was cut off.
        u64 in = new_size % BLOCK;
        u64 b = in == 0 ? 0 : map(kd, inode, new_size / BLOCK, LOOK), data = block_buf(kd, buf::data);
        if (b != 0 && ofsj::read(kd, b, data)) {
            __builtin_memset(reinterpret_cast<void*>(data + in), 0, BLOCK - in);
            if (!ofsj::write(kd, b, data)) return CUT_FAILED;
        }
    } else {
        // Each step leaves a file as long as what it still maps, no longer
        // than before: the old one cut short.
        u64 bound = exact ? c.below : c.top != 0 ? c.top : ~0ull;
        to = bound < size / BLOCK + (size % BLOCK != 0 ? 1 : 0) ? bound * BLOCK : size;
        if (to < new_size) to = new_size;
    }
    if (n > 0 || to != size) {
        u64 b = block_buf(kd, buf::inode), blk_no = inode_block_of(kd, inode);
        if (!ofsj::read(kd, blk_no, b)) return CUT_FAILED;
        u64 at = b + inode_off(kd, inode);
        for (u64 i = 0; i < n; ++i) put(at + fields[i], 0);
        put(at + f::size, to);
        bool regular = get(at + f::type) == T_FILE;
        if (!ofsj::write(kd, blk_no, b)) return CUT_FAILED;
        if (regular && done && to != size) nidx::note(kd, nidx::RESIZED, 0, inode, T_FILE, to, nullptr);
    }
    free_all(kd, addr_of(gone));
    return done ? CUT_DONE : CUT_MORE;
}

void between_steps(Kd kd) {
    if (fslock::mine(kd) || !fslock::can_sleep(kd)) return;
    // The tick held back during the step comes in now (and may switch tasks).
    u64 flags = arch::irq_save();
    arch::irq_on();
    arch::pause();
    arch::irq_restore(flags);
    if (sched::ready_count(kd) > 0) sched::yield_now(kd);
}

void file_truncate(Kd kd, u64 inode) {
    bool waits = may_wait(kd);
    for (;;) {
        wait_checked(kd);
        u64 s = cut_step(kd, inode, 0);
        if (s == CUT_MORE) {
            between_steps(kd);
            continue;
        }
        // A check that began between two steps: the cut goes on after it.
        bool again = false;
        if (s == CUT_FAILED) {
            Guard g(kd);
            again = check_began(kd, waits);
        }
        if (!again) return;
    }
}

bool shrink_to(Kd kd, u64 inode, u64 new_size) {
    if (!inode_valid(kd, inode)) return false;
    bool waits = may_wait(kd);
    for (bool first = true;;) {
        wait_checked(kd);
        u64 s = CUT_FAILED;
        {
            Guard g(kd);
            if (check_began(kd, waits)) continue;
            if (first && refuses(kd)) return false;
            if (first && new_size >= inode_field(kd, inode, f::size)) return size_write(kd, inode, new_size, false);
            first = false;
            s = cut_step(kd, inode, new_size);
            if (s == CUT_DONE) touch_mtime(kd, inode);
        }
        if (s != CUT_MORE) return s == CUT_DONE;
        between_steps(kd);
    }
}

}  // namespace fs
