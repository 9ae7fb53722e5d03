// What tiling paints that belongs to no window: the bars of tabbed and
// stacked boxes (one cell per child, the shown child marked) and the
// three-pixel frame that previews where a dragged window will land.
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/ttf.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/tile/tile.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_tile.hpp"

namespace wm {

namespace {

i64 sx(u64 v) { return narrow<i64>(v); }
u64 ux(i64 v) { return narrow<u64>(v); }

}  // namespace

// Walks the tile tree depth-first from the root, stopping after tile::WALK nodes, and gives a bar
// to each node whose kind is 1 and whose layout is non-zero. The clip rectangle is half-open: x0
// and y0 lie inside it, x1 and y1 do not.
void paint_bars(Kd kd, i64 x0, i64 y0, i64 x1, i64 y1) {
    u64 root = tile::root(kd);
    if (root == tile::NONE) return;
    u64 i = 0;
    for (u64 n = root; n != tile::NONE && i < tile::WALK; n = tile::dfs_next(kd, n, root), ++i)
        if (tile::n_kind(kd, n) == 1 && tile::n_layout(kd, n) != 0) paint_bar_of(kd, n, x0, y0, x1, y1);
}

// Child i's cell comes from tile::tab_* with the same i that counts the walk. Each cell is cut to
// the clip before it is filled. A separator goes on the cell's last column and last row only when
// that line lies inside the clip. For example, tx=100, tw=80 and x1=150 cut the cell to 100..150,
// so column 179 gets no separator.
void paint_bar_of(Kd kd, u64 box, i64 x0, i64 y0, i64 x1, i64 y1) {
    u64 font = font_ui(kd), px = px_ui(kd);
    u64 active = tile::n_active(kd, box), i = 0;
    for (u64 k = tile::n_first(kd, box); k != tile::NONE && i < tile::WALK; k = tile::n_next(kd, k), ++i) {
        i64 tx = sx(tile::tab_x(kd, box, i)), ty = sx(tile::tab_y(kd, box, i));
        i64 tw = sx(tile::tab_w(kd, box, i)), th = sx(tile::tab_h(kd, box, i));
        bool shown = k == active;
        // Deco entries 4 and 5 colour the shown child's back and text, and 1 and 2 colour the
        // others.
        u64 back = deco(kd, shown ? 4 : 1), text = deco(kd, shown ? 5 : 2);
        i64 cx0 = imax(tx, x0), cy0 = imax(ty, y0), cx1 = imin(tx + tw, x1), cy1 = imin(ty + th, y1);
        if (cx0 >= cx1 || cy0 >= cy1) continue;
        fb::fill(kd, ux(cx0), ux(cy0), ux(cx1 - cx0), ux(cy1 - cy0), back);
        u64 sep = deco(kd, 0);
        if (tw > 1 && tx + tw - 1 >= x0 && tx + tw - 1 < x1)
            fb::fill(kd, ux(tx + tw - 1), ux(cy0), 1, ux(cy1 - cy0), sep);
        if (th > 1 && ty + th - 1 >= y0 && ty + th - 1 < y1)
            fb::fill(kd, ux(cx0), ux(ty + th - 1), ux(cx1 - cx0), 1, sep);
        // A font value of 4 or more paints no titles.
        if (font >= 4) continue;
        u64 l = tile::first_leaf(kd, k);
        if (l == tile::NONE) continue;
        u64 c = tile::n_client(kd, l);
        // Client numbers are slot + 1, and 0 means none, so c - 1 is the slot.
        if (c == 0 || c > SLOTS) continue;
        // The text starts 6 pixels in. Its baseline sits 3 pixels plus the ascent below the cell
        // top. It is clipped to the cut cell and ends 4 pixels before the cell's right edge.
        title_text(kd, c - 1, font, tx + 6, ty + 3 + ttf::ascent(kd, font, px), text, cx0, cy0, cx1, cy1,
                   tx + tw - 4);
    }
}

void pv_line(Kd kd, i64 x, i64 y, i64 w, i64 h, u64 colour, i64 x0, i64 y0, i64 x1, i64 y1) {
    i64 left = imax(x, x0), top = imax(y, y0), right = imin(x + w, x1), bottom = imin(y + h, y1);
    if (right <= left || bottom <= top) return;
    fb::fill(kd, ux(left), ux(top), ux(right - left), ux(bottom - top), colour);
}

// Draws three one-pixel rings, each inset one pixel further: for w=10 the top lines are 10, 8 and
// 6 wide. Sizes are read back as i64, so a size stored from a negative i64 comes out negative and
// nothing is drawn.
void paint_preview(Kd kd, i64 x0, i64 y0, i64 x1, i64 y1) {
    const Globals& g = glob(kd);
    i64 x = g.preview_x, y = g.preview_y;
    i64 w = static_cast<i64>(g.preview_w), h = static_cast<i64>(g.preview_h);
    if (w < 1 || h < 1) return;
    u64 c = deco(kd, 3);
    for (i64 i = 0; i < 3; ++i) {
        pv_line(kd, x + i, y + i, w - 2 * i, 1, c, x0, y0, x1, y1);
        pv_line(kd, x + i, y + h - 1 - i, w - 2 * i, 1, c, x0, y0, x1, y1);
        pv_line(kd, x + i, y + i, 1, h - 2 * i, c, x0, y0, x1, y1);
        pv_line(kd, x + w - 1 - i, y + i, 1, h - 2 * i, c, x0, y0, x1, y1);
    }
}

// Only stores the rectangle and marks it on; no area is damaged here.
void set_preview(Kd kd, i64 x, i64 y, i64 w, i64 h) {
    Globals& g = glob(kd);
    g.preview_x = x, g.preview_y = y;
    g.preview_w = static_cast<u64>(w), g.preview_h = static_cast<u64>(h);
    g.preview_on = 1;
}

// Damages the rectangle from its corners x, y to x + w, y + h, and does nothing while the preview
// is off.
void preview_damage(Kd kd) {
    const Globals& g = glob(kd);
    if (g.preview_on != 1) return;
    i64 x = g.preview_x, y = g.preview_y;
    damage(kd, x, y, x + static_cast<i64>(g.preview_w), y + static_cast<i64>(g.preview_h));
}

}  // namespace wm
