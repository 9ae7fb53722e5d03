// Descriptor I/O: read and write with their switches on the open-file kind,
// console and terminal reads, the pipe calls, close, dup, dup2 and lseek.
#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/drv/con/sercon.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/fs/unixsock.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {

constexpr u64 IO_LIMIT = 4096;
// A file transfer moves in runs of this much, a page at a time through the
// bounce page; each page of an ofs write is one journal transaction.
constexpr u64 FILE_RUN = 128 * 1024;
// The most one call moves on a file, as on Linux: the count stays a
// positive 32-bit size.
constexpr u64 FILE_MAX = 0x7FFFF000;
constexpr u64 WAIT_LIMIT = 400;  // one-tick waits per write or keyboard-console read
constexpr u64 NL = 0x0A;
constexpr u64 SIGTTIN = 21;
constexpr u64 WHENCE_SET = 0, WHENCE_CUR = 1, WHENCE_END = 2;

constexpr u64 err(u64 e) { return errno_::neg(e); }

bool nonblocking(Kd kd, u64 of) { return (file::open_flags(kd, of) & file::NONBLOCK) != 0; }
constexpr u64 BADF = err(errno_::ebadf), FAULT = err(errno_::efault), ISDIR = err(errno_::eisdir),
              AGAIN = err(errno_::eagain), INTR = err(errno_::eintr), PIPE = err(errno_::epipe),
              NFILE = err(errno_::enfile), MFILE = err(errno_::emfile), SPIPE = err(errno_::espipe),
              INVAL = err(errno_::einval), NOTTY = err(errno_::enotty);

// A kind whose subsystem does not exist yet: no entry of it can be made
// before that subsystem is built, and a transfer on it is refused plainly.

bool readable(Kd kd, u64 of) { return (file::open_flags(kd, of) & file::ACCMODE) != file::WRONLY; }

bool writable(Kd kd, u64 of) {
    u64 m = file::open_flags(kd, of) & file::ACCMODE;
    return m == file::WRONLY || m == file::RDWR;
}

// Installs entry of at the lowest free descriptor at or above start, with
// the rights given (0: those of its open flags); NO_FD when none is free or
// the handle layer is full.
u64 fd_place(Kd kd, u64 task, u64 of, u64 start, u64 rights) {
    file::Guard g(kd);
    u64 fd = file::fd_alloc(kd, task, start);
    if (fd >= file::NO_FD) return file::NO_FD;
    bool ok = rights == 0 ? file::fd_set(kd, task, fd, of) : file::fd_set_rights(kd, task, fd, of, rights);
    return ok ? fd : file::NO_FD;
}

}  // namespace

u64 fd_install(Kd kd, u64 task, u64 of) { return fd_place(kd, task, of, 0, 0); }

u64 mark_cloexec(Kd kd, u64 task, u64 r, bool on) {
    if (on && !errno_::is_error(r)) file::fd_set_cloexec(kd, task, r, true);
    return r;
}

u64 of_of(Kd kd, u64 task, u64 fd) { return file::fd_of(kd, task, fd); }

// The object behind the last reference goes in the entry's teardown
// (file::open_teardown), also when that reference dies in an exit or waits
// in a socket's descriptor queue.
void unref_of(Kd kd, u64 of) { file::open_unref(kd, of); }

// ---- read and write -----------------------------------------------------------

namespace {

bool is_file(Kd kd, u64 of) {
    u64 k = file::open_kind(kd, of);
    return k == file::K_OFS_FILE || k == file::K_VFS_NODE;
}

// What one call moves: files (and the devices on a mount) the whole
// request, everything else a page.
u64 limit_of(Kd kd, u64 of, u64 n) {
    u64 cap = is_file(kd, of) ? FILE_MAX : IO_LIMIT;
    return n > cap ? cap : n;
}

}  // namespace

u64 do_read(Kd kd, u64 task, u64 fd, u64 buf, u64 n) {
    u64 first = n > IO_LIMIT ? IO_LIMIT : n;
    // Refused before anything is taken: a byte taken from a pipe or terminal
    // and then not storable would be lost.
    if (!proc::user_writable(kd, task, buf, first)) return FAULT;
    u64 of = file::fd_check(kd, task, fd, handle::R_READ);
    if (of >= file::NONE) return BADF;
    n = limit_of(kd, of, n);
    if (n > first && !proc::user_writable(kd, task, buf, n)) return FAULT;
    return read_of(kd, task, of, buf, n);
}

