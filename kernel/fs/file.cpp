#include "kernel/fs/file.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/atomic.hpp"

namespace file {

namespace {

struct OpenFileTable {
    OpenFile e[ENTRIES];
};
struct PipeTable {
    Pipe p[PIPES];
};
struct FdTable {
    u64 h[TASKS][FDS];
};
static_assert(layout::OPEN_FILE_TABLE + sizeof(OpenFileTable) <= layout::FILE_LOCK);
static_assert(layout::PIPE_TABLE + sizeof(PipeTable) <= layout::FD_TABLE);
static_assert(layout::FD_TABLE + sizeof(FdTable) <= layout::PIPE_RINGS);
static_assert(layout::PIPE_RINGS + PIPES * RING <= layout::FILE_REGION_END);

u64 ring_at(Kd kd, u64 p, u64 pos) { return kd + layout::PIPE_RINGS + p * RING + pos % RING; }

bool dynamic(u64 of) { return of >= FIRST_DYNAMIC && of < ENTRIES; }

// Not built yet: the desktop records the open file of its log terminal when
// it binds its programs' output; until then no entry is that terminal.
constexpr u64 DESKTOP_LOG_TERMINAL = NONE;

}  // namespace

OpenFile& of_at(Kd kd, u64 of) {
    return reinterpret_cast<OpenFileTable*>(kd + layout::OPEN_FILE_TABLE)->e[index_in(of, ENTRIES)];
}
Pipe& ph_at(Kd kd, u64 p) {
    return reinterpret_cast<PipeTable*>(kd + layout::PIPE_TABLE)->p[index_in(p, PIPES)];
}
u64& slot_at(Kd kd, u64 task, u64 fd) {
    return reinterpret_cast<FdTable*>(kd + layout::FD_TABLE)->h[index_in(task, TASKS)][index_in(fd, FDS)];
}

Guard::Guard(Kd kd) : WordGuard(kd + layout::FILE_LOCK, cpu::here(kd)) {}

// ---- Open-file entries ------------------------------------------------------

void init(Kd kd) {
    const u64 kinds[FIRST_DYNAMIC] = {K_CON_IN, K_CON_OUT, K_CON_OUT};
    for (u64 of = 0; of < FIRST_DYNAMIC; ++of) of_at(kd, of) = OpenFile{kinds[of], 0, 0, 1, 0, 0};
    release::add(kd, release::O_PINS, release_pins);
    release::add(kd, release::O_FILES, release_task);
}

namespace {
// The share key an entry counts against, plus one (0: the host's root).
u64 open_key_at(Kd kd, u64 of) { return kd + layout::SHARE_OPEN_KEYS + 8 * index_in(of, ENTRIES); }

// A free entry the calling task's user may take (file lock held), its key
// stored; NONE when the table is full or the share spent. A worker opening
// for a request counts as the request's owner.
u64 open_claim(Kd kd) {
    u64 key = sched::share_key(kd, release::acting(kd, sched::current(kd))), stored = wrap_add<u64>(key, 1);
    u64 found = NONE, mine = 0, free = 0;
    for (u64 of = FIRST_DYNAMIC; of < ENTRIES; ++of) {
        if (of_at(kd, of).kind == K_FREE) {
            if (found == NONE) found = of;
            ++free;
        } else if (kstate::get(open_key_at(kd, of), 0) == stored) {
            ++mine;
        }
    }
    if (found == NONE || !sched::share_admits(key, mine, free, shares::T::open_files)) return NONE;
    kstate::set(open_key_at(kd, found), 0, stored);
    return found;
}
}  // namespace

u64 open_alloc(Kd kd, u64 kind, u64 object, u64 flags) {
    Guard g(kd);
    u64 of = open_claim(kd);
    if (of == NONE) return NONE;
    of_at(kd, of) = OpenFile{kind, object, 0, 1, flags, 0};
    kstate::add(kd, layout::FILE_OPENS, 1);
    if (kind == K_TTY) tty::opened(kd, object);
    return of;
}

u64 open_reserve(Kd kd, u64 flags) {
    Guard g(kd);
    u64 of = open_claim(kd);
    if (of != NONE) of_at(kd, of) = OpenFile{K_OFS_FILE, 0, 0, 1, flags, 0};
    return of;
}

// Without the file lock, which is taken before the file-system lock: the
// entry is the caller's alone until a descriptor names it, and what reads
// it under the file-system lock sees object and kind set together.
void open_bind(Kd kd, u64 of, u64 kind, u64 object, u64 mount) {
    if (!dynamic(of)) return;
    OpenFile& e = of_at(kd, of);
    e.mount = mount;
    e.object = object;
    e.kind = kind;
    kstate::add(kd, layout::FILE_OPENS, 1);
}

u64 kernel_entry(Kd kd) {
    Guard g(kd);
    for (u64 of = FIRST_DYNAMIC; of < ENTRIES; ++of) {
        if (of_at(kd, of).kind != K_FREE) continue;
        // The key of the host's root, whose share is not counted.
        kstate::set(open_key_at(kd, of), 0, wrap_add<u64>(sched::NO_SHARE, 1));
        of_at(kd, of) = OpenFile{K_OFS_FILE, 0, 0, 1, 0, 0};
        return of;
    }
    return NONE;
}

void kernel_hold(Kd kd, u64 of, u64 ino) {
    if (!dynamic(of)) return;
    u64 was = 0;
    {
        Guard g(kd);
        OpenFile& e = of_at(kd, of);
        was = e.object;
        e.object = ino;
    }
    if (was != 0 && was != ino) fs::closed(kd, was);
}

namespace {
bool names_ofs(Kd kd, const OpenFile& e) {
    if (e.kind == K_OFS_FILE || e.kind == K_OFS_DIR) return true;
    return (e.kind == K_VFS_NODE || e.kind == K_VFS_DIR) && vfs::type_of(kd, e.mount) == vfs::K_OFS;
}
}  // namespace

bool holds_ofs(Kd kd, u64 inode) {
    if (inode == 0) return false;
    for (u64 of = FIRST_DYNAMIC; of < ENTRIES; ++of) {
        const OpenFile& e = of_at(kd, of);
        if (e.object == inode && names_ofs(kd, e)) return true;
    }
    return false;
}

void open_ref(Kd kd, u64 of) {
    if (!dynamic(of)) return;
    Guard g(kd);
    of_at(kd, of).refs += 1;
}

void open_unref(Kd kd, u64 of) {
    if (!dynamic(of)) return;
    Guard g(kd);
    OpenFile& e = of_at(kd, of);
    if (e.refs >= 2) {
        e.refs -= 1;
        // What is left of a socket may be descriptors in flight inside
        // sockets that nobody holds any more.
        if (e.kind == K_UNIX) unixsock::collect(kd);
        return;
    }
    e.refs = 0;
    // A request still pinning the object keeps the entry; open_settle ends it.
    if (handle::inflight_on(kd, handle::KIND_FILE, of) == 0) open_teardown(kd, of);
}

void open_settle(Kd kd, u64 of) {
    if (!dynamic(of)) return;
    Guard g(kd);
    const OpenFile& e = of_at(kd, of);
    if (e.kind == K_FREE || e.refs != 0) return;
    if (handle::inflight_on(kd, handle::KIND_FILE, of) != 0) return;
    open_teardown(kd, of);
}

void open_teardown(Kd kd, u64 of) {
    if (of >= ENTRIES) return;
    Guard g(kd);
    OpenFile& e = of_at(kd, of);
    bool ofs_node = names_ofs(kd, e);
    switch (e.kind) {
        case K_PIPE_R:
            pipe_drop(kd, e.object, true);
            break;
        case K_PIPE_W:
            pipe_drop(kd, e.object, false);
            break;
        case K_TTY:
            tty::closed(kd, e.object);
            break;
        // The socket or memory object goes with its last open file, also when
        // that last reference was a descriptor waiting in a socket's queue.
        case K_UNIX:
            unixsock::sock_free(kd, e.object);
            break;
        case K_MEMFD:
            unixsock::shm_unref(kd, e.object);
            break;
        case K_SOCKET:
            // A TCP connection ends gracefully with FIN.
            netview::release(kd, e.object);
            inet::sock_close(kd, e.object);
            break;
        case K_VFS_NODE:
        case K_VFS_DIR:
            // The mount stays busy while files are open on it.
            vfs::node_drop(kd, e.mount, e.object);
            mnt::open_dec(kd, e.mount);
            break;
        default:
            break;
    }
    u64 ino = e.object;
    e = OpenFile{};
    // An unlinked file lives until its last open-file entry goes.
    if (ofs_node) fs::closed(kd, ino);
}

bool open_gone(Kd kd, u64 of) {
    if (of >= ENTRIES) return false;
    const OpenFile& e = of_at(kd, of);
    return (e.kind == K_VFS_NODE || e.kind == K_VFS_DIR) && mnt::gone(kd, e.mount);
}
bool open_used(Kd kd, u64 of) { return of < ENTRIES && of_at(kd, of).kind != K_FREE; }
u64 open_refs(Kd kd, u64 of) { return of < ENTRIES ? of_at(kd, of).refs : 0; }
u64 open_kind(Kd kd, u64 of) { return of < ENTRIES ? of_at(kd, of).kind : 0; }
u64 open_ino(Kd kd, u64 of) { return of < ENTRIES ? of_at(kd, of).object : 0; }
u64 open_off(Kd kd, u64 of) { return of < ENTRIES ? of_at(kd, of).offset : 0; }
u64 open_mnt(Kd kd, u64 of) { return of < ENTRIES ? of_at(kd, of).mount : 0; }
u64 open_flags(Kd kd, u64 of) { return of < ENTRIES ? of_at(kd, of).flags : 0; }

void open_set_off(Kd kd, u64 of, u64 v) {
    if (of < ENTRIES) of_at(kd, of).offset = v;
}
void open_set_mnt(Kd kd, u64 of, u64 v) {
    if (of < ENTRIES) of_at(kd, of).mount = v;
}
void open_set_flags(Kd kd, u64 of, u64 v) {
    if (of < ENTRIES) of_at(kd, of).flags = v;
}

u64 opens(Kd kd) { return kstate::get(kd, layout::FILE_OPENS); }
u64 pipes_made(Kd kd) { return kstate::get(kd, layout::POSIX_PIPES); }
void count_pipe(Kd kd) { kstate::add(kd, layout::POSIX_PIPES, 1); }

// ---- Descriptors ------------------------------------------------------------

u64 fd_handle(Kd kd, u64 task, u64 fd) { return task < TASKS && fd < FDS ? slot_at(kd, task, fd) : 0; }

u64 fd_check(Kd kd, u64 task, u64 fd, u64 need) {
    u64 h = fd_handle(kd, task, fd);
    if (h == 0) return NONE;
    u64 of = handle::resolve_num(kd, task, h, need);
    return of < ENTRIES ? of : NONE;
}

u64 fd_of(Kd kd, u64 task, u64 fd) { return fd_check(kd, task, fd, 0); }

u64 fd_rights(Kd kd, u64 task, u64 fd) {
    u64 h = fd_handle(kd, task, fd);
    return h == 0 ? 0 : handle::rights_of(kd, task, h);
}

bool fd_may(Kd kd, u64 task, u64 fd, u64 need) {
    u64 h = fd_handle(kd, task, fd);
    return h != 0 && handle::may(kd, task, h, need);
}

u64 fd_alloc(Kd kd, u64 task, u64 start) {
    if (task >= TASKS) return NO_FD;
    for (u64 fd = start; fd < FDS; ++fd)
        if (slot_at(kd, task, fd) == 0) return fd;
    return NO_FD;
}

bool fd_set(Kd kd, u64 task, u64 fd, u64 of) {
    if (of >= ENTRIES) return false;
    const OpenFile& e = of_at(kd, of);
    u64 rights = handle::rights_for_flags(e.flags);
    if (e.kind == K_CON_IN) rights |= handle::R_READ;
    if (e.kind == K_CON_OUT) rights |= handle::R_WRITE;
    return fd_set_rights(kd, task, fd, of, rights);
}

bool fd_set_rights(Kd kd, u64 task, u64 fd, u64 of, u64 rights) {
    if (fd >= FDS || task >= TASKS || of >= ENTRIES) return false;
    Guard g(kd);
    u64 o = handle::obj_get(kd, handle::KIND_FILE, of);
    if (o >= handle::NONE) return false;
    u64 h = handle::insert(kd, task, o, rights);
    if (h == 0) {
        handle::obj_unref(kd, o);
        return false;
    }
    slot_at(kd, task, fd) = h;
    fd_set_cloexec(kd, task, fd, false);
    return true;
}

void fd_free(Kd kd, u64 task, u64 fd) {
    if (task >= TASKS || fd >= FDS) return;
    Guard g(kd);
    u64& s = slot_at(kd, task, fd);
    if (s != 0) handle::drop(kd, task, s);
    s = 0;
    fd_set_cloexec(kd, task, fd, false);
}

u64 fd_pass(Kd kd, u64 task, u64 to_task, u64 fd, u64 rights, u64 to_fd) {
    if (to_fd >= FDS || to_task >= TASKS) return NO_FD;
    Guard g(kd);
    u64 of = fd_of(kd, task, fd);
    if (of >= ENTRIES || slot_at(kd, to_task, to_fd) != 0) return NO_FD;
    i64 v = handle::give(kd, task, to_task, slot_at(kd, task, fd), rights);
    if (handle::is_err(v)) return NO_FD;
    open_ref(kd, of);
    slot_at(kd, to_task, to_fd) = static_cast<u64>(v);
    fd_set_cloexec(kd, to_task, to_fd, false);
    return to_fd;
}

bool fd_cloexec(Kd kd, u64 task, u64 fd) {
    if (task >= TASKS || fd >= FDS) return false;
    return ((kstate::get(kd, layout::EXEC_CLOEXEC + task * 8) >> fd) & 1) != 0;
}

void fd_set_cloexec(Kd kd, u64 task, u64 fd, bool on) {
    if (task >= TASKS || fd >= FDS) return;
    Guard g(kd);
    u64 w = kstate::get(kd, layout::EXEC_CLOEXEC + task * 8), bit = 1ull << fd;
    kstate::set(kd, layout::EXEC_CLOEXEC + task * 8, on ? (w | bit) : (w & ~bit));
}

void clear_task(Kd kd, u64 task) {
    if (task >= TASKS) return;
    for (u64 fd = 0; fd < FDS; ++fd) fd_free(kd, task, fd);
}

void init_task(Kd kd, u64 task) {
    if (task >= TASKS) return;
    clear_task(kd, task);
    for (u64 fd = 0; fd < FIRST_DYNAMIC; ++fd) fd_set(kd, task, fd, fd);
}

void inherit_task(Kd kd, u64 parent, u64 child) {
    if (parent >= TASKS || child >= TASKS) return;
    clear_task(kd, child);
    for (u64 fd = 0; fd < FDS; ++fd) {
        u64 of = fd_of(kd, parent, fd);
        if (of >= ENTRIES) continue;
        if (!fd_set_rights(kd, child, fd, of, fd_rights(kd, parent, fd))) continue;
        open_ref(kd, of);
        fd_set_cloexec(kd, child, fd, fd_cloexec(kd, parent, fd));
    }
}

void inherit_std(Kd kd, u64 parent, u64 child) {
    if (parent >= TASKS || child >= TASKS) return;
    clear_task(kd, child);
    if (kstate::mode_on(kd, mode::hstrict)) return;
    for (u64 fd = 0; fd < FIRST_DYNAMIC; ++fd) {
        u64 of = fd_of(kd, parent, fd);
        // A new program: what the parent marked close-on-exec stays behind.
        if (of >= ENTRIES || fd_cloexec(kd, parent, fd)) continue;
        // Output bound to the desktop's log terminal goes to the console instead.
        bool to_console = (fd == 1 || fd == 2) && of == DESKTOP_LOG_TERMINAL;
        u64 e = to_console ? fd : of;
        bool installed = to_console ? fd_set(kd, child, fd, e)
                                    : fd_set_rights(kd, child, fd, e, fd_rights(kd, parent, fd));
        if (installed) open_ref(kd, e);
    }
}

namespace {

void close_where(Kd kd, u64 task, bool only_cloexec) {
    if (task >= TASKS) return;
    for (u64 fd = 0; fd < FDS; ++fd) {
        u64 of = ENTRIES;
        {
            // One step per descriptor, like a close: an asynchronous close of
            // the same slot finds it either whole or empty.
            Guard g(kd);
            if (only_cloexec && !fd_cloexec(kd, task, fd)) continue;
            of = fd_of(kd, task, fd);
            if (of < ENTRIES) open_unref(kd, of);
            fd_free(kd, task, fd);
        }
        // A last close may have freed a file's inode and written it out: the
        // interrupts come in before the next, so an end holding many such
        // files writes them in stretches of one file each.
        if (of < ENTRIES) fs::between_steps(kd);
    }
    // The blocks of files whose last entry went meanwhile, in steps.
    fs::reap_left(kd);
}

}  // namespace

void close_all(Kd kd, u64 task) { close_where(kd, task, false); }
void close_on_exec(Kd kd, u64 task) { close_where(kd, task, true); }

void release_task(Kd kd, u64 task, u64 why) {
    if (why & release::END) close_all(kd, task);
    else close_on_exec(kd, task);
}

void release_pins(Kd kd, u64 task, u64) {
    // The requests were withdrawn before (their hook runs first): what pins
    // are left were begun by the program itself and die with its image.
    handle::req_end_task(kd, task, open_settle);
}

// ---- Pipes ------------------------------------------------------------------

namespace {
// The share key a pipe counts against, plus one (0: the host's root).
u64 pipe_key_at(Kd kd, u64 p) { return kd + layout::SHARE_PIPE_KEYS + 8 * index_in(p, PIPES); }
}  // namespace

u64 pipe_new(Kd kd, u64 key) {
    Guard g(kd);
    u64 found = NO_PIPE, mine = 0, free = 0;
    for (u64 p = 0; p < PIPES; ++p) {
        if (ph_at(kd, p).used == 0) {
            if (found == NO_PIPE) found = p;
            ++free;
        } else if (kstate::get(pipe_key_at(kd, p), 0) == wrap_add<u64>(key, 1)) {
            ++mine;
        }
    }
    if (found == NO_PIPE || !sched::share_admits(key, mine, free, shares::T::pipes)) return NO_PIPE;
    ph_at(kd, found) = Pipe{0, 0, 1, 1, 1};
    kstate::set(pipe_key_at(kd, found), 0, wrap_add<u64>(key, 1));
    count_pipe(kd);
    return found;
}

bool pipe_put(Kd kd, u64 p, u64 byte) {
    if (p >= PIPES) return false;
    Guard g(kd);
    Pipe& ph = ph_at(kd, p);
    if (ph.wpos - ph.rpos >= RING) return false;
    kstate::set8(ring_at(kd, p, ph.wpos), byte & 0xFF);
    ph.wpos += 1;
    return true;
}

u64 pipe_get(Kd kd, u64 p) {
    if (p >= PIPES) return EMPTY;
    Guard g(kd);
    Pipe& ph = ph_at(kd, p);
    if (ph.wpos == ph.rpos) return EMPTY;
    u64 b = kstate::get8(ring_at(kd, p, ph.rpos));
    ph.rpos += 1;
    return b;
}

u64 pipe_bytes(Kd kd, u64 p) {
    if (p >= PIPES) return 0;
    Guard g(kd);
    const Pipe& ph = ph_at(kd, p);
    return ph.wpos - ph.rpos;
}

u64 pipe_room(Kd kd, u64 p) { return RING - pipe_bytes(kd, p); }
u64 pipe_readers(Kd kd, u64 p) { return p < PIPES ? ph_at(kd, p).readers : 0; }
u64 pipe_writers(Kd kd, u64 p) { return p < PIPES ? ph_at(kd, p).writers : 0; }

void pipe_drop(Kd kd, u64 p, bool reader) {
    if (p >= PIPES) return;
    {
        Guard g(kd);
        Pipe& ph = ph_at(kd, p);
        u64& n = reader ? ph.readers : ph.writers;
        if (n > 0) n -= 1;
        if (ph.readers == 0 && ph.writers == 0) ph.used = 0;
    }
    sched::poll_kick(kd);
}

}  // namespace file
