// IPv4 sockets at the system-call edge: socket, bind, listen, accept,
// connect, sendto, recvfrom, shutdown, getsockname, getpeername and
// setsockopt, and read and write of socket descriptors. AF_UNIX descriptors
// are handed to usock.cpp. The calling task's network view decides where a
// connect or addressed send goes; blocking calls retry whenever the network
// task made progress, and at least once per tick.
#include "kernel/fs/file.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

// Errors travel as the negated errno in a u64; is_error and res read them back from, or put them
// into, that same word.
constexpr u64 err(u64 e) { return errno_::neg(e); }
constexpr u64 AF_UNIX = 1, AF_INET = 2;
constexpr u64 SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_NONBLOCK = 0x800, SOCK_CLOEXEC = 0x80000;
constexpr u64 IPPROTO_ICMP = 1, IPPROTO_TCP = 6, IPPROTO_UDP = 17;
// IO_MAX caps one send or receive at 4096 bytes. WAITS is the tick budget of a blocking send and
// of a TCP connect. REFUSED_AFTER is how many ticks a connecting socket may stay in state 0 before
// the connect answers ECONNREFUSED.
constexpr u64 IO_MAX = 4096, WAITS = 3000, REFUSED_AFTER = 20;
constexpr u64 SA_LEN = 16;

bool is_error(u64 r) { return errno_::is_error(r); }
u64 res(i64 r) { return static_cast<u64>(r); }

struct Addr {
    u64 ip = 0, port = 0;
};

// A sockaddr_in from user memory, through a record on this call's own stack.
u64 sa_in(Kd kd, u64 task, u64 uaddr, u64 len, Addr& a) {
    // Cleared first, so every error return leaves a zero address behind.
    a = Addr{};
    if (uaddr == 0 || len < SA_LEN) return err(errno_::einval);
    u8 rec[SA_LEN] = {};
    if (!copy_in(kd, task, reinterpret_cast<u64>(rec), uaddr, SA_LEN)) return err(errno_::efault);
    // The family is read little-endian from bytes 0 and 1, while port and address are big-endian.
    // For example, bytes 0x1F 0x90 at offsets 2 and 3 give port 8080.
    if ((u64{rec[0]} | u64{rec[1]} << 8) != AF_INET) return err(errno_::eafnosupport);
    a.port = u64{rec[2]} << 8 | rec[3];
    a.ip = u64{rec[4]} << 24 | u64{rec[5]} << 16 | u64{rec[6]} << 8 | rec[7];
    return 0;
}

// Writes a sockaddr_in: min(*lenp, 16) bytes, then 16 into *lenp. A null
// address writes nothing.
u64 sa_out(Kd kd, u64 task, u64 uaddr, u64 lenp, const Addr& a) {
    if (uaddr == 0) return 0;
    u64 room = SA_LEN;
    // Without lenp the full 16 bytes are written; with it, the caller's buffer size read from user
    // memory bounds the copy.
    if (lenp != 0) {
        if (!in_window(lenp, 4) || !proc::user_writable(kd, task, lenp, 4)) return err(errno_::efault);
        room = get32(kd, task, lenp);
    }
    u8 rec[SA_LEN] = {static_cast<u8>(AF_INET), 0, static_cast<u8>(a.port >> 8 & 0xFF), static_cast<u8>(a.port & 0xFF),
                      static_cast<u8>(a.ip >> 24 & 0xFF), static_cast<u8>(a.ip >> 16 & 0xFF),
                      static_cast<u8>(a.ip >> 8 & 0xFF), static_cast<u8>(a.ip & 0xFF)};
    // For example, *lenp = 8 copies only family, port and address, and then 16 is stored so the
    // caller sees the full size.
    u64 n = room < SA_LEN ? room : SA_LEN;
    if (n != 0 && !copy_out(kd, task, uaddr, reinterpret_cast<u64>(rec), n)) return err(errno_::efault);
    if (lenp != 0 && !put32(kd, task, lenp, SA_LEN)) return err(errno_::efault);
    return 0;
}

// inet::SOCKETS serves as the "no socket" answer for an entry that is out of range or not a
// socket, so every caller tests s >= inet::SOCKETS.
u64 sock_of_entry(Kd kd, u64 of) {
    return of < file::NONE && file::open_kind(kd, of) == file::K_SOCKET ? file::open_ino(kd, of) : inet::SOCKETS;
}