u64 do_write(Kd kd, u64 task, u64 fd, u64 buf, u64 n) {
    u64 first = n > IO_LIMIT ? IO_LIMIT : n;
    if (!proc::user_ok(kd, task, buf, first)) return FAULT;
    u64 of = file::fd_check(kd, task, fd, handle::R_WRITE);
    if (of >= file::NONE) return BADF;
    n = limit_of(kd, of, n);
    if (n > first && !proc::user_ok(kd, task, buf, n)) return FAULT;
    return write_of(kd, task, of, buf, n);
}

namespace {

constexpr u64 NO_POS = ~0ull;  // transfer at the entry's own offset

// One page of a file transfer at off through the bounce page kb; what
// moved, or an error. An ofs write at fs::AT_END goes at the file's size as
// its hold finds it; *at is where the bytes went.
u64 file_piece(Kd kd, u64 task, u64 of, u64 buf, u64 n, bool write, u64 off, u64* at) {
    bool ofs = file::open_kind(kd, of) == file::K_OFS_FILE;
    u64 kb = bounce(kd, task), slot = file::open_mnt(kd, of), node = file::open_ino(kd, of), got = 0;
    if (write) {
        if (!copy_in(kd, task, kb, buf, n)) return FAULT;
        // A journal that could not commit takes no more writes; and a piece
        // whose device writes failed is not reported as written, even when
        // the blocks were filled before its commit went wrong.
        if (ofs && ofsj::stuck(kd)) return err(errno_::eio);
        u64 errs = ofsj::counter(kd, ofsj::g::io_errors);
        got = ofs ? fs::write_at(kd, node, off, kb, n, &off) : vfs::v_write(kd, slot, node, off, kb, n);
        *at = off;
        if (errno_::is_error(got)) return got;
        if (ofs && ofsj::counter(kd, ofsj::g::io_errors) != errs && (got == 0 || ofsj::stuck(kd)))
            return err(errno_::eio);
        if (ofs && got == 0 && n > 0 && fs::checking(kd)) return err(errno_::erofs);
        if (got == 0 && n > 0) return err(errno_::enospc);
        shared_maps_wrote(kd, of, off, kb, got > n ? n : got);
    } else {
        got = ofs ? fs::read_at(kd, node, off, kb, n) : vfs::v_read(kd, slot, node, off, kb, n);
        if (errno_::is_error(got)) return got;
        if (got > n) got = n;
        if (got != 0 && !copy_out(kd, task, buf, kb, got)) return FAULT;
    }
    return got > n ? n : got;
}

// One run of at most FILE_RUN bytes of a file (native or on a mount)
// staged page by page through the task's bounce page, at pos or, with
// NO_POS, at the entry's offset, which then moves by what was moved. An
// offset near the end of the number range answers EOVERFLOW instead of
// wrapping. An error after some bytes moved answers those bytes, as a short
// transfer.
//
// Each page is a locked section of its own (an ofs write's page its own
// transaction, committed before the next page begins), and between pages
// the interrupts held back come in and a ready task may run, so the size a
// user asks for never sizes a stretch with interrupts off. A page whose
// commit fails answers what the earlier pages' commits hold.
u64 file_run(Kd kd, u64 task, u64 of, u64 buf, u64 n, bool write, u64 pos) {
    bool ofs = file::open_kind(kd, of) == file::K_OFS_FILE;
    u64 slot = file::open_mnt(kd, of), node = file::open_ino(kd, of);
    bool append = write && pos == NO_POS && (file::open_flags(kd, of) & file::APPEND);
    auto size_now = [&] { return ofs ? fs::inode_size(kd, node) : vfs::v_attr(kd, slot, node, vfs::attr::size); };
    u64 off = append ? size_now() : pos != NO_POS ? pos : file::open_off(kd, of);
    u64 end = 0;
    if (!add_ok(off, n, &end) || static_cast<i64>(end) < 0) return err(errno_::eoverflow);
    // New contents from anyone but the host's root take the set-id bits
    // away first, on ofs reached through a mount too.
    if (write && (ofs || vfs::type_of(kd, slot) == vfs::K_OFS) && !perm::lose_setid(kd, task, node))
        return err(errno_::eio);
    u64 done = 0, r = 0;
    while (done < n) {
        if (done > 0) {
            fs::between_steps(kd);
            // Another writer may have appended meanwhile: the next page
            // goes after its bytes, not over them.
            if (append) {
                u64 size = size_now();
                if (!add_ok(size, n - done, &end) || static_cast<i64>(end) < 0) break;
                if (size > off + done) off = size - done;
            }
        }
        u64 c = n - done < IO_LIMIT ? n - done : IO_LIMIT;
        // An ofs append takes its page's place in the page's own hold.
        u64 at = off + done;
        r = file_piece(kd, task, of, buf + done, c, write, append && ofs ? fs::AT_END : at, &at);
        if (errno_::is_error(r)) break;
        off = at - done;
        done += r;
        if (r < c) break;
    }
    if (done == 0 && errno_::is_error(r)) return r;
    if (pos == NO_POS) file::open_set_off(kd, of, off + done);
    return done;
}

// A whole transfer, run after run: it ends short only at the end of the
// file, on an error or when the task is being killed. Between runs no lock
// is held, so the tick may give the processor to another task.
u64 file_xfer(Kd kd, u64 task, u64 of, u64 buf, u64 n, bool write, u64 pos) {
    u64 done = 0;
    while (done < n) {
        u64 c = n - done < FILE_RUN ? n - done : FILE_RUN;
        u64 r = file_run(kd, task, of, buf + done, c, write, pos == NO_POS ? NO_POS : pos + done);
        if (errno_::is_error(r)) return done > 0 ? done : r;
        done += r;
        if (r < c || done == n) break;
        if (signal_::pending(kd, task) & signal_::bit(signal_::sigkill)) break;
    }
    return done;
}

u64 file_read(Kd kd, u64 task, u64 of, u64 buf, u64 n, u64 pos) {
    if (!readable(kd, of)) return BADF;
    return file_xfer(kd, task, of, buf, n, false, pos);
}

u64 file_write(Kd kd, u64 task, u64 of, u64 buf, u64 n, u64 pos) {
    if (!writable(kd, of)) return BADF;
    return file_xfer(kd, task, of, buf, n, true, pos);
}

}  // namespace

