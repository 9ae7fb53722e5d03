/*
 * Manages a fixed table of COUNT terminal records in kernel state. Each record holds termios-style
 * flags, control characters, input and output rings, a canonical edit buffer, a foreground group
 * and a window size. push handles input: it translates CR and NL, raises signals, and in canonical
 * mode edits a line until NL or EOF commits it to the input ring that take reads. write_out and
 * emit route output to serial, a window, or a pair's peer. alloc_pair and alloc_log claim records
 * under the shared lock; closed and free_unopened release them.
 */
#include "kernel/drv/con/tty.hpp"

#include "kernel/arch/cpu.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/serial.hpp"
#include "kernel/gfx/gfx.hpp"

namespace tty {

namespace {

constexpr u64 NL = 0x0A, CR = 0x0D, BS = 0x08, SP = 0x20;
constexpr u64 SIGINT = 2, SIGQUIT = 3, SIGTSTP = 20, SIGWINCH = 28;
constexpr u64 CC_COUNT = 16, TERMIOS_CC = 19, TERMIOS_CFLAG = 0xCBD;
constexpr u64 RECORD_WORDS = RECORD / 8;

// c_cc indices and their defaults.
constexpr u64 VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VMIN = 6, VSUSP = 10;

// The ring counters only grow. A byte's slot is its count modulo RING, so w - r is always the
// number of unread bytes.
u64 byte_at(Kd kd, u64 t, u64 ring, u64 count) { return kstate::get8(at(kd, t) + ring + count % RING); }

u64 flag(Kd kd, u64 t, u64 field, u64 bit) { return g(kd, t, field) & bit; }

void put32(u64 a, u64 v) {
    for (u64 i = 0; i < 4; ++i) kstate::set8(a + i, (v >> (8 * i)) & 0xFF);
}
void put16(u64 a, u64 v) {
    kstate::set8(a, v & 0xFF);
    kstate::set8(a + 1, (v >> 8) & 0xFF);
}

// Backspace, blank, backspace removes the last echoed character from the screen.
void rub_out(Kd kd, u64 t) {
    emit(kd, t, BS);
    emit(kd, t, SP);
    emit(kd, t, BS);
}

// The signal a byte stands for under ISIG; the later match wins, 0 never matches.
u64 signal_of(Kd kd, u64 t, u64 c) {
    u64 sig = 0;
    if (cc_get(kd, t, VINTR) != 0 && c == cc_get(kd, t, VINTR)) sig = SIGINT;
    if (cc_get(kd, t, VQUIT) != 0 && c == cc_get(kd, t, VQUIT)) sig = SIGQUIT;
    if (cc_get(kd, t, VSUSP) != 0 && c == cc_get(kd, t, VSUSP)) sig = SIGTSTP;
    return sig;
}

// A foreground group may only be one of the caller's own session.
bool group_in_session(Kd kd, u64 task, u64 pgrp) {
    // Accepts the group only if a live process, not a free or zombie slot, has that group id and
    // task's session. Group 0 and out-of-range tasks are refused.
    if (pgrp == 0 || task >= sched::SLOTS) return false;
    u64 sid = sched::tget(kd, task, sched::f::sid);
    for (u64 i = 0; i < sched::SLOTS; ++i) {
        u64 st = sched::tget(kd, i, sched::f::state);
        if (st == sched::FREE || st == sched::ZOMBIE) continue;
        if (sched::tget(kd, i, sched::f::kind) != sched::KIND_PROCESS) continue;
        if (sched::tget(kd, i, sched::f::pgid) == pgrp && sched::tget(kd, i, sched::f::sid) == sid) return true;
    }
    return false;
}

void free_pair(Kd kd, u64 t) {
    u64 p = peer_of(kd, t);
    s(kd, t, f::in_use, 0);
    // The console is never marked free through its peer.
    if (p < COUNT && p != console()) s(kd, p, f::in_use, 0);
}

}  // namespace

u64 at(Kd kd, u64 t) { return kd + layout::TTY_RECORDS + index_in(t, COUNT) * RECORD; }
u64 g(Kd kd, u64 t, u64 field) { return kstate::get(at(kd, t), field); }
void s(Kd kd, u64 t, u64 field, u64 value) { kstate::set(at(kd, t), field, value); }
u64 global(Kd kd, u64 word) { return kstate::get(kd + layout::TTY_GLOBALS, 8 * index_in(word, 3)); }

// Holds the G_LOCK word, tagged with the current CPU, for the guard's lifetime.
Lock::Lock(Kd kd) : WordGuard(kd + layout::TTY_GLOBALS + 8 * G_LOCK, cpu::here(kd)) {}

bool valid(Kd kd, u64 t) { return t < COUNT && g(kd, t, f::in_use) != 0; }
u64 kind_of(Kd kd, u64 t) { return g(kd, t, f::kind); }

u64 peer_of(Kd kd, u64 t) {
    u64 p = g(kd, t, f::peer);
    // The peer field holds an index plus 1, so the 0 that reset leaves means no peer; COUNT is
    // returned for none.
    return p == 0 || p > COUNT ? COUNT : p - 1;
}

u64 pgrp(Kd kd, u64 t) { return g(kd, t, f::pgrp); }
u64 sink(Kd kd, u64 t) { return g(kd, t, f::sink); }
void set_sink(Kd kd, u64 t, u64 v) { s(kd, t, f::sink, v); }

void reset(Kd kd, u64 t, u64 kind) {
    u64 base = at(kd, t);
    // Zeroing every word first makes rings, edit buffer, opens, peer, key, sink and group all
    // start at 0.
    for (u64 i = 0; i < RECORD_WORDS; ++i) kstate::set(base, 8 * i, 0);
    s(kd, t, f::in_use, 1);
    s(kd, t, f::kind, kind);
    s(kd, t, f::lflag, 0x1B);
    s(kd, t, f::iflag, 0x100);
    s(kd, t, f::oflag, OPOST | ONLCR);
    s(kd, t, f::rows, 24);
    s(kd, t, f::cols, 80);
    s(kd, t, f::cc + 8 * VINTR, 0x03);
    s(kd, t, f::cc + 8 * VQUIT, 0x1C);
    s(kd, t, f::cc + 8 * VERASE, 0x7F);
    s(kd, t, f::cc + 8 * VKILL, 0x15);
    s(kd, t, f::cc + 8 * VEOF, 0x04);
    s(kd, t, f::cc + 8 * VMIN, 1);
    s(kd, t, f::cc + 8 * VSUSP, 0x1A);
}

void init(Kd kd) {
    for (u64 t = 0; t < COUNT; ++t) s(kd, t, f::in_use, 0);
    reset(kd, console(), KIND_CONSOLE);
    // The console neither echoes nor turns NL into CR NL: its output shares
    // the serial line with the kernel log.
    s(kd, console(), f::lflag, 0x13);
    s(kd, console(), f::oflag, 0);
    // sercon's drain checks G_UP before pushing received bytes into the console.
    kstate::set(kd + layout::TTY_GLOBALS, 8 * G_UP, 1);
}

u64 waiting(Kd kd, u64 t) { return g(kd, t, f::in_w) - g(kd, t, f::in_r); }

u64 take(Kd kd, u64 t) {
    u64 r = g(kd, t, f::in_r);
    if (g(kd, t, f::in_w) == r) return EMPTY;
    u64 b = byte_at(kd, t, f::in_ring, r);
    s(kd, t, f::in_r, r + 1);
    return b;
}

u64 out_waiting(Kd kd, u64 t) { return g(kd, t, f::out_w) - g(kd, t, f::out_r); }

u64 out_take(Kd kd, u64 t) {
    u64 r = g(kd, t, f::out_r);
    if (g(kd, t, f::out_w) == r) return EMPTY;
    u64 b = byte_at(kd, t, f::out_ring, r);
    s(kd, t, f::out_r, r + 1);
    return b;
}

void oput(Kd kd, u64 t, u64 byte) {
    u64 w = g(kd, t, f::out_w);
    // When RING bytes are unread, the new byte is dropped. Otherwise pollers are woken once it is
    // stored.
    if (w - g(kd, t, f::out_r) >= RING) return;
    kstate::set8(at(kd, t) + f::out_ring + w % RING, byte & 0xFF);
    s(kd, t, f::out_w, w + 1);
    sched::poll_kick(kd);
}

void emit(Kd kd, u64 t, u64 byte) {
    // In a pair, a line side writes into its own output ring, read by out_take. A raw side's byte
    // becomes input to its line side through push, so echo, editing and signals apply. Window
    // output is also copied to serial.
    switch (sink(kd, t)) {
        case SINK_PTY:
            if (peer_of(kd, t) >= COUNT) return;
            if (kind_of(kd, t) == KIND_LINE) {
                oput(kd, t, byte);
                return;
            }
            push(kd, peer_of(kd, t), byte);
            return;
        case SINK_WINDOW:
            serial::put(static_cast<u8>(byte & 0xFF));
            gfx::wm_term_out(kd, window_of(kd, t), byte);
            return;
        default:
            serial::put(static_cast<u8>(byte & 0xFF));
            return;
    }
}

u64 write_out(Kd kd, u64 t, u64 buf, u64 n) {
    if (!valid(kd, t)) return 0;
    u64 oflag = g(kd, t, f::oflag);
    // With OPOST and ONLCR, each NL goes out as CR NL. Both the return value and written count n
    // bytes taken from buf, not bytes emitted.
    bool crlf = (oflag & OPOST) != 0 && (oflag & ONLCR) != 0;
    for (u64 i = 0; i < n; ++i) {
        u64 b = kstate::get8(buf + i);
        if (crlf && b == NL) emit(kd, t, CR);
        emit(kd, t, b);
    }
    kstate::add(at(kd, t), f::written, n);
    return n;
}

u64 window_of(Kd kd, u64 t) { return g(kd, t, f::window); }
void set_window(Kd kd, u64 t, u64 v) { s(kd, t, f::window, v); }
u64 lflag(Kd kd, u64 t) { return g(kd, t, f::lflag); }
void set_lflag(Kd kd, u64 t, u64 v) { s(kd, t, f::lflag, v); }
void set_pgrp(Kd kd, u64 t, u64 v) { s(kd, t, f::pgrp, v); }
u64 winsize_rows(Kd kd, u64 t) { return g(kd, t, f::rows); }
u64 winsize_cols(Kd kd, u64 t) { return g(kd, t, f::cols); }
u64 cc_get(Kd kd, u64 t, u64 i) { return i < CC_COUNT ? g(kd, t, f::cc + 8 * i) : 0; }
void cc_set(Kd kd, u64 t, u64 i, u64 v) {
    if (i < CC_COUNT) s(kd, t, f::cc + 8 * i, v);
}

void lput(Kd kd, u64 t, u64 byte) {
    u64 w = g(kd, t, f::in_w);
    if (w - g(kd, t, f::in_r) >= RING) return;
    kstate::set8(at(kd, t) + f::in_ring + w % RING, byte & 0xFF);
    s(kd, t, f::in_w, w + 1);
    sched::poll_kick(kd);
}

void echo(Kd kd, u64 t, u64 c) {
    if (flag(kd, t, f::lflag, ECHO) == 0) return;
    // Control bytes echo in caret form: 0x03 shows as '^' then 'C' (0x03 + 0x40). NL echoes as CR
    // NL.
    if (c == NL) {
        emit(kd, t, CR);
        emit(kd, t, NL);
    } else if (c >= 0x20) {
        emit(kd, t, c);
    } else {
        emit(kd, t, '^');
        emit(kd, t, c + 0x40);
    }
}

void edit_push(Kd kd, u64 t, u64 byte) {
    u64 n = g(kd, t, f::edit_len);
    // Bytes past EDIT_MAX are discarded, though push has already echoed them.
    if (n >= EDIT_MAX) return;
    kstate::set8(at(kd, t) + f::edit + n, byte & 0xFF);
    s(kd, t, f::edit_len, n + 1);
}

void edit_commit(Kd kd, u64 t) {
    u64 n = g(kd, t, f::edit_len);
    // Bytes that do not fit the input ring are lost in lput.
    for (u64 i = 0; i < n; ++i) lput(kd, t, kstate::get8(at(kd, t) + f::edit + i));
    s(kd, t, f::edit_len, 0);
}

void edit_drop(Kd kd, u64 t) { s(kd, t, f::edit_len, 0); }

u64 push(Kd kd, u64 t, u64 byte) {
    // Returns the signal the byte raised, or 0.
    if (!valid(kd, t)) return 0;
    u64 c = byte & 0xFF;
    kstate::add(kd + layout::TTY_GLOBALS, 8 * G_PUSHED, 1);
    // Translation comes first, so with ICRNL a CR is matched against the control characters as NL.
    if (c == CR) {
        if (flag(kd, t, f::iflag, IGNCR) != 0) return 0;
        if (flag(kd, t, f::iflag, ICRNL) != 0) c = NL;
    } else if (c == NL && flag(kd, t, f::iflag, INLCR) != 0) {
        c = CR;
    }
    if (flag(kd, t, f::lflag, ISIG) != 0) {
        if (u64 sig = signal_of(kd, t, c)) {
            echo(kd, t, c);
            if (flag(kd, t, f::lflag, NOFLSH) == 0) edit_drop(kd, t);
            u64 group = pgrp(kd, t);
            // G_SIGNALS counts only sends that report success. Without a foreground group, the
            // byte is still consumed as a signal.
            if (group != 0 && signal_::send_pgid(kd, group, sig) != 0)
                kstate::add(kd + layout::TTY_GLOBALS, 8 * G_SIGNALS, 1);
            return sig;
        }
    }
    // Without ICANON, each byte goes straight to the input ring, unechoed.
    if (flag(kd, t, f::lflag, ICANON) == 0) {
        lput(kd, t, c);
        return 0;
    }
    bool rub = flag(kd, t, f::lflag, ECHO) != 0 && flag(kd, t, f::lflag, ECHOE) != 0;
    // BS erases as well as VERASE does; on an empty line nothing is echoed.
    if (c == cc_get(kd, t, VERASE) || c == BS) {
        u64 n = g(kd, t, f::edit_len);
        if (n > 0) {
            s(kd, t, f::edit_len, n - 1);
            if (rub) rub_out(kd, t);
        }
        return 0;
    }
    if (cc_get(kd, t, VKILL) != 0 && c == cc_get(kd, t, VKILL)) {
        if (rub)
            for (u64 i = g(kd, t, f::edit_len); i > 0; --i) rub_out(kd, t);
        edit_drop(kd, t);
        return 0;
    }
    // EOF commits the pending line without storing itself, so at the start of a line it commits
    // nothing.
    if (cc_get(kd, t, VEOF) != 0 && c == cc_get(kd, t, VEOF)) {
        echo(kd, t, c);
        edit_commit(kd, t);
        return 0;
    }
    echo(kd, t, c);
    edit_push(kd, t, c);
    // NL is stored before the commit, so it ends the line readers see.
    if (c == NL) edit_commit(kd, t);
    return 0;
}

u64 push_text(Kd kd, u64 t, u64 buf, u64 n) {
    u64 signals = 0;
    for (u64 i = 0; i < n; ++i)
        if (push(kd, t, kstate::get8(buf + i)) != 0) ++signals;
    return signals;
}

// The bytes a request moves. The default of 36 matches the termios layout do_ioctl uses: four
// 32-bit flags (16 bytes), the line byte at 16, and 19 control characters at 17 through 35.
u64 ioctl_size(u64 request) {
    switch (request) {
        case TIOCGPGRP:
        case TIOCSPGRP: return 4;
        case TIOCGWINSZ:
        case TIOCSWINSZ: return 8;
        default: return 36;
    }
}

u64 do_ioctl(Kd kd, u64 t, u64 request, u64 buf, u64 task) {
    if (!valid(kd, t)) return errno_::neg(errno_::enotty);
    // A pair has one window size: a terminal program sets it on the raw
    // side for the program reading the line side.
    bool winsize = request == TIOCGWINSZ || request == TIOCSWINSZ;
    if (winsize && kind_of(kd, t) == KIND_RAW && peer_of(kd, t) < COUNT) t = peer_of(kd, t);
    switch (request) {
        case TCGETS:
            put32(buf + 0, g(kd, t, f::iflag));
            put32(buf + 4, g(kd, t, f::oflag));
            // cflag is reported as a constant and is never stored by the set requests.
            put32(buf + 8, TERMIOS_CFLAG);
            put32(buf + 12, g(kd, t, f::lflag));
            kstate::set8(buf + 16, 0);
            // Only CC_COUNT characters are kept; cc_get reports the rest as 0.
            for (u64 i = 0; i < TERMIOS_CC; ++i) kstate::set8(buf + 17 + i, cc_get(kd, t, i) & 0xFF);
            return 0;
        case TCSETS:
        // TCSETSW applies at once, like TCSETS. TCSETSF also discards unread input and the edit
        // buffer.
        case TCSETSW:
        case TCSETSF:
            s(kd, t, f::iflag, kstate::get32(buf + 0));
            s(kd, t, f::oflag, kstate::get32(buf + 4));
            s(kd, t, f::lflag, kstate::get32(buf + 12));
            for (u64 i = 0; i < CC_COUNT; ++i) cc_set(kd, t, i, kstate::get8(buf + 17 + i));
            if (request == TCSETSF) {
                s(kd, t, f::in_r, g(kd, t, f::in_w));
                edit_drop(kd, t);
            }
            return 0;
        case TIOCGPGRP:
            put32(buf, pgrp(kd, t));
            return 0;
        case TIOCSPGRP: {
            u64 group = kstate::get32(buf);
            if (!group_in_session(kd, task, group)) return errno_::neg(errno_::eperm);
            set_pgrp(kd, t, group);
            return 0;
        }
        case TIOCGWINSZ:
            put16(buf + 0, g(kd, t, f::rows) & 0xFFFF);
            put16(buf + 2, g(kd, t, f::cols) & 0xFFFF);
            // The last two fields are always reported as 0.
            put16(buf + 4, 0);
            put16(buf + 6, 0);
            return 0;
        case TIOCSWINSZ:
            set_winsize(kd, t, kstate::get16(buf + 0), kstate::get16(buf + 2));
            if (pgrp(kd, t) != 0) signal_::send_pgid(kd, pgrp(kd, t), SIGWINCH);
            return 0;
        default:
            return errno_::neg(errno_::einval);
    }
}

u64 alloc_pair(Kd kd, u64 key) {
    // Counted and claimed in one step, so two callers never take one line.
    Lock lk(kd);
    // The key is stored plus 1, so the 0 that reset leaves in a record never matches key 0.
    u64 a = COUNT, b = COUNT, free = 0, mine = 0, stored = wrap_add<u64>(key, 1);
    // Slot 0 is never used. The two lowest free slots become the raw and line sides. Line sides
    // already carrying this key are counted for share_admits, against free/2, the pairs still
    // possible.
    for (u64 t = 1; t < COUNT; ++t) {
        if (g(kd, t, f::in_use) == 0) {
            ++free;
            if (a == COUNT)
                a = t;
            else if (b == COUNT)
                b = t;
        } else if (kind_of(kd, t) == KIND_LINE && g(kd, t, f::key) == stored) {
            ++mine;
        }
    }
    // Returns COUNT when fewer than two slots are free or share_admits refuses.
    if (b == COUNT || !sched::share_admits(key, mine, free / 2, shares::T::pty_pairs)) return COUNT;
    reset(kd, a, KIND_RAW);
    reset(kd, b, KIND_LINE);
    s(kd, b, f::key, stored);
    s(kd, a, f::peer, b + 1);
    s(kd, b, f::peer, a + 1);
    s(kd, a, f::sink, SINK_PTY);
    s(kd, b, f::sink, SINK_PTY);
    // With lflag and oflag at 0, the raw side has no echo, signals, canonical editing or NL
    // expansion.
    s(kd, a, f::lflag, 0);
    s(kd, a, f::oflag, 0);
    return b;
}

u64 alloc_log(Kd kd) {
    Lock lk(kd);
    // Searches down from the last slot, the opposite end from alloc_pair's scan, and stops before
    // slot 0.
    for (u64 t = COUNT - 1; t >= 1; --t) {
        if (g(kd, t, f::in_use) != 0) continue;
        reset(kd, t, KIND_CONSOLE);
        s(kd, t, f::lflag, 0x13);
        s(kd, t, f::oflag, 0);
        s(kd, t, f::sink, SINK_SERIAL);
        return t;
    }
    return COUNT;
}

void set_winsize(Kd kd, u64 t, u64 rows, u64 cols) {
    s(kd, t, f::rows, rows);
    s(kd, t, f::cols, cols);
}

u64 count(Kd kd) {
    u64 n = 0;
    for (u64 t = 0; t < COUNT; ++t)
        if (g(kd, t, f::in_use) != 0) ++n;
    return n;
}

u64 stats(Kd kd, u64 t) { return g(kd, t, f::written); }

void opened(Kd kd, u64 t) {
    if (t < COUNT) kstate::add(at(kd, t), f::opens, 1);
}

// A pair whose both sides lost their last open file would otherwise stay
// taken until the next start, and three such pairs exhaust the table.
void closed(Kd kd, u64 t) {
    // Does nothing for a record not in use or with no opens counted.
    if (!valid(kd, t) || g(kd, t, f::opens) == 0) return;
    s(kd, t, f::opens, g(kd, t, f::opens) - 1);
    // The console is never freed, and a pair goes only once its peer has no opens either.
    if (g(kd, t, f::opens) != 0 || kind_of(kd, t) == KIND_CONSOLE) return;
    u64 p = peer_of(kd, t);
    if (p < COUNT && g(kd, p, f::opens) != 0) return;
    free_pair(kd, t);
}

void free_unopened(Kd kd, u64 t) {
    // Frees the pair whatever its open count, except for console-kind terminals.
    if (valid(kd, t) && kind_of(kd, t) != KIND_CONSOLE) free_pair(kd, t);
}

u64 info(Kd kd, u64 t, u64 what) {
    // Query 0 ignores t and returns the number of records in use.
    if (what == 0) return count(kd);
    if (!valid(kd, t)) return errno_::neg(errno_::enotty);
    switch (what) {
        case 1: return lflag(kd, t);
        case 2: return pgrp(kd, t);
        case 3: return winsize_rows(kd, t);
        case 4: return winsize_cols(kd, t);
        case 5: return waiting(kd, t);
        case 6: return global(kd, G_SIGNALS);
        default: return errno_::neg(errno_::einval);
    }
}

}  // namespace tty
