// AF_UNIX stream sockets and memory files at the system-call edge: socket,
// bind, listen, connect, accept, sendmsg and recvmsg with descriptor passing,
// getsockname and getpeername, setsockopt and getsockopt, memfd_create,
// ftruncate and fallocate.
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 err(u64 e) { return errno_::neg(e); }
constexpr u64 AF_UNIX = 1, SOCK_STREAM = 1, SOCK_NONBLOCK = 0x800, MSG_DONTWAIT = 0x40, MSG_NOSIGNAL = 0x4000;
constexpr u64 SOL_SOCKET = 1, SCM_RIGHTS = 1, SO_PEERCRED = 17;
constexpr u64 MSG_CMSG_CLOEXEC = 0x40000000, MFD_CLOEXEC = 1;
constexpr u64 WAITS = 3000, CHUNK = 2048, MSGHDR = 56;
constexpr u64 ADDR_MAX = 110;
// Staging inside the caller's bounce page: the address, then stream data.
constexpr u64 ADDR_AT = 0, DATA_AT = 0x200;
constexpr u64 SHM_MAX_BYTES = unixsock::SHM_PAGES * 4096;

u64 of_kind(Kd kd, u64 task, u64 fd, u64 kind) {
    u64 of = of_of(kd, task, fd);
    return of < file::NONE && file::open_kind(kd, of) == kind ? of : file::NONE;
}

}  // namespace

u64 install_object(Kd kd, u64 task, u64 kind, u64 object, bool& entry_made) {
    entry_made = false;
    u64 of = file::open_alloc(kd, kind, object, file::RDWR);
    if (of >= file::NONE) return err(errno_::enfile);
    entry_made = true;
    file::Guard g(kd);
    u64 fd = file::fd_alloc(kd, task, 0);
    if (fd >= file::NO_FD || !file::fd_set(kd, task, fd, of)) {
        file::open_unref(kd, of);  // frees the object through its teardown
        return err(errno_::emfile);
    }
    return fd;
}

