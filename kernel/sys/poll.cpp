// poll(2): up to 32 descriptors, a signal or a timeout in milliseconds.
// Readiness comes from the rings and tables as they are at the scan; every
// producer of data or room kicks the poll sequence, which wakes the
// sleepers to scan again.
#include "kernel/drv/con/tty.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

// Each poll record is 8 bytes: a 32-bit descriptor at offset 0, requested events at 4 and returned
// events at 6.
constexpr u64 RECORD = 8;
constexpr u64 UNIX_LISTENING = 2;

// An unknown or invalid terminal gives nval. A raw terminal is readable when its peer has output
// waiting, and other kinds when input is waiting. Writing is always reported as possible.
u64 terminal_ready(Kd kd, u64 t) {
    if (t >= tty::COUNT || !tty::valid(kd, t)) return pollbits::nval;
    bool in = false;
    if (tty::kind_of(kd, t) == tty::KIND_RAW) {
        u64 peer = tty::peer_of(kd, t);
        in = peer < tty::COUNT && tty::out_waiting(kd, peer) != 0;
    } else {
        in = tty::waiting(kd, t) != 0;
    }
    return (in ? pollbits::in : 0) | pollbits::out;
}

// A listening socket reports only in, once a connection is pending. A socket whose peer is gone
// gets hup and never out. Otherwise out depends on free room at the peer, where its writes land.
u64 unix_ready(Kd kd, u64 s) {
    if (s >= unixsock::SOCKETS || unixsock::sock_used(kd, s) == 0) return pollbits::nval;
    u64 bits = unixsock::waiting(kd, s) != 0 ? pollbits::in : 0;
    if (unixsock::sock_state(kd, s) == UNIX_LISTENING) return unixsock::pending(kd, s) ? pollbits::in : 0;
    if (unixsock::peer_gone(kd, s)) return bits | pollbits::hup;
    if (unixsock::room(kd, unixsock::sock_peer(kd, s)) != 0) bits |= pollbits::out;
    return bits;
}

}  // namespace

// Rounds the milliseconds up to tens and adds one: 25 ms gives (25 + 9) / 10 = 3, plus 1 = 4 ticks
// past now.
u64 poll_ticks(u64 timeout_ms) { return (timeout_ms + 9) / 10 + 1; }

u64 poll_sock(Kd kd, u64 of) {
    u64 s = file::open_ino(kd, of);
    if (s > 15) return pollbits::nval;
    u64 bits = inet::sock_error(kd, s) != 0 ? pollbits::err : 0;
    // An acceptable socket returns at once with in and any err, without looking at writability or
    // hangup.
    if (inet::sock_acceptable(kd, s) != 0) return bits | pollbits::in;
    if (inet::sock_readable(kd, s) != 0) bits |= pollbits::in;
    if (inet::sock_writable(kd, s) != 0) bits |= pollbits::out;
    // The end of a stream is readable too: a read there returns at once,
    // and programs wait for it with POLLIN.
    if (inet::sock_hup(kd, s) != 0) bits |= pollbits::hup | pollbits::in;
    return bits;
}

// A descriptor not open, or a free slot, gives nval; kinds not listed here are reported both
// readable and writable.
u64 poll_ready(Kd kd, u64 task, u64 fd) {
    u64 of = of_of(kd, task, fd);
    if (of >= file::NONE) return pollbits::nval;
    switch (file::open_kind(kd, of)) {
        case file::K_FREE: return pollbits::nval;
        case file::K_PIPE_R: {
            u64 p = file::open_ino(kd, of);
            return (file::pipe_bytes(kd, p) > 0 ? pollbits::in : 0) | (file::pipe_writers(kd, p) == 0 ? pollbits::hup : 0);
        }
        case file::K_PIPE_W: {
            u64 p = file::open_ino(kd, of);
            // A pipe with no readers left reports only err, whatever room it has.
            if (file::pipe_readers(kd, p) == 0) return pollbits::err;
            return file::pipe_room(kd, p) > 0 ? pollbits::out : 0;
        }
        case file::K_SOCKET: return poll_sock(kd, of);
        case file::K_UNIX: return unix_ready(kd, file::open_ino(kd, of));
        case file::K_CON_IN: return terminal_ready(kd, tty_of(kd, task));
        case file::K_TTY: return terminal_ready(kd, file::open_ino(kd, of));
        case file::K_CON_OUT:
        case file::K_FB: return pollbits::out;
        default: return pollbits::in | pollbits::out;
    }
}

// Returns how many records got nonzero events; a failed store sets fault and stops early with the
// partial count.
u64 poll_scan(Kd kd, u64 task, u64 fds, u64 n, u64* fault) {
    u64 count = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 rec = fds + RECORD * i;
        u64 fd = get32(kd, task, rec), events = get16(kd, task, rec + 4);
        // A descriptor with bit 31 set, a negative int, is skipped with 0; err, hup and nval pass
        // even when not asked for.
        u64 revents = (fd & 0x80000000) != 0 ? 0 : poll_ready(kd, task, fd) & (events | pollbits::err | pollbits::hup | pollbits::nval);
        if (!put16(kd, task, rec + 6, revents)) {
            *fault = 1;
            return count;
        }
        if (revents != 0) ++count;
    }
    return count;
}

u64 do_poll(Kd kd, u64 task, u64 fds, u64 n, u64 timeout_ms) {
    if (n > POLL_MAX) return errno_::neg(errno_::einval);
    // Checked before the sum of address and length meets any arithmetic.
    if (n > 0 && !(in_window(fds, RECORD * n) && proc::user_ok(kd, task, fds, RECORD * n)))
        return errno_::neg(errno_::efault);
    // A timeout with bit 31 set, a negative int, means wait forever; the deadline then stays at
    // the maximum.
    bool endless = timeout_ms >= 0x80000000ull;
    u64 deadline = ~0ull;
    if (!endless && timeout_ms != 0) deadline = kstate::get(kd, layout::TICKS) + poll_ticks(timeout_ms);
    for (;;) {
        // Read before the scan, so a kick landing during the scan has already moved the sequence
        // past seq when poll_sleep receives it.
        u64 seq = sched::poll_seq(kd);
        u64 fault = 0;
        u64 count = poll_scan(kd, task, fds, n, &fault);
        if (fault != 0) return errno_::neg(errno_::efault);
        if (count > 0) return count;
        // A zero timeout returns after one scan, before signals are checked.
        if (timeout_ms == 0) return 0;
        if (signal_::interrupted(kd, task)) return errno_::neg(errno_::eintr);
        if (!endless && kstate::get(kd, layout::TICKS) >= deadline) return 0;
        sched::poll_sleep(kd, seq, deadline);
    }
}

}  // namespace sys
