/*
 * Adapts the native file system's calls to the VFS operation record: each operation ignores the
 * mount slot and hands its node or path straight to fs. Readdir copies the name out of a shared
 * entry buffer, and attr turns inode types into VFS node types.
 */
#include "kernel/fs/ofs.hpp"

#include "kernel/fs/fs.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/lib/layout.hpp"

namespace ofs {

u64 node_root(Kd kd) { return fs::root(kd); }

vfs::Ops& ops(vfs::Ops& rec) {
    rec = vfs::Ops{o_lookup, o_readdir, o_attr, o_read, o_write, o_create, o_unlink, o_rename, o_trunc, 0x1ff, "ofs"};
    return rec;
}

u64 o_lookup(Kd kd, u64, const char* path) {
    // Before the file system is ready, lookup finds nothing and does not walk the path.
    if (!fs::ready(kd)) return 0;
    return fs::path(kd, path);
}

u64 o_readdir(Kd kd, u64, u64 dir, u64 n, char* name_out) {
    // The guard lasts through both the fill of the shared entry buffer and the copy out of it.
    fs::Guard g(kd);
    u64 e = kd + layout::OFS_VFS_ENTRY;
    u64 ino = fs::entry_at(kd, dir, n, e);
    if (ino == 0) return 0;
    // The copy stops at the first zero, but name_out[nl] is always set, so name_out needs nl + 1
    // bytes.
    u64 nl = fs::name_len(kd);
    const char* name = reinterpret_cast<const char*>(e + 8);
    for (u64 i = 0; i < nl; ++i) {
        name_out[i] = name[i];
        if (name[i] == 0) break;
    }
    name_out[nl] = 0;
    return ino;
}

u64 o_attr(Kd kd, u64, u64 node, u64 which) {
    switch (which) {
        case attr::type: {
            u64 t = fs::inode_type(kd, node);
            // Any other inode type comes back as 0.
            return t == fs::T_DIR ? N_DIR : t == fs::T_FILE ? N_FILE : t == fs::T_LINK ? N_LINK : 0;
        }
        case attr::size: return fs::inode_size(kd, node);
        case attr::mode: return fs::inode_mode(kd, node);
        case attr::links: return 1;
        case attr::dev: return 0;
        case attr::blksize: return fs::BLOCK;
        case attr::mtime: return fs::inode_mtime(kd, node);
        case attr::ctime: return fs::inode_ctime(kd, node);
        case attr::atime: return fs::inode_atime(kd, node);
        case attr::uid: return fs::inode_uid(kd, node);
        case attr::gid: return fs::inode_gid(kd, node);
        default: return 0;
    }
}

u64 o_read(Kd kd, u64, u64 node, u64 offset, u64 kbuf, u64 n) { return fs::read_at(kd, node, offset, kbuf, n); }
u64 o_write(Kd kd, u64, u64 node, u64 offset, u64 kbuf, u64 n) { return fs::write_at(kd, node, offset, kbuf, n); }

u64 o_create(Kd kd, u64, const char* path, u64 type) {
    // Type 2 makes a directory; every other value makes a plain file.
    return fs::create_path(kd, path, type == 2 ? fs::T_DIR : fs::T_FILE);
}

// Any unlink failure reports E_NOENT, whatever its cause.
u64 o_unlink(Kd kd, u64, const char* path) { return fs::unlink_path(kd, path) ? 0 : fs::E_NOENT; }
u64 o_rename(Kd kd, u64, const char* old_path, const char* new_path) {
    return fs::rename_path(kd, old_path, new_path);
}

u64 o_trunc(Kd kd, u64, u64 node) {
    fs::file_truncate(kd, node);
    return 0;
}

}  // namespace ofs
