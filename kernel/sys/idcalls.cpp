// The identity calls: user and group ids with their set-id rules, the
// supplementary groups and the file-creation mask.
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/modewords.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 KEEP = ~0ull;  // "leave unchanged", compared on all 64 bits
constexpr u64 GROUPS_MAX = 16;
const u64 EPERM_ = errno_::neg(errno_::eperm), EINVAL_ = errno_::neg(errno_::einval),
          EFAULT_ = errno_::neg(errno_::efault);

u64 get(Kd kd, u64 task, u64 field) { return sched::tget(kd, task, field); }

void done_setid(Kd kd) { perm::count(kd, perm::c::setids); }

}  // namespace

// The id may go into one field of the triple: unchanged, root, or one of
// the caller's current values of that triple.
bool ids_ok(Kd kd, u64 task, u64 id, u64 f1, u64 f2, u64 f3) {
    if (id == KEEP || perm::is_root(kd, task)) return true;
    return id == get(kd, task, f1) || id == get(kd, task, f2) || id == get(kd, task, f3);
}

void ids_set(Kd kd, u64 task, u64 field, u64 id) {
    if (id != KEEP) sched::tset(kd, task, field, id);
}

namespace {

u64 set_one(Kd kd, u64 task, u64 id, u64 fr, u64 fe, u64 fs) {
    if (perm::is_root(kd, task)) {
        sched::tset(kd, task, fr, id);
        sched::tset(kd, task, fe, id);
        sched::tset(kd, task, fs, id);
    } else {
        if (!ids_ok(kd, task, id, fr, fe, fs)) return EPERM_;
        ids_set(kd, task, fe, id);
    }
    done_setid(kd);
    return 0;
}

}  // namespace

u64 do_setuid(Kd kd, u64 task, u64 uid) {
    namespace f = sched::f;
    return set_one(kd, task, uid, f::uid, f::euid, f::suid);
}

u64 do_setgid(Kd kd, u64 task, u64 gid) {
    namespace f = sched::f;
    return set_one(kd, task, gid, f::gid, f::egid, f::sgid);
}

u64 do_setre(Kd kd, u64 task, u64 r, u64 e, u64 f_real, u64 f_eff, u64 f_saved) {
    if (!ids_ok(kd, task, r, f_real, f_eff, f_saved) || !ids_ok(kd, task, e, f_real, f_eff, f_saved))
        return EPERM_;
    u64 old_real = get(kd, task, f_real);
    ids_set(kd, task, f_real, r);
    ids_set(kd, task, f_eff, e);
    if (r != KEEP || (e != KEEP && e != old_real)) sched::tset(kd, task, f_saved, get(kd, task, f_eff));
    done_setid(kd);
    return 0;
}

u64 do_setres(Kd kd, u64 task, u64 r, u64 e, u64 s, u64 f_real, u64 f_eff, u64 f_saved) {
    if (!ids_ok(kd, task, r, f_real, f_eff, f_saved) || !ids_ok(kd, task, e, f_real, f_eff, f_saved) ||
        !ids_ok(kd, task, s, f_real, f_eff, f_saved))
        return EPERM_;
    ids_set(kd, task, f_real, r);
    ids_set(kd, task, f_eff, e);
    ids_set(kd, task, f_saved, s);
    done_setid(kd);
    return 0;
}

u64 do_getres(Kd kd, u64 task, u64 p_real, u64 p_eff, u64 p_saved, u64 f_real, u64 f_eff, u64 f_saved) {
    const u64 where[3] = {p_real, p_eff, p_saved}, what[3] = {f_real, f_eff, f_saved};
    for (u64 i = 0; i < 3; ++i) {
        if (where[i] == 0) continue;
        if (!in_window(where[i], 4) || !proc::user_writable(kd, task, where[i], 4) ||
            !put32(kd, task, where[i], get(kd, task, what[i]) & 0xFFFFFFFF))
            return EFAULT_;
    }
    return 0;
}

u64 do_umask(Kd kd, u64 task, u64 mask) {
    u64 old = perm::umask_of(kd, task);
    sched::tset(kd, task, sched::f::umask, mask & 0xFFF);
    return old;
}

// The list passes through the task's own staging page, so two tasks never
// share it.
u64 do_getgroups(Kd kd, u64 task, u64 size, u64 list) {
    u64 n = sched::groups_count(kd, task);
    if (size == 0) return n;
    if (size < n) return EINVAL_;
    if (n == 0) return 0;
    if (!in_window(list, 8 * n) || !proc::user_ok(kd, task, list, 8 * n)) return EFAULT_;
    u64 stage = bounce(kd, task);
    for (u64 i = 0; i < n; ++i) kstate::set(stage, 8 * i, sched::groups_at(kd, task, i));
    return copy_out(kd, task, list, stage, 8 * n) ? n : EFAULT_;
}