namespace {

// The name of a sockaddr_un staged at the bounce page; its length or -errno.
u64 sa_un(Kd kd, u64 task, u64 uaddr, u64 len) {
    if (uaddr == 0 || len < 3 || len > ADDR_MAX) return err(errno_::einval);
    u64 st = bounce(kd, task) + ADDR_AT;
    if (!copy_in(kd, task, st, uaddr, len)) return err(errno_::efault);
    if (kstate::get16(st) != AF_UNIX) return err(errno_::eafnosupport);
    if (kstate::get8(st + 2) == 0) return err(errno_::einval);
    u64 n = 0;
    while (n < len - 2 && n < unixsock::NAME_LEN_MAX && kstate::get8(st + 2 + n) != 0) ++n;
    return n;
}

u64 get64u(Kd kd, u64 task, u64 a) {
    u64 v = 0;
    for (u64 i = 0; i < 8; ++i) v |= (peek(kd, task, a + i) & 0xFF) << (8 * i);
    return v;
}

bool put64u(Kd kd, u64 task, u64 a, u64 v) { return put32(kd, task, a, v & 0xFFFFFFFF) && put32(kd, task, a + 4, v >> 32); }

void record_cred(Kd kd, u64 s, u64 task) {
    unixsock::set_cred(kd, s, sched::pid_of(kd, task), sched::tget(kd, task, sched::f::euid),
                       sched::tget(kd, task, sched::f::egid), ctr::ctr_of(kd, task));
}

bool is_error(u64 r) { return r > ~u64{0} - 4096; }

bool nonblocking_fd(Kd kd, u64 task, u64 fd) {
    u64 of = of_of(kd, task, fd);
    return of < file::NONE && (file::open_flags(kd, of) & file::NONBLOCK) != 0;
}

// No peer: -EPIPE, and SIGPIPE unless the caller asked for none or the
// socket never had a peer to lose.
u64 broken(Kd kd, u64 task, u64 s, bool sigpipe) {
    if (sigpipe && unixsock::sock_state(kd, s) != unixsock::S_NEW) signal_::send_task(kd, task, signal_::sigpipe);
    return err(errno_::epipe);
}

// A connected client whose listener has not accepted it yet.
bool not_accepted(Kd kd, u64 s) {
    return unixsock::sock_state(kd, s) == unixsock::S_NEW && unixsock::queue_of(kd, s) < unixsock::SOCKETS;
}

// Waits until a queued client is accepted: 0, or -errno.
u64 wait_accepted(Kd kd, u64 task, u64 s, bool nonblock) {
    while (not_accepted(kd, s)) {
        if (nonblock) return err(errno_::eagain);
        if (signal_::interrupted(kd, task)) return err(errno_::eintr);
        sched::sleep_ticks(kd, 1);
    }
    return 0;
}

// Whether the socket has no peer and never had one (new and not queued at
// a listener, or listening): it has no stream to read or write, unlike one
// whose peer left.
bool never_connected(Kd kd, u64 s) {
    u64 st = unixsock::sock_state(kd, s);
    return st == unixsock::S_LISTENING || (st == unixsock::S_NEW && !not_accepted(kd, s));
}

// Waits until the socket has data: 1, 0 at end of stream, or -errno.
u64 wait_data(Kd kd, u64 task, u64 s, bool nonblock) {
    if (never_connected(kd, s)) return err(errno_::einval);
    u64 a = wait_accepted(kd, task, s, nonblock);
    if (a != 0) return a;
    while (unixsock::waiting(kd, s) == 0) {
        if (unixsock::peer_gone(kd, s)) return 0;
        if (nonblock) return err(errno_::eagain);
        if (signal_::interrupted(kd, task)) return err(errno_::eintr);
        sched::sleep_ticks(kd, 1);
    }
    return 1;
}

// Up to len bytes of what is waiting, through the bounce page.
u64 take_data(Kd kd, u64 task, u64 s, u64 base, u64 len) {
    u64 total = 0, st = bounce(kd, task) + DATA_AT;
    while (total < len && unixsock::waiting(kd, s) > 0) {
        u64 want = len - total < CHUNK ? len - total : CHUNK;
        if (!proc::user_writable(kd, task, base + total, want)) return err(errno_::efault);
        u64 k = unixsock::recv_bytes(kd, s, st, want);
        if (!copy_out(kd, task, base + total, st, k)) return err(errno_::efault);
        if (k == 0) break;
        total += k;
    }
    if (total > 0) sched::poll_kick(kd);
    return total;
}

// Moves len bytes into the peer's ring as room appears: the count, or
// -errno when nothing went (-EAGAIN without waiting, -EPIPE when the peer
// left, -EINTR on a signal).
u64 send_data(Kd kd, u64 task, u64 s, u64 base, u64 len, bool nonblock, bool sigpipe) {
    u64 total = 0, st = bounce(kd, task) + DATA_AT;
    while (total < len) {
        if (unixsock::peer_gone(kd, s)) {
            u64 r = broken(kd, task, s, sigpipe);
            return total > 0 ? total : r;
        }
        u64 chunk = len - total < CHUNK ? len - total : CHUNK;
        u64 room = unixsock::room(kd, unixsock::sock_peer(kd, s));
        if (room == 0) {
            if (nonblock) return total > 0 ? total : err(errno_::eagain);
            if (signal_::interrupted(kd, task)) return total > 0 ? total : err(errno_::eintr);
            sched::sleep_ticks(kd, 1);
            continue;
        }
        u64 k = chunk < room ? chunk : room;
        if (!copy_in(kd, task, st, base + total, k)) return total > 0 ? total : err(errno_::efault);
        unixsock::send_bytes(kd, s, st, k);
        total += k;
        sched::poll_kick(kd);
    }
    return total;
}

}  // namespace