bool full_view(Kd kd, u64 task) { return netview::view_of(kd, task) == netview::FULL; }

// Only the low byte chooses the type; SOCK_NONBLOCK and SOCK_CLOEXEC lie above it. An ICMP
// datagram socket becomes an echo socket. Any unmatched pair gives KIND_FREE, which do_socket
// turns into EPROTONOSUPPORT.
u64 kind_for(u64 type, u64 proto) {
    switch (type & 0xFF) {
        case SOCK_STREAM:
            return proto == 0 || proto == IPPROTO_TCP ? inet::KIND_TCP : inet::KIND_FREE;
        case SOCK_DGRAM:
            if (proto == IPPROTO_ICMP) return inet::KIND_ECHO;
            return proto == 0 || proto == IPPROTO_UDP ? inet::KIND_UDP : inet::KIND_FREE;
        default:
            return inet::KIND_FREE;
    }
}

// Probes for a free descriptor without taking it, so do_socket can answer EMFILE before a stack
// socket is allocated.
bool fd_free(Kd kd, u64 task) {
    file::Guard g(kd);
    return file::fd_alloc(kd, task, 0) < file::NO_FD;
}

u64 ticks(Kd kd) { return kstate::get(kd, layout::TICKS); }

// The real stack's send loop: a new attempt whenever the network task made
// progress (room in the send ring comes with the peer's acknowledgements),
// for WAITS ticks at most.
u64 send_loop(Kd kd, u64 sock, const u8* data, u64 n, const Addr& a) {
    u64 start = ticks(kd);
    for (;;) {
        // The sequence is read before the attempt, so progress the network task makes during the
        // attempt ends the following nap instead of being missed.
        u64 seq = inet::nap_seq(kd);
        i64 r = inet::sock_sendto(kd, sock, data, n, a.ip, a.port);
        // Only EAGAIN on a blocking socket loops. Success, any other error, or a nonblocking
        // socket returns at once.
        if (r >= 0 || r != -static_cast<i64>(errno_::eagain) || inet::sock_nonblock(kd, sock)) return res(r);
        if (ticks(kd) - start > WAITS) return err(errno_::eagain);
        inet::nap(kd, seq);
    }
}

// Data of one transfer is staged in the task's own bounce page, so calls of
// two tasks on two CPUs never share a staging area.
u8* staging(Kd kd, u64 task) { return reinterpret_cast<u8*>(bounce(kd, task)); }

u64 sendto_sock(Kd kd, u64 task, u64 sock, u64 buf, u64 len, u64 uaddr, u64 alen) {
    // A longer send is cut to IO_MAX and answers the shorter count.
    u64 n = len < IO_MAX ? len : IO_MAX;
    Addr a;
    if (uaddr != 0) {
        u64 r = sa_in(kd, task, uaddr, alen, a);
        if (is_error(r)) return r;
    }
    bool fake = netview::is_fake(kd, sock) != 0;
    // A socket already served by the fake network stays there. Only an addressed send on a real
    // socket asks the view where to go.
    if (!fake && uaddr != 0) {
        u64 d = netview::decide(kd, task, a.ip, a.port);
        if (d == netview::REFUSE) return err(errno_::enetunreach);
        if (d == netview::USE_FAKE) {
            netview::open_fake(kd, sock, inet::sock_kind(kd, sock), a.ip, a.port);
            fake = true;
        }
    }
    u8* st = staging(kd, task);
    if (fake) {
        // The fake network stages at most REPLY_MAX bytes from the user buffer.
        u64 m = n < netview::REPLY_MAX ? n : netview::REPLY_MAX;
        if (m != 0 && !copy_in(kd, task, reinterpret_cast<u64>(st), buf, m)) return err(errno_::efault);
        return res(netview::sendto_fake(kd, sock, st, n, a.ip, a.port));
    }
    // A restricted task may hold a socket without a network; the real
    // stack is not there for it.
    if (!inet::ready(kd)) return err(errno_::enetdown);
    // This path is reached only for a real socket on a ready stack.
    if (!copy_in(kd, task, reinterpret_cast<u64>(st), buf, n)) return err(errno_::efault);
    return send_loop(kd, sock, st, n, a);
}

