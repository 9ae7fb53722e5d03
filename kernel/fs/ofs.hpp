// The ofs operations in the VFS's conventions: nodes are ofs inode numbers,
// paths are resolved from the ofs root whatever the mount slot, failures
// come back as 0, short counts or error 2. The VFS record that lists them
// and its counters belong to the VFS.
#pragma once
#include "kernel/lib/types.hpp"

namespace ofs {

// vfs_attr codes.
namespace attr {
constexpr u64 type = 0, size = 1, mode = 2, links = 3, dev = 4, blksize = 5, mtime = 6, ctime = 7, atime = 8,
              uid = 9, gid = 10;
}
// vfs node types.
constexpr u64 N_FILE = 1, N_DIR = 2, N_LINK = 5;

u64 node_root(Kd kd);
u64 o_lookup(Kd kd, u64 slot, const char* path);
u64 o_readdir(Kd kd, u64 slot, u64 dir, u64 n, char* name_out);
u64 o_attr(Kd kd, u64 slot, u64 node, u64 which);
u64 o_read(Kd kd, u64 slot, u64 node, u64 offset, u64 kbuf, u64 n);
u64 o_write(Kd kd, u64 slot, u64 node, u64 offset, u64 kbuf, u64 n);
u64 o_create(Kd kd, u64 slot, const char* path, u64 type);
u64 o_unlink(Kd kd, u64 slot, const char* path);
u64 o_rename(Kd kd, u64 slot, const char* old_path, const char* new_path);
u64 o_trunc(Kd kd, u64 slot, u64 node);

}  // namespace ofs

namespace vfs {
struct Ops;
}
namespace ofs {
// The VFS record of the native file system: all nine operations.
vfs::Ops& ops(vfs::Ops& rec);
}  // namespace ofs
