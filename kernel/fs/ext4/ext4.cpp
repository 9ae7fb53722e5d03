// ext2/3/4, read only.
#include "kernel/fs/ext4/ext4.hpp"

#include "kernel/block/blk.hpp"
#include "kernel/fs/fat/fat.hpp"
#include "kernel/fs/fnode.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace ext4 {

namespace {

constexpr u64 SECTOR = 512, MAGIC = 0xEF53, EXTENT_MAGIC = 0xF30A, MAX_LEVELS = 5;
constexpr u64 INLINE_LINK = 60;  // i_block's bytes

u8* at(u64 p) { return reinterpret_cast<u8*>(p); }

// Maps a buffer selector from namespace b to its offset inside kd's area; any selector other than
// a, b, inode or super falls through to the name buffer.
u64 buf_offset(u64 which) {
    switch (which) {
        case b::a: return layout::EXT4_BUF_A;
        case b::b: return layout::EXT4_BUF_B;
        case b::inode: return layout::EXT4_BUF_INODE;
        case b::super: return layout::EXT4_BUF_SUPER;
        default: return layout::EXT4_BUF_NAME;
    }
}

// Logs the reason code and returns 0, so a probe can return its result directly as "no root node".
u64 refuse(u64 reason) {
    serial::puts("ext4: nicht ext4 (");
    serial::dec(reason);
    serial::nl();
    return 0;
}

}  // namespace

u64 buf(Kd kd, u64 which) { return kd + buf_offset(which); }

// Volume.

namespace {

// Every failure path leaves s.used at 0, so no other entry point treats a half-probed slot as
// mounted.
u64 mount_probe_inner(Kd kd, u64 slot) {
    fnode::last_forget(kd, slot);
    State& s = sb(kd, slot);
    s.used = 0;
    s.unclean = 0;
    u64 sp = buf(kd, b::super);
    // The superblock sits at byte 1024 of the partition, which is its third 512-byte sector; only
    // that one sector is read into the super buffer.
    if (!rd(kd, slot, mnt::first(kd, slot) + 2, sp)) return 0;
    if (le16(sp + 0x38) != MAGIC) return refuse(why::magic);
    u64 log = le32(sp + 0x18);
    // Refusing a log above 2 caps bsize at 4096 (MAX_BLOCK): log 0 gives 1024, and log 2 gives
    // 4096.
    if (log > 2) return refuse(why::block_size);
    u64 bsize = 1024ull << log;
    u64 ipg = le32(sp + 0x28), isize = le16(sp + 0x58);
    // A zero inode-size field is taken as 128, the fixed size of the oldest layout.
    if (isize == 0) isize = 128;
    if (ipg == 0 || isize < 128 || isize > 1024) return refuse(why::inodes);
    u64 incompat = le32(sp + 0x60);
    if ((incompat & REFUSED_FEATURES) != 0) {
        refuse(why::feature);
        serial::puts("ext4: merkmale ");
        serial::hex(incompat & REFUSED_FEATURES);
        serial::puts(" nicht unterstuetzt");
        serial::nl();
        return 0;
    }
    u64 dsize = 32;
    // With the 64-bit bit (0x80), the descriptor size comes from the superblock but is raised to
    // at least 64; otherwise every descriptor is 32 bytes.
    if ((incompat & 0x80) != 0) {
        dsize = le16(sp + 0xFE);
        if (dsize < 64) dsize = 64;
    }
    u64 first_data = le32(sp + 0x14);
    // The block count is 64 bits wide: the low word plus a high word shifted up by 32.
    u64 blocks = le32(sp + 0x04) | le32(sp + 0x150) << 32;
    if (blocks == 0) return refuse(why::no_blocks);
    s.bsize = bsize;
    s.ipg = ipg;
    s.isize = isize;
    s.dsize = dsize;
    s.blocks = blocks;
    s.is64 = incompat & 0x80;
    // The mount is marked unclean when the low bit of the state field is clear or when the
    // journal-recovery bit (0x4) is set; the mount still goes ahead, only with a warning.
    s.unclean = (le16(sp + 0x3A) & 1) == 0 || (incompat & 0x4) != 0 ? 1 : 0;
    // The descriptor table starts in the block after the superblock's: first_data 1 (1K blocks)
    // gives 2, and first_data 0 (larger blocks) gives 1.
    s.gdt = first_data + 1;
    Geo& g = geo(kd, slot);
    g = Geo{};
    g.meta = (incompat & F_META_BG) != 0 ? 1 : 0;
    g.first_meta = le32(sp + 0x104);
    g.per_group = le32(sp + 0x20);
    g.first_data = first_data;
    g.per_block = bsize / dsize;
    g.sparse = le32(sp + 0x64) & 0x1;
    g.sparse2 = (le32(sp + 0x5C) & 0x200) != 0 ? 1 : 0;
    // Two backup group numbers are packed here, low and high 32 bits; group_has_super compares a
    // group against each half when sparse2 is set.
    g.backups = le32(sp + 0x24C) | le32(sp + 0x250) << 32;
    // A meta group's block is found from the group size.
    if (g.meta != 0 && g.per_group == 0) return refuse(why::no_blocks);
    // The extent cache is cleared so that a mapping left from an earlier mount of this slot is
    // never reused.
    s.cache_ino = s.cache_first = s.cache_len = s.cache_phys = 0;
    // used is set before the size check and the root load, and each of those failure paths clears
    // it again.
    s.used = 1;
    u64 part = mnt::blocks(kd, slot), need = 0;
    // A partition size of 0 skips the check. Otherwise, for example, 4096-byte blocks cost 8
    // sectors each, and blocks × 8 must not overflow or exceed the partition's sectors.
    if (part != 0 && (!mul_ok<u64>(blocks, bsize / SECTOR, &need) || need > part)) {
        s.used = 0;
        return refuse(why::too_big);
    }
    serial::puts("ext4: bsize=");
    serial::dec(bsize);
    serial::puts(" inodes=");
    serial::dec(ipg);
    serial::nl();
    if (s.unclean != 0) {
        serial::puts("ext4: WARNUNG unsauber ausgehaengt");
        serial::nl();
    }
    u64 root = inode_load(kd, slot, ROOT_INO);
    // The root inode must load and be a directory, or the mount is refused.
    if (root == 0 || art_von(ino_mode(root)) != vfs::N_DIR) {
        s.used = 0;
        return 0;
    }
    // The mount table keeps the root's id for walks into the mount: the
    // record stays this mount's until unmount.
    u64 id = node_get(kd, slot, ROOT_INO, ino_size(root), ino_mode(root), ino_links(root));
    // Starting the reference count at 1 keeps the root record from counting as unheld while the
    // mount lasts.
    if (id != 0 && nd(kd, id).refs == 0) nd(kd, id).refs = 1;
    return id;
}

}  // namespace