u64 recvfrom_sock(Kd kd, u64 task, u64 sock, u64 buf, u64 len, u64 uaddr, u64 lenp) {
    u64 n = len < IO_MAX ? len : IO_MAX;
    // Refused before anything is taken: bytes taken from the stack and then
    // not storable would be lost.
    if (!in_window(buf, n) || !proc::user_writable(kd, task, buf, n)) return err(errno_::efault);
    u8* st = staging(kd, task);
    Addr a;
    // A fake socket answers at once with whatever the fake network holds. This branch never waits.
    if (netview::is_fake(kd, sock)) {
        u64 m = n < netview::REPLY_MAX ? n : netview::REPLY_MAX;
        i64 r = netview::recvfrom_fake(kd, sock, st, m, &a.ip, &a.port);
        if (r < 0) return res(r);
        if (r != 0 && !copy_out(kd, task, buf, reinterpret_cast<u64>(st), static_cast<u64>(r)))
            return err(errno_::efault);
        u64 w = sa_out(kd, task, uaddr, lenp, a);
        return is_error(w) ? w : res(r);
    }
    if (!inet::ready(kd)) return err(errno_::enetdown);
    for (;;) {
        u64 seq = inet::nap_seq(kd);
        i64 r = inet::sock_recvfrom(kd, sock, st, n, &a.ip, &a.port);
        if (r >= 0) {
            if (r != 0 && !copy_out(kd, task, buf, reinterpret_cast<u64>(st), static_cast<u64>(r)))
                return err(errno_::efault);
            u64 o = sa_out(kd, task, uaddr, lenp, a);
            return is_error(o) ? o : res(r);
        }
        // Blocking, it waits for data, the end of the stream or a signal.
        if (r != -static_cast<i64>(errno_::eagain) || inet::sock_nonblock(kd, sock)) return res(r);
        // A signal is checked only after the nonblocking case, so a nonblocking receive always
        // sees EAGAIN first.
        if (signal_::interrupted(kd, task)) return err(errno_::eintr);
        inet::nap(kd, seq);
    }
}

// Polls the socket until it is established, reports an error, times out after WAITS ticks, or sits
// in state 0 past REFUSED_AFTER ticks.
u64 connect_tcp_wait(Kd kd, u64 sock) {
    u64 start = ticks(kd);
    for (;;) {
        u64 w = ticks(kd) - start;
        if (w >= WAITS) return err(errno_::etimedout);
        u64 seq = inet::nap_seq(kd);
        u64 state = inet::sock_state(kd, sock);
        if (state == 4) return 0;  // ESTABLISHED
        u64 e = inet::sock_error(kd, sock);
        // An error recorded by the stack ends the wait with that errno.
        if (e != 0) return err(e);
        // For example, at w = 21 with the socket still in state 0, the connect answers
        // ECONNREFUSED rather than waiting out the full WAITS.
        if (state == 0 && w > REFUSED_AFTER) return err(errno_::econnrefused);
        inet::nap(kd, seq);
    }
}

}  // namespace

u64 sock_of(Kd kd, u64 task, u64 fd) { return sock_of_entry(kd, of_of(kd, task, fd)); }

u64 do_socket(Kd kd, u64 task, u64 family, u64 type, u64 proto) {
    bool cloexec = (type & SOCK_CLOEXEC) != 0;
    // AF_UNIX is dispatched before the readiness check, so Unix sockets work without a network.
    if (family == AF_UNIX) return mark_cloexec(kd, task, do_usocket(kd, task, type, proto), cloexec);
    // ENODEV is returned only to full-view tasks. A restricted task gets a socket even when the
    // stack is down.
    if (!inet::ready(kd) && full_view(kd, task)) return err(errno_::enodev);
    if (family != AF_INET) return err(errno_::eafnosupport);
    u64 kind = kind_for(type, proto);
    if (kind == inet::KIND_FREE) return err(errno_::eprotonosupport);
    if (!fd_free(kd, task)) return err(errno_::emfile);
    u64 s = inet::sock_new(kd, kind);
    if (s >= inet::SOCKETS) return err(errno_::enfile);
    // The fake-network state of the slot is cleared, so a reused slot carries nothing from its
    // previous owner.
    netview::reset(kd, s);
    if ((type & SOCK_NONBLOCK) != 0) inet::sock_set_nonblock(kd, s);
    bool made = false;
    u64 r = install_object(kd, task, file::K_SOCKET, s, made);
    // When no open file took the socket, nothing else would close it, so it is closed here.
    if (!made) inet::sock_close(kd, s);
    return mark_cloexec(kd, task, r, cloexec);
}

