// The VFS: every mounted file system reached by path. Each kind fills an
// operation record of nine operations with a capability mask; the VFS picks
// the mount covering a path by longest prefix, strips the mount point,
// checks capability and read-only flag, counts the call and hands it on.
// No node cache, no lock of its own: each file system locks itself.
#pragma once
#include "kernel/lib/types.hpp"

namespace vfs {

constexpr u64 NONE = 8;  // "no mount"

// fs_kind
constexpr u64 K_OFS = 1, K_PROC = 2, K_DEV = 3, K_FAT = 4, K_EXT4 = 5, K_NTFS = 6;

// Operation slots (capability bits).
namespace op {
constexpr u64 lookup = 0, readdir = 1, attr = 2, read = 3, write = 4, create = 5, unlink = 6, rename = 7,
              trunc = 8;
}
constexpr u64 bit(u64 slot) { return 1ull << slot; }
constexpr u64 WRITING = 0x1f0;  // write, create, unlink, rename, trunc

// vfs_attr codes and node types.
namespace attr {
constexpr u64 type = 0, size = 1, mode = 2, links = 3, dev = 4, blksize = 5, mtime = 6, ctime = 7, atime = 8,
              uid = 9, gid = 10;
}
constexpr u64 N_NONE = 0, N_FILE = 1, N_DIR = 2, N_CHR = 3, N_BLK = 4, N_LINK = 5;

// Counter words.
namespace c {
constexpr u64 ready = 0, lookups = 1, nonroot = 2, ops = 3, ticks = 4;
}

struct Ops {
    u64 (*lookup)(Kd, u64 slot, const char* path);
    u64 (*readdir)(Kd, u64 slot, u64 dir, u64 n, char* name);
    u64 (*attr)(Kd, u64 slot, u64 node, u64 which);
    u64 (*read)(Kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n);
    u64 (*write)(Kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n);
    u64 (*create)(Kd, u64 slot, const char* path, u64 type);
    u64 (*unlink)(Kd, u64 slot, const char* path);
    u64 (*rename)(Kd, u64 slot, const char* old_path, const char* new_path);
    u64 (*trunc)(Kd, u64 slot, u64 node);
    u64 mask;
    char tag[8];
};

// The record of a read-only file system: its four reading operations, every
// changing one refused.
Ops& read_only(Ops& rec, decltype(Ops::lookup) lookup, decltype(Ops::readdir) readdir, decltype(Ops::attr) attr,
               decltype(Ops::read) read, const char* tag);

void init(Kd kd);
// Gives removable media what they need of the VFS, from start-up on, so a
// stick that arrives before the root launch's VFS step starts the VFS.
void offer_media();
bool ready(Kd kd);
bool all_mode(Kd kd);
u64 counter(Kd kd, u64 which);
// One operation of any file system's entry (the per-file-system ticks).
void tick(Kd kd);
Ops& ops_of(Ops& rec, u64 kind);
u64 type_of(Kd kd, u64 slot);
u64 root_node(Kd kd, u64 slot);
// The mount's medium was removed while files were open on it: their reads,
// writes and truncations answer ENODEV until the last of them closes.
bool gone(Kd kd, u64 slot);
bool rdonly(Kd kd, u64 slot);
bool can(Kd kd, u64 slot, u64 need);
u64 mount_for(Kd kd, const char* path);
const char* rest_of(Kd kd, u64 slot, const char* path, const char* root);
u64 node_for(Kd kd, u64 slot, const char* path);
u64 resolve(Kd kd, const char* path);

u64 v_readdir(Kd kd, u64 slot, u64 dir, u64 n, char* name);
u64 v_attr(Kd kd, u64 slot, u64 node, u64 which);
u64 v_read(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n);
u64 v_write(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n);
u64 v_create(Kd kd, u64 slot, const char* path, u64 type);
u64 v_unlink(Kd kd, u64 slot, const char* path);
u64 v_rename(Kd kd, u64 slot, const char* old_path, u64 new_slot, const char* new_path);
u64 v_trunc(Kd kd, u64 slot, u64 node);
// An open file holds its node, so that the node tables of FAT, ext4 and
// NTFS do not give the record to another node while it is open; dropped
// when the open file goes. A record's first holder takes it from its
// table for share key `key` (sched::share_key), within the table's
// declared share (sched::share_admits): 0, or ENFILE with nothing held.
u64 node_hold(Kd kd, u64 slot, u64 node, u64 key = ~0ull);
void node_drop(Kd kd, u64 slot, u64 node);
// The sync step of the mounts: FAT's free-space sector of every FAT mount.
void sync_mounts(Kd kd);

// Whether task may add or remove entries in the directory holding path
// (write and search permission on it, by its owner, group and mode; euid 0
// may always): 0, ENOENT when that directory does not exist on the mount,
// EACCES when the task lacks the permission. The path-changing calls ask
// it before unlink, rmdir, mkdir and rename on a mount.
u64 may_change(Kd kd, u64 task, u64 slot, const char* path);

// Mounting: slot 0 holds the native file system of the root window.
bool mount_root(Kd kd);
// The mount step of the root launch and of the mount call: kind at the
// existing directory path; the slot, NONE on any failure.
u64 mount_at(Kd kd, u64 kind, u64 dev, u64 first_block, u64 blocks, const char* path, u64 flags);
u64 umount_index(Kd kd, u64 slot);
u64 umount_path(Kd kd, const char* path);

}  // namespace vfs
