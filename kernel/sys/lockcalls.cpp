// fcntl: descriptor copies, the flag words, memfd seals and POSIX record
// locks. Record locks are advisory, never wait, belong to the process that
// set them, and go when that process ends, however it ends.
#include "kernel/fs/file.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 err(u64 e) { return errno_::neg(e); }
constexpr u64 ENOLCK = 37;
constexpr u64 BADF = err(errno_::ebadf), INVAL = err(errno_::einval), FAULT = err(errno_::efault),
              AGAIN = err(errno_::eagain), NOLCK = err(ENOLCK), OVERFLOW = err(errno_::eoverflow);

constexpr u64 F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4, F_GETLK = 5, F_SETLK = 6,
              F_SETLKW = 7, F_DUPFD_CLOEXEC = 1030, FD_CLOEXEC = 1, F_ADD_SEALS = 1033, F_GET_SEALS = 1034;
constexpr u64 RD = 0, WR = 1, UN = 2;
constexpr u64 TO_END = ~0ull;
constexpr u64 FLOCK = 32;

bool overlaps(u64 s1, u64 e1, u64 s2, u64 e2) { return !(e1 < s2) && s1 <= e2; }

bool same_file(const RecordLock& l, u64 object, u64 mount) { return l.object == object && l.mount == mount; }

// The range a flock record names: {start, end} or -errno.
u64 range_of(Kd kd, u64 task, u64 of, u64 fl, u64& start, u64& end) {
    u64 whence = get16(kd, task, fl + 2);
    i64 s = static_cast<i64>(user_word(kd, task, fl + 8)), len = static_cast<i64>(user_word(kd, task, fl + 16));
    if (whence == 1) {
        i64 off = static_cast<i64>(file::open_off(kd, of)), sum = 0;
        if (__builtin_add_overflow(s, off, &sum)) return OVERFLOW;
        s = sum;
    } else if (whence != 0) {
        return INVAL;
    }
    if (s < 0 || len < 0) return INVAL;
    start = static_cast<u64>(s);
    if (len == 0) {
        end = TO_END;
        return 0;
    }
    i64 last = 0;
    if (__builtin_add_overflow(s, len - 1, &last)) return OVERFLOW;
    end = static_cast<u64>(last);
    return 0;
}

u64 held_by(Kd kd, u64 owner) {
    u64 n = 0;
    for (u64 i = 0; i < LOCKS; ++i) n += lock_at(kd, i).object != 0 && lock_at(kd, i).owner == owner ? 1 : 0;
    return n;
}

u64 do_lock(Kd kd, u64 task, u64 fd, u64 of, u64 cmd, u64 fl) {
    if (!proc::user_writable(kd, task, fl, FLOCK)) return FAULT;
    u64 type = get16(kd, task, fl);
    if (type != RD && type != WR && type != UN) return INVAL;
    // A lock claims the access it guards: a write lock needs a descriptor
    // open for writing, a read lock one open for reading.
    if (cmd != F_GETLK && type != UN) {
        u64 need = type == WR ? handle::R_WRITE : handle::R_READ;
        if (file::fd_check(kd, task, fd, need) != of) return BADF;
    }
    u64 start = 0, end = 0;
    u64 r = range_of(kd, task, of, fl, start, end);
    if (r != 0) return r;
    u64 object = file::open_ino(kd, of), mount = file::open_mnt(kd, of);
    if (object == 0) return BADF;
    u64 owner = lock_owner(kd, task);
    // The table is shared by every CPU: each scan and its update are one step.
    file::Guard g(kd);
    if (cmd == F_GETLK) {
        for (u64 i = 0; i < LOCKS; ++i) {
            const RecordLock& l = lock_at(kd, i);
            if (l.object == 0 || !same_file(l, object, mount) || l.owner == owner) continue;
            if (type == RD && l.type == RD) continue;
            if (!overlaps(l.start, l.end, start, end)) continue;
            put16(kd, task, fl, l.type);
            put16(kd, task, fl + 2, 0);
            put64(kd, task, fl + 8, l.start);
            put64(kd, task, fl + 16, l.end == TO_END ? 0 : l.end - l.start + 1);
            put32(kd, task, fl + 24, l.owner);
            return 0;
        }
        put16(kd, task, fl, UN);
        return 0;
    }
    if (type != UN) {
        for (u64 i = 0; i < LOCKS; ++i) {
            const RecordLock& l = lock_at(kd, i);
            if (l.object == 0 || !same_file(l, object, mount) || l.owner == owner) continue;
            if ((type == WR || l.type == WR) && overlaps(l.start, l.end, start, end)) return AGAIN;
        }
    }
    for (u64 i = 0; i < LOCKS; ++i) {
        RecordLock& l = lock_at(kd, i);
        if (l.object != 0 && same_file(l, object, mount) && l.owner == owner && overlaps(l.start, l.end, start, end))
            l = RecordLock{};
    }
    if (type == UN) return 0;
    // One process cannot take the whole shared table, nor one user its
    // share (sched::share_key) and root's reserve.
    if (held_by(kd, owner) >= LOCKS_PER_PROCESS) return NOLCK;
    u64 key = sched::share_key(kd, task), stored = wrap_add<u64>(key, 1);
    auto key_at = [&](u64 i) { return kd + layout::SHARE_LOCK_KEYS + 8 * index_in(i, LOCKS); };
    u64 found = LOCKS, mine = 0, free = 0;
    for (u64 i = 0; i < LOCKS; ++i) {
        if (lock_at(kd, i).object == 0) {
            if (found == LOCKS) found = i;
            ++free;
        } else if (kstate::get(key_at(i), 0) == stored) {
            ++mine;
        }
    }
    if (found == LOCKS || !sched::share_admits(key, mine, free, shares::T::record_locks)) return NOLCK;
    lock_at(kd, found) = RecordLock{object, start, end, type, owner, mount};
    kstate::set(key_at(found), 0, stored);
    file::count_pipe(kd);
    return 0;
}

}  // namespace