u64 usock_of(Kd kd, u64 task, u64 fd) {
    u64 of = of_kind(kd, task, fd, file::K_UNIX);
    return of < file::NONE ? file::open_ino(kd, of) : unixsock::NO_SOCKET;
}

namespace {

constexpr u64 SO_TYPE = 3, SO_ERROR = 4, SO_ACCEPTCONN = 30, SO_PROTOCOL = 38, SO_DOMAIN = 39;

// The read-only int options a library asks of a local socket (what it is,
// whether it listens, a pending error: never one here).
bool int_option(Kd kd, u64 s, u64 name, u64* v) {
    switch (name) {
        case SO_TYPE: *v = SOCK_STREAM; return true;
        case SO_DOMAIN: *v = AF_UNIX; return true;
        case SO_ERROR:
        case SO_PROTOCOL: *v = 0; return true;
        case SO_ACCEPTCONN: *v = unixsock::sock_state(kd, s) == unixsock::S_LISTENING ? 1 : 0; return true;
        default: return false;
    }
}

}  // namespace

u64 do_getsockopt(Kd kd, u64 task, u64 fd, u64 level, u64 name, u64 val, u64 lenp) {
    u64 s = usock_of(kd, task, fd);
    if (sock_of(kd, task, fd) < inet::SOCKETS) return err(errno_::enoprotoopt);
    if (s >= unixsock::SOCKETS) return of_of(kd, task, fd) < file::NONE ? err(errno_::enotsock) : err(errno_::ebadf);
    // A local socket has no protocol level of its own.
    if ((level & 0xFFFFFFFF) != SOL_SOCKET) return err(errno_::eopnotsupp);
    if (lenp == 0 || !proc::user_writable(kd, task, lenp, 4)) return err(errno_::efault);
    u64 have = user_word(kd, task, lenp) & 0xFFFFFFFF;
    if (have >= u64{1} << 31) return err(errno_::einval);  // a negative socklen_t
    u64 v = 0;
    if (int_option(kd, s, name & 0xFFFFFFFF, &v)) {
        // An int, cut to the room given.
        u64 k = have < 4 ? have : 4;
        u8 bytes[4] = {static_cast<u8>(v & 0xFF), 0, 0, 0};
        if (k != 0 && !copy_out(kd, task, val, reinterpret_cast<u64>(bytes), k)) return err(errno_::efault);
        return put32(kd, task, lenp, k) ? 0 : err(errno_::efault);
    }
    if (name != SO_PEERCRED) return err(errno_::enoprotoopt);
    if (have < 12) return err(errno_::einval);
    if (val == 0 || !proc::user_writable(kd, task, val, 12)) return err(errno_::efault);
    if (unixsock::sock_state(kd, s) != unixsock::S_CONNECTED && unixsock::sock_state(kd, s) != unixsock::S_PEER_CLOSED)
        return err(errno_::enotconn);
    u64 of = unixsock::peer_ctr(kd, s), viewer = ctr::ctr_of(kd, task);
    if (!put32(kd, task, val, unixsock::peer_pid(kd, s)) ||
        !put32(kd, task, val + 4, perm::id_seen(unixsock::peer_uid(kd, s), of, viewer)) ||
        !put32(kd, task, val + 8, perm::id_seen(unixsock::peer_gid(kd, s), of, viewer)) || !put32(kd, task, lenp, 12))
        return err(errno_::efault);
    return 0;
}

u64 do_usocket(Kd kd, u64 task, u64 type, u64 proto) {
    if ((type & 0xFF) != SOCK_STREAM || proto != 0) return err(errno_::eprotonosupport);
    u64 s = unixsock::sock_new(kd, SOCK_STREAM, sched::share_key(kd, task));
    if (s >= unixsock::SOCKETS) return err(errno_::enfile);
    bool made = false;
    u64 r = install_object(kd, task, file::K_UNIX, s, made);
    if (!made) unixsock::sock_free(kd, s);
    if (!is_error(r) && (type & SOCK_NONBLOCK) != 0) {
        u64 of = of_of(kd, task, r);
        file::open_set_flags(kd, of, file::open_flags(kd, of) | file::NONBLOCK);
    }
    return r;
}

