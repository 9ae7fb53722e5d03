// The status board's band: 25 numbered text lines at the top of the screen.
// Scale, columns, band height and every line's place follow from the
// framebuffer's current logical size, so a mode switch relayouts the next
// call. The board and the crash screen draw only through these.
#pragma once
#include "kernel/lib/types.hpp"

namespace wm {

constexpr u64 MESS_LINES = 25;
// Characters a board line keeps (the column is wide enough for one more).
constexpr u64 MESS_CHARS = 48;

u64 measure_lines();
u64 messk(Kd kd);
u64 messzeile_h(Kd kd);
u64 measure_width(Kd kd, u64 n);
u64 mess_kol(Kd kd);
u64 mess_projespalte(Kd kd);
u64 mess_vollbreite(Kd kd);
u64 messhoehe(Kd kd, u64 n);
u64 messzeile_x(Kd kd, u64 line);
u64 messzeile_y(Kd kd, u64 line);

u64 mess_gruen(Kd kd);
u64 mess_rot(Kd kd);
u64 mess_weiss(Kd kd);
u64 mess_gelb(Kd kd);
u64 mess_ampel(Kd kd, u64 v);

// Both draw into the drawing buffer and mark rows dirty; the caller opens
// the band around them and flushes.
void measure_reason(Kd kd, u64 n);
void messzeile(Kd kd, u64 line, u64 text, u64 len, u64 colour);

}  // namespace wm
