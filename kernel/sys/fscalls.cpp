// The mount calls (mount, umount2, the mount-table status call and the
// native file system's on/off call) and the file-type calls. Changing what
// is mounted takes the root of the host (a container's root mounts nothing);
// the native file system can only be attached from the root window's own
// device.
#include "kernel/block/blk.hpp"
#include "kernel/block/part.hpp"
#include "kernel/fs/devfs.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/ipc/uio.hpp"
#include "kernel/fs/ftype.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/nidx.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/ldr/elf.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 NO_DEV = 99;
constexpr u64 SOURCE_MAX = 64, TYPE_MAX = 32, PATH_MAX = 1024;
// Places of the three strings in the CPU's path buffer.
constexpr u64 AT_SOURCE = 0, AT_TYPE = 128, AT_TARGET = 1024;

bool is_err(u64 v) { return errno_::is_error(v); }

const char* text(u64 kbuf) { return reinterpret_cast<const char*>(kbuf); }

// The partition range of source on dev: {first, blocks}; false when the
// partition does not exist.
bool range_of(Kd kd, u64 dev, u64 partition, u64& first, u64& blocks) {
    if (partition == 0) {
        first = 0;
        blocks = blk::blocks_on(kd, dev);
        return true;
    }
    if (part::scan(kd, dev) == 0) return false;
    u64 seen = 0;
    for (u64 i = 0; i < part::ROWS; ++i) {
        if (part::index_of(kd, i) == 0 || part::dev_of(kd, i) != dev) continue;
        if (++seen == partition) {
            first = part::start(kd, i);
            blocks = part::blocks(kd, i);
            return true;
        }
    }
    return false;
}

}  // namespace

bool name_is(Kd, const char* a, const char* b) {
    u64 i = 0;
    for (; a[i] != 0 && a[i] == b[i]; ++i) {}
    return a[i] == b[i];
}

u64 fstype_of(Kd kd, const char* name) {
    struct Row {
        const char* name;
        u64 kind;
    };
    static constexpr Row ROWS[] = {{"ofs", vfs::K_OFS},   {"proc", vfs::K_PROC}, {"devfs", vfs::K_DEV},
                                   {"vfat", vfs::K_FAT},  {"fat32", vfs::K_FAT}, {"ext4", vfs::K_EXT4},
                                   {"ext2", vfs::K_EXT4}, {"ext3", vfs::K_EXT4}, {"ntfs", vfs::K_NTFS}};
    for (const Row& r : ROWS)
        if (name_is(kd, r.name, name)) return r.kind;
    return 0;
}

u64 source_dev(Kd kd, const char* name, u64* out_part) {
    *out_part = 0;
    char b[32] = {};
    u64 n = 0;
    while (n < 31 && name[n] != 0) {
        b[n] = name[n];
        ++n;
    }
    if (name_is(kd, b, "/dev/ram0")) return blk::DEV_RAM;
    if (name_is(kd, b, "/dev/nvme0")) return blk::DEV_NVME;
    if (n >= 2 && b[n - 1] >= '1' && b[n - 1] <= '9') {
        *out_part = static_cast<u64>(b[n - 1] - '0');
        b[n - 1] = 0;
    }
    if (name_is(kd, b, "/dev/hda")) return blk::DEV_ATA0;
    if (name_is(kd, b, "/dev/hdb")) return blk::DEV_ATA1;
    if (name_is(kd, b, "/dev/usb")) return blk::DEV_USB0;
    return NO_DEV;
}