u64 do_bind(Kd kd, u64 task, u64 fd, u64 addr, u64 len) {
    if (usock_of(kd, task, fd) < unixsock::SOCKETS) return do_ubind(kd, task, fd, addr, len);
    u64 s = sock_of(kd, task, fd);
    if (s >= inet::SOCKETS) return err(errno_::ebadf);
    Addr a;
    u64 r = sa_in(kd, task, addr, len, a);
    if (is_error(r)) return r;
    // In a restricted view, bind succeeds without touching the stack.
    if (!full_view(kd, task)) return 0;
    // Only the any-address or the stack's own address is accepted.
    if (a.ip != 0 && a.ip != inet::ip(kd)) return err(errno_::eaddrnotavail);
    return res(inet::sock_bind(kd, s, a.port));
}

u64 do_listen(Kd kd, u64 task, u64 fd, u64 backlog) {
    if (usock_of(kd, task, fd) < unixsock::SOCKETS) return do_ulisten(kd, task, fd);
    u64 s = sock_of(kd, task, fd);
    if (s >= inet::SOCKETS) return err(errno_::ebadf);
    // In a restricted view, listen succeeds as a no-op.
    if (!full_view(kd, task)) return 0;
    return res(inet::sock_listen(kd, s, backlog));
}

u64 do_accept(Kd kd, u64 task, u64 fd, u64 addr, u64 lenp, u64 flags) {
    bool cloexec = (flags & SOCK_CLOEXEC) != 0;
    if (usock_of(kd, task, fd) < unixsock::SOCKETS) return mark_cloexec(kd, task, do_uaccept(kd, task, fd, flags), cloexec);
    u64 s = sock_of(kd, task, fd);
    if (s >= inet::SOCKETS) return err(errno_::ebadf);
    // Restricted tasks never get a connection, only EAGAIN.
    if (!full_view(kd, task)) return err(errno_::eagain);
    // The call's own SOCK_NONBLOCK makes this accept nonblocking even on a blocking socket.
    bool nonblock = inet::sock_nonblock(kd, s) || (flags & SOCK_NONBLOCK) != 0;
    u64 n = inet::SOCKETS;
    for (;;) {
        u64 seq = inet::nap_seq(kd);
        i64 r = inet::sock_accept(kd, s);
        // A result within range is the index of the new connected socket.
        if (r >= 0 && static_cast<u64>(r) < inet::SOCKETS) {
            n = static_cast<u64>(r);
            break;
        }
        // Only "nothing yet" waits: a socket that is not listening, or not
        // a stream, never will have a connection to give.
        if (r < 0 && static_cast<u64>(r) != err(errno_::eagain)) return static_cast<u64>(r);
        if (nonblock) return err(errno_::eagain);
        if (signal_::interrupted(kd, task)) return err(errno_::eintr);
        inet::nap(kd, seq);
    }
    // The accepted socket starts with clean fake-network state, as a new one does in do_socket.
    netview::reset(kd, n);
    bool made = false;
    u64 nfd = install_object(kd, task, file::K_SOCKET, n, made);
    // An install that fails closes the accepted socket, and its error is returned just below.
    if (!made) inet::sock_close(kd, n);
    if (is_error(nfd)) return nfd;
    mark_cloexec(kd, task, nfd, cloexec);
    Addr a;
    // When the peer cannot be read, a zero address is reported instead of an error.
    if (inet::sock_peer(kd, n, &a.ip, &a.port) < 0) a = Addr{};
    u64 o = sa_out(kd, task, addr, lenp, a);
    return is_error(o) ? o : nfd;
}