u64 read_of(Kd kd, u64 task, u64 of, u64 buf, u64 n, bool wait) {
    bool nb = !wait || nonblocking(kd, of);
    switch (file::open_kind(kd, of)) {
        case file::K_CON_IN:
            return console_read(kd, task, buf, n, nb);
        case file::K_TTY:
            return tty_read(kd, task, file::open_ino(kd, of), buf, n, nb);
        case file::K_PIPE_R:
            return pipe_read(kd, task, of, buf, n, wait);
        case file::K_OFS_DIR:
        case file::K_VFS_DIR:
            return ISDIR;
        case file::K_VFS_NODE:
        case file::K_OFS_FILE:
            return file_read(kd, task, of, buf, n, NO_POS);
        case file::K_FB:
            return fb_read(kd, task, of, buf, n);
        case file::K_SOCKET:
            if (!wait && (poll_sock(kd, of) & (pollbits::in | pollbits::hup | pollbits::err)) == 0) return AGAIN;
            return sock_read(kd, task, of, buf, n);
        case file::K_UNIX:
            return unix_read(kd, task, file::open_ino(kd, of), buf, n, nb);
        default:
            return BADF;
    }
}

u64 write_of(Kd kd, u64 task, u64 of, u64 buf, u64 n, bool wait) {
    bool nb = !wait || nonblocking(kd, of);
    switch (file::open_kind(kd, of)) {
        case file::K_CON_OUT:
            return conout(kd, task, tty_of(kd, task), buf, n);
        case file::K_TTY:
            return conout(kd, task, file::open_ino(kd, of), buf, n);
        case file::K_PIPE_W:
            return pipe_write(kd, task, of, buf, n, wait);
        case file::K_VFS_DIR:
            return ISDIR;
        case file::K_VFS_NODE:
        case file::K_OFS_FILE:
            return file_write(kd, task, of, buf, n, NO_POS);
        case file::K_FB:
            return fb_write(kd, task, of, buf, n);
        case file::K_SOCKET:
            if (!wait && (poll_sock(kd, of) & (pollbits::out | pollbits::hup | pollbits::err)) == 0) return AGAIN;
            return sock_write(kd, task, of, buf, n);
        case file::K_UNIX:
            return unix_write(kd, task, file::open_ino(kd, of), buf, n, nb, true);
        default:
            return BADF;
    }
}