u64 mount_probe(Kd kd, u64 slot) { return fnode::locked<mount_probe_inner>(kd, slot); }

void release(Kd kd, u64 slot) { Tables::release(kd, slot); }
void node_hold(Kd kd, u64 node) { Tables::hold(kd, node); }
void node_drop(Kd kd, u64 node) { Tables::drop(kd, node); }
// Ids outside 1..NODES read as 0 holders instead of indexing past the table.
u64 node_refs(Kd kd, u64 node) { return node >= 1 && node <= NODES ? nd(kd, node).refs : 0; }

u64 unsauber(Kd kd, u64 slot) { return sb(kd, slot).unclean; }


bool block_read(Kd kd, u64 slot, u64 block, u64 buffer) {
    State& s = sb(kd, slot);
    // Block 0 is refused because 0 stands for a hole or failure in the mapping code. Blocks past
    // the volume and sizes above MAX_BLOCK are refused too.
    if (block == 0 || block >= s.blocks || s.bsize == 0 || s.bsize > MAX_BLOCK) return false;
    u64 per = s.bsize / SECTOR, first = 0;
    // Block 10 with 4096-byte blocks starts at sector 80 past the partition start; any overflow in
    // that sum fails the read.
    if (!mul_ok<u64>(block, per, &first) || !add_ok<u64>(first, mnt::first(kd, slot), &first)) return false;
    for (u64 i = 0; i < per; ++i)
        if (!rd(kd, slot, first + i, buffer + i * SECTOR)) return false;
    return true;
}

