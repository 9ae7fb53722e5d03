// The pointer shape the window manager shows: the application's wish, or a
// resize shape over the grips of a decorated window.
#include "kernel/drv/gpu/vgpu.hpp"
#include "kernel/gfx/cursor.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/wm/wm.hpp"

namespace wm {

namespace {
constexpr u16 ARROW[2][18] = {{0x0800, 0x0C00, 0x0A00, 0x0900, 0x0880, 0x0840, 0x0820, 0x0810, 0x0808, 0x0804,
                               0x080C, 0x0810, 0x0410, 0x0210, 0x0110, 0x0110, 0x0110, 0x01F0},
                              {0x0000, 0x0000, 0x0400, 0x0600, 0x0700, 0x0780, 0x07C0, 0x07E0, 0x07F0, 0x07F8,
                               0x07F0, 0x07E0, 0x03E0, 0x01E0, 0x00E0, 0x00E0, 0x00E0, 0x0000}};
constexpr u16 TEXT[2][18] = {{0x03FC, 0x03FC, 0x03FC, 0x00F0, 0x00F0, 0x00F0, 0x00F0, 0x00F0, 0x00F0, 0x00F0,
                              0x00F0, 0x00F0, 0x00F0, 0x00F0, 0x00F0, 0x03FC, 0x03FC, 0x03FC},
                             {0x0000, 0x01F8, 0x0060, 0x0060, 0x0060, 0x0060, 0x0060, 0x0060, 0x0060, 0x0060,
                              0x0060, 0x0060, 0x0060, 0x0060, 0x0060, 0x0060, 0x01F8, 0x0000}};

void show(Kd kd, u64 shape) {
    Globals& g = glob(kd);
    if (shape == g.shape) return;
    g.shape = shape;
    i64 s = static_cast<i64>(cur_w(kd)), x = static_cast<i64>(g.cur_x), y = static_cast<i64>(g.cur_y);
    damage(kd, x - s, y - s, x + s, y + s);
}
}  // namespace

// The pointer moved: only its old and new squares are damaged, the
// compositor paints it (a hardware cursor is moved by the device instead).
void move_pointer(Kd kd, u64 x, u64 y) {
    if (!ready(kd)) return;
    Globals& g = glob(kd);
    i64 n = static_cast<i64>(cur_w(kd));
    i64 ox = static_cast<i64>(g.cur_x) - static_cast<i64>(cur_ox(kd));
    i64 oy = static_cast<i64>(g.cur_y) - static_cast<i64>(cur_oy(kd));
    g.cur_x = x, g.cur_y = y;
    if (hwcur_an(kd)) {
        hwcur_bewegen(kd);
        return;
    }
    damage(kd, ox, oy, ox + n, oy + n);
    ox = static_cast<i64>(x) - static_cast<i64>(cur_ox(kd));
    oy = static_cast<i64>(y) - static_cast<i64>(cur_oy(kd));
    damage(kd, ox, oy, ox + n, oy + n);
}

// The device keeps the image of the shape last defined: a move with the
// same shape is one move command, a new shape one upload and definition.
void hwcur_bewegen(Kd kd) {
    if (!hwcur_an(kd)) return;
    const Globals& g = glob(kd);
    u64& shown = *reinterpret_cast<u64*>(kd + layout::WM4_HWCUR);
    u64 s = g.shape, n = cur_w(kd);
    if (vgpu::cursor_an(kd) && s == shown) {
        vgpu::cursor_bewegen(kd, g.cur_x, g.cur_y);
        return;
    }
    shown = s;
    vgpu::cursor_zeigen(kd, s, n, g.cur_x, g.cur_y, cur_ox(kd), cur_oy(kd));
}

u64 cur_w(Kd kd) { return cursor::size(uisc(kd)); }
u64 cur_h(Kd kd) { return cursor::size(uisc(kd)); }
u64 cur_ox(Kd kd) { return cursor::griff_x(glob(kd).shape, cur_w(kd)); }
u64 cur_oy(Kd kd) { return cursor::griff_y(glob(kd).shape, cur_w(kd)); }
u64 shape(Kd kd) { return glob(kd).shape; }

void set_shape(Kd kd, u64 s) {
    if (s > 8 || !ready(kd)) return;
    glob(kd).want_shape = s;
    show(kd, s);
}

void shape_intern(Kd kd, u64 s) {
    if (s > 8 || !ready(kd)) return;
    show(kd, s);
}

void margin_cursor(Kd kd, u64 slot, i64 x, i64 y) {
    const Globals& g = glob(kd);
    if (g.drag_win != 0 || g.resize_win != 0) return;
    u64 pick = g.want_shape;
    if (valid(kd, slot) && deko(kd, slot)) {
        const Win& r = win(kd, slot);
        i64 rx = x - r.x - static_cast<i64>(inx(kd, slot)), ry = y - r.y - static_cast<i64>(iny(kd, slot));
        i64 gr = static_cast<i64>(grip(kd)), w = static_cast<i64>(r.w), h = static_cast<i64>(r.h);
        bool right = w - gr <= rx && rx <= w, bottom = h - gr <= ry && ry <= h;
        if (rx >= 0 && ry >= 0) {
            if (right && bottom)
                pick = 5;
            else if (right)
                pick = 3;
            else if (bottom)
                pick = 4;
        }
    }
    shape_intern(kd, pick);
}

u64 cursor_row_of(u64 shape, u64 row, u64 layer) {
    if (row > 17) return 0;
    return (shape == 1 ? TEXT : ARROW)[layer == 0 ? 0 : 1][row];
}

u64 cursor_row(u64 row, u64 layer) { return cursor_row_of(0, row, layer); }

}  // namespace wm