u64 conout(Kd kd, u64 task, u64 tty, u64 buf, u64 n) {
    // The whole write goes out in one piece between other CPUs' log lines,
    // and with interrupts off no task of this CPU cuts into it either (the
    // output never blocks; the copy, which may fault, comes first).
    u64 kb = bounce(kd, task);
    if (!copy_in(kd, task, kb, buf, n)) return FAULT;
    u64 flags = arch::irq_save();
    u64 held = serial::line_at(cpu::here(kd));
    u64 r = tty::write_out(kd, tty, kb, n);
    serial::line_clear(held);
    arch::irq_restore(flags);
    return r;
}

// ---- Terminal and console reads ---------------------------------------------------

u64 console_read(Kd kd, u64 task, u64 buf, u64 n, bool nonblock) {
    return tty_read(kd, task, tty_of(kd, task), buf, n, nonblock);
}

bool foreground_ok(Kd kd, u64 task, u64 tty) {
    u64 fg = tty::pgrp(kd, tty);
    if (fg == 0 || sched::tget(kd, task, sched::f::pgid) == fg) return true;
    signal_::send_task(kd, task, SIGTTIN);
    return false;
}

u64 tty_drain(Kd kd, u64 task, u64 tty, u64 buf, u64 n) {
    // Bytes leave the ring under the terminal's lock, and reach user memory
    // (which may fault) after it.
    u8 kb[256];
    u64 got = 0;
    {
        tty::Lock lock(kd);
        while (got < n && got < sizeof kb) {
            u64 b = tty::take(kd, tty);
            if (b == tty::EMPTY) break;
            kb[got++] = static_cast<u8>(b);
            if (b == NL) break;
        }
    }
    for (u64 i = 0; i < got; ++i)
        if (!poke(kd, task, buf + i, kb[i])) return FAULT;
    return got;
}

u64 script_feed(Kd kd, u64 tty) {
    tty::Lock lock(kd);
    u64 len = kstate::get(kd, layout::CONSOLE_SCRIPT_LEN), pos = kstate::get(kd, layout::CONSOLE_SCRIPT_POS);
    u64 pushed = 0;
    while (pos < len) {
        u64 b = kstate::get8(kd + layout::CONSOLE_SCRIPT + pos);
        ++pos;
        tty::push(kd, tty, b);
        ++pushed;
        if (b == NL) break;
    }
    kstate::set(kd, layout::CONSOLE_SCRIPT_POS, pos);
    return pushed;
}

// A read waits until there is input, the terminal ends (no keyboard), a
// signal comes or the keyboard console's wait runs out; only an O_NONBLOCK
// entry answers -EAGAIN instead.
u64 tty_read(Kd kd, u64 task, u64 tty, u64 buf, u64 n, bool nonblock) {
    if (!tty::valid(kd, tty)) return NOTTY;
    if (!foreground_ok(kd, task, tty)) return INTR;
    if (tty::kind_of(kd, tty) == tty::KIND_RAW) {
        u64 peer = tty::peer_of(kd, tty);
        for (;;) {
            u64 got = 0;
            while (got < n && peer < tty::COUNT && tty::out_waiting(kd, peer) != 0) {
                u64 b = tty::out_take(kd, peer);
                if (b == tty::EMPTY) break;
                if (!poke(kd, task, buf + got, b)) return FAULT;
                ++got;
            }
            if (got > 0) return got;
            // The other side is gone: nothing will ever come.
            if (peer >= tty::COUNT || !tty::valid(kd, peer)) return 0;
            if (nonblock) return AGAIN;
            if (signal_::interrupted(kd, task)) return INTR;
            sched::sleep_ticks(kd, 1);
        }
    }
    bool console = tty == tty::console();
    if (console && tty::waiting(kd, tty) == 0) script_feed(kd, tty);
    u64 got = tty_drain(kd, task, tty, buf, n);
    if (got != 0) return got;
    if (console && kstate::mode_on(kd, mode::nokbd)) return 0;
    // Someone typing on the serial console may take any time; the keyboard
    // console gives up after WAIT_LIMIT ticks with end of input, so a script
    // that never says "exit" still ends its shell. Other terminals wait for
    // their writer.
    bool limited = console && !sercon::active(kd);
    for (u64 waits = 0;; ++waits) {
        if (nonblock) return AGAIN;
        if (signal_::interrupted(kd, task)) return INTR;
        sercon::poll(kd);
        if (tty::waiting(kd, tty) != 0) return tty_drain(kd, task, tty, buf, n);
        if (limited && waits >= WAIT_LIMIT) return 0;
        sched::sleep_ticks(kd, 1);
    }
}