u64 do_connect(Kd kd, u64 task, u64 fd, u64 addr, u64 len) {
    if (usock_of(kd, task, fd) < unixsock::SOCKETS) return do_uconnect(kd, task, fd, addr, len);
    u64 s = sock_of(kd, task, fd);
    if (s >= inet::SOCKETS) return err(errno_::ebadf);
    Addr a;
    u64 r = sa_in(kd, task, addr, len, a);
    if (is_error(r)) return r;
    u64 d = netview::decide(kd, task, a.ip, a.port);
    if (d == netview::REFUSE) return err(errno_::enetunreach);
    // The fake network takes over the socket and returns its answer directly.
    if (d == netview::USE_FAKE) return res(netview::open_fake(kd, s, inet::sock_kind(kd, s), a.ip, a.port));
    // A socket the fake network served never returns to the real one.
    if (netview::is_fake(kd, s)) return err(errno_::eisconn);
    i64 c = inet::sock_connect(kd, s, a.ip, a.port);
    if (c < 0) return res(c);
    // Only TCP has a handshake to wait for. Other kinds are done once sock_connect accepts.
    if (inet::sock_kind(kd, s) != inet::KIND_TCP) return 0;
    // A nonblocking TCP connect leaves the handshake running and answers EINPROGRESS.
    if (inet::sock_nonblock(kd, s)) return err(errno_::einprogress);
    return connect_tcp_wait(kd, s);
}

u64 do_sendto(Kd kd, u64 task, u64 fd, u64 buf, u64 len, u64 addr, u64 alen) {
    u64 s = sock_of(kd, task, fd);
    if (s >= inet::SOCKETS) return err(errno_::ebadf);
    return sendto_sock(kd, task, s, buf, len, addr, alen);
}

u64 do_recvfrom(Kd kd, u64 task, u64 fd, u64 buf, u64 len, u64 addr, u64 lenp) {
    u64 s = sock_of(kd, task, fd);
    if (s >= inet::SOCKETS) return err(errno_::ebadf);
    return recvfrom_sock(kd, task, s, buf, len, addr, lenp);
}

u64 sock_read(Kd kd, u64 task, u64 of, u64 buf, u64 n) {
    u64 s = sock_of_entry(kd, of);
    if (s >= inet::SOCKETS) return err(errno_::ebadf);
    // A plain read is a receive with no address to report.
    return recvfrom_sock(kd, task, s, buf, n, 0, 0);
}

u64 sock_write(Kd kd, u64 task, u64 of, u64 buf, u64 n) {
    u64 s = sock_of_entry(kd, of);
    if (s >= inet::SOCKETS) return err(errno_::ebadf);
    // A plain write is an unaddressed send, so the fake-or-real choice is left to the socket's
    // existing state.
    return sendto_sock(kd, task, s, buf, n, 0, 0);
}

u64 do_shutdown(Kd kd, u64 task, u64 fd, u64 how) {
    u64 s = sock_of(kd, task, fd);
    if (s >= inet::SOCKETS) return err(errno_::ebadf);
    // On a fake socket, shutdown does nothing and succeeds, even for an out-of-range how.
    if (netview::is_fake(kd, s)) return 0;
    if (how > 2) return err(errno_::einval);
    return res(inet::sock_shutdown(kd, s, how));
}

u64 do_sockname(Kd kd, u64 task, u64 fd, u64 addr, u64 lenp, u64 peer) {
    if (usock_of(kd, task, fd) < unixsock::SOCKETS) return do_usockname(kd, task, fd, addr, lenp, peer);
    u64 s = sock_of(kd, task, fd);
    if (s >= inet::SOCKETS) return err(errno_::ebadf);
    Addr a;
    if (netview::is_fake(kd, s)) {
        // A fake socket reports its fake peer, or FAKE_SELF with port 0 as its own address.
        if (peer != 0)
            netview::peer_of(kd, s, &a.ip, &a.port);
        else
            a.ip = netview::FAKE_SELF;
    } else {
        i64 r = peer != 0 ? inet::sock_peer(kd, s, &a.ip, &a.port) : inet::sock_local(kd, s, &a.ip, &a.port);
        if (r < 0) return res(r);
    }
    return sa_out(kd, task, addr, lenp, a);
}

u64 do_setsockopt(Kd kd, u64 task, u64 fd, u64 level, u64 name, u64 val, u64 len) {
    if (usock_of(kd, task, fd) < unixsock::SOCKETS) return do_usetsockopt(kd, task, fd, level, name, val, len);
    // Options on IPv4 sockets are accepted and ignored. Only the descriptor is checked.
    return sock_of(kd, task, fd) < inet::SOCKETS ? 0 : err(errno_::ebadf);
}

// The objects behind the exiting task's descriptors go with their open
// files' last references, which file::close_all drops right after.
void sock_close_all(Kd, u64) {}

}  // namespace sys
