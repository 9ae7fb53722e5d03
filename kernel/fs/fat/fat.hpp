// FAT32 with long names, read and write, on a raw partition of a block
// device. One state record per mount slot, sixteen node records shared by
// every FAT mount (a node id is the record's index 1..16; a record no open
// file holds is taken for a new node when none is free), five scratch buffers, and the file-system lock around every operation, so
// block I/O happens with interrupts off. Sectors are 512 bytes; every block
// number kept in the state is absolute on the device.
#pragma once
#include "kernel/fs/fnode.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"

namespace vfs {
struct Ops;
}

namespace fat {

constexpr u64 MOUNTS = 8;
constexpr u64 NODES = 16;
static_assert(shares::size_of(shares::T::fat_nodes) == NODES);
constexpr u64 SECTOR = 512;
constexpr u64 NAME_BYTES = 72;   // a leaf or path segment: 71 characters and a NUL
constexpr u64 PATH_BYTES = 128;  // a path copy: 127 characters
constexpr u64 LFN_KEEP = 63;     // characters of a long name kept and accepted
constexpr u64 EOC = 0x0FFFFFFF;
constexpr u64 A_RDONLY = 0x01, A_LABEL = 0x08, A_DIR = 0x10, A_ARCHIVE = 0x20, A_LFN = 0x0F;

// foreign_fs_state, one per mount slot.
struct State {
    u64 used, spc, fat_start, data_start, root, count, fat_size, nfats;
    u64 free, free_known, fsinfo, dirty, hint, cc_first, cc_index, cc_cluster;
};
static_assert(sizeof(State) == 16 * 8);

// foreign_node_table record.
struct Node {
    u64 tag, first, size, attr, sector, offset;
};
static_assert(sizeof(Node) == 6 * 8);

// Field numbers for sget/sset and nget/nset (0-based, in record order).
namespace sf {
constexpr u64 used = 0, spc = 1, fat_start = 2, data_start = 3, root = 4, count = 5, fat_size = 6, nfats = 7,
              free = 8, free_known = 9, fsinfo = 10, dirty = 11, hint = 12, cc_first = 13, cc_index = 14,
              cc_cluster = 15;
}
namespace nf {
constexpr u64 tag = 0, first = 1, size = 2, attr = 3, sector = 4, offset = 5;
}

// foreign_fs_buffers
namespace b {
constexpr u64 fat = 0, dir = 1, data = 2, lfn = 3, search = 4;
}

// fat_probe_reason: why a probe refused the volume.
namespace why {
constexpr u64 signature = 1, sector_size = 2, zero_field = 3, not_fat32 = 4, root = 5, no_data = 6;
}

using Tables = fnode::Tables<State, Node, layout::FAT_STATE, layout::FAT_NODES, MOUNTS, NODES>;
inline constexpr auto& sb = Tables::sb;
inline constexpr auto& sget = Tables::sget;
inline constexpr auto& sset = Tables::sset;
inline constexpr auto& nd = Tables::nd;
inline constexpr auto& nget = Tables::nget;
inline constexpr auto& nset = Tables::nset;
u64 buf(Kd kd, u64 which);

using namespace fnode::io;

// Byte and text routines.
void put16(u64 p, u64 v);
void put32(u64 p, u64 v);
u64 upper(u64 c);
u64 lower(u64 c);
u64 rd(Kd kd, u64 slot, u64 block, u64 buffer);
u64 wr(Kd kd, u64 slot, u64 block, u64 buffer);
u64 segment(const char* path, u64 pos, char* out, u64 cap);
bool name_eq(const char* a, const char* b);
u64 copy_name(char* dst, const char* src, u64 cap);

// Nodes.
u64 node_find(Kd kd, u64 slot, u64 first, u64 sector, u64 offset);
u64 node_get(Kd kd, u64 slot, u64 first, u64 size, u64 attr, u64 sector, u64 offset);
// The open files holding node record id (ids outside 1..16 have none).
u64 node_refs(Kd kd, u64 id);
// The entry of record id was removed: the record is freed, or, while open
// files hold it, kept as a removed node (entry sector REMOVED) that no
// lookup finds and that reads and writes nothing.
void node_forget(Kd kd, u64 id);
constexpr u64 REMOVED = ~0ull;
// One more or one fewer open file on a node; ids outside 1..16 and a count
// of 0 going down change nothing.
void node_hold(Kd kd, u64 node);
void node_drop(Kd kd, u64 node);

// The operation record and the nine operations.
vfs::Ops& ops(vfs::Ops& rec);
u64 f_lookup(Kd kd, u64 slot, const char* path);
u64 f_readdir(Kd kd, u64 slot, u64 dir, u64 n, char* name);
u64 f_attr(Kd kd, u64 slot, u64 node, u64 which);
u64 f_read(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n);
u64 f_write(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n);
u64 f_create(Kd kd, u64 slot, const char* path, u64 type);
u64 f_unlink(Kd kd, u64 slot, const char* path);
u64 f_rename(Kd kd, u64 slot, const char* old_path, const char* new_path);
u64 f_trunc(Kd kd, u64 slot, u64 node);

// Mounting.
u64 mount_probe(Kd kd, u64 slot);
u64 sync(Kd kd, u64 slot);
void release(Kd kd, u64 slot);

// Volume and cluster chains (callers hold the bracket).
void fsinfo_load(Kd kd, u64 slot);
void fsinfo_store(Kd kd, u64 slot, u64 clean);
void mark_dirty(Kd kd, u64 slot);
void free_add(Kd kd, u64 slot, u64 n);
void free_sub(Kd kd, u64 slot, u64 n);
u64 fat_get(Kd kd, u64 slot, u64 cluster);
u64 fat_set(Kd kd, u64 slot, u64 cluster, u64 value);
bool is_eoc(u64 entry);
u64 clus_lba(Kd kd, u64 slot, u64 cluster);
u64 clus_alloc(Kd kd, u64 slot);
u64 clus_zero(Kd kd, u64 slot, u64 cluster);
void chain_free(Kd kd, u64 slot, u64 first);
u64 chain_at(Kd kd, u64 slot, u64 first, u64 n, u64 grow);

// Work whose size a user chooses (a chain freed, a chain walked or grown to
// far past its end, the search for free clusters) goes in steps of at most
// STEP_COMMANDS disk commands, each FAT sector read once per step; the
// callers let the lock go between steps. Every step leaves the volume
// whole: a chain is freed only once no entry names it, and a new cluster
// is zeroed and ended before the chain is linked to it.
constexpr u64 STEP_COMMANDS = 8;
// Frees, for one step, the chain from cluster c on that no entry names any
// more; the cluster to go on from, 0 when nothing is left.
u64 chain_free_step(Kd kd, u64 slot, u64 c);
// The same, step after step, the lock let go between them (unless the
// caller holds it). A volume unmounted meanwhile keeps the rest as lost
// clusters.
void chain_free_steps(Kd kd, u64 slot, u64 first);
// How many times a chain of the mount was freed: a walk paused between
// steps goes on where it was only while this stays.
u64 frees(Kd kd, u64 slot);
// A walk of a chain in steps: cluster `cluster` is number `index` of the
// chain from `first`; `mark` is the cluster of number `at` once passed.
struct Reach {
    u64 first, index, cluster, frees, at, mark, passed;
};
constexpr u64 REACH_DONE = 0, REACH_MORE = 1, REACH_FAILED = 2;
// One step toward cluster number n of r's chain (with grow, adding zeroed
// clusters past its end): REACH_DONE when r.cluster is it, the chain's
// cursor then at number r.at; REACH_MORE; REACH_FAILED (a read failed, no
// free cluster, a chain that leaves the volume).
u64 reach_step(Kd kd, u64 slot, Reach& r, u64 n, bool grow);
u64 dir_sectors(Kd kd, u64 slot, u64 first);
u64 dir_sector(Kd kd, u64 slot, u64 first, u64 i);

// Directories and names (callers hold the bracket).
// One directory entry as a walk found it, without taking a node id.
struct Hit {
    u64 first, size, attr, sector, offset;
};
u64 dir_walk(Kd kd, u64 slot, u64 dir, u64 index, char* name, u64* sector, u64* offset);
u64 dir_find(Kd kd, u64 slot, u64 dir, const char* name);
// The entry named name (by its visible name, or also by its stored short
// name when shorts is set); true when found, its place in hit.
bool dir_seek(Kd kd, u64 slot, u64 dir, const char* name, bool shorts, Hit& hit);
// Visible entry number index (from 1); true when there is one.
bool dir_nth(Kd kd, u64 slot, u64 dir, u64 index, char* name, Hit& hit);
u64 short_name(Kd kd, u64 entry, char* out);
u64 lfn_chars(Kd kd, u64 entry, char* out);
u64 byte_of(u64 ch);
u64 lfn_sum(const u8* short11);
u64 parent_of(Kd kd, u64 slot, const char* path, char* leaf);
u64 make_short(Kd kd, const char* name, u8* out, u64 n);
bool needs_lfn(Kd kd, const char* name, const u8* short11);
u64 dir_space(Kd kd, u64 slot, u64 dir, u64 count, u64* sector, u64* offset);
void lfn_put(Kd kd, u64 entry, const char* name, u64 len, u64 seq, bool last, u64 sum);
u64 dir_add(Kd kd, u64 slot, u64 dir, const char* name, u64 first, u64 attr, u64 size);
// dir_add and dir_remove without the node table: the new entry's place in
// hit; the removal of the entry hit names (its node record freed).
bool add_entry(Kd kd, u64 slot, u64 dir, const char* name, u64 first, u64 attr, u64 size, Hit& hit);
bool remove_entry(Kd kd, u64 slot, u64 dir, const Hit& hit);
u64 dir_remove(Kd kd, u64 slot, u64 dir, const char* name);
u64 step_lba(Kd kd, u64 slot, u64 dir, u64 sector, u64 offset, u64 i);
u64 step_off(u64 offset, u64 i);
u64 back_lba(Kd kd, u64 slot, u64 dir, u64 sector, u64 offset, u64 i);
u64 back_off(u64 offset, u64 i);

// File operations' helpers.
u64 entry_update(Kd kd, u64 slot, u64 node);
u64 fat_date(Kd kd);
u64 fat_time(Kd kd);
void stamp(Kd kd, u64 entry);

}  // namespace fat