// ---- Pipes ----------------------------------------------------------------------

u64 pipe_read(Kd kd, u64 task, u64 of, u64 buf, u64 n, bool wait) {
    u64 p = file::open_ino(kd, of);
    for (;;) {
        if (file::pipe_bytes(kd, p) > 0) {
            u64 moved = 0;
            {
                // A read takes its bytes in one piece: another reader on
                // another CPU, or one that preempts this task, must not
                // take bytes from the middle of it.
                file::Guard g(kd);
                while (moved < n) {
                    u64 b = file::pipe_get(kd, p);
                    if (b == file::EMPTY) break;
                    if (!poke(kd, task, buf + moved, b)) return FAULT;
                    ++moved;
                }
            }
            if (moved > 0) sched::poll_kick(kd);
            return moved;
        }
        if (file::pipe_writers(kd, p) == 0) return 0;
        // Waits until data, end of file or a signal; giving up is only for
        // a caller that asked not to wait.
        if (!wait || nonblocking(kd, of)) return AGAIN;
        if (signal_::interrupted(kd, task)) return INTR;
        sched::sleep_ticks(kd, 1);
    }
}

u64 pipe_write(Kd kd, u64 task, u64 of, u64 buf, u64 n, bool wait) {
    u64 p = file::open_ino(kd, of);
    u64 written = 0, waits = 0;
    while (written < n) {
        if (file::pipe_readers(kd, p) == 0) {
            // SIGPIPE ends the writer unless it catches, ignores or blocks it.
            signal_::send_task(kd, task, signal_::sigpipe);
            return written == 0 ? PIPE : written;
        }
        if (file::pipe_room(kd, p) == 0) {
            if (!wait || nonblocking(kd, of) || waits >= WAIT_LIMIT) break;
            if (signal_::interrupted(kd, task)) {
                if (written == 0) return INTR;
                break;
            }
            ++waits;
            sched::sleep_ticks(kd, 1);
            continue;
        }
        // What fits goes in one piece, so writers do not interleave within it.
        file::Guard g(kd);
        while (written < n && file::pipe_room(kd, p) > 0) {
            if (!file::pipe_put(kd, p, peek(kd, task, buf + written))) break;
            ++written;
        }
    }
    if (written == 0) return n > 0 ? AGAIN : 0;
    sched::poll_kick(kd);
    return written;
}

u64 do_pipe(Kd kd, u64 task, u64 fds) {
    // Writability is asked first, so a store that cannot succeed never
    // leaves two descriptors behind.
    if (!proc::user_writable(kd, task, fds, 8)) return FAULT;
    u64 p = file::pipe_new(kd, sched::share_key(kd, task));
    if (p >= file::NO_PIPE) return NFILE;
    u64 r = file::open_alloc(kd, file::K_PIPE_R, p, file::RDONLY);
    if (r >= file::NONE) {
        file::pipe_drop(kd, p, true);
        file::pipe_drop(kd, p, false);
        return NFILE;
    }
    u64 w = file::open_alloc(kd, file::K_PIPE_W, p, file::WRONLY);
    if (w >= file::NONE) {
        unref_of(kd, r);
        file::pipe_drop(kd, p, false);
        return NFILE;
    }
    u64 fd0 = fd_install(kd, task, r);
    u64 fd1 = fd0 < file::NO_FD ? fd_install(kd, task, w) : file::NO_FD;
    if (fd1 >= file::NO_FD) {
        if (fd0 < file::NO_FD) file::fd_free(kd, task, fd0);
        unref_of(kd, r);
        unref_of(kd, w);
        return MFILE;
    }
    if (!put32(kd, task, fds, fd0) || !put32(kd, task, fds + 4, fd1)) return FAULT;
    return 0;
}

// ---- Terminal control and pseudo-terminals ------------------------------------------