u64 inode_load(Kd kd, u64 slot, u64 n) {
    State& s = sb(kd, slot);
    if (n == 0 || s.ipg == 0 || s.isize == 0 || s.bsize == 0) return 0;
    // Inode numbers start at 1: with ipg 2048, inode 5 is group 0 index 4, and inode 2049 is group
    // 1 index 0.
    u64 group = (n - 1) / s.ipg, index = (n - 1) % s.ipg;
    u64 per = s.dsize != 0 ? s.bsize / s.dsize : 0;
    if (per == 0) return 0;
    // With 32-byte descriptors in 4096-byte blocks (128 per block), group 130's descriptor starts
    // at byte 2×32 = 64 of its block.
    u64 dbyte = group % per * s.dsize;
    u64 a = buf(kd, b::a);
    if (!block_read(kd, slot, desc_block(kd, slot, group), a)) return 0;
    u64 d = a + dbyte;
    // A descriptor reaching past the block buffer is no descriptor.
    if (dbyte + s.dsize > s.bsize) return 0;
    u64 table = le32(d + 0x08);
    // The table's high 32 bits are only read from descriptors of at least 64 bytes on 64-bit
    // volumes.
    if (s.is64 != 0 && s.dsize >= 64) table |= le32(d + 0x28) << 32;
    if (table == 0) return 0;
    u64 pos = 0;
    if (!mul_ok<u64>(table, s.bsize, &pos) || !add_ok<u64>(pos, index * s.isize, &pos)) return 0;
    u64 sector = 0;
    if (!add_ok<u64>(pos / SECTOR, mnt::first(kd, slot), &sector)) return 0;
    u64 ip = buf(kd, b::inode);
    if (!rd(kd, slot, sector, ip)) return 0;
    // Only the one sector holding the inode's start is read, so an inode that runs past that
    // sector is refused.
    if (pos % SECTOR + s.isize > SECTOR) return 0;
    return ip + pos % SECTOR;
}

// slot % MOUNTS keeps any slot value inside the MOUNTS records of the table.
Geo& geo(Kd kd, u64 slot) { return *reinterpret_cast<Geo*>(kd + layout::EXT4_GEO + slot % MOUNTS * sizeof(Geo)); }

bool group_has_super(const Geo& g, u64 group) {
    if (group == 0) return true;
    // With sparse2, only group 0 and the two recorded backup groups hold a superblock copy.
    if (g.sparse2 != 0) return group == (g.backups & 0xFFFFFFFF) || group == g.backups >> 32;
    if (group <= 1 || g.sparse == 0) return true;
    // Under sparse, groups 0 and 1 and the powers of 3, 5 and 7 hold copies: 9 and 25 do, 15 does
    // not, and even groups above 1 never do.
    if (group % 2 == 0) return false;
    static constexpr u64 BASES[] = {3, 5, 7};
    for (u64 base : BASES) {
        u64 p = base;
        while (p < group) p *= base;
        if (p == group) return true;
    }
    return false;
}

u64 desc_block(Kd kd, u64 slot, u64 group) {
    State& s = sb(kd, slot);
    const Geo& g = geo(kd, slot);
    // Group 130 with 128 descriptors per block gives nr 1, so without meta_bg its descriptor lies
    // in gdt + 1.
    u64 per = s.dsize != 0 && s.bsize >= s.dsize ? s.bsize / s.dsize : 1, nr = group / per;
    if (g.meta == 0 || nr < g.first_meta) return s.gdt + nr;
    // Under meta_bg, descriptor block nr lives at the start of its first group (nr × per), one
    // block further on if that group holds a superblock copy.
    u64 first = nr * per, at = 0;
    if (!mul_ok<u64>(first, g.per_group, &at) || !add_ok<u64>(at, g.first_data, &at)) return 0;
    return at + (group_has_super(g, first) ? 1 : 0);
}

u64 ino_mode(u64 inode) { return le16(inode + 0x00); }
u64 ino_size(u64 inode) { return le32(inode + 0x04) | le32(inode + 0x6C) << 32; }
u64 ino_flags(u64 inode) { return le32(inode + 0x20); }
u64 ino_links(u64 inode) { return le16(inode + 0x1A); }

// Only the type bits count: directories and symlinks are told apart, and every other type reads as
// a file.
u64 art_von(u64 mode) {
    switch (mode & 0xF000) {
        case 0x4000: return vfs::N_DIR;
        case 0xA000: return vfs::N_LINK;
        default: return vfs::N_FILE;
    }
}

// Records are tagged slot + 1, so a match needs both the mount and the inode number.
u64 node_find(Kd kd, u64 slot, u64 n) { return fnode::find(Tables::table(kd), NODES, slot + 1, n); }