u64 do_ubind(Kd kd, u64 task, u64 fd, u64 uaddr, u64 len) {
    u64 s = usock_of(kd, task, fd);
    if (s >= unixsock::SOCKETS) return err(errno_::ebadf);
    u64 n = sa_un(kd, task, uaddr, len);
    if (is_error(n)) return n;
    u64 r = unixsock::bind_path(kd, s, bounce(kd, task) + ADDR_AT + 2, n, ctr::ctr_of(kd, task),
                                sched::tget(kd, task, sched::f::euid));
    return r == 0 ? 0 : err(r);
}

u64 do_ulisten(Kd kd, u64 task, u64 fd) {
    u64 s = usock_of(kd, task, fd);
    if (s >= unixsock::SOCKETS) return err(errno_::ebadf);
    u64 r = unixsock::listen_on(kd, s);
    return r == 0 ? 0 : err(r);
}

u64 do_uconnect(Kd kd, u64 task, u64 fd, u64 uaddr, u64 len) {
    u64 s = usock_of(kd, task, fd);
    if (s >= unixsock::SOCKETS) return err(errno_::ebadf);
    u64 n = sa_un(kd, task, uaddr, len);
    if (is_error(n)) return n;
    u64 name = bounce(kd, task) + ADDR_AT + 2, c = ctr::ctr_of(kd, task);
    u64 l = unixsock::find_listener(kd, name, n, c);
    // A name nobody holds is a path that does not exist.
    if (l >= unixsock::SOCKETS)
        return unixsock::find_bound(kd, name, n, c) < unixsock::SOCKETS ? err(errno_::econnrefused) : err(errno_::enoent);
    u64 r = unixsock::connect_to(kd, s, l);
    if (r != 0) return err(r);
    // The service learns who connected from the connecting side's record.
    record_cred(kd, s, task);
    sched::poll_kick(kd);
    // The call returns once the service accepted (the system's own callers
    // rely on it), not as soon as it is queued.
    for (u64 w = 0; unixsock::sock_state(kd, s) != unixsock::S_CONNECTED; ++w) {
        // Closed before this task looked: refused while still queued, or
        // accepted and closed at once (the acceptor's credentials replaced
        // the connector's own record), which is a connection all the same.
        if (unixsock::sock_state(kd, s) == unixsock::S_PEER_CLOSED)
            return unixsock::peer_pid(kd, s) != sched::pid_of(kd, task) ? 0 : err(errno_::econnrefused);
        if (w >= WAITS) return err(errno_::eagain);
        sched::sleep_ticks(kd, 1);
    }
    return 0;
}

u64 do_uaccept(Kd kd, u64 task, u64 fd, u64 flags) {
    u64 l = usock_of(kd, task, fd);
    if (l >= unixsock::SOCKETS) return err(errno_::ebadf);
    for (;;) {
        // Only a listener ever gets a connection: a socket that is not one,
        // or stops being one, has nothing to wait for.
        if (unixsock::sock_state(kd, l) != unixsock::S_LISTENING) return err(errno_::einval);
        u64 n = unixsock::accept_from(kd, l);
        if (n < unixsock::SOCKETS) {
            // Each side reads the other's credentials: the connector's were
            // recorded on its own socket at connect; they go to the new one.
            u64 c = unixsock::sock_peer(kd, n);
            unixsock::set_cred(kd, n, unixsock::peer_pid(kd, c), unixsock::peer_uid(kd, c), unixsock::peer_gid(kd, c),
                               unixsock::peer_ctr(kd, c));
            record_cred(kd, c, task);
            bool made = false;
            u64 r = install_object(kd, task, file::K_UNIX, n, made);
            if (!made) unixsock::sock_free(kd, n);
            if (!is_error(r) && (flags & SOCK_NONBLOCK) != 0) {
                u64 of = of_of(kd, task, r);
                file::open_set_flags(kd, of, file::open_flags(kd, of) | file::NONBLOCK);
            }
            return r;
        }
        // A blocking accept waits for a connection or a signal: giving up
        // after a while would report a failure where none happened.
        // SOCK_NONBLOCK of accept4 also keeps this call from waiting, as
        // the system's own callers expect.
        if ((flags & SOCK_NONBLOCK) != 0 || nonblocking_fd(kd, task, fd)) return err(errno_::eagain);
        if (signal_::interrupted(kd, task)) return err(errno_::eintr);
        sched::sleep_ticks(kd, 1);
    }
}

