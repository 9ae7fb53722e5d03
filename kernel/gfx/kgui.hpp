// The display's boot face: the framebuffer bring-up stage with its "fb: "
// lines, its benches, the display report ("disp: ") and the display hold
// stage. The desktop session builds on these later.
#pragma once
#include "kernel/lib/types.hpp"

namespace kgui {

void graphics(Kd kd, u64 mbi);
void cursor_check(Kd kd);
void vmode_stage(Kd kd);
void gfx_hold(Kd kd);
void display_hold(Kd kd);
void disp_bench(Kd kd);
void disp_switch(Kd kd, u64 w, u64 h);
void disp_own(Kd kd, u64 w, u64 h, u64 bpp);
void disp_wait(Kd kd, u64 ms);
void confirm_lines(Kd kd, u64 ms);
void gfx_bench(Kd kd, u64 back);
u64 bench_line(Kd kd);
void paint_bench(Kd kd);
void durchsatz(Kd kd);
void pattern(Kd kd, const char* header, const char* second);
u64 testimage_header(char* buf);
u64 us_of(Kd kd, u64 cycles);
u64 bnum(bool b);
void leser_tick(Kd kd);

}  // namespace kgui