// An existing record gets its size, mode and links refreshed from the inode just read; a new one
// starts with no holders.
u64 node_get(Kd kd, u64 slot, u64 n, u64 size, u64 mode, u64 links) {
    u64 id = node_find(kd, slot, n);
    if (id != 0) {
        Node& x = nd(kd, id);
        x.size = size;
        x.mode = mode;
        x.links = links;
        return id;
    }
    id = fnode::place(Tables::table(kd), NODES);
    if (id != 0) nd(kd, id) = Node{slot + 1, n, size, mode, links, 0};
    return id;
}

// Block mapping.

u64 block_of(Kd kd, u64 slot, u64 inode, u64 logical, u64 key) {
    // Inodes flagged for extents use the tree; all others use the classic block map.
    if ((ino_flags(inode) & F_EXTENTS) != 0) return extent_lookup(kd, slot, inode, logical, key);
    return block_of_indirect(kd, slot, inode, logical);
}

u64 extent_lookup(Kd kd, u64 slot, u64 inode, u64 logical, u64 key) {
    State& s = sb(kd, slot);
    // The cache holds one extent per mount, keyed by the caller's key; a key of 0 neither uses nor
    // fills it.
    if (key != 0 && key == s.cache_ino && s.cache_len != 0 && s.cache_first <= logical &&
        logical < s.cache_first + s.cache_len)
        return s.cache_phys + (logical - s.cache_first);
    // The tree's root sits in the inode's 60 i_block bytes at 0x28, so at most (60 − 12) / 12 = 4
    // entries fit; a 4096-byte child block fits 340.
    u64 h = inode + 0x28, room = INLINE_LINK;
    // The loop runs at most MAX_LEVELS + 1 times, so a tree that loops back on itself still ends.
    for (u64 level = 0; level <= MAX_LEVELS; ++level) {
        if (le16(h) != EXTENT_MAGIC) return 0;
        u64 entries = le16(h + 2), depth = le16(h + 6);
        // Never past the space that holds the node.
        u64 fits = (room - 12) / 12;
        if (entries > fits) entries = fits;
        if (depth != 0) {
            u64 pick = 0;
            bool found = false;
            for (u64 i = 0; i < entries; ++i) {
                u64 e = h + 12 + i * 12;
                // The last index entry whose first logical block is at or below the target is
                // chosen, which assumes the entries are sorted.
                if (le32(e) <= logical) {
                    pick = e;
                    found = true;
                }
            }
            if (!found) return 0;
            // A child block number is 48 bits: the low 32 bits at +4 and the high 16 at +8.
            u64 child = le32(pick + 4) | le16(pick + 8) << 32;
            u64 bb = buf(kd, b::b);
            if (!block_read(kd, slot, child, bb)) return 0;
            h = bb;
            room = s.bsize;
            continue;
        }
        for (u64 i = 0; i < entries; ++i) {
            u64 e = h + 12 + i * 12;
            u64 first = le32(e), len = le16(e + 4);
            // A length above 0x8000 marks an unwritten extent of len − 0x8000 blocks. Such blocks
            // map to 0, so a read zero-fills them.
            bool unwritten = len > 0x8000;
            if (unwritten) len -= 0x8000;
            if (logical < first || logical >= first + len) continue;
            if (unwritten) return 0;
            u64 phys = le32(e + 8) | le16(e + 6) << 32;
            if (key != 0) {
                s.cache_ino = key;
                s.cache_first = first;
                s.cache_len = len;
                s.cache_phys = phys;
            }
            return phys + (logical - first);
        }
        return 0;
    }
    return 0;
}

u64 block_of_indirect(Kd kd, u64 slot, u64 inode, u64 logical) {
    State& s = sb(kd, slot);
    u64 p = s.bsize / 4, bb = buf(kd, b::b);
    // Entry i of map block blk, 0 for a hole or a failed read.
    auto entry = [&](u64 blk, u64 i) -> u64 {
        if (blk == 0 || !block_read(kd, slot, blk, bb)) return 0;
        return le32(bb + i * 4);
    };
    u64 ib = inode + 0x28;
    // Logical blocks 0–11 map directly. With 1024-byte blocks (p = 256), 12–267 go through the
    // single map and the next 65536 through the double map.
    if (logical < 12) return le32(ib + logical * 4);
    u64 m = logical - 12;
    if (m < p) return entry(le32(ib + 12 * 4), m);
    m -= p;
    // Logical 300 gives m = 288, then 32 after the single range, so it uses entry 0 of the double
    // block and then entry 32. Each inner value is returned before the shared buffer is read
    // again.
    if (m < p * p) return entry(entry(le32(ib + 13 * 4), m / p), m % p);
    m -= p * p;
    if (m < p * p * p) return entry(entry(entry(le32(ib + 14 * 4), m / (p * p)), m / p % p), m % p);
    return 0;
}

