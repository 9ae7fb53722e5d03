// NTFS, read only: the boot-sector probe, MFT records with their update
// sequence, attributes and data runs, directory indexes (root and index
// records), lookup, attributes and reads of the unnamed data stream.
// Compressed and encrypted files are listed but read as empty. Sixteen node
// records serve every NTFS mount; unheld ones may be evicted.
#pragma once
#include "kernel/fs/fnode.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/lib/types.hpp"
#include "kernel/sched/shares.hpp"

namespace vfs {
struct Ops;
}

namespace ntfs {

constexpr u64 MOUNTS = 8;
constexpr u64 NODES = 16;
static_assert(shares::size_of(shares::T::ntfs_nodes) == NODES);
constexpr u64 MAX_RECORD = 4096;
constexpr u64 NAME_BYTES = 64;
constexpr u64 ROOT_RECORD = 5;
constexpr u64 A_LIST = 0x20, A_DATA = 0x80, A_INDEX_ROOT = 0x90, A_INDEX_ALLOC = 0xA0, A_INDEX_BITMAP = 0xB0;

// ntfs_geometry
struct State {
    u64 used, spc, mft, recsz, idxsz;
};
static_assert(sizeof(State) == 5 * 8);

// ntfs_data_state
constexpr u64 D_PLAIN = 0, D_COMPRESSED = 1, D_ENCRYPTED = 2;

struct Node {
    u64 tag, key, size, dir, state, refs;  // key: the MFT record number
};
static_assert(sizeof(Node) == 6 * 8);

namespace b {
constexpr u64 record = 0, index = 1, sector = 2, look = 3, entry = 4;
}

// ntfs_probe_reason
namespace why {
constexpr u64 oem = 1, sector_size = 2, cluster = 3, zero = 4, record = 5, index = 6, too_big = 7, root = 8;
}

using Tables = fnode::Tables<State, Node, layout::NTFS_STATE, layout::NTFS_NODES, MOUNTS, NODES>;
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

u64 mount_probe(Kd kd, u64 slot);

bool sektoren_lesen(Kd kd, u64 slot, u64 sector, u64 count, u64 buffer);
// Absolute sector of a cluster; all ones when it lies beyond any device.
u64 clus_lba(Kd kd, u64 slot, u64 cluster);
bool fixup_anwenden(u64 record, u64 length);
// Reads n bytes (whole sectors) at byte pos of the non-resident stream whose
// runs lie from rs to re; sparse runs read as zeros. False when a run is
// missing or a read fails.
bool strom_lesen(Kd kd, u64 slot, u64 rs, u64 re, u64 pos, u64 n, u64 dst);
// Record r of the MFT, found through the MFT's own runs.
bool mft_lesen(Kd kd, u64 slot, u64 r, u64 buffer);
bool ist_verzeichnis(u64 record);
// The attribute's address, 0 for none.
u64 attr_suchen(u64 record, u64 size, u64 type, bool unnamed_only);
bool attr_resident(u64 attr);
u64 attr_flags(u64 attr);
u64 attr_groesse(u64 attr);
u64 lauf_suchen(u64 start, u64 end, u64 vcn, bool* found);
// The record number (and in *start the first VCN) of the piece of the
// unnamed data attribute that holds vcn, as the attribute list of base
// record rec says; false when rec has no list or no such piece.
bool liste_suchen(Kd kd, u64 slot, u64 rec, u64 vcn, u64* record, u64* start);
// The non-resident piece of record r's unnamed data attribute holding vcn,
// from rec (the base record, read) or, through its attribute list, from an
// extension record read into ext; 0 when there is none.
u64 stueck_suchen(Kd kd, u64 slot, u64 r, u64 rec, u64 ext, u64 vcn);
u64 knoten_aus_eintrag(Kd kd, u64 slot, u64 r, u64 record);
u64 node_find(Kd kd, u64 slot, u64 r);
u64 node_get(Kd kd, u64 slot, u64 r, u64 size, u64 dir, u64 state);

u64 name_wandeln(u64 utf16, u64 units, char* out, u64 cap);
bool name_eq(const char* a, const char* b);
u64 dir_walk(Kd kd, u64 slot, u64 dir, u64 n, char* name);

vfs::Ops& ops(vfs::Ops& rec);
u64 f_lookup(Kd kd, u64 slot, const char* path);
u64 f_readdir(Kd kd, u64 slot, u64 dir, u64 n, char* name);
u64 f_attr(Kd kd, u64 slot, u64 node, u64 which);
u64 f_read(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n);

}  // namespace ntfs
