// Drag to tile: while a window is dragged by its title bar the pointer picks
// a drop target (a band along an edge of the work area, or a side or the
// centre of a tiled window) shown by the preview frame; the drop inserts the
// window there. Dragging the edge of a tiled window moves the border to its
// neighbour instead.
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/serial.hpp"
#include "kernel/tile/tile.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"
#include "kernel/wm/wm_tile.hpp"

namespace wm {

namespace {

// The drag state lives in four words indexed by Drop: a target leaf plus one, its side, an edge
// zone from 1 to 4, and a flag set when tile_drag_begin pulled a tiled window out of the tree. The
// expected order is tile_drag_begin, then drag_hover on each pointer move, then tile_drag_end on
// the drop. drag_hover recomputes the target every time, and an edge band takes priority over any
// leaf under the pointer. The band is a fixed 16 pixels at every UI scale. tile_drag_resize is
// separate and turns pointer distance into tile::WHOLE units of the parent.
constexpr i64 BAND = 16;
enum Drop { DROP_LEAF = 0, DROP_SIDE = 1, EDGE_ZONE = 2, DRAGGED_OUT = 3 };
u64& dt(Kd kd, Drop i) { return glob(kd).drag_tile[i]; }
i64 sv(u64 v) { return narrow<i64>(v); }

}  // namespace

void tile_drag_begin(Kd kd, u64 slot) {
    // The flag, leaf and zone are cleared at the start of each drag. DROP_SIDE is only read
    // together with a nonzero DROP_LEAF, so it need not be cleared.
    dt(kd, DRAGGED_OUT) = dt(kd, DROP_LEAF) = dt(kd, EDGE_ZONE) = 0;
    if (tiled(kd, slot) == 0) return;
    save_geom(kd, slot);
    tile_release(kd, slot);
    dt(kd, DRAGGED_OUT) = 1;
}

u64 leaf_at(Kd kd, i64 x, i64 y) {
    u64 root = tile::root(kd), i = 0;
    // This returns the first visible leaf in depth-first order whose half-open rectangle holds the
    // point; leaves hidden behind a tab are skipped.
    for (u64 n = root; n != tile::NONE && i < tile::WALK; n = tile::dfs_next(kd, n, root), ++i) {
        if (tile::n_kind(kd, n) != 0 || tile::visible(kd, n) == 0) continue;
        i64 lx = sv(tile::n_x(kd, n)), ly = sv(tile::n_y(kd, n));
        if (lx <= x && x < lx + sv(tile::n_w(kd, n)) && ly <= y && y < ly + sv(tile::n_h(kd, n))) return n;
    }
    return tile::NONE;
}

void drag_hover(Kd kd, u64, i64 x, i64 y) {
    Globals& g = glob(kd);
    if (g.tile_on == 0) return;
    // The old preview is damaged before it is cleared and the new one after it is set, so both
    // rectangles are repainted.
    preview_damage(kd);
    g.preview_on = 0;
    dt(kd, DROP_LEAF) = dt(kd, EDGE_ZONE) = 0;
    i64 ax = sv(g.work_x), ay = sv(g.work_y), aw = sv(g.work_w), ah = sv(g.work_h);
    u64 zone = 0;
    // The bands are tested left, right, top, then bottom, so a corner counts as a side band. In a
    // 0,0 1000x800 area, x=10 gives zone 1 with a 500x800 preview. A right half starts at aw -
    // aw/2, so a width of 1001 gives x=501.
    if (x < ax + BAND) zone = 1, set_preview(kd, ax, ay, aw / 2, ah);
    else if (x >= ax + aw - BAND) zone = 2, set_preview(kd, ax + aw - aw / 2, ay, aw / 2, ah);
    else if (y < ay + BAND) zone = 3, set_preview(kd, ax, ay, aw, ah / 2);
    else if (y >= ay + ah - BAND) zone = 4, set_preview(kd, ax, ay + ah - ah / 2, aw, ah / 2);
    if (zone != 0) {
        dt(kd, EDGE_ZONE) = zone;
        preview_damage(kd);
        return;
    }
    u64 l = leaf_at(kd, x, y);
    if (l == tile::NONE) return;
    i64 lx = sv(tile::n_x(kd, l)), ly = sv(tile::n_y(kd, l)), lw = sv(tile::n_w(kd, l)), lh = sv(tile::n_h(kd, l));
    i64 dx = x - lx, dy = y - ly;
    u64 side;
    // The outer quarter on each side picks that half of the leaf, and the middle picks the whole
    // leaf. For a leaf at x 0 with width 400, dx=50 gives side 0 and dx=350 gives side 1 because
    // 1400 >= 1200.
    if (4 * dx < lw) side = 0, set_preview(kd, lx, ly, lw / 2, lh);
    else if (4 * dx >= 3 * lw) side = 1, set_preview(kd, lx + lw - lw / 2, ly, lw / 2, lh);
    else if (4 * dy < lh) side = 2, set_preview(kd, lx, ly, lw, lh / 2);
    else if (4 * dy >= 3 * lh) side = 3, set_preview(kd, lx, ly + lh - lh / 2, lw, lh / 2);
    else side = 4, set_preview(kd, lx, ly, lw, lh);
    // The leaf is stored plus one so that 0 means no leaf target.
    dt(kd, DROP_LEAF) = l + 1;
    dt(kd, DROP_SIDE) = side;
    preview_damage(kd);
}

void drag_klemmen(Kd kd, u64 slot) {
    const Globals& g = glob(kd);
    const Win& r = win(kd, slot);
    i64 x = r.x, y = r.y, ow = sv(outer_w(kd, slot)), oh = sv(outer_h(kd, slot));
    i64 ax = sv(g.work_x), ay = sv(g.work_y), aw = sv(g.work_w), ah = sv(g.work_h);
    // The outer frame is pulled back inside the work area. Right and bottom are checked first, so
    // a window larger than the area ends up at the top-left. With an area 1000 wide, x=900 and
    // ow=300 moves the window to 700.
    i64 nx = x + ow > ax + aw ? ax + aw - ow : x, ny = y + oh > ay + ah ? ay + ah - oh : y;
    if (nx < ax) nx = ax;
    if (ny < ay) ny = ay;
    if (nx == x && ny == y) return;
    move_win(kd, slot, nx, ny);
    serial::puts("wm: geklemmt id="), serial::dec(r.id);
    serial::puts(" x="), serial::dec(static_cast<u64>(nx));
    serial::puts(" y="), serial::dec(static_cast<u64>(ny));
    serial::puts(" vorx="), serial::dec(static_cast<u64>(x));
    serial::puts(" vory="), serial::dec(static_cast<u64>(y));
    serial::puts(" w="), serial::dec(static_cast<u64>(ow));
    serial::puts(" h="), serial::dec(static_cast<u64>(oh));
    serial::nl();
}

void rumpf_neu(Kd kd, u64 slot) {
    // The current size is sent again even when it has not changed.
    ev_push(kd, slot, EV_RESIZE, win(kd, slot).w, win(kd, slot).h, 0);
    damage_win(kd, slot);
}

void tile_drag_end(Kd kd, u64 slot) {
    Globals& g = glob(kd);
    // The phase is stored plus one so that 0 stays distinct.
    win(kd, slot).swing_phase = kstate::get(kd, 0) + 1;
    damage_win_lift(kd, slot);
    preview_damage(kd);
    g.preview_on = 0;
    drag_klemmen(kd, slot);
    rumpf_neu(kd, slot);
    // With tiling off the window simply stays where it was dropped.
    if (g.tile_on == 0) {
        dt(kd, DRAGGED_OUT) = 0;
        return;
    }
    if (dt(kd, EDGE_ZONE) != 0) {
        u64 n = tile::insert(kd, slot + 1);
        if (n != tile::NONE) {
            win(kd, slot).tile_leaf = n + 1;
            // Zones 1 to 4 map to snap directions 0 to 3.
            tile::snap(kd, n, dt(kd, EDGE_ZONE) - 1);
            tile_apply(kd);
            damage_all(kd);
        }
        dt(kd, DRAGGED_OUT) = dt(kd, EDGE_ZONE) = 0;
        return;
    }
    if (dt(kd, DROP_LEAF) != 0) {
        u64 t = dt(kd, DROP_LEAF) - 1, side = dt(kd, DROP_SIDE), n;
        // A centre drop inserts the window with side 1 and sets the new node's layout to 1.
        if (side == 4) {
            n = tile::insert_at(kd, t, 1, slot + 1);
            if (n != tile::NONE) tile::set_layout(kd, n, 1);
        } else {
            n = tile::insert_at(kd, t, side, slot + 1);
        }
        if (n != tile::NONE) {
            win(kd, slot).tile_leaf = n + 1;
            tile_apply(kd);
            damage_all(kd);
        }
        dt(kd, DRAGGED_OUT) = dt(kd, DROP_LEAF) = 0;
        return;
    }
    // With no target, a window pulled out of the tree is tiled again, while a window that was
    // floating stays floating.
    if (dt(kd, DRAGGED_OUT) == 1 && tile_take(kd, slot) != 0) damage_all(kd);
    dt(kd, DRAGGED_OUT) = dt(kd, DROP_LEAF) = 0;
}

void tile_drag_resize(Kd kd, u64 slot, i64 x, i64 y) {
    if (tiled(kd, slot) == 0) return;
    u64 leaf = win(kd, slot).tile_leaf - 1, p = tile::n_parent(kd, leaf);
    // Only a parent with layout 0 has a border that can be dragged.
    if (p == tile::NONE || tile::n_layout(kd, p) != 0) return;
    // A parent direction of 0 splits across, so the x axis is used.
    bool across = tile::n_dir(kd, p) == 0;
    i64 span = sv(across ? tile::n_w(kd, p) : tile::n_h(kd, p));
    i64 pos = across ? x - sv(tile::n_x(kd, leaf)) : y - sv(tile::n_y(kd, leaf));
    i64 size = sv(across ? tile::n_w(kd, leaf) : tile::n_h(kd, leaf));
    if (span == 0) return;
    // delta is the pointer's distance past the leaf's far edge. It is scaled to WHOLE units of the
    // parent's span, so with a span of 1000, a 20-pixel overshoot gives 20*WHOLE/1000. Integer
    // division turns tiny moves into 0, and those are ignored.
    i64 delta = pos - size;
    if (delta == 0) return;
    i64 d = delta * static_cast<i64>(tile::WHOLE) / span;
    if (d == 0) return;
    if (tile::resize_at(kd, leaf, d) == 0) return;
    tile_apply(kd);
    damage_tile(kd);
}

namespace hook {
void drag_hover(Kd kd, u64 slot, i64 px, i64 py) { wm::drag_hover(kd, slot, px, py); }
void tile_drag_resize(Kd kd, u64 slot, i64 px, i64 py) { wm::tile_drag_resize(kd, slot, px, py); }
}  // namespace hook

}  // namespace wm