u64 do_setgroups(Kd kd, u64 task, u64 n, u64 list) {
    if (!perm::is_root(kd, task)) {
        perm::count(kd, perm::c::denied);
        return EPERM_;
    }
    if (n > GROUPS_MAX) return EINVAL_;
    if (n == 0) {
        sched::groups_clear(kd, task);
        perm::walk_count(kd, perm::w::suppset);
        return 0;
    }
    if (!in_window(list, 8 * n) || !proc::user_ok(kd, task, list, 8 * n)) return EFAULT_;
    u64 stage = bounce(kd, task);
    if (!copy_in(kd, task, stage, list, 8 * n)) return EFAULT_;
    u64 ids[GROUPS_MAX];
    for (u64 i = 0; i < n; ++i) ids[i] = kstate::get(stage, 8 * i);
    if (!sched::groups_set(kd, task, ids, n)) return EINVAL_;
    perm::walk_count(kd, perm::w::suppset);
    return 0;
}

// ---- Modes and owners of ofs nodes -------------------------------------------

void (*id_seam)(Kd kd) = nullptr;

namespace {

// A refusal is counted; under "noperm" the change still goes ahead.
bool refused(Kd kd) {
    perm::count(kd, perm::c::denied);
    return !kstate::mode_on(kd, mode::noperm);
}

const u64 EROFS_ = errno_::neg(errno_::erofs), ENOENT_ = errno_::neg(errno_::enoent),
          ENOSYS_ = errno_::neg(errno_::enosys), ENOTDIR_ = errno_::neg(errno_::enotdir);

bool failed(u64 v) { return v >= (1ull << 63); }

// The tree lock, shared, from the walk to the act: these calls change no
// name, and while it is held no unlink, rename or link lands between the
// two, so the act reaches the node the walk found and no directory block
// the walk reads is freed under it.
using Tree = fslock::Tree;

}  // namespace

bool owns(Kd kd, u64 task, u64 inode) {
    return perm::is_root(kd, task) || perm::euid(kd, task) == fs::inode_uid(kd, inode);
}

namespace {

// The node of a path as the walk finds it; the path buffer then holds
// its physical form. The caller holds the tree.
u64 ino_walked(Kd kd, u64 task, char* p, bool follow_last) {
    perm::Found f;
    u64 e = perm::lookup(kd, task, p, follow_last, f);
    if (e != 0) return errno_::neg(e);
    for (u64 i = 0; i <= f.len; ++i) p[i] = f.path[i];
    if (f.node == 0) return ENOENT_;
    // The mode and owner calls change ofs nodes only: on ofs the node the
    // walk found, so a name swapped since leads nowhere else; a mount
    // point of another kind stands for the ofs directory under it.
    if (perm::on_ofs(kd, f.mount)) return f.node;
    u64 node = follow_last ? fs::path(kd, p) : fs::path_nofollow(kd, p);
    return node != 0 ? node : ENOENT_;
}

// A user path onto the caller's stack (PATH_LIMIT bytes), made absolute
// against the working directory: its length, or -errno. An empty path
// names nothing.
u64 path_from(Kd kd, u64 task, u64 upath, char* p) {
    u64 n = fetch_name(kd, task, upath, reinterpret_cast<u64>(p), PATH_LIMIT);
    if (failed(n)) return n;
    if (n == 0) return ENOENT_;
    return uio::resolve(kd, task, reinterpret_cast<u64>(p), n);
}

// The call's act on the node a path names and the physical path the walk
// found it by, walked and acted on under the tree lock.
template <class Act>
u64 on_path(Kd kd, u64 task, u64 upath, bool follow_last, Act act) {
    if (!fs::ready(kd)) return ENOSYS_;
    char p[PATH_LIMIT];
    u64 n = path_from(kd, task, upath, p);
    if (failed(n)) return n;
    Tree t(kd);
    u64 ino = ino_walked(kd, task, p, follow_last);
    return failed(ino) ? ino : act(ino, static_cast<const char*>(p));
}

}  // namespace

