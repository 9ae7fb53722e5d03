// The joints to the window manager's neighbours. The tiling tree, the
// plug-in registry and the glass and blur caches are not built yet: their
// joints do nothing, which is what the window manager sees while tiling is
// off, no plug-in is registered and no panel is translucent. Terminal
// windows get their cell grid here.
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/font.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"

namespace wm::hook {

void tile_init(Kd, u64, u64) {}
void tile_take(Kd, u64) {}
void tile_release(Kd kd, u64 slot) {
    if (slot < SLOTS) win(kd, slot).tile_leaf = 0;
}
void tile_area_work(Kd) {}
void tile_apply(Kd) {}
void tile_focus(Kd, u64) {}
void plug_init(Kd, bool) {}
void plug_notify(Kd, u64, u64, u64, u64) {}
void plug_sweep(Kd) {}
u64 title_old() { return 0; }
u64 selftest_quiet() { return 0; }
void glass_touch(Kd, u64) {}
void blur_touch(Kd, i64, i64, i64, i64) {}

u64 net_view(Kd kd, u64 task) { return netview::view_of(kd, task); }

// A cell grid of the built-in font's 8 x 16 cells (the TrueType terminal font
// is measured by its own painter), at most 4096 cells in one frame.
void term_setup(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return;
    Win& r = win(kd, slot);
    if (r.cells == 0) r.cells = mem::frame_run(kd, 1);
    r.cell_w = 8, r.cell_h = font::ROWS;
    r.cols = r.w / r.cell_w, r.rows = r.h / r.cell_h;
    while (r.cols * r.rows > 4096) r.rows -= 1;
    if (r.cells != 0) fill_words(r.cells, 0x2020202020202020, 4096 / 8);
    r.cursor_col = r.cursor_row = 0;
    fill(kd, slot, 0, 0, r.w, r.h, r.back_colour);
    term_redraw(kd, slot);
}

// Every cell in the built-in font: text colour on the background colour.
void term_redraw(Kd kd, u64 slot) {
    if (!valid(kd, slot) || win(kd, slot).kind != 1) return;
    const Win& r = win(kd, slot);
    if (r.cells == 0 || r.pixels == 0) return;
    u64 glyphs = reinterpret_cast<u64>(fb::st(kd).font);
    for (u64 row = 0; row < r.rows; ++row) {
        for (u64 col = 0; col < r.cols; ++col) {
            u64 ch = *reinterpret_cast<const u8*>(r.cells + row * r.cols + col);
            for (u64 y = 0; y < r.cell_h; ++y) {
                u64 bits = font::row(glyphs, ch, y);
                for (u64 x = 0; x < r.cell_w; ++x)
                    wpixel(kd, slot, col * r.cell_w + x, row * r.cell_h + y,
                           (bits >> (7 - x) & 1) != 0 ? r.text_colour : r.back_colour);
            }
        }
    }
}

}  // namespace wm::hook
