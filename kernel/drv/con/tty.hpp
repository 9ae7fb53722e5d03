// Terminals: eight fixed records in kdata, terminal 0 the console, the others
// log terminals and pseudo-terminal pairs. Each has a Linux-style line
// discipline (canonical editing, echo, signal characters), an input ring that
// readers drain, an output ring for the line-discipline side of a pair, and
// answers the termios, process-group and window-size ioctls.
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sched/shares.hpp"

namespace tty {

constexpr u64 COUNT = 8;
constexpr u64 RECORD = 0x800;
constexpr u64 RING = 512;
constexpr u64 EMPTY = 256;  // what take and out_take answer for an empty ring

// tty_kind
constexpr u64 KIND_CONSOLE = 0, KIND_LINE = 1, KIND_RAW = 2;
// tty_sink
constexpr u64 SINK_SERIAL = 0, SINK_PTY = 2, SINK_WINDOW = 3;
// c_oflag bits that have an effect.
constexpr u64 OPOST = 0x1, ONLCR = 0x4;

// tty_record fields: byte offsets into a 2 KiB record.
namespace f {
constexpr u64 in_use = 0x000, kind = 0x008, peer = 0x010, lflag = 0x018, iflag = 0x020, oflag = 0x028,
              pgrp = 0x030, rows = 0x038, cols = 0x040, sink = 0x048, window = 0x050, in_w = 0x058,
              in_r = 0x060, out_w = 0x068, out_r = 0x070, edit_len = 0x078, cc = 0x080, written = 0x100,
              in_ring = 0x108, out_ring = 0x308, edit = 0x508,
              opens = 0x700,  // open-file entries on this side of a pair
              key = 0x708;    // the line side's: whose share the pair counts against, plus one
}  // namespace f
// c_lflag bits, c_iflag bits
constexpr u64 ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, NOFLSH = 0x80;
constexpr u64 INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100;
constexpr u64 EDIT_MAX = 254;
// ioctl requests and the sizes of their records
constexpr u64 TCGETS = 0x5401, TCSETS = 0x5402, TCSETSW = 0x5403, TCSETSF = 0x5404, TIOCGPGRP = 0x540F,
              TIOCSPGRP = 0x5410, TIOCGWINSZ = 0x5413, TIOCSWINSZ = 0x5414;
u64 ioctl_size(u64 request);

// tty_globals words.
constexpr u64 G_UP = 0, G_SIGNALS = 1, G_PUSHED = 2, G_LOCK = 3;

// Serialises the input rings between the interrupt handlers and readers on
// other CPUs: a byte is taken from the UART and the ring by one of them only.
class Lock : public WordGuard {
public:
    explicit Lock(Kd kd);
};

u64 at(Kd kd, u64 t);
u64 g(Kd kd, u64 t, u64 field);
void s(Kd kd, u64 t, u64 field, u64 value);
u64 global(Kd kd, u64 word);

bool valid(Kd kd, u64 t);
constexpr u64 console() { return 0; }
u64 kind_of(Kd kd, u64 t);
// The other side of a pseudo-terminal pair; COUNT when none.
u64 peer_of(Kd kd, u64 t);
u64 pgrp(Kd kd, u64 t);
u64 sink(Kd kd, u64 t);
void set_sink(Kd kd, u64 t, u64 v);

void reset(Kd kd, u64 t, u64 kind);
void init(Kd kd);

// Rings: bytes waiting and the oldest byte (EMPTY when none), for the input
// ring and the output ring; oput appends to the output ring.
u64 waiting(Kd kd, u64 t);
u64 take(Kd kd, u64 t);
u64 out_waiting(Kd kd, u64 t);
u64 out_take(Kd kd, u64 t);
void oput(Kd kd, u64 t, u64 byte);

// One output byte to the terminal's sink.
void emit(Kd kd, u64 t, u64 byte);
// n bytes at kernel address buf through output processing; n, or 0 when t
// is not a terminal in use.
u64 write_out(Kd kd, u64 t, u64 buf, u64 n);

// One figure of terminal t chosen by a tty_info_selector (system call 1101).
u64 info(Kd kd, u64 t, u64 what);

u64 window_of(Kd kd, u64 t);
void set_window(Kd kd, u64 t, u64 v);
u64 lflag(Kd kd, u64 t);
void set_lflag(Kd kd, u64 t, u64 v);
void set_pgrp(Kd kd, u64 t, u64 v);
u64 winsize_rows(Kd kd, u64 t);
u64 winsize_cols(Kd kd, u64 t);
u64 cc_get(Kd kd, u64 t, u64 i);
void cc_set(Kd kd, u64 t, u64 i, u64 v);

// Input through the line discipline: the signal number when the byte was a
// signal character (2, 3 or 20), else 0.
u64 push(Kd kd, u64 t, u64 byte);
u64 push_text(Kd kd, u64 t, u64 buf, u64 n);
void echo(Kd kd, u64 t, u64 byte);
void edit_push(Kd kd, u64 t, u64 byte);
void edit_commit(Kd kd, u64 t);
void edit_drop(Kd kd, u64 t);
void lput(Kd kd, u64 t, u64 byte);

// buf is the kernel copy of the caller's record (ioctl_size bytes); task is
// the caller, whose session bounds TIOCSPGRP.
u64 do_ioctl(Kd kd, u64 t, u64 request, u64 buf, u64 task);
// The line-discipline side of a new pair (its peer is the raw side) for
// share key `key` (sched::share_key), or COUNT when no two lines are free or
// the key's share is spent. A user holds at most USER_PAIRS pairs and leaves
// the lines of ROOT_PAIRS pairs to the host's root; the desktop's log
// terminal takes a line of the same table with no share.
constexpr u64 USER_PAIRS = shares::share_of(shares::T::pty_pairs), ROOT_PAIRS = shares::reserve_of(shares::T::pty_pairs);
static_assert(shares::size_of(shares::T::pty_pairs) == (COUNT - 1) / 2);
u64 alloc_pair(Kd kd, u64 key);
u64 alloc_log(Kd kd);
void set_winsize(Kd kd, u64 t, u64 rows, u64 cols);
u64 count(Kd kd);
u64 stats(Kd kd, u64 t);
// Open-file entries of a pair side come and go; when both sides of a pair
// have none left, the pair is free again.
void opened(Kd kd, u64 t);
void closed(Kd kd, u64 t);
// A pair whose open files could not be made.
void free_unopened(Kd kd, u64 t);

}  // namespace tty