// Directories.

bool name_eq(u64 entry_name, u64 len, const char* name) {
    for (u64 i = 0; i < len; ++i)
        if (name[i] == 0 || at(entry_name)[i] != static_cast<u8>(name[i])) return false;
    // The entry name must match byte for byte and the wanted name must end exactly there, so "ab"
    // never matches "abc".
    return name[len] == 0;
}

u64 dir_walk(Kd kd, u64 slot, u64 dir, u64 n, char* name) {
    State& s = sb(kd, slot);
    u64 ino = inode_load(kd, slot, dir);
    if (ino == 0 || art_von(ino_mode(ino)) != vfs::N_DIR || s.bsize == 0) return 0;
    // The walk works from its own copy of the inode, whatever loads the next.
    u8 inode[SECTOR];
    for (u64 i = 0; i < s.isize && i < SECTOR; ++i) inode[i] = at(ino)[i];
    u64 ip = reinterpret_cast<u64>(inode);
    u64 size = ino_size(ip), a = buf(kd, b::a), want = buf(kd, b::name), count = 0;
    // For example, size 5000 with 4096-byte blocks walks 2 blocks; the walk is also capped at the
    // volume's block count.
    for (u64 blk = 0; blk < size / s.bsize + (size % s.bsize != 0 ? 1 : 0) && blk < s.blocks; ++blk) {
        // The directory's inode number is the cache key, so consecutive blocks of one extent skip
        // the tree walk.
        u64 phys = block_of(kd, slot, ip, blk, dir);
        if (phys == 0) continue;
        if (!block_read(kd, slot, phys, a)) return 0;
        for (u64 pos = 0; pos + 8 <= s.bsize;) {
            u64 e = a + pos;
            u64 child = le32(e), rec = le16(e + 4), len = at(e)[6];
            // A record shorter than 8 bytes, one running past the block, or one whose name
            // overflows it ends the scan of this block.
            if (rec < 8 || pos + rec > s.bsize || 8 + len > rec) break;
            if (child != 0 && len != 0) {
                ++count;
                // n = 0 searches for the name staged in the name buffer; n ≥ 1 selects the n-th
                // live entry, counted across blocks.
                bool match = n == 0 ? name_eq(e + 8, len, reinterpret_cast<const char*>(want)) : count == n;
                if (match) {
                    if (name != nullptr) {
                        // Returned names are cut to NAME_SHOWN (63) bytes plus a NUL, so name
                        // needs room for 64.
                        u64 k = len < NAME_SHOWN ? len : NAME_SHOWN;
                        for (u64 i = 0; i < k; ++i) name[i] = static_cast<char>(at(e + 8)[i]);
                        name[k] = 0;
                    }
                    return child;
                }
            }
            pos += rec;
        }
    }
    return 0;
}

// Operations.

