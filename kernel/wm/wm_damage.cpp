// The damage rectangle: the union of everything that changed on screen
// since the last compose run, always inside the screen.
#include "kernel/serial.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"

namespace wm {

// Adds a rectangle to the dirty area after clipping it to the screen. Before the window manager is
// ready the call does nothing. A rectangle that is empty after clipping adds nothing.
void damage(Kd kd, i64 x0, i64 y0, i64 x1, i64 y1) {
    Globals& g = glob(kd);
    if (g.ready == 0) return;
    // With nodirty set, any damage marks the whole screen.
    if (g.nodirty != 0) {
        damage_all(kd);
        return;
    }
    i64 sw = static_cast<i64>(g.screen_w), sh = static_cast<i64>(g.screen_h);
    x0 = imax(x0, 0), y0 = imax(y0, 0), x1 = imin(x1, sw), y1 = imin(y1, sh);
    if (x1 <= x0 || y1 <= y0) return;
    // Cached blurs overlapping the clipped rectangle are marked stale.
    hook::blur_touch(kd, x0, y0, x1, y1);
    u64 p = panel_win(kd);
    // A see-through panel (form entry 15 below 100, or a blur radius set) shows what lies beneath
    // it. Damage touching the panel is grown to the whole panel so it is redrawn in one piece.
    bool glassy = form_or(kd, 15, 100) < 100 || form(kd, 12) != 0;
    if (g.noglasgrow == 0 && glassy && p != NONE) {
        i64 px0 = win(kd, p).x, py0 = win(kd, p).y;
        i64 px1 = px0 + static_cast<i64>(outer_w(kd, p)), py1 = py0 + static_cast<i64>(outer_h(kd, p));
        if (px0 < x1 && x0 < px1 && py0 < y1 && y0 < py1) {
            x0 = imax(imin(x0, px0), 0), y0 = imax(imin(y0, py0), 0);
            x1 = imin(imax(x1, px1), sw), y1 = imin(imax(y1, py1), sh);
            g.panel_growths += 1;
            // Logs on the first growth and then every 500th.
            if (g.panel_growths == 1 || g.panel_growths % 500 == 0) schlieren_say(kd);
        }
    }
    u64 ux0 = static_cast<u64>(x0), uy0 = static_cast<u64>(y0), ux1 = static_cast<u64>(x1),
        uy1 = static_cast<u64>(y1);
    // The first damage sets the rectangle; later damage widens it to the union.
    if (g.dirty_on == 0) {
        g.dirty_x0 = ux0, g.dirty_y0 = uy0, g.dirty_x1 = ux1, g.dirty_y1 = uy1;
        g.dirty_on = 1;
    } else {
        if (ux0 < g.dirty_x0) g.dirty_x0 = ux0;
        if (uy0 < g.dirty_y0) g.dirty_y0 = uy0;
        if (ux1 > g.dirty_x1) g.dirty_x1 = ux1;
        if (uy1 > g.dirty_y1) g.dirty_y1 = uy1;
    }
}

// Marks the whole screen dirty and advances glass_gen.
void damage_all(Kd kd) {
    Globals& g = glob(kd);
    g.glass_gen += 1;
    // Whatever made the whole screen dirty may have changed what lies
    // under a cached blur.
    hook::blur_touch(kd, 0, 0, static_cast<i64>(g.screen_w), static_cast<i64>(g.screen_h));
    g.dirty_x0 = g.dirty_y0 = 0;
    g.dirty_x1 = g.screen_w, g.dirty_y1 = g.screen_h;
    g.dirty_on = 1;
}

// Damages a window's outer rectangle plus a margin. The extra +1 on the right and bottom reaches
// the edge pixel.
void damage_win(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return;
    hook::glass_touch(kd, slot);
    i64 m = 0;
    // When the window is decorated and form entry 1 or 4 is on, the margin is the larger of form
    // entries 2 and 5. With 12 and 8 the margin is 12.
    if (deko(kd, slot) && (form(kd, 1) != 0 || form(kd, 4) != 0))
        m = static_cast<i64>(form(kd, 2) > form(kd, 5) ? form(kd, 2) : form(kd, 5));
    const Win& r = win(kd, slot);
    damage(kd, imax(r.x - m, 0), imax(r.y - m, 0), r.x + static_cast<i64>(outer_w(kd, slot)) + m + 1,
           r.y + static_cast<i64>(outer_h(kd, slot)) + m + 1);
}

u64 dirty_x0(Kd kd) { return glob(kd).dirty_x0; }
u64 dirty_y0(Kd kd) { return glob(kd).dirty_y0; }
u64 dirty_x1(Kd kd) { return glob(kd).dirty_x1; }
u64 dirty_y1(Kd kd) { return glob(kd).dirty_y1; }
u64 glass_gen(Kd kd) { return glob(kd).glass_gen; }
u64 panel_growths(Kd kd) { return glob(kd).panel_growths; }
void set_noglasgrow(Kd kd, bool on) { glob(kd).noglasgrow = on ? 1 : 0; }

// Writes one serial line with the panel growth count, the panel alpha, the blur radius, the
// nodirty-growth switch and the overlap count.
void schlieren_say(Kd kd) {
    const Globals& g = glob(kd);
    serial::puts("wm: schlieren grow="), serial::dec(g.panel_growths);
    serial::puts(" alpha="), serial::dec(form_or(kd, 15, 100));
    serial::puts(" blur="), serial::dec(form(kd, 12));
    serial::puts(" aus="), serial::dec(g.noglasgrow);
    serial::puts(" unterpx="), serial::dec(g.panel_overlap);
    serial::nl();
}

}  // namespace wm