RecordLock& lock_at(Kd kd, u64 i) {
    return reinterpret_cast<RecordLock*>(kd + layout::RECORD_LOCKS)[index_in(i, LOCKS)];
}

u64 lock_owner(Kd kd, u64 task) {
    u64 g = sched::tget(kd, task, sched::f::tgid);
    return g != 0 ? g : sched::pid_of(kd, task);
}

void release_locks(Kd kd, u64 task, u64 why) {
    if ((why & release::END) != 0) locks_drop(kd, task);
}

void locks_drop(Kd kd, u64 task) {
    if (task >= sched::SLOTS) return;
    u64 owner = lock_owner(kd, task);
    if (owner == 0) return;
    // Most processes never lock: their end costs one look at the table.
    bool holds = false;
    for (u64 i = 0; i < LOCKS && !holds; ++i) holds = lock_at(kd, i).owner == owner;
    if (!holds) return;
    // Threads share their process's locks: they stay while one of it lives.
    for (u64 s = 0; s < sched::SLOTS; ++s) {
        if (s == task || sched::kind_of(kd, s) != sched::KIND_PROCESS) continue;
        u64 st = sched::tget(kd, s, sched::f::state);
        if (st == sched::FREE || st == sched::ZOMBIE) continue;
        if (lock_owner(kd, s) == owner) return;
    }
    file::Guard g(kd);
    for (u64 i = 0; i < LOCKS; ++i)
        if (lock_at(kd, i).owner == owner) lock_at(kd, i) = RecordLock{};
}

namespace {

// O_APPEND and O_NONBLOCK are the status flags a program may change; the
// access mode stays. An internet socket keeps its own non-blocking mark.
u64 set_status_flags(Kd kd, u64 of, u64 arg) {
    constexpr u64 CHANGEABLE = file::APPEND | file::NONBLOCK;
    // The console entries are every process's at once: one program's
    // O_NONBLOCK must not turn every other reader's waits into EAGAIN.
    if (of < file::FIRST_DYNAMIC) return 0;
    u64 fl = (file::open_flags(kd, of) & ~CHANGEABLE) | (arg & CHANGEABLE);
    file::open_set_flags(kd, of, fl);
    if (file::open_kind(kd, of) == file::K_SOCKET)
        inet::sock_mark_nonblock(kd, file::open_ino(kd, of), (arg & file::NONBLOCK) != 0);
    return 0;
}

}  // namespace

u64 do_fcntl(Kd kd, u64 task, u64 fd, u64 cmd, u64 arg) {
    u64 of = file::fd_check(kd, task, fd, 0);
    if (of >= file::NONE) return BADF;
    switch (cmd) {
        case F_DUPFD:
        case F_DUPFD_CLOEXEC:
            if (arg >= file::FDS) return INVAL;
            return mark_cloexec(kd, task, dup_from(kd, task, fd, arg), cmd == F_DUPFD_CLOEXEC);
        case F_GETFD: return file::fd_cloexec(kd, task, fd) ? FD_CLOEXEC : 0;
        case F_SETFD:
            file::fd_set_cloexec(kd, task, fd, (arg & FD_CLOEXEC) != 0);
            return 0;
        case F_GETFL: {
            u64 fl = file::open_flags(kd, of);
            if (file::open_kind(kd, of) == file::K_SOCKET && inet::sock_nonblock(kd, file::open_ino(kd, of)))
                fl |= file::NONBLOCK;
            return fl;
        }
        case F_SETFL: return set_status_flags(kd, of, arg);
        case F_GETLK:
        case F_SETLK:
        case F_SETLKW: return do_lock(kd, task, fd, of, cmd, arg);
        case F_ADD_SEALS: {
            if (file::open_kind(kd, of) != file::K_MEMFD) return INVAL;
            u64 m = file::open_ino(kd, of);
            if (unixsock::shm_seals(kd, m) & unixsock::SEAL_SEAL) return err(errno_::eperm);
            return unixsock::shm_add_seals(kd, m, arg) == 0 ? 0 : INVAL;
        }
        case F_GET_SEALS:
            if (file::open_kind(kd, of) != file::K_MEMFD) return INVAL;
            return unixsock::shm_seals(kd, file::open_ino(kd, of));
        default: return INVAL;
    }
}

}  // namespace sys