namespace {

u64 node_of_inode(Kd kd, u64 slot, u64 n) {
    u64 ino = inode_load(kd, slot, n);
    if (ino == 0) return 0;
    return node_get(kd, slot, n, ino_size(ino), ino_mode(ino), ino_links(ino));
}

u64 f_readdir_inner(Kd kd, u64 slot, u64 dir, u64 n, char* name) {
    vfs::tick(kd);
    if (dir == 0 || sb(kd, slot).used == 0) return 0;
    u64 d = nget(kd, dir, 1);  // the inode number
    if (d == 0) return 0;
    // n + 1 because dir_walk takes 0 to mean a search by name, so readdir's n = 0 gets the first
    // live entry.
    u64 child = dir_walk(kd, slot, d, n + 1, name);
    return child == 0 ? 0 : node_of_inode(kd, slot, child);
}

u64 f_attr_inner(Kd kd, u64 slot, u64 node, u64 which) {
    vfs::tick(kd);
    if (node < 1 || node > NODES) return 0;
    Node& x = nd(kd, node);
    switch (which) {
        case vfs::attr::type: return art_von(x.mode);
        case vfs::attr::size: return x.size;
        // Only the permission bits are returned; the type is reported through attr::type.
        case vfs::attr::mode: return x.mode & 0xFFF;
        case vfs::attr::links: return x.links;
        case vfs::attr::blksize: return sb(kd, slot).bsize;
        case vfs::attr::uid:
        case vfs::attr::gid: {
            // The owner decides which class of the mode a task gets on its walk.
            u64 ip = inode_load(kd, slot, x.key);
            if (ip == 0) return 0;
            // Owner and group ids are each a low 16-bit field plus a high 16-bit field placed
            // above it.
            return which == vfs::attr::uid ? le16(ip + 0x02) | le16(ip + 0x78) << 16
                                           : le16(ip + 0x18) | le16(ip + 0x7A) << 16;
        }
        default: return 0;
    }
}

u64 f_read_inner(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n) {
    vfs::tick(kd);
    State& s = sb(kd, slot);
    if (node < 1 || node > NODES || s.used == 0) return 0;
    Node& x = nd(kd, node);
    if (art_von(x.mode) == vfs::N_DIR || off >= x.size) return 0;
    // For example, size 100, off 90 and n 50 give 10 bytes.
    if (n > x.size - off) n = x.size - off;
    u64 ino = inode_load(kd, slot, x.key);
    if (ino == 0) return 0;
    u8 inode[SECTOR];
    for (u64 i = 0; i < s.isize && i < SECTOR; ++i) inode[i] = at(ino)[i];
    u64 ip = reinterpret_cast<u64>(inode);
    u64 dst = kbuf;
    // A symlink shorter than 60 bytes without extents keeps its target in i_block itself, so it is
    // copied from the inode rather than from data blocks.
    if (art_von(x.mode) == vfs::N_LINK && x.size < INLINE_LINK && (ino_flags(ip) & F_EXTENTS) == 0) {
        for (u64 i = 0; i < n; ++i) at(dst)[i] = inode[0x28 + off + i];
        return n;
    }
    u64 a = buf(kd, b::a), done = 0;
    while (done < n) {
        u64 pos = off + done, within = pos % s.bsize;
        // With 4096-byte blocks, off 4000 and n 200 read 96 bytes from block 0, then 104 bytes
        // from block 1.
        u64 chunk = s.bsize - within < n - done ? s.bsize - within : n - done;
        u64 phys = block_of(kd, slot, ip, pos / s.bsize, x.key);
        if (phys == 0) {
            zero(dst + done, chunk);
        } else {
            // A failed block read returns the bytes copied so far.
            if (!block_read(kd, slot, phys, a)) return done;
            for (u64 i = 0; i < chunk; ++i) at(dst)[done + i] = at(a)[within + i];
        }
        done += chunk;
    }
    return done;
}

}  // namespace

namespace {
u64 find_in(Kd kd, u64 slot, u64 dir, const char* name) {
    if (sb(kd, slot).used == 0) return 0;
    // An empty name stands for the directory itself and gives its node record; otherwise the
    // child's inode number is returned, or 0 when it is absent.
    if (name[0] == 0) return node_of_inode(kd, slot, dir);
    // The name is staged in the name buffer, cut to SEG_BYTES with a NUL, where dir_walk's name
    // search reads it.
    fat::copy_name(reinterpret_cast<char*>(buf(kd, b::name)), name, SEG_BYTES);
    return dir_walk(kd, slot, dir, 0, nullptr);
}
}  // namespace

u64 f_lookup(Kd kd, u64 slot, const char* path) { return fnode::lookup_by_names(kd, slot, path, ROOT_INO, find_in); }
u64 f_readdir(Kd kd, u64 slot, u64 dir, u64 n, char* name) { return fnode::locked<f_readdir_inner>(kd, slot, dir, n, name); }
u64 f_attr(Kd kd, u64 slot, u64 node, u64 which) { return fnode::locked<f_attr_inner>(kd, slot, node, which); }
u64 f_read(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n) {
    return fnode::locked<f_read_inner>(kd, slot, node, off, kbuf, n);
}

// Fills rec with the four read-side entry points; the mount offers no writing operation.
vfs::Ops& ops(vfs::Ops& rec) { return vfs::read_only(rec, f_lookup, f_readdir, f_attr, f_read, "e134"); }

}  // namespace ext4
