// The calls that take a path: open, the stat family, unlink, rmdir, mkdir,
// symlink, readlink, utimensat, link and rename; and the ones that list or
// flush what paths lead to: getdents64, sync and fsync.
//
// Paths go to a mounted file system other than the root mount (or to any
// with "vfsall") through the VFS, every other path to the native file system
// directly. Relative paths are taken from "/", every task's working
// directory until working directories can be changed.
#include "kernel/block/blk.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/fs/devfs.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/time/time.hpp"

namespace sys {

namespace {

constexpr u64 err(u64 e) { return errno_::neg(e); }
constexpr u64 NOENT = err(errno_::enoent), ACCES = err(errno_::eacces), NOSYS = err(errno_::enosys),
              EXIST = err(errno_::eexist), ISDIR = err(errno_::eisdir), NOTDIR = err(errno_::enotdir),
              NOSPC = err(errno_::enospc), NFILE = err(errno_::enfile), MFILE = err(errno_::emfile),
              FAULT = err(errno_::efault), INVAL = err(errno_::einval), BADF = err(errno_::ebadf),
              NODEV = err(errno_::enodev), TOOLONG = err(errno_::enametoolong), PERM = err(errno_::eperm),
              ROFS = err(errno_::erofs), NXIO = err(errno_::enxio), IO = err(errno_::eio);

bool is_err(u64 v) { return errno_::is_error(v); }
const char* text(u64 kbuf) { return reinterpret_cast<const char*>(kbuf); }

// Paths live on the handler's own stack, not in the CPU's path buffer: a
// disk that completes by interrupt may let another task onto this CPU in
// the middle of a call.
struct Buf {
    char c[PATH_LIMIT];
    u64 at() { return reinterpret_cast<u64>(c); }
};

}  // namespace

// A relative path is joined to the working directory (and a jailed task's
// path confined to its container).
u64 user_path(Kd kd, u64 task, u64 upath, u64 kbuf) {
    u64 n = fetch_name(kd, task, upath, kbuf, PATH_LIMIT);
    if (is_err(n) || n == 0) return n;
    return uio::resolve(kd, task, kbuf, n);
}

namespace {

u64 fetch_path(Kd kd, u64 task, u64 upath, u64 kbuf) { return user_path(kd, task, upath, kbuf); }

// The mount a path goes to through the VFS, or vfs::NONE for the native
// file system.
u64 vfs_route(Kd kd, const char* p) {
    if (!vfs::ready(kd)) return vfs::NONE;
    u64 m = vfs::mount_for(kd, p);
    if (m >= vfs::NONE || (m == 0 && !vfs::all_mode(kd))) return vfs::NONE;
    return m;
}


}  // namespace

// ---- Permissions -------------------------------------------------------------

namespace {

bool may_ino(Kd kd, u64 task, u64 ino, u64 want) {
    return perm::may_mode(kd, task, fs::inode_mode(kd, ino), fs::inode_uid(kd, ino), fs::inode_gid(kd, ino), want,
                          fs::inode_type(kd, ino) == fs::T_DIR);
}

// The file-system locks from the walk to the act. The tree lock keeps the
// names still from the walk on: no rename, unlink or link swapped in on
// another CPU lands between walk and act, so the call acts on the nodes
// the walk checked, and the physical path still names them. A call that
// changes no name holds it shared; one that makes names holds it as the
// one maker, beside the readers; one that removes or moves names holds it
// alone for its act, once the readers inside have left. The walk and the
// act hold the state lock too, as one transaction; the walk lets it go at
// its pauses, so other calls' steps go in between a long walk's. Dropped
// before what takes the open-file lock (which is taken before this one) or
// reaches user memory.
class Held {
public:
    enum Kind { READS, MAKES, CHANGES };
    Held(Kd kd, Kind kind) : kd_(kd), kind_(kind) {}
    ~Held() { drop(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Before a walk: the tree lock, then the state lock.
    void walking() {
        if (!tree_) {
            // A volume being checked takes no changes: the call waits for
            // the check before it holds anything (again when one began
            // while it waited for the tree).
            for (;;) {
                if (kind_ != READS) fs::wait_checked(kd_);
                fslock::tree_take(kd_, kind_ == READS ? fslock::SHARED : fslock::UPDATE);
                if (kind_ == READS || !fs::checking(kd_) || !fs::ready(kd_) || !fslock::can_sleep(kd_)) break;
                fslock::tree_give(kd_);
            }
            tree_ = true;
        } else {
            // Another path of the same call: readers go on while it is walked.
            fslock::tree_update(kd_);
        }
        if (!on_) {
            token_ = fs::enter(kd_);
            on_ = true;
        }
        if (gap_ == 0) {
            gap_ = fslock::pause_gap(kd_);
            next_ = time_::tsc() + gap_;
        }
    }
    // Between two steps of the walk: most steps only read the clock. A
    // reader makes way there for a changer waiting for it (at once, not at
    // the next pause) while the walk allows: true when it let the tree go.
    bool between(bool may_leave) {
        if (!on_) return false;
        may_leave = may_leave && kind_ == READS && tree_;
        bool way = may_leave && fslock::tree_wanted(kd_);
        if (!way && time_::tsc() < next_) return false;
        next_ = time_::tsc() + gap_;
        if (tree_ && !way && !fslock::pause_due(kd_)) return false;
        fs::leave(kd_, token_);
        bool made = false;
        // A look before the walk holds no tree lock to pause in.
        if (tree_) {
            fslock::pause(kd_);
            // A changer that came during the pause is let in too.
            made = may_leave && fslock::tree_make_way(kd_);
        } else {
            fs::between_steps(kd_);
        }
        token_ = fs::enter(kd_);
        next_ = time_::tsc() + gap_;
        return made;
    }
    // Before the walk of a call that makes or removes names: a look at the
    // path with the state lock alone (let go at the pauses as in a walk),
    // the tree lock not yet taken, so a long search of the last directory
    // keeps no other call's names still. What it found is only a hint the
    // walk checks.
    void scouting() {
        if (kind_ == READS || tree_ || on_) return;
        token_ = fs::enter(kd_);
        on_ = true;
        if (gap_ == 0) gap_ = fslock::pause_gap(kd_);
        next_ = time_::tsc() + gap_;
    }
    void scouted() {
        if (tree_ || !on_) return;
        on_ = false;
        fs::leave(kd_, token_);
    }
    bool scouts() const { return kind_ != READS && !tree_; }
    // The act: alone in the tree when it removes or moves names.
    void take() {
        if (!tree_) walking();
        if (kind_ != CHANGES || fslock::tree_exclusive_now(kd_)) return;
        // The readers inside need the state lock to finish.
        if (on_) {
            on_ = false;
            fs::leave(kd_, token_);
        }
        fslock::tree_exclusive(kd_);
        token_ = fs::enter(kd_);
        on_ = true;
    }
    void drop() {
        if (on_) {
            on_ = false;
            fs::leave(kd_, token_);
        }
        if (tree_) {
            tree_ = false;
            fslock::tree_give(kd_);
        }
    }
    static bool step(void* self, bool may_leave) { return static_cast<Held*>(self)->between(may_leave); }

private:
    Kd kd_;
    Kind kind_;
    u64 token_ = 0;
    u64 gap_ = 0, next_ = 0;  // TSC cycles between pauses, the next one due
    bool on_ = false;
    bool tree_ = false;
};

// The one walk of a path: search permission on every directory on the
// way, links included, as the task; p then holds the physical path. The
// locks are held from here until the caller has acted; with act, the
// call is ready for it (a call of two paths acts after the second). 0 or
// -errno.
u64 walk(Kd kd, u64 task, char* p, bool follow_last, perm::Found& f, Held& h, bool act = true) {
    h.walking();
    perm::Between b{&Held::step, &h};
    u64 e = perm::lookup(kd, task, p, follow_last, f, &b);
    if (e != 0) return err(e);
    if (act) h.take();
    __builtin_memcpy(p, f.path, f.len + 1);
    return 0;
}

// The look before the walk, for a call that makes or removes names: its
// search of the last directory, in steps, leaves f.spot for the walk.
void scout(Kd kd, u64 task, const char* p, bool follow_last, perm::Found& f, Held& h) {
    if (!h.scouts()) return;
    h.scouting();
    perm::Between b{&Held::step, &h};
    perm::lookup(kd, task, p, follow_last, f, &b);
    h.scouted();
}

// The last name of a walked path.
const char* last_name(const char* p) {
    u64 at = 0;
    for (u64 i = 0; p[i] != 0; ++i)
        if (p[i] == '/') at = i + 1;
    return p + at;
}

// An act whose spot no longer held goes again from the start, a few times;
// then it acts by path in one section.
constexpr u64 TRIES = 4;

// The sticky rule for the entry the walk found: in a directory with mode
// 01000 only the entry's owner, the directory's owner or root may remove
// or rename it.
bool may_unname(Kd kd, u64 task, const perm::Found& f) {
    if (f.node == 0) return true;
    u64 dm = perm::node_attr(kd, f.dir_mount, f.dir, vfs::attr::mode);
    if ((dm & 01000) == 0) return true;
    return perm::may_unname(kd, task, dm, perm::node_attr(kd, f.dir_mount, f.dir, vfs::attr::uid),
                            perm::node_attr(kd, f.mount, f.node, vfs::attr::uid));
}

// The last component as written: "." and ".." name no entry a call may
// make, remove or move.
u64 dot_name(const char* p) {
    u64 n = 0;
    while (p[n] != 0) ++n;
    while (n > 1 && p[n - 1] == '/') --n;
    u64 s = n;
    while (s > 0 && p[s - 1] != '/') --s;
    if (n - s == 1 && p[s] == '.') return 1;
    if (n - s == 2 && p[s] == '.' && p[s + 1] == '.') return 2;
    return n == 1 && p[0] == '/' ? 3 : 0;
}

// A name about to be made on the native file system in the directory the
// walk found: it must be searchable and writable, and the name must fit
// an entry.
u64 may_create(Kd kd, u64 task, const perm::Found& f, const char* p) {
    u64 parent = f.dir;
    if (parent == 0) return NOENT;
    if (fs::inode_type(kd, parent) != fs::T_DIR) return NOTDIR;
    if (!may_ino(kd, task, parent, 3)) return ACCES;
    u64 last = 0, n = 0;
    for (; p[n] != 0; ++n)
        if (p[n] == '/') last = n + 1;
    // An entry keeps its name with a NUL in name_len bytes.
    if (n - last >= fs::name_len(kd)) return TOOLONG;
    return 0;
}

// A new name and its ids and mode in one locked section, so one journal
// transaction: no crash leaves the name with the ids it was made with
// before they were set, and the disk sees one commit instead of two.
// link_text makes a symbolic link to it.
// The name goes where the walk's search left its spot (fs::STALE when
// that no longer holds), or, by_path, where a search in this section finds.
u64 make_named(Kd kd, u64 task, const perm::Found& f, const char* p, u64 type, u64 mode, bool by_path,
               const char* link_text = nullptr) {
    fs::Guard g(kd);
    u64 ino = 0;
    if (by_path)
        ino = link_text != nullptr ? fs::symlink_path(kd, link_text, p) : fs::create_path(kd, p, type);
    else if (link_text != nullptr)
        ino = fs::symlink_at(kd, link_text, f.dir, last_name(p), f.spot);
    else
        ino = fs::create_at(kd, f.dir, last_name(p), type, f.spot);
    if (ino != 0 && ino != fs::STALE) perm::on_create(kd, task, ino, mode);
    return ino;
}

void vfs_on_create(Kd kd, u64 task, u64 m, u64 node, u64 mode) {
    if (node != 0 && vfs::type_of(kd, m) == vfs::K_OFS) perm::on_create(kd, task, node, mode);
}

// The same through the VFS: on the native file system the name and its ids
// are one transaction, as with make_named; other file systems keep their
// own locking.
u64 vfs_make(Kd kd, u64 task, u64 m, const char* p, u64 type, u64 mode) {
    if (vfs::type_of(kd, m) != vfs::K_OFS) {
        u64 node = vfs::v_create(kd, m, p, type);
        vfs_on_create(kd, task, m, node, mode);
        return node;
    }
    fs::Guard g(kd);
    u64 node = vfs::v_create(kd, m, p, type);
    vfs_on_create(kd, task, m, node, mode);
    return node;
}

bool vfs_may(Kd kd, u64 task, u64 m, u64 node, u64 want) {
    if (vfs::type_of(kd, m) == vfs::K_DEV) return devfs::may_open(kd, task, node, want);
    return perm::may_mode(kd, task, vfs::v_attr(kd, m, node, vfs::attr::mode),
                          vfs::v_attr(kd, m, node, vfs::attr::uid), vfs::v_attr(kd, m, node, vfs::attr::gid), want,
                          vfs::v_attr(kd, m, node, vfs::attr::type) == vfs::N_DIR);
}

// Permission bits an open needs.
u64 want_of(u64 flags) {
    u64 acc = flags & file::ACCMODE;
    u64 w = acc == file::WRONLY ? 2 : acc == file::RDWR ? 6 : 4;
    if (flags & oflag::trunc) w |= 2;
    return w;
}

// An open that truncates an existing ofs file changes its contents as a
// write does: the set-id bits go first, unless the host's root opens it.
// False when the volume refused that.
bool trunc_setid(Kd kd, u64 task, bool ofs, u64 node, u64 flags) {
    if (!ofs || !(flags & oflag::trunc) || fs::inode_type(kd, node) != fs::T_FILE) return true;
    return perm::lose_setid(kd, task, node);
}

// A new entry at the lowest free descriptor; the entry goes again when no
// descriptor is free.
u64 open_fd(Kd kd, u64 task, u64 of) {
    u64 fd = fd_install(kd, task, of);
    if (fd >= file::NO_FD) {
        unref_of(kd, of);
        return MFILE;
    }
    return fd;
}

u64 open_kind(Kd kd, u64 task, u64 kind, u64 object, u64 flags) {
    u64 of = file::open_alloc(kd, kind, object, flags);
    if (of >= file::NONE) return NFILE;
    return open_fd(kd, task, of);
}

u64 open_devfb(Kd kd, u64 task, u64 flags) {
    // The exact path asks the node's rights too, first, as for any node:
    // nobody else reads the screen, nor learns whether there is one.
    if (!devfs::may_open(kd, task, devfs::N_FB, want_of(flags))) return ACCES;
    if (!gfx::fb_ready(kd)) return NODEV;
    if (flags & oflag::directory) return NOTDIR;
    return open_kind(kd, task, file::K_FB, 0, flags);
}

// The console is a process's terminal while it holds one of its
// descriptors: the fixed entries 0-2 it started with or inherited, or an
// open of the console. A process that let them all go has no terminal.
bool holds_console(Kd kd, u64 task) {
    for (u64 fd = 0; fd < file::FDS; ++fd) {
        u64 of = file::fd_of(kd, task, fd);
        if (of >= file::NONE) continue;
        u64 kind = file::open_kind(kd, of);
        if (kind == file::K_CON_IN || kind == file::K_CON_OUT) return true;
        if (kind == file::K_TTY && file::open_ino(kd, of) == tty::console()) return true;
    }
    return false;
}

// /dev/console is the console itself, for those its rights admit (the seat
// owner); /dev/tty is the caller's own terminal, and without one there is
// nothing to open, as on Linux.
u64 open_devtty(Kd kd, u64 task, u64 node, u64 flags) {
    u64 t = node == devfs::N_CONSOLE ? tty::console() : tty_of(kd, task);
    if (!tty::valid(kd, t)) return NODEV;
    if (node == devfs::N_TTY && t == tty::console() && !holds_console(kd, task)) return NXIO;
    return open_kind(kd, task, file::K_TTY, t, flags);
}

// The open-file entry an open takes before its walk. The walk's node is
// named in it before the file-system lock goes, so no unlink and create on
// another CPU can hand the number to another file in between. Given back
// unless bound; made before the Held it outlives, since giving it back
// takes the open-file lock, which comes before the file-system lock.
class Slot {
public:
    Slot(Kd kd, u64 flags) : kd_(kd), of_(file::open_reserve(kd, flags)) {}
    ~Slot() {
        if (of_ < file::NONE) unref_of(kd_, of_);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    bool ok() const { return of_ < file::NONE; }
    // Under the walk's lock: the entry is the caller's from here on.
    u64 bind(u64 kind, u64 object, u64 mount) {
        u64 of = of_;
        of_ = file::NONE;
        file::open_bind(kd_, of, kind, object, mount);
        return of;
    }

private:
    Kd kd_;
    u64 of_;
};

u64 open_vfs(Kd kd, u64 task, u64 m, const char* p, u64 flags, u64 mode, Held& h, Slot& slot) {
    u64 node = vfs::node_for(kd, m, p);
    if (node == 0) {
        if (!(flags & oflag::creat)) return NOENT;
        if (!vfs::can(kd, m, vfs::bit(vfs::op::create))) return vfs::rdonly(kd, m) ? ROFS : PERM;
        u64 e = vfs::may_change(kd, task, m, p);
        if (e != 0) return err(e);
        node = vfs_make(kd, task, m, p, vfs::N_FILE, mode);
        if (node == 0) return NOSPC;
    } else {
        if ((flags & oflag::creat) && (flags & oflag::excl)) return EXIST;
        if (!vfs_may(kd, task, m, node, want_of(flags))) return ACCES;
        if (!trunc_setid(kd, task, vfs::type_of(kd, m) == vfs::K_OFS, node, flags)) return IO;
    }
    if (vfs::type_of(kd, m) == vfs::K_DEV && (devfs::is_fb(node) || devfs::is_tty(node))) {
        h.drop();
        return devfs::is_fb(node) ? open_devfb(kd, task, flags) : open_devtty(kd, task, node, flags);
    }
    u64 kind = file::K_VFS_NODE;
    bool dir = vfs::v_attr(kd, m, node, vfs::attr::type) == vfs::N_DIR;
    if (dir) {
        if ((flags & file::ACCMODE) != file::RDONLY) return ISDIR;
        kind = file::K_VFS_DIR;
    } else if (flags & oflag::directory) {
        return NOTDIR;
    }
    // The node is held before a truncation changes it: a hold refused to
    // the user's share leaves the file as it was.
    u64 held = vfs::node_hold(kd, m, node, sched::share_key(kd, task));
    if (held != 0) return err(held);
    if (!dir && (flags & oflag::trunc)) {
        u64 e = vfs::v_trunc(kd, m, node);
        if (e != 0) {
            vfs::node_drop(kd, m, node);
            return err(e);
        }
        shared_maps_cut(kd, file::K_VFS_NODE, m, node, 0);
    }
    // The node and the mount are held, and the entry names them, before
    // the lock goes; the entry's teardown gives both back.
    mnt::open_inc(kd, m);
    u64 of = slot.bind(kind, node, m);
    h.drop();
    return open_fd(kd, task, of);
}

u64 open_once(Kd kd, u64 task, const char* path, u64 flags, u64 mode, bool by_path) {
    Buf pb;
    u64 len = 0;
    for (; path[len] != 0; ++len)
        if (len + 1 >= PATH_LIMIT) return TOOLONG;
    for (u64 i = 0; i <= len; ++i) pb.c[i] = path[i];
    Slot slot(kd, flags);
    if (!slot.ok()) return NFILE;
    perm::Found f;
    // Only a name an open may make changes the tree.
    Held h(kd, (flags & oflag::creat) != 0 ? Held::MAKES : Held::READS);
    scout(kd, task, pb.c, true, f, h);
    u64 r = walk(kd, task, pb.c, true, f, h);
    if (r != 0) return r;
    // A dangling symbolic link is not followed into a new file.
    if (f.node == 0 && f.via_link && (flags & oflag::creat)) return NOENT;
    const char* p = pb.c;
    u64 m = vfs_route(kd, p);
    if (m != vfs::NONE) return open_vfs(kd, task, m, p, flags, mode, h, slot);
    if (!fs::ready(kd)) return NOSYS;
    u64 ino = f.node;
    if (ino == 0) {
        // A name to be made asks write and search of its directory, also
        // when the open would not create it.
        if (f.dir != 0 && !may_ino(kd, task, f.dir, 3)) return ACCES;
        if (!(flags & oflag::creat)) return NOENT;
        r = may_create(kd, task, f, p);
        if (r != 0) return r;
        ino = make_named(kd, task, f, p, fs::T_FILE, mode, by_path);
        if (ino == fs::STALE) return ino;
        if (ino == 0) return NOSPC;
    } else {
        if ((flags & oflag::creat) && (flags & oflag::excl)) return EXIST;
        if (!may_ino(kd, task, ino, want_of(flags))) return ACCES;
        if (!trunc_setid(kd, task, true, ino, flags)) return IO;
    }
    u64 kind = file::K_OFS_FILE;
    if (fs::inode_type(kd, ino) == fs::T_DIR) {
        if ((flags & file::ACCMODE) != file::RDONLY) return ISDIR;
        kind = file::K_OFS_DIR;
    } else if (flags & oflag::directory) {
        return NOTDIR;
    }
    u64 of = slot.bind(kind, ino, 0);
    h.drop();
    // The entry holds the file now: its cut goes in steps, without the
    // names held still for it.
    if (kind == file::K_OFS_FILE && (flags & oflag::trunc)) {
        fs::file_truncate(kd, ino);
        shared_maps_cut(kd, file::K_OFS_FILE, 0, ino, 0);
    }
    u64 fd = open_fd(kd, task, of);
    if (!is_err(fd)) fs::touch_atime(kd, ino);
    return fd;
}

}  // namespace

u64 open_named(Kd kd, u64 task, const char* path, u64 flags, u64 mode) {
    if (devfs::streq(path, "/dev/fb")) return open_devfb(kd, task, flags);
    for (u64 t = 1;; ++t) {
        u64 r = open_once(kd, task, path, flags, mode, t == TRIES);
        if (r != fs::STALE) return r;
    }
}

// A new file gets the mode asked for, less the umask: a program that asks
// for 0600 must not get a file every user can read.
u64 do_open(Kd kd, u64 task, u64 upath, u64 flags, u64 mode) {
    Buf pb;
    u64 b = pb.at();
    u64 n = fetch_path(kd, task, upath, b);
    if (is_err(n)) return n;
    if (n == 0) return NOENT;
    return mark_cloexec(kd, task, open_named(kd, task, text(b), flags, mode & 07777), (flags & oflag::cloexec) != 0);
}

// ---- stat, fstat, lstat ----------------------------------------------------------

namespace {

constexpr u64 S_IFIFO = 0x1000, S_IFCHR = 0x2000, S_IFDIR = 0x4000, S_IFBLK = 0x6000, S_IFREG = 0x8000,
              S_IFLNK = 0xA000;

// From the fields of one read of the inode (the walk's, where the lock it
// walked under is still held): one consistent record.
void fill_from(StatRec& s, u64 ino, const fs::Attrs& a) {
    s = StatRec{};
    s.dev = 1;
    s.ino = ino;
    u64 t = a.type;
    // A file counts its names (0 once the last went while it is open); a
    // directory has no names to count beyond its own.
    s.nlink = t == fs::T_DIR ? 1 : a.links;
    s.mode = static_cast<u32>(t == fs::T_DIR ? S_IFDIR | a.mode : t == fs::T_LINK ? 0xA1FF : S_IFREG | a.mode);
    s.uid = trunc<u32>(a.uid);
    s.gid = trunc<u32>(a.gid);
    s.size = a.size;
    s.blksize = fs::BLOCK;
    s.blocks = s.size / 512 + (s.size % 512 != 0 ? 1 : 0);
    s.atime = a.atime;
    s.mtime = a.mtime;
    s.ctime = a.ctime;
}

void fill_stat(Kd kd, StatRec& s, u64 ino) {
    fs::Attrs a;
    fs::inode_attrs(kd, ino, a);
    fill_from(s, ino, a);
}

void fill_vstat(Kd kd, StatRec& s, u64 m, u64 node) {
    s = StatRec{};
    s.dev = m + 1;
    s.ino = node;
    s.nlink = vfs::v_attr(kd, m, node, vfs::attr::links);
    u64 type = vfs::v_attr(kd, m, node, vfs::attr::type);
    u64 bits = type == vfs::N_DIR   ? S_IFDIR
               : type == vfs::N_CHR  ? S_IFCHR
               : type == vfs::N_BLK  ? S_IFBLK
               : type == vfs::N_LINK ? S_IFLNK
                                     : S_IFREG;
    s.mode = static_cast<u32>(bits | (vfs::v_attr(kd, m, node, vfs::attr::mode) & 07777));
    s.rdev = vfs::v_attr(kd, m, node, vfs::attr::dev);
    s.size = vfs::v_attr(kd, m, node, vfs::attr::size);
    s.blksize = vfs::v_attr(kd, m, node, vfs::attr::blksize);
    s.blocks = s.blksize != 0 ? s.size / 512 + (s.size % 512 != 0 ? 1 : 0) : 0;
    s.atime = vfs::v_attr(kd, m, node, vfs::attr::atime);
    s.mtime = vfs::v_attr(kd, m, node, vfs::attr::mtime);
    s.ctime = vfs::v_attr(kd, m, node, vfs::attr::ctime);
}

u64 stat_out(Kd kd, u64 task, u64 ubuf, const StatRec& s) {
    return copy_out(kd, task, ubuf, reinterpret_cast<u64>(&s), sizeof s) ? 0 : FAULT;
}

u64 stat_path(Kd kd, u64 task, u64 upath, u64 ubuf, bool follow) {
    if (!proc::user_writable(kd, task, ubuf, sizeof(StatRec))) return FAULT;
    Buf pb;
    u64 b = pb.at();
    u64 n = fetch_path(kd, task, upath, b);
    if (is_err(n)) return n;
    if (n == 0) return NOENT;
    perm::Found f;
    Held h(kd, Held::READS);
    u64 r = walk(kd, task, pb.c, follow, f, h);
    if (r != 0) return r;
    StatRec s;
    u64 m = vfs_route(kd, text(b));
    if (m != vfs::NONE) {
        u64 node = vfs::node_for(kd, m, text(b));
        if (node == 0) return NOENT;
        // Generated trees make their contents under locks of their own.
        if (vfs::type_of(kd, m) == vfs::K_PROC) h.drop();
        fill_vstat(kd, s, m, node);
    } else {
        if (!fs::ready(kd)) return NOSYS;
        if (f.node == 0) return NOENT;
        if (f.has_attrs)
            fill_from(s, f.node, f.attrs);
        else
            fill_stat(kd, s, f.node);
    }
    h.drop();
    return stat_out(kd, task, ubuf, s);
}

}  // namespace

u64 do_stat(Kd kd, u64 task, u64 path, u64 st) { return stat_path(kd, task, path, st, true); }
u64 do_lstat(Kd kd, u64 task, u64 path, u64 st) { return stat_path(kd, task, path, st, false); }

u64 do_fstat(Kd kd, u64 task, u64 fd, u64 st) {
    u64 of = of_of(kd, task, fd);
    if (of >= file::NONE) return BADF;
    if (!proc::user_writable(kd, task, st, sizeof(StatRec))) return FAULT;
    if (file::open_gone(kd, of)) return NODEV;
    StatRec s;
    u64 kind = file::open_kind(kd, of);
    switch (kind) {
        case file::K_OFS_FILE:
        case file::K_OFS_DIR: fill_stat(kd, s, file::open_ino(kd, of)); break;
        case file::K_VFS_NODE:
        case file::K_VFS_DIR: fill_vstat(kd, s, file::open_mnt(kd, of), file::open_ino(kd, of)); break;
        default:
            s = StatRec{};
            s.nlink = 1;
            s.blksize = 512;
            s.mode = kind == file::K_PIPE_R || kind == file::K_PIPE_W ? S_IFIFO | 0666 : S_IFCHR | 0666;
            if (kind == file::K_FB) {
                s.size = gfx::fb_bytes(kd);
                s.blksize = gfx::fb_pitch(kd);
            }
            break;
    }
    return stat_out(kd, task, st, s);
}

// ---- unlink, rmdir, mkdir ----------------------------------------------------------

namespace {

// The common start of the name calls: the path in the CPU's buffer, the
// walk's verdict, the route. The path's length, or -errno. With slashed,
// trailing slashes are cut before the walk, so a link as the last name is
// not followed through them, and *slashed tells whether there were any.
u64 name_call(Kd kd, u64 task, u64 upath, Buf& pb, u64& m, perm::Found& f, u64& dots, Held& h,
              bool* slashed = nullptr) {
    u64 b = pb.at();
    u64 n = fetch_path(kd, task, upath, b);
    if (is_err(n)) return n;
    if (n == 0) return NOENT;
    dots = dot_name(pb.c);
    if (slashed != nullptr) {
        u64 len = n;
        while (len > 1 && pb.c[len - 1] == '/') pb.c[--len] = 0;
        *slashed = len != n;
    }
    scout(kd, task, pb.c, false, f, h);
    u64 r = walk(kd, task, pb.c, false, f, h);
    if (r != 0) return r;
    m = vfs_route(kd, text(b));
    if (m == vfs::NONE && !fs::ready(kd)) return NOSYS;
    return n;
}


u64 drop_once(Kd kd, u64 task, u64 upath, bool dir, bool by_path) {
    Buf pb;
    u64 m = vfs::NONE, dots = 0;
    perm::Found f;
    Held h(kd, Held::CHANGES);
    bool slashed = false;
    u64 n = name_call(kd, task, upath, pb, m, f, dots, h, &slashed);
    if (is_err(n)) return n;
    const char* p = pb.c;
    if (dots != 0) {
        if (f.node == 0) return NOENT;
        if (!dir) return ISDIR;
        return dots == 1 ? INVAL : dots == 2 ? err(errno_::enotempty) : err(errno_::ebusy);
    }
    if (f.node == 0) return NOENT;
    // The name itself goes, never what a link there leads to: a link, with
    // or without a trailing "/", is no directory.
    bool is_dir = perm::node_attr(kd, f.mount, f.node, vfs::attr::type) == vfs::N_DIR;
    if (is_dir && !dir) return ISDIR;
    if (!is_dir && (dir || slashed)) return NOTDIR;
    if (m != vfs::NONE) {
        u64 node = vfs::node_for(kd, m, p);
        if (node == 0) return NOENT;
        u64 e = vfs::may_change(kd, task, m, p);
        if (e == 0 && !may_unname(kd, task, f)) e = errno_::eperm;
        if (e == 0) e = vfs::v_unlink(kd, m, p);
        return e == 0 ? 0 : err(e);
    }
    if (!may_ino(kd, task, f.dir, 3)) return ACCES;
    if (!may_unname(kd, task, f)) return PERM;
    u64 left = 0;
    if (by_path) {
        if (!fs::unlink_path(kd, p, &left)) left = 0;
    } else {
        left = fs::unlink_at(kd, f.dir, last_name(p), f.spot);
        if (left == fs::STALE) return left;
    }
    if (left == 0) return dir ? err(errno_::enotempty) : NOENT;
    // What the unlink left of the file's blocks goes once the names move again.
    h.drop();
    fs::closed(kd, left);
    return 0;
}

u64 drop_name(Kd kd, u64 task, u64 upath, bool dir) {
    for (u64 t = 1;; ++t) {
        u64 r = drop_once(kd, task, upath, dir, t == TRIES);
        if (r != fs::STALE) return r;
    }
}

}  // namespace

u64 do_unlink(Kd kd, u64 task, u64 path) { return drop_name(kd, task, path, false); }
u64 do_rmdir(Kd kd, u64 task, u64 path) { return drop_name(kd, task, path, true); }

namespace {

u64 mkdir_once(Kd kd, u64 task, u64 upath, u64 mode, bool by_path) {
    Buf pb;
    u64 m = vfs::NONE, dots = 0;
    perm::Found f;
    Held h(kd, Held::MAKES);
    u64 n = name_call(kd, task, upath, pb, m, f, dots, h);
    if (is_err(n)) return n;
    const char* p = pb.c;
    if (dots != 0 || f.node != 0) return EXIST;
    if (m != vfs::NONE) {
        if (vfs::node_for(kd, m, p) != 0) return EXIST;
        if (!vfs::can(kd, m, vfs::bit(vfs::op::create))) return vfs::rdonly(kd, m) ? ROFS : PERM;
        u64 e = vfs::may_change(kd, task, m, p);
        if (e != 0) return err(e);
        if (vfs_make(kd, task, m, p, vfs::N_DIR, mode) == 0) return NOSPC;
        return 0;
    }
    u64 r = may_create(kd, task, f, p);
    if (r != 0) return r;
    u64 ino = make_named(kd, task, f, p, fs::T_DIR, mode, by_path);
    if (ino == fs::STALE) return ino;
    if (ino == 0) return NOSPC;
    return 0;
}

}  // namespace

u64 do_mkdir(Kd kd, u64 task, u64 upath, u64 mode) {
    for (u64 t = 1;; ++t) {
        u64 r = mkdir_once(kd, task, upath, mode, t == TRIES);
        if (r != fs::STALE) return r;
    }
}

// ---- symlink, readlink, utimensat ----------------------------------------------------

namespace {

u64 symlink_once(Kd kd, u64 task, u64 target, u64 linkpath, bool by_path) {
    Buf tb, pb;
    u64 t = tb.at(), b = pb.at();
    u64 n = fetch_name(kd, task, target, t, fs::LINK_BYTES + 1);
    if (is_err(n)) return n;
    if (n == 0) return NOENT;
    n = fetch_path(kd, task, linkpath, b);
    if (is_err(n)) return n;
    if (n == 0) return NOENT;
    bool dots = dot_name(pb.c) != 0;
    perm::Found f;
    Held h(kd, Held::MAKES);
    scout(kd, task, pb.c, false, f, h);
    u64 r = walk(kd, task, pb.c, false, f, h);
    if (r != 0) return r;
    if (dots || f.node != 0) return EXIST;
    r = may_create(kd, task, f, text(b));
    if (r != 0) return r;
    u64 ino = make_named(kd, task, f, text(b), fs::T_LINK, 0777, by_path, text(t));
    if (ino == fs::STALE) return ino;
    if (ino == 0) return fs::version(kd) >= 3 ? NOSPC : PERM;
    return 0;
}

}  // namespace

u64 do_symlink(Kd kd, u64 task, u64 target, u64 linkpath) {
    if (!fs::ready(kd)) return NOSYS;
    for (u64 t = 1;; ++t) {
        u64 r = symlink_once(kd, task, target, linkpath, t == TRIES);
        if (r != fs::STALE) return r;
    }
}

u64 do_readlink(Kd kd, u64 task, u64 upath, u64 ubuf, u64 size) {
    if (!fs::ready(kd)) return NOSYS;
    if (static_cast<i64>(size) <= 0) return INVAL;
    if (size > fs::PATH_BYTES) size = fs::PATH_BYTES;
    if (!proc::user_writable(kd, task, ubuf, size)) return FAULT;
    Buf pb, text_buf;
    u64 b = pb.at(), kb = text_buf.at();
    u64 n = fetch_path(kd, task, upath, b);
    if (is_err(n)) return n;
    if (n == 0) return NOENT;
    perm::Found f;
    Held h(kd, Held::READS);
    u64 r = walk(kd, task, pb.c, false, f, h);
    if (r != 0) return r;
    u64 m = vfs_route(kd, text(b)), got = 0;
    if (m != vfs::NONE) {
        u64 node = vfs::node_for(kd, m, text(b));
        if (node == 0) return NOENT;
        if (vfs::v_attr(kd, m, node, vfs::attr::type) != vfs::N_LINK) return INVAL;
        u64 len = vfs::v_attr(kd, m, node, vfs::attr::size);
        if (len > fs::LINK_BYTES) len = fs::LINK_BYTES;
        got = vfs::v_read(kd, m, node, 0, kb, len < size ? len : size);
        if (is_err(got)) return got;
    } else {
        u64 ino = f.node;
        if (ino == 0) return NOENT;
        if (fs::inode_type(kd, ino) != fs::T_LINK) return INVAL;
        got = fs::readlink_at(kd, ino, kb, fs::PATH_BYTES);
        if (got > size) got = size;
    }
    h.drop();
    return copy_out(kd, task, ubuf, kb, got) ? got : FAULT;
}

namespace {

constexpr u64 AT_SYMLINK_NOFOLLOW = 0x100;

// The access and modification times a call asks for, in whole seconds (0:
// left as they are); -EINVAL for a value outside a second.
u64 wanted_times(Kd kd, const u64* ts, u64& at, u64& mt) {
    u64 now = time_::now_sec(kd);
    at = mt = now;
    if (ts == nullptr) return 0;
    constexpr u64 UTIME_NOW = 0x3FFFFFFF, UTIME_OMIT = 0x3FFFFFFE;
    for (u64 i = 0; i < 2; ++i) {
        u64 nsec = ts[2 * i + 1];
        if (nsec != UTIME_NOW && nsec != UTIME_OMIT && nsec >= 1000000000) return INVAL;
    }
    at = ts[1] == UTIME_OMIT ? 0 : ts[1] == UTIME_NOW ? now : ts[0];
    mt = ts[3] == UTIME_OMIT ? 0 : ts[3] == UTIME_NOW ? now : ts[2];
    return 0;
}

u64 times_to(Kd kd, u64 ino, const u64* ts) {
    u64 at = 0, mt = 0;
    u64 r = wanted_times(kd, ts, at, mt);
    if (r != 0) return r;
    if (fs::set_times(kd, ino, 0, mt, at)) return 0;
    return fs::version(kd) < 3 ? PERM : err(errno_::eio);
}

// futimens: the times of the open file itself, under the path form's rule.
u64 fd_times(Kd kd, u64 task, u64 fd, u64 times, u64 flags) {
    if ((fd & 0xFFFFFFFF) == 0xFFFFFF9C) return FAULT;  // AT_FDCWD names no file without a path
    if (flags != 0) return INVAL;
    u64 of = of_of(kd, task, fd);
    if (of >= file::NONE) return BADF;
    u64 ts[4];
    if (times != 0 && !copy_in(kd, task, reinterpret_cast<u64>(ts), times, sizeof ts)) return FAULT;
    switch (file::open_kind(kd, of)) {
        case file::K_OFS_FILE:
        case file::K_OFS_DIR: break;
        case file::K_VFS_NODE:
        case file::K_VFS_DIR: return PERM;  // as for a path on a mount
        default: return INVAL;             // no file-system node keeps its times
    }
    u64 ino = file::open_ino(kd, of);
    if (!may_ino(kd, task, ino, 2)) return ACCES;
    return times_to(kd, ino, times != 0 ? ts : nullptr);
}

}  // namespace

u64 do_utimensat(Kd kd, u64 task, u64 dirfd, u64 upath, u64 times, u64 flags) {
    if (!fs::ready(kd)) return NOSYS;
    if (upath == 0) return fd_times(kd, task, dirfd, times, flags);
    Buf pb;
    u64 b = pb.at();
    u64 n = fetch_name(kd, task, upath, b, PATH_LIMIT);
    if (is_err(n)) return n;
    if (n == 0) return NOENT;
    u64 dir = at_dir(kd, task, dirfd, pb.c);
    bool follow = (flags & AT_SYMLINK_NOFOLLOW) == 0;
    // The times are read before the lock is taken; a fault is reported
    // where it always was, after the path's answers.
    u64 ts[4];
    bool fault = times != 0 && !copy_in(kd, task, reinterpret_cast<u64>(ts), times, sizeof ts);
    // The open directory's own path is read under the tree lock too: no
    // rename or rmdir comes between it and the walk.
    fslock::Tree tree(kd);
    n = at_path(kd, task, dir, pb.c, n);
    if (is_err(n)) return n;
    perm::Found f;
    Held h(kd, Held::READS);
    u64 r = walk(kd, task, pb.c, follow, f, h);
    if (r != 0) return r;
    if (vfs_route(kd, text(b)) != vfs::NONE) return f.node == 0 ? NOENT : PERM;
    u64 ino = f.node;
    if (ino == 0) return NOENT;
    if (!may_ino(kd, task, ino, 2)) return ACCES;
    if (fault) return FAULT;
    // Whole seconds are kept; a value outside a second is refused.
    return times_to(kd, ino, times != 0 ? ts : nullptr);
}

// ---- link, rename, sync, fsync ---------------------------------------------------------

namespace {

// Both paths of link and rename, each walked as the task; neither last
// name may be "." or "..".
u64 two_paths(Kd kd, u64 task, u64 a, u64 b, Buf& pa, Buf& pb, bool follow_a, perm::Found& fa, perm::Found& fb,
              Held& h) {
    u64 n = fetch_path(kd, task, a, pa.at());
    if (is_err(n)) return n;
    if (n == 0) return NOENT;
    n = fetch_path(kd, task, b, pb.at());
    if (is_err(n)) return n;
    if (n == 0) return NOENT;
    bool dots = dot_name(pa.c) != 0 || dot_name(pb.c) != 0;
    scout(kd, task, pa.c, follow_a, fa, h);
    scout(kd, task, pb.c, false, fb, h);
    u64 r = walk(kd, task, pa.c, follow_a, fa, h, false);
    if (r == 0) r = walk(kd, task, pb.c, false, fb, h);
    if (r != 0) return r;
    return dots ? (fa.node == 0 ? NOENT : INVAL) : 0;
}

u64 link_once(Kd kd, u64 task, u64 old, u64 neu, bool by_path) {
    Buf pa, pb;
    perm::Found fa, fb;
    Held h(kd, Held::MAKES);
    u64 r = two_paths(kd, task, old, neu, pa, pb, false, fa, fb, h);
    if (r != 0) return r;
    const char* a = pa.c;
    const char* b = pb.c;
    if (vfs::ready(kd)) {
        u64 m1 = vfs::mount_for(kd, a), m2 = vfs::mount_for(kd, b);
        if (m1 != m2) return err(errno_::exdev);
        if (m1 != 0) return PERM;
    }
    if (!fs::ready(kd)) return NOSYS;
    u64 from = fa.node;
    if (from == 0) return NOENT;
    if (fb.node != 0) return EXIST;
    if (fs::inode_type(kd, from) == fs::T_DIR) return PERM;
    if (!perm::may_link(kd, task, from)) return PERM;
    r = may_create(kd, task, fb, b);
    if (r != 0) return r;
    r = by_path ? fs::link_path(kd, a, b) : fs::link_at(kd, from, fb.dir, last_name(b), fb.spot);
    if (r == fs::STALE) return r;
    return r == 0 ? 0 : err(r);
}

u64 rename_once(Kd kd, u64 task, u64 old, u64 neu, bool by_path) {
    Buf from_buf, to_buf;
    perm::Found fa, fb;
    Held h(kd, Held::CHANGES);
    u64 r = two_paths(kd, task, old, neu, from_buf, to_buf, false, fa, fb, h);
    if (r != 0) return r;
    const char* a = from_buf.c;
    const char* b = to_buf.c;
    if (fa.node == 0) return NOENT;
    if (vfs::ready(kd)) {
        u64 m1 = vfs::mount_for(kd, a), m2 = vfs::mount_for(kd, b);
        if (m1 == vfs::NONE || m2 == vfs::NONE) return NOENT;
        if (m1 != 0 || m2 != 0 || vfs::all_mode(kd)) {
            u64 e = vfs::may_change(kd, task, m1, a);
            if (e == 0) e = vfs::may_change(kd, task, m2, b);
            if (e == 0 && (!may_unname(kd, task, fa) || !may_unname(kd, task, fb))) e = errno_::eperm;
            if (e == 0) e = vfs::v_rename(kd, m1, a, m2, b);
            return e == 0 ? 0 : err(e);
        }
    }
    if (!fs::ready(kd)) return NOSYS;
    if (fa.dir == 0 || fb.dir == 0) return NOENT;
    if (!may_ino(kd, task, fa.dir, 3) || !may_ino(kd, task, fb.dir, 3)) return ACCES;
    if (!may_unname(kd, task, fa) || !may_unname(kd, task, fb)) return PERM;
    u64 left = 0;
    if (by_path)
        r = fs::rename_path(kd, a, b, &left);
    else
        r = fs::rename_at(kd, fa.dir, last_name(a), fa.spot, fb.dir, last_name(b), fb.spot, &left);
    if (r == fs::STALE) return r;
    h.drop();
    if (left != 0) fs::closed(kd, left);
    return r == 0 ? 0 : err(r);
}

}  // namespace

u64 do_link(Kd kd, u64 task, u64 old, u64 neu) {
    for (u64 t = 1;; ++t) {
        u64 r = link_once(kd, task, old, neu, t == TRIES);
        if (r != fs::STALE) return r;
    }
}

u64 do_rename(Kd kd, u64 task, u64 old, u64 neu) {
    for (u64 t = 1;; ++t) {
        u64 r = rename_once(kd, task, old, neu, t == TRIES);
        if (r != fs::STALE) return r;
    }
}

u64 do_sync(Kd kd, u64) {
    if (vfs::ready(kd)) vfs::sync_mounts(kd);
    return blk::flush(kd) != 0 ? 0 : err(errno_::eio);
}

u64 fsync_of(Kd kd, u64 of) {
    switch (file::open_kind(kd, of)) {
        case file::K_PIPE_R:
        case file::K_PIPE_W:
        case file::K_SOCKET: return INVAL;
        // A journal stuck on a failed write holds changes the disk never got.
        case file::K_OFS_FILE:
        case file::K_OFS_DIR:
            if (fs::read_only(kd)) return err(errno_::eio);
            return blk::flush(kd) != 0 ? 0 : err(errno_::eio);
        default: return blk::flush(kd) != 0 ? 0 : err(errno_::eio);
    }
}

u64 do_fsync(Kd kd, u64 task, u64 fd) {
    u64 of = of_of(kd, task, fd);
    return of >= file::NONE ? BADF : fsync_of(kd, of);
}

// ---- getdents64 ---------------------------------------------------------------------

namespace {

constexpr u64 DT_DIR = 4, DT_REG = 8, DT_LNK = 10;

// One record at dirp + total, or 0 when it does not fit; -14 when the copy fails.
u64 put_dirent(Kd kd, u64 task, u64 dirp, u64 count, u64 total, u64 ino, u64 next, u64 type, const char* name) {
    u64 len = 0;
    while (name[len] != 0 && len < 255) ++len;
    u64 reclen = dirent_reclen(len);
    if (reclen > count - total) return 0;
    u8 rec[DIRENT_MAX] = {};
    DirentHead h{ino, next, static_cast<u16>(reclen), static_cast<u8>(type)};
    __builtin_memcpy(rec, &h, DIRENT_NAME);
    for (u64 i = 0; i < len; ++i) rec[DIRENT_NAME + i] = static_cast<u8>(name[i]);
    return copy_out(kd, task, dirp + total, reinterpret_cast<u64>(rec), reclen) ? reclen : FAULT;
}

}  // namespace

u64 dirent_reclen(u64 namelen) { return (DIRENT_NAME + namelen + 1 + 7) / 8 * 8; }

u64 do_getdents(Kd kd, u64 task, u64 fd, u64 dirp, u64 count) {
    u64 of = of_of(kd, task, fd);
    if (of >= file::NONE) return BADF;
    u64 kind = file::open_kind(kd, of);
    if (kind != file::K_OFS_DIR && kind != file::K_VFS_DIR) return NOTDIR;
    if (file::open_gone(kd, of)) return NODEV;
    if (!proc::user_writable(kd, task, dirp, count)) return FAULT;
    Buf nb;
    u64 names = nb.at();
    char* name = nb.c;
    u64 dir = file::open_ino(kd, of), total = 0;
    if (kind == file::K_VFS_DIR) {
        u64 m = file::open_mnt(kd, of);
        for (u64 pos = file::open_off(kd, of);; ++pos) {
            name[0] = 0;
            u64 node = vfs::v_readdir(kd, m, dir, pos, name);
            if (node == 0) return total;
            u64 t = vfs::v_attr(kd, m, node, vfs::attr::type);
            u64 r = put_dirent(kd, task, dirp, count, total, node, pos + 1,
                               t == vfs::N_DIR ? DT_DIR : t == vfs::N_LINK ? DT_LNK : DT_REG, name);
            if (is_err(r)) return r;
            if (r == 0) return total == 0 ? INVAL : total;
            total += r;
            file::open_set_off(kd, of, pos + 1);
            // Each entry is a search of its own from the directory's start:
            // the interrupts come in between two.
            fs::between_steps(kd);
        }
    }
    u64 slots = fs::slot_count(kd, dir), nl = fs::name_len(kd);
    if (nl > 1000) nl = 1000;
    for (u64 pos = file::open_off(kd, of); pos < slots; ++pos) {
        u64 ino = fs::entry_slot(kd, dir, pos, names);
        if (ino != 0) {
            // The name follows the inode number; one that fills its field has no NUL.
            char* nm = name + 8;
            nm[nl] = 0;
            u64 t = fs::inode_type(kd, ino);
            u64 r = put_dirent(kd, task, dirp, count, total, ino, pos + 1,
                               t == fs::T_DIR ? DT_DIR : t == fs::T_LINK ? DT_LNK : DT_REG, nm);
            if (is_err(r)) return r;
            if (r == 0) return total == 0 ? INVAL : total;
            total += r;
        }
        file::open_set_off(kd, of, pos + 1);
    }
    return total;
}

}  // namespace sys