// The directory itself needs search permission too. Walked, checked and
// set under the tree lock: the working directory is the node the walk
// found, under the physical path it found it by.
u64 do_chdir(Kd kd, u64 task, u64 upath) {
    return on_path(kd, task, upath, true, [&](u64 ino, const char* p) {
        if (fs::inode_type(kd, ino) == fs::T_DIR && !perm::may(kd, task, ino, perm::X))
            return errno_::neg(errno_::eacces);
        return uio::chdir_to(kd, task, reinterpret_cast<u64>(p), ino);
    });
}

u64 ino_of_fd(Kd kd, u64 task, u64 fd) {
    u64 of = of_of(kd, task, fd);
    if (of >= file::ENTRIES) return errno_::neg(errno_::ebadf);
    u64 k = file::open_kind(kd, of);
    if (k != file::K_OFS_FILE && k != file::K_OFS_DIR) return EINVAL_;
    return file::open_ino(kd, of);
}

// The owner is checked and the mode changed in one section: no change of
// owner, and no unlink and create that hand the node to another file,
// comes in between.
u64 chmod_ino(Kd kd, u64 task, u64 inode, u64 mode) {
    fs::Guard held(kd);
    if (!owns(kd, task, inode) && refused(kd)) return EPERM_;
    mode = perm::chmod_mode(kd, task, mode, fs::inode_gid(kd, inode));
    if (id_seam != nullptr) id_seam(kd);
    if (!fs::set_mode(kd, inode, mode)) return EROFS_;
    perm::count(kd, perm::c::chmods);
    return 0;
}

u64 chown_ino(Kd kd, u64 task, u64 inode, u64 uid, u64 gid) {
    bool root = perm::is_root(kd, task);
    fs::Guard held(kd);
    if (uid != KEEP && !root && refused(kd)) return EPERM_;
    if (gid != KEEP && !root) {
        bool mine = perm::euid(kd, task) == fs::inode_uid(kd, inode) && gid == perm::egid(kd, task);
        if (!mine && refused(kd)) return EPERM_;
    }
    if (id_seam != nullptr) id_seam(kd);
    if (!perm::lose_setid(kd, task, inode) || !fs::set_owner(kd, inode, uid, gid)) return EROFS_;
    perm::count(kd, perm::c::chowns);
    return 0;
}

u64 do_chmod(Kd kd, u64 task, u64 upath, u64 mode) {
    return on_path(kd, task, upath, true, [&](u64 ino, const char*) { return chmod_ino(kd, task, ino, mode); });
}

u64 do_fchmod(Kd kd, u64 task, u64 fd, u64 mode) {
    u64 ino = ino_of_fd(kd, task, fd);
    return failed(ino) ? ino : chmod_ino(kd, task, ino, mode);
}

u64 do_chown(Kd kd, u64 task, u64 upath, u64 uid, u64 gid) {
    return on_path(kd, task, upath, true, [&](u64 ino, const char*) { return chown_ino(kd, task, ino, uid, gid); });
}

u64 do_lchown(Kd kd, u64 task, u64 upath, u64 uid, u64 gid) {
    return on_path(kd, task, upath, false, [&](u64 ino, const char*) { return chown_ino(kd, task, ino, uid, gid); });
}

namespace {

constexpr u64 AT_FDCWD = 0xFFFFFF9C;  // -100 in the low 32 bits, as the descriptor is an int

// A relative path below the open directory dir (its inode, or -errno from
// its descriptor): the directory's own path in front of it, confined again
// for a jailed task (whose ".." stops at its root like everywhere else).
// The length in p, or -errno.
u64 below_path(Kd kd, u64 task, u64 dir, const char* rel, u64 rel_len, char* p) {
    if (failed(dir)) return dir == EINVAL_ ? ENOTDIR_ : dir;
    if (fs::inode_type(kd, dir) != fs::T_DIR) return ENOTDIR_;
    u64 n = fs::dir_path(kd, dir, p, PATH_LIMIT);
    if (n == 0) return ENOENT_;
    u64 skip = 0;
    if (ctr::jail_needed(kd, task)) {
        skip = ctr::inside(kd, task, reinterpret_cast<u64>(p), n);
        // A directory opened before entering lies outside the root.
        if (skip == 0) return errno_::neg(errno_::eacces);
    }
    u64 k = 0;
    for (u64 i = skip; i < n; ++i) p[k++] = p[i];
    if (k + 1 + rel_len + 1 > PATH_LIMIT) return errno_::neg(errno_::enametoolong);
    p[k++] = '/';
    for (u64 i = 0; i <= rel_len; ++i) p[k + i] = rel[i];
    k += rel_len;
    if (skip != 0) {
        k = ctr::jail(kd, task, reinterpret_cast<u64>(p), k, PATH_LIMIT);
        if (k == 0) return errno_::neg(errno_::enametoolong);
    }
    return k;
}

bool from_dirfd(u64 dirfd, const char* p) { return (dirfd & 0xFFFFFFFF) != AT_FDCWD && p[0] != '/'; }

}  // namespace

