// Struts and the work area: the screen minus the strips panels reserve and
// minus the status band at the top.
#include "kernel/gfx/fb.hpp"
#include "kernel/serial.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"

namespace wm {

// Packs the edge + 1 into the low byte, so 0 means no strut, and puts the size above it. Edge 2
// with size 30 gives 3 | 30 << 8 = 7683. The counter grows on every accepted call, including
// clears.
u64 set_strut(Kd kd, u64 slot, u64 edge, u64 size) {
    if (!valid(kd, slot) || edge > 3 || size > 0xFFFFFF) return 0;
    win(kd, slot).strut = size == 0 ? 0 : (edge + 1) | size << 8;
    glob(kd).struts += 1;
    recalc_work(kd);
    return 1;
}

// Returns 0 both when there is no strut and for edge 0.
u64 win_strut_edge(Kd kd, u64 slot) {
    if (slot >= SLOTS || win(kd, slot).strut == 0) return 0;
    return (win(kd, slot).strut & 0xFF) - 1;
}

u64 win_strut_size(Kd kd, u64 slot) { return slot < SLOTS ? win(kd, slot).strut >> 8 : 0; }

void recalc_work(Kd kd) {
    Globals& g = glob(kd);
    u64 W = g.screen_w, H = g.screen_h;
    // The top starts below the band from fb::band unless struts are switched off; a top strut can
    // only raise it further.
    u64 left = 0, right = W, bottom = H, top = g.nostrut != 0 ? 0 : fb::band(kd);
    if (g.nostrut == 0) {
        for (u64 s = 0; s < SLOTS; ++s) {
            const Win& r = win(kd, s);
            // Free slots, hidden windows and windows without a strut reserve nothing.
            if (r.used == 0 || r.strut == 0 || (r.flags & F_HIDDEN) != 0) continue;
            u64 edge = (r.strut & 0xFF) - 1, t = r.strut >> 8;
            // Edges are 0 bottom, 1 top, 2 left and 3 right. A bottom or right strut at least as
            // large as the screen is ignored.
            if (edge == 0 && t < H && H - t < bottom) bottom = H - t;
            if (edge == 1 && t > top) top = t;
            if (edge == 2 && t > left) left = t;
            if (edge == 3 && t < W && W - t < right) right = W - t;
        }
    }
    // If fewer than 64 pixels remain in either direction, every reservation is dropped, the band
    // included. For example, W=1024 with a 1000-pixel left strut gives right 1024 < 1064, so the
    // full screen is used.
    if (right < left + 64 || bottom < top + 64) left = top = 0, right = W, bottom = H;
    g.work_x = left, g.work_y = top, g.work_w = right - left, g.work_h = bottom - top;
    g.workcalcs += 1;
    // The work area is stored before these calls, so they see the new values.
    refit_max(kd);
    hook::tile_area_work(kd);
    hook::tile_apply(kd);
}

void set_nostrut(Kd kd, bool on) {
    glob(kd).nostrut = on ? 1 : 0;
    recalc_work(kd);
}
bool nostrut(Kd kd) { return glob(kd).nostrut != 0; }
u64 work_x(Kd kd) { return glob(kd).work_x; }
u64 work_y(Kd kd) { return glob(kd).work_y; }
u64 work_w(Kd kd) { return glob(kd).work_w; }
u64 work_h(Kd kd) { return glob(kd).work_h; }
u64 struts(Kd kd) { return glob(kd).struts; }
u64 workcalcs(Kd kd) { return glob(kd).workcalcs; }

void work_say(Kd kd) {
    const Globals& g = glob(kd);
    serial::puts("wm: work x="), serial::dec(g.work_x);
    serial::puts(" y="), serial::dec(g.work_y);
    serial::puts(" w="), serial::dec(g.work_w);
    serial::puts(" h="), serial::dec(g.work_h);
    serial::puts("  schirm="), serial::dec(g.screen_w);
    serial::puts("x"), serial::dec(g.screen_h);
    serial::puts(" struts="), serial::dec(g.struts);
    serial::nl();
}

u64 on_screen_resize(Kd kd, u64 w, u64 h) {
    // Returns 0 before wm is ready or for a zero width or height.
    if (!ready(kd) || w == 0 || h == 0) return 0;
    glob(kd).screen_w = w, glob(kd).screen_h = h;
    blur_leeren(kd);
    recalc_work(kd);
    hook::tile_apply(kd);
    damage_all(kd);
    return 1;
}

}  // namespace wm