// A sockaddr_un of the socket's own address or its peer's: the family, the
// name and its NUL, or the family alone for an unnamed socket. At most
// *lenp bytes are written, and the full length into *lenp.
u64 do_usockname(Kd kd, u64 task, u64 fd, u64 uaddr, u64 lenp, u64 peer) {
    u64 s = usock_of(kd, task, fd);
    if (s >= unixsock::SOCKETS) return err(errno_::ebadf);
    u64 state = unixsock::sock_state(kd, s);
    // A peer that left is still the one the socket was connected to.
    if (peer != 0 && state != unixsock::S_CONNECTED && state != unixsock::S_PEER_CLOSED) return err(errno_::enotconn);
    u64 st = bounce(kd, task) + ADDR_AT;
    u64 n = unixsock::sock_name(kd, s, peer != 0, st + 2);
    kstate::set8(st, AF_UNIX);
    kstate::set8(st + 1, 0);
    kstate::set8(st + 2 + n, 0);
    u64 full = n == 0 ? 2 : 2 + n + 1;
    if (lenp == 0 || !in_window(lenp, 4) || !proc::user_writable(kd, task, lenp, 4)) return err(errno_::efault);
    u64 room = get32(kd, task, lenp);
    if (room >= u64{1} << 31) return err(errno_::einval);  // a negative socklen_t
    u64 k = room < full ? room : full;
    if (k != 0 && !copy_out(kd, task, uaddr, st, k)) return err(errno_::efault);
    return put32(kd, task, lenp, full) ? 0 : err(errno_::efault);
}

namespace {

constexpr u64 SO_REUSEADDR = 2, SO_DONTROUTE = 5, SO_BROADCAST = 6, SO_SNDBUF = 7, SO_RCVBUF = 8, SO_KEEPALIVE = 9,
              SO_OOBINLINE = 10, SO_LINGER = 13, SO_PASSCRED = 16;
constexpr u64 INT = 4, LINGER = 8;

// The socket-level options a C library or a service sets on a local socket
// and that change nothing here (buffer sizes, reuse, keep-alive, linger,
// credentials asked for): the size of the value each takes, 0 for any other.
u64 settable(u64 name) {
    switch (name) {
        case SO_REUSEADDR:
        case SO_DONTROUTE:
        case SO_BROADCAST:
        case SO_SNDBUF:
        case SO_RCVBUF:
        case SO_KEEPALIVE:
        case SO_OOBINLINE:
        case SO_PASSCRED:
            return INT;
        case SO_LINGER:
            return LINGER;
        default:
            return 0;
    }
}

}  // namespace

// Checked as a value would be read: the level, then the length, then the
// value's memory, then the option.
u64 do_usetsockopt(Kd kd, u64 task, u64 fd, u64 level, u64 name, u64 val, u64 len) {
    if (usock_of(kd, task, fd) >= unixsock::SOCKETS) return err(errno_::ebadf);
    len &= 0xFFFFFFFF;
    if (len >= u64{1} << 31) return err(errno_::einval);
    // A local socket has no protocol level of its own.
    if ((level & 0xFFFFFFFF) != SOL_SOCKET) return err(errno_::eopnotsupp);
    if (len < INT) return err(errno_::einval);
    u8 value[LINGER] = {};
    if (!copy_in(kd, task, reinterpret_cast<u64>(value), val, INT)) return err(errno_::efault);
    u64 size = settable(name & 0xFFFFFFFF);
    if (size == 0) return err(errno_::enoprotoopt);
    if (len < size) return err(errno_::einval);
    return copy_in(kd, task, reinterpret_cast<u64>(value), val, size) ? 0 : err(errno_::efault);
}

