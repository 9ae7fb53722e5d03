// The display's boot face: the framebuffer bring-up stage with its "fb: "
// lines, its benches, the display report ("disp: ") and the display hold
// stage. The desktop session builds on these later.
#pragma once
#include "kernel/lib/types.hpp"

namespace kgui {

void graphics(Kd kd, u64 mbi);
void cursor_check(Kd kd);
void vmode_stage(Kd kd);
// The native file system from the first own root partition of the ATA
// master, for the desktop's fonts: 1 mounted, 0 not (the root window is then
// the whole disk again).
u64 gui_root_from_part(Kd kd);
void gfx_hold(Kd kd);
void gfx_user(Kd kd);
void power_screen(Kd kd);
// Selectors of the ring-3 program the desktop starts.
constexpr u64 U_FB = 13, U_WCLICK = 14;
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

// Fonts from the root file system and the glyph race's hooks.
constexpr u64 FONT_MIN = 12, FONT_MAX = 1048576;
constexpr u64 RACE_ARENA_FRAMES = 128;
constexpr u64 NO_RACE = ~0ull;  // the race's "no font"
u64 load_font(Kd kd, const char* path);

// The desktop's bring-up and its reports.
// early: brought up before the first program, the hold left to surface_hold.
void surface(Kd kd, bool early = false);
void surface_hold(Kd kd);
// The hold at the end of the bring-up ("wmhold"); probe_slot is the probe
// window or wm::NONE.
void hold(Kd kd, u64 probe_slot);
// "vgpuuhr": a corner patch that changes colour with the tick, drawn on
// every pass of a desktop loop so that each frame has something to present.
void uhr(Kd kd);
u64 kern_pairs(Kd kd, u64 f, u64 size);
void say_font(Kd kd, u64 f, u64 size, const char* name);
void say_glyph(Kd kd, u64 f, u64 size, u64 cp);
u64 glyph_sum(Kd kd, u64 slot);
void wm_bench(Kd kd, u64 font, u64 base);
void wm_bench2(Kd kd);
u64 grace_ready(Kd kd);
u64 grace_soll(Kd kd, u64 seed);
u64 grace_core(Kd kd, u64 core, u64 rounds, u64 expected);
void grace_cold(Kd kd);
// Starts the GUI-services test program ("wigapp=" or /bin/widgetdemo) and
// waits for its end; the task slot it had, 0 when it did not start.
u64 k15_start(Kd kd);
// Waits for the program k15_start started (slot) to end and reaps it.
u64 k15_wait(Kd kd, u64 slot);

// The tiling stage and its demonstration.
void tile_stage(Kd kd, u64 w, u64 h);
u64 tile_conf(Kd kd);
void tile_build(Kd kd, u64 n, u64 w, u64 h);
u64 tile_time(Kd kd, u64 n, u64 w, u64 h, u64 check);
void tile_shot(Kd kd, u64 w, u64 h);
void tile_arrange(Kd kd, u64 a, u64 b, u64 c, u64 d, u64 tabs);
u64 tile_dirty(Kd kd);
void tile_paint(Kd kd, u64 slot, u64 colour);
void tile_say(Kd kd, u64 slot, const char* t1, const char* t2, const char* t3, const char* t4);

}  // namespace kgui