u64 at_dir(Kd kd, u64 task, u64 dirfd, const char* p) {
    return from_dirfd(dirfd, p) ? ino_of_fd(kd, task, dirfd) : 0;
}

u64 at_path(Kd kd, u64 task, u64 dir, char* p, u64 n) {
    if (dir == 0) return uio::resolve(kd, task, reinterpret_cast<u64>(p), n);
    char rel[PATH_LIMIT];
    for (u64 i = 0; i <= n; ++i) rel[i] = p[i];
    u64 k = below_path(kd, task, dir, rel, n, p);
    if (perm::found_seam != nullptr) perm::found_seam(kd);
    return k;
}

namespace {

// The node dirfd and upath name together, as the *at calls see it, and
// the call's act on it: an absolute path as it stands, a relative one from
// the working directory (AT_FDCWD) or from the directory open as dirfd;
// an empty path, where allowed, names dirfd itself. The directory's path
// is read, and the path walked and acted on, under the tree lock.
template <class Act>
u64 on_at(Kd kd, u64 task, u64 dirfd, u64 upath, bool follow_last, bool empty_ok, Act act) {
    if (!fs::ready(kd)) return ENOSYS_;
    bool cwd = (dirfd & 0xFFFFFFFF) == AT_FDCWD;
    char p[PATH_LIMIT];
    u64 n = fetch_name(kd, task, upath, reinterpret_cast<u64>(p), PATH_LIMIT);
    if (failed(n)) return n;
    if (n == 0) {
        if (!empty_ok) return ENOENT_;
        if (!cwd) {
            u64 ino = ino_of_fd(kd, task, dirfd);
            return failed(ino) ? ino : act(ino);
        }
        Tree t(kd);
        u64 here = sched::tget(kd, task, sched::f::cwd_inode);
        return act(here != 0 ? here : fs::root(kd));
    }
    u64 dir = at_dir(kd, task, dirfd, p);
    Tree t(kd);
    n = at_path(kd, task, dir, p, n);
    if (failed(n)) return n;
    u64 ino = ino_walked(kd, task, p, follow_last);
    return failed(ino) ? ino : act(ino);
}

}  // namespace

u64 do_fchownat(Kd kd, u64 task, u64 dirfd, u64 upath, u64 uid, u64 gid, u64 flags) {
    constexpr u64 AT_SYMLINK_NOFOLLOW = 0x100, AT_EMPTY_PATH = 0x1000;
    if ((flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) return EINVAL_;
    return on_at(kd, task, dirfd, upath, (flags & AT_SYMLINK_NOFOLLOW) == 0, (flags & AT_EMPTY_PATH) != 0,
                 [&](u64 ino) { return chown_ino(kd, task, ino, uid, gid); });
}

u64 do_fchmodat(Kd kd, u64 task, u64 dirfd, u64 upath, u64 mode) {
    return on_at(kd, task, dirfd, upath, true, false,
                 [&](u64 ino) { return chmod_ino(kd, task, ino, mode); });
}

u64 do_fchown(Kd kd, u64 task, u64 fd, u64 uid, u64 gid) {
    u64 ino = ino_of_fd(kd, task, fd);
    return failed(ino) ? ino : chown_ino(kd, task, ino, uid, gid);
}

namespace {

// The mode and the ids it is judged by are read in one section.
u64 access_ino(Kd kd, u64 task, u64 ino, u64 mode) {
    if ((mode & 7) == 0) return 0;
    fs::Guard held(kd);
    return perm::may_real(kd, task, ino, mode & 7) ? 0 : errno_::neg(errno_::eacces);
}

}  // namespace

u64 do_access(Kd kd, u64 task, u64 upath, u64 mode) {
    return on_path(kd, task, upath, true, [&](u64 ino, const char*) { return access_ino(kd, task, ino, mode); });
}

u64 do_faccessat(Kd kd, u64 task, u64 dirfd, u64 upath, u64 mode) {
    return on_at(kd, task, dirfd, upath, true, false,
                 [&](u64 ino) { return access_ino(kd, task, ino, mode); });
}

}  // namespace sys