u64 do_sendmsg(Kd kd, u64 task, u64 fd, u64 umsg, u64 flags) {
    u64 s = usock_of(kd, task, fd);
    if (s >= unixsock::SOCKETS) return err(errno_::ebadf);
    if (!proc::user_ok(kd, task, umsg, MSGHDR)) return err(errno_::efault);
    // As write: no stream yet, and no peer lost.
    if (never_connected(kd, s)) return err(errno_::enotconn);
    u64 a = wait_accepted(kd, task, s, (flags & MSG_DONTWAIT) != 0 || nonblocking_fd(kd, task, fd));
    if (a != 0) return a;
    if (unixsock::peer_gone(kd, s)) return broken(kd, task, s, (flags & MSG_NOSIGNAL) == 0);
    u64 iov = get64u(kd, task, umsg + 0x10), iovlen = get64u(kd, task, umsg + 0x18);
    u64 ctl = get64u(kd, task, umsg + 0x20), ctllen = get64u(kd, task, umsg + 0x28);
    if (ctl != 0 && ctllen >= 16) {
        if (!proc::user_ok(kd, task, ctl, ctllen)) return err(errno_::efault);
        u64 clen = get64u(kd, task, ctl), level = user_word(kd, task, ctl + 8) & 0xFFFFFFFF,
            type = user_word(kd, task, ctl + 12) & 0xFFFFFFFF;
        if (level == SOL_SOCKET && type == SCM_RIGHTS && clen >= 16 && clen <= ctllen) {
            for (u64 i = 0; i < (clen - 16) / 4; ++i) {
                u64 pfd = user_word(kd, task, ctl + 16 + 4 * i) & 0xFFFFFFFF;
                u64 of = of_of(kd, task, pfd);
                if (of >= file::NONE) return err(errno_::ebadf);
                // A socket is not passed over itself; cycles through other
                // sockets are the collector's.
                if (file::open_kind(kd, of) == file::K_UNIX && file::open_ino(kd, of) == s) return err(errno_::einval);
                // Charged to the sender's share until received.
                u64 r = unixsock::push_fd(kd, s, of, sched::share_key(kd, task));
                if (r != 0) return err(r);
            }
        }
    }
    u64 total = 0;
    bool dontwait = (flags & MSG_DONTWAIT) != 0 || nonblocking_fd(kd, task, fd);
    for (u64 i = 0; i < iovlen; ++i) {
        u64 e = iov + 16 * i;
        if (iovlen > 1024 || !proc::user_ok(kd, task, e, 16)) return err(errno_::efault);
        u64 base = get64u(kd, task, e), len = get64u(kd, task, e + 8);
        u64 r = send_data(kd, task, s, base, len, dontwait, (flags & MSG_NOSIGNAL) == 0);
        if (is_error(r)) return total > 0 && r == err(errno_::eagain) ? total : r;
        total += r;
        if (r < len) break;
    }
    return total;
}