u64 do_vfs_mount(Kd kd, u64 task, u64 source, u64 target, u64 type, u64 flags) {
    if (!vfs::ready(kd)) return neg(errno_::enosys);
    if (!perm::host_root(kd, task)) return neg(errno_::eperm);
    if ((flags & ~1ull) != 0) return neg(errno_::einval);
    // Mounting may sleep on the disk and wake on another CPU: the names stay
    // on this task's own stack, not in the CPU's path buffer.
    u8 names[AT_TARGET + PATH_MAX];
    u64 b = reinterpret_cast<u64>(names);
    if (is_err(fetch_name(kd, task, source, b + AT_SOURCE, SOURCE_MAX))) return neg(errno_::efault);
    u64 r = fetch_path(kd, task, target, b + AT_TARGET, PATH_MAX);
    if (is_err(r)) return r;
    bool typed = !is_err(fetch_name(kd, task, type, b + AT_TYPE, TYPE_MAX));
    // The mount goes on the directory the walk found: no rename or rmdir
    // comes in between.
    fslock::Tree tree(kd);
    r = perm::settle(kd, task, reinterpret_cast<char*>(b + AT_TARGET));
    if (r != 0) return neg(r);
    if (!typed) return neg(errno_::efault);
    u64 kind = fstype_of(kd, text(b + AT_TYPE));
    if (kind == 0) return neg(errno_::enodev);
    u64 dev = 0, first = 0, blocks = 0;
    if (kind == vfs::K_OFS || kind == vfs::K_FAT || kind == vfs::K_EXT4 || kind == vfs::K_NTFS) {
        u64 partition = 0;
        dev = source_dev(kd, text(b + AT_SOURCE), &partition);
        if (dev == NO_DEV) return neg(errno_::enodev);
        // The native file system is the one of the root window: naming
        // another device must not pass for mounting that device.
        if (kind == vfs::K_OFS && dev != blk::device(kd)) return neg(errno_::enodev);
        if (!range_of(kd, dev, partition, first, blocks)) return neg(errno_::enodev);
    }
    u64 slot = vfs::mount_at(kd, kind, dev, first, blocks, text(b + AT_TARGET), flags & 1);
    return slot < mnt::SLOTS ? 0 : neg(errno_::einval);
}

u64 do_vfs_umount(Kd kd, u64 task, u64 target) {
    if (!vfs::ready(kd)) return neg(errno_::enosys);
    if (!perm::host_root(kd, task)) return neg(errno_::eperm);
    u8 name[PATH_MAX];
    u64 b = reinterpret_cast<u64>(name);
    u64 r = fetch_path(kd, task, target, b, PATH_MAX);
    if (is_err(r)) return r;
    fslock::Tree tree(kd);
    r = perm::settle(kd, task, reinterpret_cast<char*>(b));
    if (r != 0) return neg(r);
    r = vfs::umount_path(kd, text(b));
    return r == 0 ? 0 : neg(r);
}

u64 do_mntstat(Kd kd, u64 slot, u64 field) {
    if (field == 7) return mnt::count(kd);
    if (slot >= mnt::SLOTS) return neg(errno_::einval);
    if (field == 0) return mnt::used(kd, slot) ? 1 : 0;
    if (field >= 9 && field < 100) return neg(errno_::einval);
    if (!mnt::used(kd, slot)) return 0;
    switch (field) {
        case 1: return mnt::fstype(kd, slot);
        case 2: return mnt::dev(kd, slot);
        case 3: return mnt::first(kd, slot);
        case 4: return mnt::blocks(kd, slot);
        case 5: return mnt::flags(kd, slot);
        case 6: return mnt::opens(kd, slot);
        case 8: return mnt::path_len(kd, slot);
        default: {
            u64 i = field - 100;
            return i < mnt::path_len(kd, slot) ? static_cast<u8>(mnt::path_at(kd, slot)[i]) : 0;
        }
    }
}

u64 do_mount(Kd kd, u64 op) {
    if (op == 0) return fs::ready(kd) ? 1 : 0;
    if (op > 2) return neg(errno_::einval);
    if (!perm::host_root(kd, sched::current(kd))) return neg(errno_::eperm);
    if (op == 1) return fs::mount(kd) ? 1 : neg(errno_::enodev);
    kstate::set(kd, layout::OFS_MOUNTED, 0);  // nothing is flushed: a later mount replays the journal
    return 0;
}

// ---- File types ---------------------------------------------------------------

namespace {

// The table, its head buffer and its scratch row are shared: every call
// works on them under the file-system lock (without a transaction) and
// copies to and from user memory outside it.
struct TypeLock {
    Kd kd;
    u64 token;
    explicit TypeLock(Kd k) : kd(k), token(devfs::enter(k)) {}
    ~TypeLock() { devfs::leave(kd, token); }
    TypeLock(const TypeLock&) = delete;
    TypeLock& operator=(const TypeLock&) = delete;
};

void copy_row(u8* dst, u64 src) {
    for (u64 i = 0; i < ftype::ROW; ++i) dst[i] = static_cast<u8>(kstate::get8(src + i));
}

u64 give_row(Kd kd, u64 task, u64 ubuf, u64 size, const u8* row) {
    if (ubuf == 0) return 0;
    u64 n = size < ftype::ROW ? size : ftype::ROW;
    return copy_out(kd, task, ubuf, reinterpret_cast<u64>(row), n) ? 0 : neg(errno_::efault);
}

}  // namespace

