// Drags without a mouse for the demonstrations, and the swing a dragged
// window's image makes: it trails fast moves and settles after the drop.
#include "kernel/lib/kstate.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_tile.hpp"

namespace wm {

namespace {
i64 clamp48(i64 v) { return v < -48 ? -48 : (v > 48 ? 48 : v); }
i64 swing_effect(Kd kd) { return anim_off(kd) ? 0 : static_cast<i64>(form(kd, 11)); }
}  // namespace

bool is_dragged(Kd kd, u64 slot) { return glob(kd).drag_win == slot + 1; }

i64 abklingen(i64 v) {
    if (v == 0) return 0;
    i64 d = v * 250 / 1000;
    if (d == 0) return v > 0 ? v - 1 : v + 1;
    return v - d;
}

u64 swing_tick_win(Kd kd, u64 slot) {
    Win& r = win(kd, slot);
    i64 s = swing_effect(kd), x = r.x, y = r.y, dx = r.swing_x, dy = r.swing_y, nx = 0, ny = 0;
    if (s == 0) {
        r.swing_px = x, r.swing_py = y;
        if (dx == 0 && dy == 0) return 0;
        r.swing_x = r.swing_y = 0;
        r.swing_phase = 0;
        damage_win_lift(kd, slot);
        return 1;
    }
    if (is_dragged(kd, slot)) {
        i64 vx = x - r.swing_px, vy = y - r.swing_py;
        nx = abklingen(dx - vx * s / 100), ny = abklingen(dy - vy * s / 100);
        if (vx == 0 && nx > -2 && nx < 2) nx = 0;
        if (vy == 0 && ny > -2 && ny < 2) ny = 0;
    } else {
        if (r.swing_phase == 0 && dx == 0 && dy == 0) {
            r.swing_px = x, r.swing_py = y;
            return 0;
        }
        nx = abklingen(dx), ny = abklingen(dy);
        if (nx > -2 && nx < 2) nx = 0;
        if (ny > -2 && ny < 2) ny = 0;
        if (nx == 0 && ny == 0) r.swing_phase = 0;
    }
    nx = clamp48(nx), ny = clamp48(ny);
    r.swing_x = nx, r.swing_y = ny;
    r.swing_px = x, r.swing_py = y;
    if (nx == dx && ny == dy) return 0;
    damage_win_lift(kd, slot);
    return 1;
}

u64 swing_tick(Kd kd) {
    if (!ready(kd)) return 0;
    u64 n = 0;
    for (u64 s = 0; s < SLOTS; ++s) {
        if (!valid(kd, s) || swing_tick_win(kd, s) == 0) continue;
        ++n;
        glob(kd).swings += 1;
    }
    return n;
}

// The drag's start and end; a tiled window leaves the tree for the drag
// and the drop may put it back at a target (wm_tile_drag.cpp).
void drag_begin(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return;
    Win& r = win(kd, slot);
    r.swing_x = r.swing_y = 0;
    r.swing_phase = 0;
    r.swing_px = r.x, r.swing_py = r.y;
    damage_win_lift(kd, slot);
    tile_drag_begin(kd, slot);
}

// The dropped frame goes back into the work area; the pointer position is
// not used.
void drag_end(Kd kd, u64 slot, i64, i64) {
    if (!valid(kd, slot)) return;
    tile_drag_end(kd, slot);
}

void drag_begin_pub(Kd kd, u64 slot, i64 gx, i64 gy) {
    if (!valid(kd, slot)) return;
    drag_begin(kd, slot);
    glob(kd).drag_win = slot + 1;
    glob(kd).drag_dx = gx, glob(kd).drag_dy = gy;
}

void drag_end_pub(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return;
    glob(kd).drag_win = 0;
    drag_end(kd, slot, win(kd, slot).x, win(kd, slot).y);
}

i64 swing_dx(Kd kd, u64 slot) { return win(kd, slot).swing_x; }
i64 swing_dy(Kd kd, u64 slot) { return win(kd, slot).swing_y; }
u64 swings(Kd kd) { return glob(kd).swings; }
u64 drag_px(Kd kd) { return glob(kd).drag_px; }
i64 win_x_pub(Kd kd, u64 slot) { return win_x(kd, slot); }
i64 win_y_pub(Kd kd, u64 slot) { return win_y(kd, slot); }
u64 drag_lift_on(Kd kd) { return anim_off(kd) ? 0 : form(kd, 9); }
u64 drag_swing_on(Kd kd) { return static_cast<u64>(swing_effect(kd)); }
u64 lift_px(Kd kd, u64 slot) {
    u64 sc = drag_scale(kd, slot);
    if (sc == 1000) return 0;
    u64 a = outer_w(kd, slot) * (sc - 1000) / 1000, b = outer_h(kd, slot) * (sc - 1000) / 1000;
    return (a > b ? a : b) + 1;
}

}  // namespace wm