u64 do_recvmsg(Kd kd, u64 task, u64 fd, u64 umsg, u64 flags) {
    u64 s = usock_of(kd, task, fd);
    if (s >= unixsock::SOCKETS) return err(errno_::ebadf);
    if (!proc::user_writable(kd, task, umsg, MSGHDR)) return err(errno_::efault);
    u64 iov = get64u(kd, task, umsg + 0x10), iovlen = get64u(kd, task, umsg + 0x18);
    u64 w = wait_data(kd, task, s, (flags & MSG_DONTWAIT) != 0 || nonblocking_fd(kd, task, fd));
    if (w != 1) return w;
    u64 ctl = get64u(kd, task, umsg + 0x20), ctllen = get64u(kd, task, umsg + 0x28);
    u64 count = 0;
    if (ctl != 0 && ctllen >= 20 && unixsock::fd_waiting(kd, s) > 0) {
        if (!proc::user_writable(kd, task, ctl, ctllen)) return err(errno_::efault);
        u64 room = (ctllen - 16) / 4;
        if (room > unixsock::FD_QUEUE) room = unixsock::FD_QUEUE;
        while (count < room && unixsock::fd_waiting(kd, s) > 0) {
            u64 of = unixsock::pop_fd(kd, s);
            if (of >= file::NONE) break;
            file::Guard g(kd);
            u64 nfd = file::fd_alloc(kd, task, 0);
            if (nfd >= file::NO_FD || !file::fd_set(kd, task, nfd, of)) {
                file::open_unref(kd, of);
                break;
            }
            if ((flags & MSG_CMSG_CLOEXEC) != 0) file::fd_set_cloexec(kd, task, nfd, true);
            if (!put32(kd, task, ctl + 16 + 4 * count, nfd)) return err(errno_::efault);
            ++count;
        }
        if (count > 0 && (!put64u(kd, task, ctl, 16 + 4 * count) || !put32(kd, task, ctl + 8, SOL_SOCKET) ||
                          !put32(kd, task, ctl + 12, SCM_RIGHTS)))
            return err(errno_::efault);
    }
    if (!put64u(kd, task, umsg + 0x28, count > 0 ? 16 + 4 * count : 0) || !put32(kd, task, umsg + 0x30, 0))
        return err(errno_::efault);
    u64 total = 0;
    for (u64 i = 0; i < iovlen && unixsock::waiting(kd, s) > 0; ++i) {
        u64 e = iov + 16 * i;
        if (iovlen > 1024 || !proc::user_ok(kd, task, e, 16)) return err(errno_::efault);
        u64 base = get64u(kd, task, e), len = get64u(kd, task, e + 8);
        u64 r = take_data(kd, task, s, base, len);
        if (is_error(r)) return r;
        total += r;
    }
    return total;
}

u64 unix_read(Kd kd, u64 task, u64 s, u64 buf, u64 n, bool nonblock) {
    if (s >= unixsock::SOCKETS || unixsock::sock_state(kd, s) == unixsock::S_FREE) return err(errno_::ebadf);
    if (n == 0) return 0;
    u64 w = wait_data(kd, task, s, nonblock);
    return w != 1 ? w : take_data(kd, task, s, buf, n);
}

u64 unix_write(Kd kd, u64 task, u64 s, u64 buf, u64 n, bool nonblock, bool sigpipe) {
    if (s >= unixsock::SOCKETS || unixsock::sock_state(kd, s) == unixsock::S_FREE) return err(errno_::ebadf);
    if (never_connected(kd, s)) return err(errno_::enotconn);
    u64 a = wait_accepted(kd, task, s, nonblock);
    if (a != 0) return a;
    if (unixsock::peer_gone(kd, s)) return broken(kd, task, s, sigpipe);
    return send_data(kd, task, s, buf, n, nonblock, sigpipe);
}

u64 unix_sendto(Kd kd, u64 task, u64 fd, u64 buf, u64 n, u64 flags) {
    return unix_write(kd, task, usock_of(kd, task, fd), buf, n,
                      (flags & MSG_DONTWAIT) != 0 || nonblocking_fd(kd, task, fd), (flags & MSG_NOSIGNAL) == 0);
}

u64 unix_recvfrom(Kd kd, u64 task, u64 fd, u64 buf, u64 n, u64 flags) {
    return unix_read(kd, task, usock_of(kd, task, fd), buf, n,
                     (flags & MSG_DONTWAIT) != 0 || nonblocking_fd(kd, task, fd));
}