u64 do_ioctl(Kd kd, u64 task, u64 fd, u64 req, u64 arg) {
    u64 of = of_of(kd, task, fd);
    if (of >= file::NONE) return BADF;
    u64 tty;
    switch (file::open_kind(kd, of)) {
        case file::K_CON_IN:
        case file::K_CON_OUT: tty = tty_of(kd, task); break;
        case file::K_TTY: tty = file::open_ino(kd, of); break;
        default: return NOTTY;
    }
    u64 n = tty::ioctl_size(req);
    if (arg == 0 || !proc::user_writable(kd, task, arg, n)) return FAULT;
    u64 kb = bounce(kd, task);
    if (!copy_in(kd, task, kb, arg, n)) return FAULT;
    u64 r = tty::do_ioctl(kd, tty, req, kb, task);
    if (r != 0) return r;
    return copy_out(kd, task, arg, kb, n) ? 0 : FAULT;
}

u64 do_openpty(Kd kd, u64 task, u64 fds) {
    if (!proc::user_writable(kd, task, fds, 8)) return FAULT;
    u64 line = tty::alloc_pair(kd, sched::share_key(kd, task));
    if (line >= tty::COUNT) return NFILE;
    u64 raw = tty::peer_of(kd, line);
    u64 a = file::open_alloc(kd, file::K_TTY, raw, file::RDWR);
    u64 b = a < file::NONE ? file::open_alloc(kd, file::K_TTY, line, file::RDWR) : file::NONE;
    if (b >= file::NONE) {
        // The pair is released with its last open file.
        if (a < file::NONE) unref_of(kd, a);
        else tty::free_unopened(kd, line);
        return NFILE;
    }
    u64 fd0 = fd_install(kd, task, a);
    u64 fd1 = fd0 < file::NO_FD ? fd_install(kd, task, b) : file::NO_FD;
    if (fd1 >= file::NO_FD) {
        if (fd0 < file::NO_FD) file::fd_free(kd, task, fd0);
        unref_of(kd, a);
        unref_of(kd, b);
        return MFILE;
    }
    if (!put32(kd, task, fds, fd0) || !put32(kd, task, fds + 4, fd1)) return FAULT;
    return 0;
}

// ---- close, dup, dup2, lseek ------------------------------------------------------

u64 release_fd(Kd kd, u64 task, u64 fd) {
    file::Guard g(kd);
    u64 of = of_of(kd, task, fd);
    if (of >= file::NONE) return file::NONE;
    file::fd_free(kd, task, fd);
    unref_of(kd, of);
    return of;
}

// A file unlinked while open goes with its last close: what its teardown
// under the file lock left of its blocks goes now, in steps.
u64 do_close(Kd kd, u64 task, u64 fd) {
    u64 of = release_fd(kd, task, fd);
    fs::reap_left(kd);
    return of < file::NONE ? 0 : BADF;
}

u64 dup_from(Kd kd, u64 task, u64 fd, u64 start) {
    // The copy carries the source's rights: a descriptor received with
    // narrowed rights cannot widen them by duplication.
    file::Guard g(kd);
    u64 of = of_of(kd, task, fd);
    if (of >= file::NONE) return BADF;
    file::open_ref(kd, of);
    u64 nfd = fd_place(kd, task, of, start, file::fd_rights(kd, task, fd));
    if (nfd >= file::NO_FD) {
        unref_of(kd, of);
        return MFILE;
    }
    return nfd;
}

u64 do_dup(Kd kd, u64 task, u64 fd) { return dup_from(kd, task, fd, 0); }

u64 do_dup2(Kd kd, u64 task, u64 fd, u64 to) {
    // Resolved under the lock: a close elsewhere (an asynchronous one)
    // cannot release the entry between the look-up and the new reference.
    file::Guard g(kd);
    u64 of = of_of(kd, task, fd);
    if (of >= file::NONE || to >= file::FDS) return BADF;
    if (to == fd) return to;
    // A slot whose handle no longer resolves is emptied as well.
    if (release_fd(kd, task, to) >= file::NONE) file::fd_free(kd, task, to);
    file::open_ref(kd, of);
    if (!file::fd_set_rights(kd, task, to, of, file::fd_rights(kd, task, fd))) {
        unref_of(kd, of);
        return MFILE;
    }
    return to;
}

