// The ANSI interpreter of the text console: every byte the kernel writes to
// its serial line also reaches the framebuffer console through here, so that
// cursor movement, erasing, reverse video and the cursor's visibility take
// effect on the screen while the serial line gets the bytes unchanged.
#pragma once
#include "kernel/lib/types.hpp"

namespace ansi {

// ansi_state fields (word index).
namespace f {
constexpr u64 state = 0, count = 1, privat = 2, seqs = 3, reverse = 4, flush_pending = 5, params = 6;
}
constexpr u64 PARAMS = 8;

void echo(u64 byte);
void feed(Kd kd, u64 byte);
void run(Kd kd, u64 final);
void wipe(Kd kd, u64 c0, u64 r0, u64 c1, u64 r1);
void settle(Kd kd);
void apply_color(Kd kd);
u64 fg(Kd kd);
u64 bg(Kd kd);
u64 par(Kd kd, u64 i);
void set_par(Kd kd, u64 i, u64 v);
u64 par_or(Kd kd, u64 i, u64 dflt);
u64 g(Kd kd, u64 field);
void s(Kd kd, u64 field, u64 v);
bool active(Kd kd);
u64 seqs(Kd kd);

}  // namespace ansi