namespace {

// Rows apply by their owner: the host's root registers for everyone, any
// other task for its own user in its own container.
u64 type_key(Kd kd, u64 task) {
    if (perm::host_root(kd, task)) return 0;
    return wrap_add<u64>(1 + (perm::euid(kd, task) & 0xFFFFFFFF), ctr::ctr_of(kd, task) << 32);
}

// The path fetched into buf (PATH_MAX bytes): 0 or -errno; an empty path
// names nothing.
u64 fetch_user(Kd kd, u64 task, u64 upath, char* buf) {
    u64 n = fetch_path(kd, task, upath, reinterpret_cast<u64>(buf), PATH_MAX);
    if (is_err(n)) return n;
    return n == 0 ? neg(errno_::enoent) : 0;
}

// The fetched path walked as the task (search checks, links confined to
// its root), under the caller's hold of the tree lock: 0 or -errno; f
// holds what the walk found, buf its physical path.
u64 walk_as(Kd kd, u64 task, char* buf, perm::Found& f) {
    u64 e = perm::lookup(kd, task, buf, true, f);
    if (e != 0) return neg(e);
    if (f.node == 0) return neg(errno_::enoent);
    for (u64 i = 0; i <= f.len; ++i) buf[i] = f.path[i];
    return 0;
}

// The native regular file whose head the magic pass reads, 0 for none.
u64 head_node(Kd kd, const perm::Found& f) { return perm::on_ofs(kd, f.mount) ? f.node : 0; }

// A program 1901 may start for the task: one of root's or the caller's own.
bool trusted_prog(Kd kd, u64 task, const perm::Found& f) {
    u64 owner = perm::node_attr(kd, f.mount, f.node, vfs::attr::uid);
    return owner == 0 || owner == perm::euid(kd, task);
}

}  // namespace

u64 do_ftype(Kd kd, u64 task, u64 path, u64 ubuf, u64 size) {
    char name[PATH_MAX];
    u64 b = reinterpret_cast<u64>(name);
    u64 key = type_key(kd, task), ino = 0;
    bool native = fs::ready(kd);
    u64 r = native ? fetch_user(kd, task, path, name) : fetch_path(kd, task, path, b, PATH_MAX);
    if (is_err(r)) return r;
    u8 row[ftype::ROW];
    i64 i = -1;
    {
        // The head read is the one of the node the walk found.
        fslock::Tree tree(kd);
        if (native) {
            perm::Found f;
            r = walk_as(kd, task, name, f);
            if (r != 0) return r;
            ino = head_node(kd, f);
        }
        TypeLock g(kd);
        i = ftype::classify_as(kd, text(b), ino, key);
        if (i >= 0) copy_row(row, ftype::record_for(kd, static_cast<u64>(i)));
    }
    if (i < 0) return neg(errno_::enoexec);
    r = give_row(kd, task, ubuf, size, row);
    return r != 0 ? r : static_cast<u64>(i);
}

