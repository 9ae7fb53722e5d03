/*
 * Dispatches path and node operations to per-file-system operation records chosen by a mount
 * slot's type, and mounts and unmounts those file systems. A path goes through mount_for, which
 * picks the mount with the longest matching prefix; then rest_of strips that prefix and the
 * record's lookup resolves the remainder. The v_ wrappers check the slot, the record's mask and,
 * for writing operations, the read-only flag before calling, and count each call in words of
 * kernel state. Node holds on FAT, ext4 and NTFS are charged to share keys, and a table of media
 * hooks is offered to wechsel. mount_at needs init to have run; mount_root runs it when needed.
 */
#include "kernel/fs/vfs.hpp"

#include "kernel/block/blk.hpp"
#include "kernel/block/wechsel.hpp"
#include "kernel/fs/devfs.hpp"
#include "kernel/fs/ext4/ext4.hpp"
#include "kernel/fs/fat/fat.hpp"
#include "kernel/fs/fnode.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/ntfs/ntfs.hpp"
#include "kernel/fs/ofs.hpp"
#include "kernel/fs/procfs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"

namespace vfs {

namespace {

// Each counter has its own 8-byte word after layout::VFS_COUNTERS; for example, which 2 sits 16
// bytes in.
u64 cword(u64 which) { return layout::VFS_COUNTERS + which * 8; }
void count(Kd kd, u64 which) { kstate::add(kd, cword(which), 1); }

// The range check comes first, so mnt::used never sees a slot past mnt::SLOTS.
bool live(Kd kd, u64 slot) { return slot < mnt::SLOTS && mnt::used(kd, slot); }

// The node tables a mounted file system keeps for the slot.
void release_nodes(Kd kd, u64 slot) {
    // Only these three kinds keep node tables per slot; any other kind releases nothing here.
    if (mnt::fstype(kd, slot) == K_FAT) fat::release(kd, slot);
    if (mnt::fstype(kd, slot) == K_EXT4) ext4::release(kd, slot);
    if (mnt::fstype(kd, slot) == K_NTFS) ntfs::release(kd, slot);
}

// What removable media need of the VFS. The first stick that finds the
// native file system mounted starts the VFS over it; without that root
// there is nothing to put /medien in.
u64 media_root(Kd kd) {
    // With neither the VFS nor the native file system ready, there is no root, so the answer is 0;
    // it is 1 once slot 0 is mounted.
    if (!ready(kd) && !fs::ready(kd)) return 0;
    if (!ready(kd)) init(kd);
    return mount_root(kd) ? 1 : 0;
}

void media_dir(Kd kd, const char* path) {
    u64 m = mount_for(kd, path);
    // Creates the directory only when some mount covers the path and the lookup finds nothing
    // there; an existing node is left as it is.
    if (m == NONE || node_for(kd, m, path) != 0) return;
    v_create(kd, m, path, N_DIR);
}

u64 media_mount(Kd kd, u64 kind, u64 dev, u64 first, u64 blocks, const char* path) {
    // Media mounts always pass flags 0, so they are never read-only.
    return mount_at(kd, kind, dev, first, blocks, path, 0);
}

u64 media_opens(Kd kd, u64 slot) { return mnt::opens(kd, slot); }
u64 media_holds(Kd kd, u64 slot, u64 dev) { return mnt::used(kd, slot) && mnt::dev(kd, slot) == dev ? 1 : 0; }

void media_drop(Kd kd, u64 slot) {
    // Slot 0, the root, is never dropped, and a slot that is not live is ignored.
    if (!live(kd, slot) || slot == 0) return;
    // Nothing is written back: the medium is no longer there. No other CPU
    // may walk the node table while it is emptied.
    blk::Exclusive one(kd);
    release_nodes(kd, slot);
    mnt::drop(kd, slot);
}

// The order must follow wechsel::VfsOps; umount_index serves as the unmount hook unchanged.
const wechsel::VfsOps MEDIA = {media_root, media_dir, media_mount, umount_index, media_opens, media_holds, media_drop};

// The record is rebuilt from the slot's type on every call; nothing is cached per slot.
Ops record(Kd kd, u64 slot) {
    Ops r;
    ops_of(r, mnt::fstype(kd, slot));
    return r;
}

}  // namespace

// The ticks counter is not cleared here, only ready, lookups, nonroot and ops.
void init(Kd kd) {
    mnt::init(kd);
    kstate::set(kd, cword(c::ready), 1);
    kstate::set(kd, cword(c::lookups), 0);
    kstate::set(kd, cword(c::nonroot), 0);
    kstate::set(kd, cword(c::ops), 0);
    offer_media();
}

void offer_media() { wechsel::set_vfs(&MEDIA); }

bool ready(Kd kd) { return kstate::get(kd, cword(c::ready)) != 0; }
bool all_mode(Kd kd) { return kstate::mode_on(kd, mode::vfsall); }
u64 counter(Kd kd, u64 which) { return kstate::get(kd, cword(which)); }
void tick(Kd kd) { count(kd, c::ticks); }

Ops& read_only(Ops& rec, decltype(Ops::lookup) lookup, decltype(Ops::readdir) readdir, decltype(Ops::attr) attr,
               decltype(Ops::read) read, const char* tag) {
    // The write-side entries all point at fnode's ro_ handlers.
    rec = Ops{lookup, readdir, attr, read, fnode::ro_write, fnode::ro_create, fnode::ro_unlink, fnode::ro_rename,
              fnode::ro_trunc, 0xf, {}};
    // Copies at most the tag field's size minus one, and the {} above left the field zeroed, so a
    // long tag is cut but stays terminated.
    for (u64 i = 0; i + 1 < sizeof rec.tag && tag[i] != 0; ++i) rec.tag[i] = tag[i];
    return rec;
}

// Any kind without its own case, K_OFS among them, gets the ofs record.
Ops& ops_of(Ops& rec, u64 kind) {
    switch (kind) {
        case K_PROC: return procfs::ops(rec);
        case K_DEV: return devfs::ops(rec);
        case K_FAT: return fat::ops(rec);
        case K_EXT4: return ext4::ops(rec);
        case K_NTFS: return ntfs::ops(rec);
        default: return ofs::ops(rec);
    }
}

u64 type_of(Kd kd, u64 slot) { return mnt::fstype(kd, slot); }
u64 root_node(Kd kd, u64 slot) { return mnt::root(kd, slot); }
bool gone(Kd kd, u64 slot) { return slot < mnt::SLOTS && mnt::gone(kd, slot); }
// Bit 0 of the mount flags marks a mount read-only.
bool rdonly(Kd kd, u64 slot) { return live(kd, slot) && (mnt::flags(kd, slot) & 1) != 0; }

// A read-only mount refuses only needs that include WRITING bits; reads still pass.
bool can(Kd kd, u64 slot, u64 need) {
    if (!live(kd, slot)) return false;
    if ((record(kd, slot).mask & need) == 0) return false;
    return !rdonly(kd, slot) || (need & WRITING) == 0;
}

// The greatest match length wins, so with "/" in slot 0 and "/medien/a" mounted, "/medien/a/x"
// goes to the second. On a tie the lower slot stays, because only a strictly longer match replaces
// it.
u64 mount_for(Kd kd, const char* path) {
    u64 best = NONE, best_len = 0;
    for (u64 s = 0; s < mnt::SLOTS; ++s) {
        if (!mnt::used(kd, s)) continue;
        u64 l = mnt::path_eq_prefix(kd, s, path);
        if (l != 0 && (best == NONE || l > best_len)) {
            best = s;
            best_len = l;
        }
    }
    count(kd, c::lookups);
    // nonroot counts the lookups that ended on a mount other than slot 0.
    if (best != NONE && best != 0) count(kd, c::nonroot);
    return best;
}

// The root mount (path length 1) takes the whole path. Any other mount gets the text after its
// prefix, or `root` for the mount point itself: for mount "/medien/a", "/medien/a/x" gives "/x"
// and "/medien/a" gives "/".
const char* rest_of(Kd kd, u64 slot, const char* path, const char* root) {
    u64 n = mnt::path_eq_prefix(kd, slot, path);
    if (n == 0) return nullptr;
    if (mnt::path_len(kd, slot) == 1) return path;
    return path[n] != 0 ? path + n : root;
}

// 0 stands for no node: a dead slot, a path outside the mount or a record without lookup.
u64 node_for(Kd kd, u64 slot, const char* path) {
    if (!live(kd, slot)) return 0;
    const char* rest = rest_of(kd, slot, path, "/");
    if (rest == nullptr) return 0;
    Ops r = record(kd, slot);
    if ((r.mask & bit(op::lookup)) == 0) return 0;
    count(kd, c::ops);
    return r.lookup(kd, slot, rest);
}

u64 resolve(Kd kd, const char* path) {
    u64 s = mount_for(kd, path);
    return s == NONE ? 0 : node_for(kd, s, path);
}

u64 v_readdir(Kd kd, u64 slot, u64 dir, u64 n, char* name) {
    if (!can(kd, slot, bit(op::readdir))) return 0;
    count(kd, c::ops);
    return record(kd, slot).readdir(kd, slot, dir, n, name);
}

u64 v_attr(Kd kd, u64 slot, u64 node, u64 which) {
    if (!can(kd, slot, bit(op::attr))) return 0;
    count(kd, c::ops);
    return record(kd, slot).attr(kd, slot, node, which);
}

u64 v_read(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n) {
    // A gone medium answers ENODEV before the live check; a record without read gives 0 bytes, not
    // an error.
    if (gone(kd, slot)) return errno_::neg(errno_::enodev);
    if (!can(kd, slot, bit(op::read))) return 0;
    count(kd, c::ops);
    return record(kd, slot).read(kd, slot, node, off, kbuf, n);
}

u64 v_write(Kd kd, u64 slot, u64 node, u64 off, u64 kbuf, u64 n) {
    // Errors here are negated with errno_::neg, whereas v_unlink, v_rename and v_trunc return the
    // plain errno.
    if (gone(kd, slot)) return errno_::neg(errno_::enodev);
    if (!live(kd, slot)) return errno_::neg(errno_::ebadf);
    Ops r = record(kd, slot);
    if ((r.mask & bit(op::write)) == 0) return errno_::neg(errno_::eperm);
    if (rdonly(kd, slot)) return errno_::neg(errno_::erofs);
    count(kd, c::ops);
    return r.write(kd, slot, node, off, kbuf, n);
}

u64 v_create(Kd kd, u64 slot, const char* path, u64 type) {
    // A refusal returns 0, the same as a failed create.
    if (!can(kd, slot, bit(op::create))) return 0;
    const char* rest = rest_of(kd, slot, path, "/");
    if (rest == nullptr) return 0;
    count(kd, c::ops);
    return record(kd, slot).create(kd, slot, rest, type);
}

u64 v_unlink(Kd kd, u64 slot, const char* path) {
    if (!live(kd, slot)) return errno_::ebadf;
    Ops r = record(kd, slot);
    if ((r.mask & bit(op::unlink)) == 0) return errno_::eperm;
    if (rdonly(kd, slot)) return errno_::erofs;
    const char* rest = rest_of(kd, slot, path, "/");
    if (rest == nullptr) return errno_::enoent;
    count(kd, c::ops);
    return r.unlink(kd, slot, rest);
}

u64 v_rename(Kd kd, u64 slot, const char* old_path, u64 new_slot, const char* new_path) {
    // A rename across slots gets EXDEV before anything else is checked, even when both slots are
    // dead.
    if (slot != new_slot) return errno_::exdev;
    if (!live(kd, slot)) return errno_::ebadf;
    Ops r = record(kd, slot);
    if ((r.mask & bit(op::rename)) == 0) return errno_::eperm;
    if (rdonly(kd, slot)) return errno_::erofs;
    const char* a = rest_of(kd, slot, old_path, "/");
    const char* b = rest_of(kd, slot, new_path, "/");
    if (a == nullptr || b == nullptr) return errno_::enoent;
    count(kd, c::ops);
    return r.rename(kd, slot, a, b);
}

u64 v_trunc(Kd kd, u64 slot, u64 node) {
    if (gone(kd, slot)) return errno_::enodev;
    if (!live(kd, slot)) return errno_::ebadf;
    Ops r = record(kd, slot);
    if ((r.mask & bit(op::trunc)) == 0) return errno_::eperm;
    if (rdonly(kd, slot)) return errno_::erofs;
    count(kd, c::ops);
    return r.trunc(kd, slot, node);
}

namespace {

// The records of one foreign node table as the share rule sees them.
struct NodeTable {
    shares::T table;
    u64 (*refs)(Kd, u64);
    void (*hold)(Kd, u64);
    u64 charges;  // kdata offset of its 16 charge words
};

bool node_table(u64 kind, NodeTable& t) {
    switch (kind) {
        // The three tables' 16-word charge blocks lie back to back: FAT at offset 0, ext4 at 128
        // bytes, NTFS at 256.
        case K_FAT: t = {shares::T::fat_nodes, fat::node_refs, fat::node_hold, layout::FNODE_CHARGES}; return true;
        case K_EXT4:
            t = {shares::T::ext4_nodes, ext4::node_refs, ext4::node_hold, layout::FNODE_CHARGES + 16 * 8};
            return true;
        case K_NTFS:
            t = {shares::T::ntfs_nodes, ntfs::node_refs, ntfs::node_hold, layout::FNODE_CHARGES + 32 * 8};
            return true;
        default: return false;
    }
}

}  // namespace

// A node that nobody holds yet is charged first. The loop counts the free records and the held
// ones this key charged, and the node is held only if sched::share_admits agrees; for example, 10
// free and 3 of the key's gives share_admits(key, 3, 10, table). A node already held is joined
// without any check. The result is 0 or ENFILE, and it is also 0, with no hold taken, for a dead
// or gone slot, another kind, or a bad node.
u64 node_hold(Kd kd, u64 slot, u64 node, u64 key) {
    if (!live(kd, slot) || gone(kd, slot)) return 0;
    NodeTable t{};
    if (!node_table(mnt::fstype(kd, slot), t)) return 0;
    constexpr u64 N = shares::size_of(shares::T::fat_nodes);
    static_assert(shares::size_of(shares::T::ext4_nodes) == N && shares::size_of(shares::T::ntfs_nodes) == N);
    // Node ids run from 1 to N; node k's charge word is at 8*(k-1).
    if (node < 1 || node > N) return 0;
    // The count and the hold are one step under the file systems' lock.
    u64 token = fnode::io::enter(kd);
    u64 r = 0;
    if (t.refs(kd, node) == 0) {
        // Records no open file holds are free: a lookup may take them over.
        u64 mine = 0, free = 0;
        for (u64 id = 1; id <= N; ++id) {
            if (t.refs(kd, id) == 0) ++free;
            else if (kstate::get(kd + t.charges, 8 * (id - 1)) == wrap_add<u64>(key, 1)) ++mine;
        }
        if (sched::share_admits(key, mine, free, t.table))
            kstate::set(kd + t.charges, 8 * (node - 1), wrap_add<u64>(key, 1));
        else
            r = errno_::enfile;
    }
    if (r == 0) t.hold(kd, node);
    fnode::io::leave(kd, token);
    return r;
}

void node_drop(Kd kd, u64 slot, u64 node) {
    // A gone medium's records were released with it.
    if (!live(kd, slot) || gone(kd, slot)) return;
    // Kinds without a node table have nothing to drop.
    switch (mnt::fstype(kd, slot)) {
        case K_FAT: fat::node_drop(kd, node); break;
        case K_EXT4: ext4::node_drop(kd, node); break;
        case K_NTFS: ntfs::node_drop(kd, node); break;
        default: break;
    }
}

void sync_mounts(Kd kd) {
    // Only FAT mounts are written back here.
    for (u64 s = 0; s < mnt::SLOTS; ++s)
        if (live(kd, s) && !gone(kd, s) && mnt::fstype(kd, s) == K_FAT) fat::sync(kd, s);
}

// Finds the parent directory of path and asks perm::may_mode, with mode 3, whether task may change
// it. A path that does not fit in the buffer, an empty path or a parent that is no directory gives
// ENOENT; a refusal gives EACCES.
u64 may_change(Kd kd, u64 task, u64 slot, const char* path) {
    // The parent is the path up to its last "/" that has a character after it.
    char parent[mnt::PATH_BYTES * 32];
    u64 n = 0, cut = 0;
    for (; path[n] != 0; ++n) {
        if (n + 1 >= sizeof parent) return errno_::enoent;
        parent[n] = path[n];
        if (path[n] == '/' && path[n + 1] != 0 && path[n + 1] != '/') cut = n;
    }
    // A trailing slash is not counted as a cut: "/a/b/" cuts at index 2 to give "/a". With no cut,
    // as for "/a", index 1 is cleared and the parent is "/".
    parent[cut == 0 ? 1 : cut] = 0;
    if (n == 0) return errno_::enoent;
    u64 dir = node_for(kd, slot, parent);
    if (dir == 0 || v_attr(kd, slot, dir, attr::type) != N_DIR) return errno_::enoent;
    bool ok = perm::may_mode(kd, task, v_attr(kd, slot, dir, attr::mode), v_attr(kd, slot, dir, attr::uid),
                             v_attr(kd, slot, dir, attr::gid), 3, true);
    return ok ? 0 : errno_::eacces;
}

// The root must be slot 0, so any other slot from mnt::alloc counts as failure. It is an ofs
// mount, writable, over the whole block device from block 0.
bool mount_root(Kd kd) {
    if (!ready(kd)) init(kd);
    if (mnt::used(kd, 0)) return true;
    if (mnt::alloc(kd, true) != 0) return false;
    mnt::set(kd, 0, mnt::f::kind, K_OFS);
    mnt::set(kd, 0, mnt::f::dev, blk::device(kd));
    mnt::set(kd, 0, mnt::f::first, 0);
    mnt::set(kd, 0, mnt::f::blocks, blk::blocks(kd));
    mnt::set(kd, 0, mnt::f::flags, 0);
    mnt::set_path(kd, 0, "/");
    mnt::set_root(kd, 0, ofs::node_root(kd));
    return true;
}

// The target must be an existing directory on its covering mount and not already a mount point.
// The slot is freed again when the path will not store or the probe finds no root; the answer is
// the slot or NONE.
u64 mount_at(Kd kd, u64 kind, u64 dev, u64 first_block, u64 blocks, const char* path, u64 flags) {
    if (!ready(kd)) return NONE;
    u64 m = mount_for(kd, path);
    if (m == NONE) return NONE;
    u64 node = node_for(kd, m, path);
    if (node == 0 || v_attr(kd, m, node, attr::type) != N_DIR) return NONE;
    for (u64 s = 0; s < mnt::SLOTS; ++s)
        if (mnt::path_is(kd, s, path)) return NONE;
    u64 s = mnt::alloc(kd, false);
    if (s == mnt::NONE) return NONE;
    mnt::set(kd, s, mnt::f::kind, kind);
    mnt::set(kd, s, mnt::f::dev, dev);
    mnt::set(kd, s, mnt::f::first, first_block);
    mnt::set(kd, s, mnt::f::blocks, blocks);
    mnt::set(kd, s, mnt::f::flags, flags);
    if (!mnt::set_path(kd, s, path)) {
        mnt::free(kd, s);
        return NONE;
    }
    u64 root = 0;
    switch (kind) {
        case K_PROC: root = procfs::node_root(kd); break;
        case K_DEV: root = devfs::node_root(kd); break;
        case K_FAT: root = fat::mount_probe(kd, s); break;
        case K_EXT4: root = ext4::mount_probe(kd, s); break;
        case K_NTFS: root = ntfs::mount_probe(kd, s); break;
        default: root = ofs::node_root(kd); break;
    }
    if (root == 0) {
        mnt::free(kd, s);
        return NONE;
    }
    mnt::set_root(kd, s, root);
    return s;
}

u64 umount_index(Kd kd, u64 slot) {
    if (!live(kd, slot)) return errno_::einval;
    if (mnt::opens(kd, slot) != 0) return errno_::ebusy;
    // A mount whose path lies under this one keeps it busy; for slot 0, "/", any other mount does.
    for (u64 o = 0; o < mnt::SLOTS; ++o)
        if (o != slot && mnt::used(kd, o) && mnt::path_eq_prefix(kd, slot, mnt::path_at(kd, o)) != 0)
            return errno_::ebusy;
    // The root passes the checks but is never freed.
    if (slot == 0) return 0;
    // FAT is written back before its node table is released.
    if (mnt::fstype(kd, slot) == K_FAT) fat::sync(kd, slot);
    release_nodes(kd, slot);
    mnt::free(kd, slot);
    return 0;
}

u64 umount_path(Kd kd, const char* path) {
    // Only an exact path match unmounts, the first such slot; none gives EINVAL.
    for (u64 s = 0; s < mnt::SLOTS; ++s)
        if (mnt::path_is(kd, s, path)) return umount_index(kd, s);
    return errno_::einval;
}

}  // namespace vfs