// ---- memory files ----

u64 shm_of(Kd kd, u64 task, u64 fd) {
    u64 of = of_kind(kd, task, fd, file::K_MEMFD);
    return of < file::NONE ? file::open_ino(kd, of) : unixsock::NO_SHM;
}

u64 do_memfd(Kd kd, u64 task, u64 uname, u64 flags) {
    if (uname != 0 && !proc::user_ok(kd, task, uname, 1)) return err(errno_::efault);
    u64 m = unixsock::shm_new(kd, ctr::ctr_of(kd, task), sched::share_key(kd, task));
    if (m >= unixsock::SHMS) return err(errno_::enfile);
    bool made = false;
    u64 r = install_object(kd, task, file::K_MEMFD, m, made);
    if (!made) unixsock::shm_free(kd, m);
    return mark_cloexec(kd, task, r, (flags & MFD_CLOEXEC) != 0);
}

namespace {

u64 set_length(Kd kd, u64 m, u64 length) {
    u64 size = unixsock::shm_size(kd, m), seals = unixsock::shm_seals(kd, m);
    if (length < size && (seals & unixsock::SEAL_SHRINK) != 0) return err(errno_::eperm);
    if (length > size && (seals & unixsock::SEAL_GROW) != 0) return err(errno_::eperm);
    if (length > SHM_MAX_BYTES) return err(errno_::efbig);
    return unixsock::shm_truncate(kd, m, length) == 0 ? 0 : err(errno_::enomem);
}

u64 memfd_checked(Kd kd, u64 task, u64 fd) {
    u64 of = of_of(kd, task, fd);
    if (of >= file::NONE) return err(errno_::ebadf);
    if (file::open_kind(kd, of) != file::K_MEMFD) return err(errno_::einval);
    u64 m = file::open_ino(kd, of);
    return unixsock::shm_used(kd, m) != 0 ? m : err(errno_::ebadf);
}

}  // namespace

// A file of the native file system, open for writing: shrunk or grown. New
// contents as a write's: the set-id bits go first, unless the host's root
// cuts it.
u64 truncate_ofs(Kd kd, u64 task, u64 of, u64 length) {
    if ((file::open_flags(kd, of) & file::ACCMODE) == file::RDONLY) return err(errno_::einval);
    if (length >= (u64{1} << 63)) return err(errno_::einval);
    // What the block tree can map at most.
    u64 blocks = fs::directs(kd) + 64 + 4096 + 262144;
    if (length / fs::BLOCK > blocks) return err(errno_::efbig);
    if (!perm::lose_setid(kd, task, file::open_ino(kd, of))) return err(errno_::eio);
    if (!fs::shrink_to(kd, file::open_ino(kd, of), length)) return err(errno_::eio);
    shared_maps_cut(kd, file::K_OFS_FILE, file::open_mnt(kd, of), file::open_ino(kd, of), length);
    return 0;
}

u64 do_ftruncate(Kd kd, u64 task, u64 fd, u64 length) {
    u64 of = of_of(kd, task, fd);
    if (of < file::NONE && file::open_kind(kd, of) == file::K_OFS_FILE) return truncate_ofs(kd, task, of, length);
    u64 m = memfd_checked(kd, task, fd);
    if (is_error(m)) return m;
    return set_length(kd, m, length);
}

u64 do_fallocate(Kd kd, u64 task, u64 fd, u64 mode, u64 off, u64 len) {
    u64 m = memfd_checked(kd, task, fd);
    if (is_error(m)) return m;
    if (mode != 0) return err(errno_::eopnotsupp);
    if (len == 0) return err(errno_::einval);
    if (off >= (u64{1} << 32) || len >= (u64{1} << 32)) return err(errno_::efbig);
    u64 end = off + len, size = unixsock::shm_size(kd, m);
    return end > size ? set_length(kd, m, end) : 0;
}

}  // namespace sys