u64 do_lseek(Kd kd, u64 task, u64 fd, u64 off, u64 whence) {
    u64 of = file::fd_check(kd, task, fd, handle::R_SEEK);
    if (of >= file::NONE) return BADF;
    if (file::open_gone(kd, of)) return err(errno_::enodev);
    u64 kind = file::open_kind(kd, of);
    if (kind == file::K_PIPE_R || kind == file::K_PIPE_W || kind == file::K_CON_IN || kind == file::K_CON_OUT)
        return SPIPE;
    u64 base = 0;
    switch (whence) {
        case WHENCE_SET:
            base = 0;
            break;
        case WHENCE_CUR:
            base = file::open_off(kd, of);
            break;
        case WHENCE_END:
            switch (kind) {
                // Terminals and sockets have no size: their end is 0.
                case file::K_TTY:
                case file::K_SOCKET:
                case file::K_UNIX:
                    base = 0;
                    break;
                case file::K_OFS_FILE:
                case file::K_OFS_DIR:
                    base = fs::inode_size(kd, file::open_ino(kd, of));
                    break;
                case file::K_VFS_NODE:
                case file::K_VFS_DIR:
                    base = vfs::v_attr(kd, file::open_mnt(kd, of), file::open_ino(kd, of), vfs::attr::size);
                    break;
                case file::K_FB:
                    base = gfx::fb_bytes(kd);
                    break;
                case file::K_MEMFD:
                    base = unixsock::shm_size(kd, file::open_ino(kd, of));
                    break;
                default:
                    return INVAL;
            }
            break;
        default:
            return INVAL;
    }
    u64 pos = wrap_add(base, off);
    if (static_cast<i64>(pos) < 0) return INVAL;
    if (static_cast<i64>(off) < 0 && pos > base) return INVAL;
    file::open_set_off(kd, of, pos);
    return pos;
}

// ---- Positioned and vectored I/O --------------------------------------------------

u64 do_pio(Kd kd, u64 task, u64 fd, u64 buf, u64 n, u64 off, u64 write) {
    if (static_cast<i64>(off) < 0) return INVAL;
    u64 first = n > IO_LIMIT ? IO_LIMIT : n;
    bool w = write != 0;
    if (!(w ? proc::user_ok(kd, task, buf, first) : proc::user_writable(kd, task, buf, first))) return FAULT;
    u64 of = file::fd_check(kd, task, fd, w ? handle::R_WRITE : handle::R_READ);
    if (of >= file::NONE) return BADF;
    n = limit_of(kd, of, n);
    if (n > first && !(w ? proc::user_ok(kd, task, buf, n) : proc::user_writable(kd, task, buf, n))) return FAULT;
    switch (file::open_kind(kd, of)) {
        case file::K_PIPE_R:
        case file::K_PIPE_W:
        case file::K_CON_IN:
        case file::K_CON_OUT:
            return SPIPE;
        // Files move at the given position and leave the shared offset alone.
        case file::K_OFS_FILE:
        case file::K_VFS_NODE:
            return w ? file_write(kd, task, of, buf, n, off) : file_read(kd, task, of, buf, n, off);
        default: {
            // Kinds that keep no position of their own see the offset set
            // for the call and put back after it.
            u64 keep = file::open_off(kd, of);
            file::open_set_off(kd, of, off);
            u64 r = w ? write_of(kd, task, of, buf, n) : read_of(kd, task, of, buf, n);
            file::open_set_off(kd, of, keep);
            return r;
        }
    }
}

u64 do_writev(Kd kd, u64 task, u64 fd, u64 iov, u64 count, u64 write) {
    constexpr u64 IOV_MAX = 1024, IOV = 16;
    if (count > IOV_MAX) return INVAL;
    if (count == 0) return 0;
    if (!proc::user_ok(kd, task, iov, count * IOV)) return FAULT;
    u64 total = 0;
    for (u64 i = 0; i < count; ++i) {
        u64 base = user_word(kd, task, iov + i * IOV), len = user_word(kd, task, iov + i * IOV + 8);
        if (len == 0) continue;
        // A length no transfer could reach is refused before anything moves.
        if (static_cast<i64>(len) < 0) return total > 0 ? total : INVAL;
        u64 n = write != 0 ? do_write(kd, task, fd, base, len) : do_read(kd, task, fd, base, len);
        if (errno_::is_error(n)) return total > 0 ? total : n;
        total += n;
        if (n < len) return total;
    }
    return total;
}

}  // namespace sys
