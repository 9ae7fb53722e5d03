// ext2/3/4, read only: the probe, block and inode reads, the extent tree and
// the classic block map, directories, lookup, attributes and reads. Sixteen
// node records serve every ext4 mount; a record that no open file holds may
// be evicted for a new one. Nothing is ever written to the volume.
#pragma once
#include "kernel/fs/fnode.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"

namespace vfs {
struct Ops;
}

namespace ext4 {

constexpr u64 MOUNTS = 8;
constexpr u64 NODES = 16;
static_assert(shares::size_of(shares::T::ext4_nodes) == NODES);
constexpr u64 MAX_BLOCK = 4096;
constexpr u64 NAME_SHOWN = 63;   // bytes of a name a directory read hands back
constexpr u64 SEG_BYTES = 256;   // a path component: 255 bytes and a NUL
constexpr u64 ROOT_INO = 2;
constexpr u64 F_EXTENTS = 0x80000;
// The incompatible features this reader knows: file types in directory
// entries, a journal awaiting recovery (mounted with a warning), meta_bg,
// extents, 64-bit, multi-mount protection, flex_bg, large attributes in
// inodes, the checksum seed and large directories. Every other bit, known
// (compression, journal device, dirdata, inline data, encryption,
// case-folding) or not, refuses the mount.
constexpr u64 HANDLED_FEATURES = 0x2 | 0x4 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x2000 | 0x4000;
constexpr u64 REFUSED_FEATURES = 0xFFFFFFFF & ~HANDLED_FEATURES;
constexpr u64 F_META_BG = 0x10;

// ext4's per-mount record.
struct State {
    u64 used, bsize, ipg, isize, dsize, blocks, is64, unclean, gdt;
    u64 cache_ino, cache_first, cache_len, cache_phys;
};
static_assert(sizeof(State) == 13 * 8);

struct Node {
    u64 tag, key, size, mode, links, refs;  // key: the inode number
};
static_assert(sizeof(Node) == 6 * 8);

namespace b {
constexpr u64 a = 0, b = 1, inode = 2, super = 3, name = 4;
}

// Where the group descriptors lie, per mount slot: with meta_bg each meta
// group (the groups one descriptor block describes) keeps its block at its
// first group's start, after that group's superblock copy.
struct Geo {
    u64 meta, first_meta, per_group, first_data, per_block, sparse, sparse2, backups;
};
static_assert(sizeof(Geo) == 8 * 8);
Geo& geo(Kd kd, u64 slot);
// The block holding the descriptor of group g.
u64 desc_block(Kd kd, u64 slot, u64 group);
bool group_has_super(const Geo& g, u64 group);

// ext4_probe_reason
namespace why {
constexpr u64 magic = 1, block_size = 2, inodes = 3, feature = 4, no_blocks = 5, too_big = 6;
}

using Tables = fnode::Tables<State, Node, layout::EXT4_STATE, layout::EXT4_NODES, MOUNTS, NODES>;
inline constexpr auto& sb = Tables::sb;
inline constexpr auto& sget = Tables::sget;
inline constexpr auto& sset = Tables::sset;
inline constexpr auto& nd = Tables::nd;
inline constexpr auto& nget = Tables::nget;
inline constexpr auto& nset = Tables::nset;
using namespace fnode::io;
u64 buf(Kd kd, u64 which);
void release(Kd kd, u64 slot);
void node_hold(Kd kd, u64 node);
void node_drop(Kd kd, u64 node);
// The open files holding record node (0 outside the table).
u64 node_refs(Kd kd, u64 node);

// Volume, blocks, inodes, nodes.
u64 mount_probe(Kd kd, u64 slot);
u64 unsauber(Kd kd, u64 slot);
bool block_read(Kd kd, u64 slot, u64 block, u64 buffer);
// The inode's address inside the inode sector, 0 for none.
u64 inode_load(Kd kd, u64 slot, u64 n);
u64 ino_mode(u64 inode);
u64 ino_size(u64 inode);
u64 ino_flags(u64 inode);
u64 ino_links(u64 inode);
u64 art_von(u64 mode);
u64 node_find(Kd kd, u64 slot, u64 n);
u64 node_get(Kd kd, u64 slot, u64 n, u64 size, u64 mode, u64 links);

// Files and directories.
u64 block_of(Kd kd, u64 slot, u64 inode, u64 logical, u64 key);
u64 extent_lookup(Kd kd, u64 slot, u64 inode, u64 logical, u64 key);
u64 block_of_indirect(Kd kd, u64 slot, u64 inode, u64 logical);
u64 dir_walk(Kd kd, u64 slot, u64 dir, u64 n, char* name);
bool name_eq(u64 entry_name, u64 len, const char* name);

vfs::Ops& ops(vfs::Ops& rec);
u64 f_lookup(Kd kd, u64 slot, const char* path);
u64 f_readdir(Kd kd, u64 slot, u64 dir, u64 n, char* name);
u64 f_attr(Kd kd, u64 slot, u64 node, u64 which);
u64 f_read(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n);

}  // namespace ext4