u64 do_fopen(Kd kd, u64 task, u64 path, u64 argv, u64 argc) {
    constexpr u64 MAX_STRINGS = 8, PROG_MAX = 47;
    if (!fs::ready(kd)) return neg(errno_::enosys);
    if (argc > MAX_STRINGS) return neg(errno_::e2big);
    // The paths stay on this task's stack: loading reads the disk.
    char name[PATH_MAX], prog[PATH_MAX];
    u64 b = reinterpret_cast<u64>(name);
    u64 r = fetch_user(kd, task, path, name);
    if (r != 0) return r;
    // The tree lock after the loader's, held from the walks until build
    // has pinned what they found.
    proc::reap_orphans(kd);
    elf::Hold hold(kd);
    fslock::Tree tree(kd);
    u64 area = elf::arg_area(kd);
    if (area == 0) return neg(errno_::enomem);
    perm::Found f;
    r = walk_as(kd, task, name, f);
    if (r != 0) {
        if (r == neg(errno_::enoent)) ftype::refuse(kd);
        return r;
    }
    u64 key = type_key(kd, task);
    // The program and the file's path lead the argument strings.
    u64 used = 0, strings = 0;
    bool via_row = false;
    {
        TypeLock g(kd);
        i64 row = ftype::classify_as(kd, text(b), head_node(kd, f), key);
        u64 action = row >= 0 ? ftype::action_of(kd, static_cast<u64>(row)) : 0;
        const char* via = action == 2 ? ftype::prog_of(kd, static_cast<u64>(row)) : nullptr;
        bool runs_itself = action == 1, has_prog = via != nullptr && via[0] != 0;
        if (!runs_itself && !has_prog) {
            ftype::refuse(kd);
            return neg(errno_::enoexec);
        }
        if (has_prog) {
            ftype::put_text(prog, PROG_MAX + 1, via);
            via_row = true;
        }
    }
    auto put = [&](const char* s, u64 max) {
        u64 n = ftype::text_len(s, max);
        for (u64 i = 0; i < n; ++i) reinterpret_cast<char*>(area)[used + i] = s[i];
        reinterpret_cast<char*>(area)[used + n] = 0;
        used += n + 1;
        ++strings;
    };
    if (via_row) {
        // The row's program as the task sees the tree: below its root,
        // through directories it may search.
        put(prog, PROG_MAX);
        u64 n = ftype::text_len(prog, PROG_MAX);
        if (prog[0] != '/' || ctr::jail(kd, task, reinterpret_cast<u64>(prog), n, PATH_MAX) == 0) {
            ftype::refuse(kd);
            return neg(errno_::enoent);
        }
        perm::Found pf;
        u64 e = perm::lookup(kd, task, prog, true, pf);
        if (e == 0 && pf.node == 0) e = errno_::enoent;
        if (e != 0) {
            ftype::refuse(kd);
            return neg(e);
        }
        if (!trusted_prog(kd, task, pf)) {
            ftype::refuse(kd);
            return neg(errno_::eacces);
        }
        for (u64 i = 0; i <= pf.len; ++i) prog[i] = pf.path[i];
    } else if (!trusted_prog(kd, task, f)) {
        ftype::refuse(kd);
        return neg(errno_::eacces);
    }
    put(text(b), PATH_MAX);
    u64 n = fetch_args(kd, task, argv, argc, false, area, used);
    if (is_err(n)) return n;
    if (strings + n > MAX_STRINGS) return neg(errno_::e2big);
    u64 child = elf::spawn(kd, via_row ? reinterpret_cast<u64>(prog) : b, area, strings + n, 2);
    if (child == 0) {
        elf::say_reason(elf::reason(kd));
        ftype::refuse(kd);
        return neg(elf::errno_of(elf::reason(kd)));
    }
    ftype::opened(kd);
    return sched::pid_of(kd, child);
}

u64 do_flist(Kd kd, u64 task, u64 i, u64 ubuf, u64 size) {
    u8 row[ftype::ROW];
    {
        TypeLock g(kd);
        if (!ftype::visible(kd, i, type_key(kd, task))) return neg(errno_::enoent);
        copy_row(row, ftype::table_at(kd, i));
    }
    u64 r = give_row(kd, task, ubuf, size, row);
    return r != 0 ? r : i;
}

u64 do_freg(Kd kd, u64 task, u64 ubuf, u64 size) {
    if (size != ftype::ROW) return neg(errno_::einval);
    u8 rec[ftype::ROW];
    if (!copy_in(kd, task, reinterpret_cast<u64>(rec), ubuf, ftype::ROW)) return neg(errno_::efault);
    TypeLock g(kd);
    // The system's rows decide how its own programs and scripts open; a
    // user's row never shadows one.
    u64 key = type_key(kd, task);
    if (ftype::clash(kd, rec, key) != ftype::NONE) return neg(errno_::eperm);
    u64 i = ftype::register_as(kd, rec, key, sched::share_key(kd, task));
    return i < ftype::ROWS ? i : neg(errno_::enospc);
}

}  // namespace sys
