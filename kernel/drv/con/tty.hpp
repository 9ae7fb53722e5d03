// Terminals: eight fixed records in kdata, terminal 0 the console. What
// exists so far is the record, its reset and start-up, the rings as readers
// see them, and process output (write_out, emit); the line discipline
// (push, echo, edit line), the ioctls and pseudo-terminal pairs come later.
#pragma once
#include "kernel/lib/types.hpp"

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
              in_ring = 0x108, out_ring = 0x308, edit = 0x508;
}  // namespace f

// tty_globals words.
constexpr u64 G_UP = 0, G_SIGNALS = 1, G_PUSHED = 2;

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

}  // namespace tty
