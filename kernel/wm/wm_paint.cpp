// Painting one window into the drawing buffer: frame, title bar with its
// caption buttons (glyphs from a per-size mask cache drawn with the UI
// core), title text, client rows (opaque, translucent glass, rounded), and
// the rounded edges of undecorated windows.
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/ttf.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/netmark.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"
#include "lib/ecke.hpp"
#include "lib/fui/core.hpp"
#include "lib/utf8.hpp"

namespace wm {

namespace {

i64 s(u64 v) { return static_cast<i64>(v); }
u64 u(i64 v) { return static_cast<u64>(v); }

// Caption glyph cache words, after the four masks.
namespace cg {
// VALID holds one build flag per mask at byte offsets 0, 8, 16 and 24. They are followed by the
// side length the masks were built at, the hit count and the build count.
constexpr u64 VALID = 0, SIZE = 4 * 8, HITS = 5 * 8, BUILDS = 6 * 8;
// Each of the four mask areas is 6400 bytes. The UI core first draws into it at 4 bytes per pixel,
// and cg_dampf then squeezes that to 1 byte per pixel.
constexpr u64 AREA = 6400;
}  // namespace cg
u64 cgw(Kd kd) { return kd + layout::WM2_CAP_WORDS; }
u64 cg_area(Kd kd, u64 k) { return kd + layout::WM2_CAP_MASKS + k * cg::AREA; }

// Title counters: clipped, largest hidden height, left of clip.
u64 tw(Kd kd) { return kd + layout::WM2_TITLE_WORDS; }

// Address of pixel (x, y) in the drawing buffer, at 4 bytes per pixel. x and y must not be
// negative.
u32* dst_px(Kd kd, i64 x, i64 y) {
    return reinterpret_cast<u32*>(fb::draw_at(kd) + u(y) * fb::pitch(kd) + u(x) * 4);
}

// The distance of a row from the nearer horizontal edge of a window of
// height h starting at y.
i64 edge_dist(i64 yy, i64 y, i64 h) { return imin(yy - y, y + h - 1 - yy); }

}  // namespace

// ---- row writers ----

void fb_row(Kd kd, i64 x, i64 y, u64 src, u64 n) {
    // A row above band_lo is skipped whole. Otherwise n pixels are copied with no horizontal clip,
    // so the caller must already have clipped x and n.
    if (y < 0 || u(y) < fb::band_lo(kd) || n == 0) return;
    u32* d = dst_px(kd, x, y);
    const u32* p = reinterpret_cast<const u32*>(src);
    for (u64 i = 0; i < n; ++i) d[i] = p[i];
}

// Brightness from 0 to 255 as a weighted sum of red, green and blue (299, 587 and 114 per mille).
// White 0xFFFFFF gives 255.
u64 hell_von(u64 c) { return (299 * (c >> 16 & 0xFF) + 587 * (c >> 8 & 0xFF) + 114 * (c & 0xFF)) / 1000; }

u64 glass_mix(u64 b, u64 p, u64 g, u64 A, u64 m) { return glass_mix_at(0, b, p, g, A, m); }

void fb_row_mix(Kd kd, i64 x, i64 y, u64 src, u64 n, u64 a) {
    // An alpha of 255 or more counts as opaque, so the plain copy is used.
    if (a >= 255) {
        fb_row(kd, x, y, src, n);
        return;
    }
    if (y < 0 || u(y) < fb::band_lo(kd)) return;
    u32* d = dst_px(kd, x, y);
    const u32* p = reinterpret_cast<const u32*>(src);
    for (u64 i = 0; i < n; ++i) d[i] = static_cast<u32>(blend(d[i], p[i], a));
}

void fb_row_a(Kd kd, i64 x, i64 y, u64 src, u64 n, u64 A, u64 g, u64 bg, u64 m) {
    if (y < 0 || u(y) < fb::band_lo(kd)) return;
    u32* d = dst_px(kd, x, y);
    const u32* p = reinterpret_cast<const u32*>(src);
    const u32* b = reinterpret_cast<const u32*>(bg);
    // With no background row, the pixel already in the drawing buffer serves as the backdrop for
    // the glass mix.
    for (u64 i = 0; i < n; ++i) d[i] = static_cast<u32>(glass_mix_at(kd, b != nullptr ? b[i] : d[i], p[i], g, A, m));
}

// ---- caption glyph cache ----

u64 cg_slot(Kd kd, u64 button, u64 slot) {
    // Mask slot 3 holds the restore glyph, so the maximize and restore glyphs each keep their own
    // mask. Buttons 0, 1 and 2 otherwise map to slots 0, 1 and 2.
    if (button == 1 && is_max(kd, slot)) return 3;
    return button < 4 ? button : 0;
}

void cg_mal(Kd kd, const core::Target* t, u64 button, u64 slot, u64 size, u64 scale) {
    // The glyph is drawn in white on a cleared target. Only whether a pixel was touched matters,
    // because cg_dampf reduces it to an on/off mask.
    if (button == 0) core::cap_minimize(t, 0, 0, size, scale, 0xFFFFFF);
    else if (button == 1 && is_max(kd, slot)) core::cap_restore(t, 0, 0, size, scale, 0xFFFFFF);
    else if (button == 1) core::cap_maximize(t, 0, 0, size, scale, 0xFFFFFF);
    else core::cap_close(t, 0, 0, size, scale, 0xFFFFFF);
}

void cg_dampf(Kd kd, u64 k, u64 size) {
    u8* a = reinterpret_cast<u8*>(cg_area(kd, k));
    // Squeezes the area in place: byte p records whether the low byte of 32-bit pixel p is
    // nonzero. Since 4p >= p, writing byte p never overwrites a pixel that is still to be read.
    for (u64 p = 0; p < size * size; ++p) a[p] = a[4 * p] != 0 ? 0xFF : 0;
}

bool cg_bau(Kd kd, u64 k, u64 button, u64 slot, u64 size, u64 scale) {
    // Rejects a slot past the four masks, and a size of 0 or one too large for a mask.
    if (k > 3 || size == 0 || size > MASK_SIDE) return false;
    u64 w = cgw(kd);
    // Cache hit: same size, and this mask is already built.
    if (kstate::get(w, cg::SIZE) == size && kstate::get(w, cg::VALID + 8 * k) != 0) {
        kstate::add(w, cg::HITS, 1);
        return true;
    }
    // A different size makes all four masks invalid, because they were drawn at the old size.
    if (kstate::get(w, cg::SIZE) != size) {
        kstate::set(w, cg::SIZE, size);
        for (u64 i = 0; i < 4; ++i) kstate::set(w, cg::VALID + 8 * i, 0);
    }
    core::Target t{};
    core::target_new(&t, cg_area(kd, k), size, size, size * 4);
    core::fill_rect(&t, 0, 0, size, size, 0);
    cg_mal(kd, &t, button, slot, size, scale);
    cg_dampf(kd, k, size);
    kstate::set(w, cg::VALID + 8 * k, 1);
    kstate::add(w, cg::BUILDS, 1);
    return true;
}

u64 cap_glyph_treffer(Kd kd) { return kstate::get(cgw(kd), cg::HITS); }
u64 cap_glyph_bauten(Kd kd) { return kstate::get(cgw(kd), cg::BUILDS); }

void cap_px(Kd kd, i64 x, i64 y, u64 pixel, i64 vx0, i64 vy0, i64 vx1, i64 vy1) {
    // Draws only inside the visible rectangle [vx0, vx1) x [vy0, vy1), and only at non-negative
    // coordinates.
    if (x < vx0 || x >= vx1 || y < vy0 || y >= vy1 || x < 0 || y < 0) return;
    fb::pixel(kd, u(x), u(y), pixel);
}

void cap_h(Kd kd, i64 x, i64 y, u64 n, u64 pixel, i64 vx0, i64 vy0, i64 vx1, i64 vy1) {
    for (u64 i = 0; i < n; ++i) cap_px(kd, x + s(i), y, pixel, vx0, vy0, vx1, vy1);
}

void cap_box(Kd kd, i64 x, i64 y, u64 w, u64 h, u64 pixel, i64 vx0, i64 vy0, i64 vx1, i64 vy1) {
    if (w == 0 || h == 0) return;
    cap_h(kd, x, y, w, pixel, vx0, vy0, vx1, vy1);
    // The bottom edge is at y + h - 1. When h is 1 it lies on the top edge, and the side loop then
    // draws nothing.
    cap_h(kd, x, y + s(h) - 1, w, pixel, vx0, vy0, vx1, vy1);
    for (u64 j = 1; j + 1 < h; ++j) {
        cap_px(kd, x, y + s(j), pixel, vx0, vy0, vx1, vy1);
        cap_px(kd, x + s(w) - 1, y + s(j), pixel, vx0, vy0, vx1, vy1);
    }
}

void cap_box_thick(Kd kd, i64 x, i64 y, u64 w, u64 h, u64 t, u64 pixel, i64 vx0, i64 vy0, i64 vx1, i64 vy1) {
    if (w == 0 || h == 0) return;
    for (u64 k = 0; k < t; ++k) {
        cap_h(kd, x, y + s(k), w, pixel, vx0, vy0, vx1, vy1);
        cap_h(kd, x, y + s(h) - 1 - s(k), w, pixel, vx0, vy0, vx1, vy1);
        // Every ring draws full-height side columns, so corner pixels are set more than once.
        for (u64 j = 0; j < h; ++j) {
            cap_px(kd, x + s(k), y + s(j), pixel, vx0, vy0, vx1, vy1);
            cap_px(kd, x + s(w) - 1 - s(k), y + s(j), pixel, vx0, vy0, vx1, vy1);
        }
    }
}

void cap_glyph(Kd kd, u64 button, i64 x, i64 y, u64 pixel, u64 slot, i64 vx0, i64 vy0, i64 vx1, i64 vy1) {
    // Glyphs measure 10 pixels per UI scale step, so scale 2 gives a 20 by 20 mask.
    u64 sc = uisc(kd), size = 10 * sc;
    if (size < 1 || sc < 1 || size > MASK_SIDE) return;
    u64 k = cg_slot(kd, button, slot);
    if (!cg_bau(kd, k, button, slot, size, sc)) return;
    const u8* m = reinterpret_cast<const u8*>(cg_area(kd, k));
    for (u64 j = 0; j < size; ++j)
        for (u64 i = 0; i < size; ++i)
            if (m[j * size + i] != 0) cap_px(kd, x + s(i), y + s(j), pixel, vx0, vy0, vx1, vy1);
}

// ---- title bar and caption buttons ----

u64 grad_room(u64 base, u64 depth) {
    // The depth is capped at the smallest channel of base. Example: base 0x406080 with depth 0x50
    // gives min(0x40, 0x50) = 0x40.
    u64 m = base >> 16 & 0xFF;
    if ((base >> 8 & 0xFF) < m) m = base >> 8 & 0xFF;
    if ((base & 0xFF) < m) m = base & 0xFF;
    return depth < m ? depth : m;
}

// A focused window takes colour entry 4 for its title and 5 for its text. Other windows take
// entries 1 and 2.
u64 deco_title(Kd kd, u64 slot) { return deco_rgb(kd, focus(kd) == slot ? 4 : 1); }
u64 deco_schrift(Kd kd, u64 slot) { return deco_rgb(kd, focus(kd) == slot ? 5 : 2); }

namespace {
// Height of the title area: the title height less the top border and the separator row.
i64 title_area_h(Kd kd) { return s(title_h(kd)) - 1 - s(border(kd)); }
// The outer corner radius (form 0) less the border, so the title's curve sits inside the frame's
// curve. It never exceeds the title area's height. Example: form 0 = 8 and border 2 give 6.
i64 title_radius(Kd kd) {
    i64 f0 = s(form(kd, 0)), b = s(border(kd)), r = f0 > b ? f0 - b : 0;
    return imin(r, title_area_h(kd));
}
}  // namespace

void paint_title(Kd kd, u64 slot, i64 x, i64 y, i64 ow, u64 title_px, u64, i64 vx0, i64 vy0, i64 vx1, i64 vy1) {
    i64 b = s(border(kd)), th = title_area_h(kd), ax = x + b, ay = y + b, aw = ow - 2 * b;
    // Nothing is drawn when the border leaves no width or no title height.
    if (aw < 1 || th < 1) return;
    u64 a = deco_alpha(kd);
    i64 r = title_radius(kd);
    u64 depth = form(kd, 6), base = deco_title(kd, slot);
    // A depth of 0 (form 6), or a base colour with a zero channel, gives a flat title.
    u64 g = depth == 0 ? 0 : grad_room(base, depth);
    if (g == 0) {
        fill_round(kd, ax, ay, aw, th, r, title_px, a, vx0, vy0, vx1, vy1);
        // fill_round rounds the corners. The second fill covers everything below the first r rows
        // with square corners, so only the top corners stay rounded.
        if (r > 0) fill_clip(kd, ax, ay + r, aw, th - r, title_px, a, vx0, vy0, vx1, vy1);
        return;
    }
    // The rounded top rows take the full shade g. From row r down, the shade falls linearly to 0
    // at the last row. Example: th=21, g=40 gives row 10 a shade of 40*10/20 = 20.
    fill_round(kd, ax, ay, aw, th, r, rgb24(kd, shade24(base, g, false)), a, vx0, vy0, vx1, vy1);
    for (i64 i = r; i < th; ++i) {
        u64 step = th > 1 ? g * u(th - 1 - i) / u(th - 1) : 0;
        fill_clip(kd, ax, ay + i, aw, 1, rgb24(kd, shade24(base, step, false)), a, vx0, vy0, vx1, vy1);
    }
}

u64 cap_at(Kd kd, u64 slot, i64 px, i64 py) {
    // 3 means no button: the slot is invalid or undecorated, or form 7 turns caption buttons off.
    if (!valid(kd, slot) || !deko(kd, slot) || form(kd, 7) == 0) return 3;
    const Win& r = win(kd, slot);
    i64 b = s(border(kd)), th = title_area_h(kd), bx = cap_x0(kd, slot), cw = s(cap_w(kd));
    if (py < r.y + b || py >= r.y + b + th || px < bx || px >= bx + 3 * cw) return 3;
    // Each button is cw wide starting at bx. In the order cg_mal draws them: 0 is minimize, 1 is
    // maximize or restore, 2 is close.
    return u((px - bx) / cw);
}

void cap_face(Kd kd, i64 bx, i64 by, i64 h, i64 r, u64 pixel, bool close, i64 vx0, i64 vy0, i64 vx1, i64 vy1) {
    u64 a = deco_alpha(kd);
    i64 w = s(cap_w(kd));
    // Only the close button is rounded. After fill_round, the two fills square off every corner
    // except the top right.
    if (close && r > 0) {
        fill_round(kd, bx, by, w, h, r, pixel, a, vx0, vy0, vx1, vy1);
        fill_clip(kd, bx, by, w - r, r, pixel, a, vx0, vy0, vx1, vy1);
        fill_clip(kd, bx, by + r, w, h - r, pixel, a, vx0, vy0, vx1, vy1);
    } else {
        fill_clip(kd, bx, by, w, h, pixel, a, vx0, vy0, vx1, vy1);
    }
}

void paint_caption(Kd kd, u64 slot, i64, i64 y, i64, u64, u64 text_px, i64 vx0, i64 vy0, i64 vx1, i64 vy1) {
    i64 b = s(border(kd)), th = title_area_h(kd), bx = cap_x0(kd, slot), by = y + b, cw = s(cap_w(kd));
    if (th < 1) return;
    i64 f0 = s(form(kd, 0)), rr = f0 > b ? f0 - b : 0;
    u64 hover = cap_hover(kd), sc = uisc(kd);
    i64 gs = s(10 * sc);
    for (u64 i = 0; i < 3; ++i) {
        u64 glyph = text_px;
        i64 x = bx + s(i) * cw;
        // cap_hover stores slot*4 + button + 1, with 0 meaning no button. For example, hover 10
        // means slot 2, button 1.
        if (hover != 0 && hover - 1 == slot * 4 + i) {
            if (i == 2) {
                // A hovered close button takes colour entries 6 and 7, the same pair as the plain
                // close box. The other buttons get a face mixed from the title and text colours.
                cap_face(kd, x, by, th, rr, deco(kd, 6), true, vx0, vy0, vx1, vy1);
                glyph = deco(kd, 7);
            } else {
                u64 face = rgb24(kd, mix24(deco_title(kd, slot), deco_schrift(kd, slot), 12));
                cap_face(kd, x, by, th, rr, face, false, vx0, vy0, vx1, vy1);
            }
        }
        // (cw - gs)/2 centres the glyph. Example: cw 46 and gs 20 give an offset of 13.
        cap_glyph(kd, i, x + (cw - gs) / 2, by + (th - gs) / 2, glyph, slot, vx0, vy0, vx1, vy1);
    }
}

void damage_caption(Kd kd, u64 slot) {
    if (!valid(kd, slot) || !deko(kd, slot)) return;
    i64 bx = cap_x0(kd, slot), y = win(kd, slot).y;
    // Damages the strip of all three buttons, from below the top border to the separator row.
    damage(kd, bx, y + s(border(kd)), bx + s(3 * cap_w(kd)), y + s(title_h(kd)) - 1);
}

void cap_track(Kd kd, u64 slot, i64 px, i64 py) {
    Globals& g = glob(kd);
    u64 b = slot < SLOTS ? cap_at(kd, slot, px, py) : 3;
    // Same encoding as cap_hover. It is 0 when the pointer is over no button or the slot is out of
    // range.
    u64 now = b < 3 ? slot * 4 + b + 1 : 0;
    u64 old = g.cap_hover;
    // Repaints only on a change. Both the old and the new window's buttons are damaged, so moving
    // from one window's button to another's also clears the old highlight.
    if (now == old) return;
    g.cap_hover = now;
    if (old != 0) damage_caption(kd, (old - 1) / 4);
    if (now != 0) damage_caption(kd, (now - 1) / 4);
}

// ---- title text ----

void fb_glyph(Kd kd, u64 g, i64 pen_x, i64 base, u64 colour, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    u64 w = ttf::g_w(kd, g), h = ttf::g_h(kd, g);
    // The bitmap's top-left corner comes from the pen plus the left bearing, and from the baseline
    // minus the top bearing. Each coverage value blends the colour over the pixel already in the
    // buffer.
    i64 x0 = pen_x + ttf::g_left(kd, g), y0 = base - ttf::g_top(kd, g);
    for (u64 r = 0; r < h; ++r) {
        i64 y = y0 + s(r);
        if (y < cy0 || y >= cy1) continue;
        for (u64 c = 0; c < w; ++c) {
            i64 x = x0 + s(c);
            if (x < cx0 || x >= cx1) continue;
            u64 a = ttf::g_pixel(kd, g, c, r);
            if (a == 0 || x < 0 || y < 0) continue;
            fb::pixel(kd, u(x), u(y), blend(fb::get_pixel(kd, u(x), u(y)), colour, a));
        }
    }
}

void title_text(Kd kd, u64 slot, u64 font, i64 x, i64 base, u64 colour, i64 cx0, i64 cy0, i64 cx1, i64 cy1,
                i64 limit) {
    u64 size = glob(kd).px_ui, t = tw(kd);
    if (x < cx0) kstate::add(t, 16, 1);
    i64 top = base - ttf::ascent(kd, font, size), band = s(fb::band_lo(kd));
    // Example: band_lo 100 and a top at 94 count one clipped title, and raise word 8 to 6 if it
    // was lower.
    if (top < band) {
        kstate::add(t, 0, 1);
        if (u(band - top) > kstate::get(t, 8)) kstate::set(t, 8, u(band - top));
    }
    const u8* text = win(kd, slot).title;
    // The pen is kept in 26.6 fixed point (64 units per pixel) to match kern26 and advance26. The
    // shift by 6 turns it back into whole pixels.
    i64 pen = x * 64;
    u64 prev = 0;
    for (u64 i = 0; i < TITLE_LEN - 1;) {
        u64 step = utf8::next(text, TITLE_LEN - 1, i);
        u64 cp = utf8::cp_of(step), len = utf8::len_of(step);
        // Stops at a NUL code point or at a step of length 0.
        if (len == 0 || cp == 0) return;
        u64 g = ttf::glyph_of(kd, font, cp);
        i64 here = prev != 0 ? pen + ttf::kern26(kd, font, prev, g, size) : pen;
        u64 sl = ttf::glyph(kd, font, cp, size);
        // A glyph with no cache slot is not drawn, but it still moves the pen, so the glyphs after
        // it keep their places.
        if (sl >= ttf::SLOTS) {
            pen = here + ttf::advance26(kd, font, g, size);
        } else {
            i64 gx = here >> 6;
            // Stops before any glyph whose right edge comes within 4 pixels of limit, which is the
            // left edge of the caption buttons or the close box.
            if (gx + s(ttf::g_w(kd, sl)) > limit - 4) return;
            fb_glyph(kd, sl, gx, base, colour, cx0, cy0, cx1, cy1);
            pen = here + ttf::g_adv(kd, sl);
        }
        i += len;
        prev = g;
    }
}

void title_mark(Kd kd, u64 icon, i64 x, i64 y, u64 colour, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    for (u64 r = 0; r < 12; ++r) {
        i64 yy = y + s(r);
        if (yy < cy0 || yy >= cy1) continue;
        // Icons 0 to 2 have 12-bit row masks, with bit 11 as the leftmost column. Any other icon
        // draws nothing.
        u64 mask = icon <= 2 ? netmark::mask_at(icon, r) : 0;
        for (u64 c = 0; c < 12; ++c) {
            i64 xx = x + s(c);
            if ((mask >> (11 - c) & 1) == 0 || xx < cx0 || xx >= cx1 || xx < 0 || yy < 0) continue;
            fb::pixel(kd, u(xx), u(yy), colour);
        }
    }
}

u64 title_clipped(Kd kd) { return kstate::get(tw(kd), 0); }
u64 title_missing(Kd kd) { return kstate::get(tw(kd), 8); }
u64 title_old(Kd kd) { return kstate::get(tw(kd), 16); }

// ---- rounded edges of undecorated windows ----

bool deckt_schirm(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return false;
    const Win& r = win(kd, slot);
    const Globals& g = glob(kd);
    // True for a window outside layers 0 and 1 that covers the whole screen. paint_plain paints
    // such a window fully opaque.
    return r.layer != 0 && r.layer != 1 && r.x <= 0 && r.y <= 0 && r.w >= g.screen_w && r.h >= g.screen_h;
}

u64 nodeco_radius(Kd kd, u64 slot) {
    const Win& r = win(kd, slot);
    u64 rad = form(kd, 0);
    const Globals& g = glob(kd);
    // There is no rounding when form 0 is 0, when the window has a strut, or when the window is at
    // least screen-sized. Otherwise the radius shrinks to at most half of each side. Example:
    // radius 12 on a window 16 high becomes 8.
    if (rad == 0 || r.strut != 0 || (r.w >= g.screen_w && r.h >= g.screen_h)) return 0;
    if (r.w < 2 * rad) rad = r.w / 2;
    if (r.h < 2 * rad) rad = r.h / 2;
    return rad;
}

u64 rund_einzug(u64 d, u64 r) {
    if (r == 0 || d >= r) return 0;
    // The indent of a row d pixels from the edge of a circle of radius r. For r=8: d=0 gives
    // isqrt(0)=0, an indent of 8; d=4 gives isqrt(48)=6, an indent of 2.
    u64 q = isqrt(r * r - (r - d) * (r - d));
    return q < r ? r - q : 0;
}

void rund_saum(Kd kd, i64 x, i64 y, u64 src, u64 width, u64 d, u64 r, bool left, i64 cx0, i64 cx1) {
    if (r == 0 || d >= r || width == 0) return;
    const u32* p = reinterpret_cast<const u32*>(src);
    for (u64 i = 0; i < r && i < width; ++i) {
        u64 c = ecke::corner_cov(r - 1 - i, r - 1 - d, r);
        // Only partly covered pixels are blended. Fully covered pixels were already copied by
        // fb_row, and empty ones stay as they are.
        if (c == 0 || c >= 255) continue;
        // With left set, i counts columns from the left edge; otherwise it counts back from width
        // - 1.
        u64 col = left ? i : width - 1 - i;
        i64 sx = x + s(col);
        if (sx < cx0 || sx >= cx1 || sx < 0 || y < 0) continue;
        fb::pixel_a(kd, u(sx), u(y), p[col] & 0xFFFFFF, c);
    }
}

// ---- painting one window ----

namespace {

// The rows of an undecorated window.
void paint_plain(Kd kd, u64 slot, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    Win& r = win(kd, slot);
    Globals& g = glob(kd);
    i64 x = r.x, y = r.y, cw = s(r.w), ch = s(r.h);
    i64 x0 = imax(imax(x, cx0), 0), x1 = imin(imin(x + cw, cx1), s(g.screen_w));
    i64 y0 = imax(imax(y, cy0), 0), y1 = imin(imin(y + ch, cy1), s(g.screen_h));
    if (x1 <= x0 || y1 <= y0 || r.pixels == 0) return;
    u64 n = u(x1 - x0);
    bool panel = panel_win(kd) == slot;
    // Opacity in percent: form 15 for the panel, form 16 for other windows, or 100 when unset. A
    // translucent window can lower it further; for example, opacity 128 gives 128*100/255 = 50.
    u64 a = form_or(kd, panel ? 15 : 16, 100);
    if (win_durch(kd, slot) && win_opac(kd, slot) * 100 / 255 < a) a = win_opac(kd, slot) * 100 / 255;
    if (deckt_schirm(kd, slot)) a = 100;
    auto src = [&](i64 yy, i64 xx) { return r.pixels + (u(yy - y) * r.w + u(xx - x)) * 4; };
    if (a < 100) {
        // Only the panel gets a prepared glass backdrop. Other windows mix over what is already in
        // the buffer.
        u64 glass = panel && form(kd, 12) != 0 ? glass_prepare(kd, x, y, r.w, r.h, form(kd, 12)) : 0;
        auto grow = [&](i64 yy) { return glass == 0 ? 0 : glass + (u(yy - y) * r.w + u(x0 - x)) * 4; };
        glass_stat_an(kd, panel);
        // Translucent rows are copied whole, without the rounded corners of the opaque path.
        for (i64 yy = y0; yy < y1; ++yy) fb_row_a(kd, x0, yy, src(yy, x0), n, a, form(kd, 17), grow(yy), 0);
        glass_stat_an(kd, false);
    } else {
        u64 rad = nodeco_radius(kd, slot);
        for (i64 yy = y0; yy < y1; ++yy) {
            u64 d = u(edge_dist(yy, y, ch));
            // Only rows closer than rad to the top or bottom edge are indented.
            u64 e = rad > 0 && d < rad ? rund_einzug(d, rad) : 0;
            i64 sx0 = imax(x + s(e), x0), sx1 = imin(x + cw - s(e), x1);
            if (sx1 > sx0) fb_row(kd, sx0, yy, src(yy, sx0), u(sx1 - sx0));
            if (e > 0) {
                // Both edges read from the row's start at x, unclipped. rund_saum clips to x0..x1
                // itself.
                rund_saum(kd, x, yy, src(yy, x), r.w, d, rad, true, x0, x1);
                rund_saum(kd, x, yy, src(yy, x), r.w, d, rad, false, x0, x1);
            }
        }
    }
    fb::dirty(kd, u(y0), u(y1));
    g.blits += 1;
}

void paint_decorated(Kd kd, u64 slot, i64 cx0, i64 cy0, i64 cx1, i64 cy1, i64 vx0, i64 vy0, i64 vx1, i64 vy1) {
    Win& r = win(kd, slot);
    Globals& g = glob(kd);
    bool focused = focus(kd) == slot;
    u64 frame = deco(kd, focused ? 3 : 0), title = deco(kd, focused ? 4 : 1), text = deco(kd, focused ? 5 : 2);
    i64 x = r.x, y = r.y, ow = s(outer_w(kd, slot)), oh = s(outer_h(kd, slot));
    i64 b = s(border(kd)), th = s(title_h(kd)), pad = s(title_pad(kd));
    // The shadow goes first, so the frame is painted over it.
    paint_shadow(kd, slot, cx0, cy0, cx1, cy1);
    fill_round(kd, x, y, ow, oh, s(form(kd, 0)), frame, deco_alpha(kd), cx0, cy0, cx1, cy1);
    if (focused) rahmen_say(kd, x, y, ow, oh, s(form(kd, 0)));
    paint_title(kd, slot, x, y, ow, title, text, vx0, vy0, vx1, vy1);
    i64 tx1 = 0;
    if (form(kd, 7) != 0) {
        tx1 = x + ow - b - 3 * s(cap_w(kd));
        paint_caption(kd, slot, x, y, ow, title, text, vx0, vy0, vx1, vy1);
    } else {
        // With no caption buttons, a square close box close_w wide sits 3 pixels in from the right
        // border. Its cross runs along both diagonals, starting 3 pixels from the box's edges.
        i64 cw = s(close_w(kd)), bx = x + ow - b - cw - 3, by = y + 4;
        tx1 = bx;
        fill_clip(kd, bx, by, cw, cw, deco(kd, 6), 255, vx0, vy0, vx1, vy1);
        u64 cross = deco(kd, 7);
        for (i64 i = 3; i <= cw - 4; ++i) {
            cap_px(kd, bx + i, by + i, cross, vx0, vy0, vx1, vy1);
            cap_px(kd, bx + i, by + cw - 1 - i, cross, vx0, vy0, vx1, vy1);
        }
    }
    i64 shift = 0;
    u64 view = hook::net_view(kd, r.owner);
    // A net view of 1 to 3 puts mark 0 to 2 before the title, centred in the title area, and moves
    // the text 16 pixels right.
    if (view >= 1 && view <= 3) {
        title_mark(kd, view - 1, x + b + pad, y + b + (th - b - 12) / 2, text, vx0, vy0, vx1, vy1);
        shift = 16;
    }
    // With a font_ui of 4 or more, no title text is drawn.
    if (g.font_ui < 4)
        title_text(kd, slot, g.font_ui, x + b + pad + shift, y + b + ttf::ascent(kd, g.font_ui, g.px_ui), text, vx0,
                   vy0, vx1, vy1, tx1);
    // The client area starts below the title bar, inside the left border.
    i64 cx = x + b, cy = y + th, cw = s(r.w), ch = s(r.h);
    i64 x0 = imax(imax(cx, vx0), 0), x1 = imin(imin(cx + cw, vx1), s(g.screen_w));
    i64 y0 = imax(imax(cy, vy0), 0), y1 = imin(imin(cy + ch, vy1), s(g.screen_h));
    if (x1 <= x0 || y1 <= y0 || r.pixels == 0) return;
    u64 a = form_or(kd, 16, 100);
    i64 R = s(form(kd, 0));
    u64 glass = a < 100 && form(kd, 12) != 0 ? glass_prepare(kd, cx, cy, r.w, r.h, form(kd, 12)) : 0;
    for (i64 yy = y0; yy < y1; ++yy) {
        // bd counts rows up from the frame's bottom edge. Within R of that edge, corner_skip
        // narrows the client row so the client pixels stay inside the frame's rounded bottom
        // corners.
        i64 sx0 = x0, sx1 = x1, bd = y + oh - 1 - yy;
        if (R > 0 && bd >= 0 && bd < R) {
            i64 k = s(ecke::corner_skip(u(R), u(bd)));
            if (k > 0) sx0 = imax(sx0, cx + k), sx1 = imin(sx1, cx + cw - k);
        }
        if (sx1 <= sx0) continue;
        u64 src = r.pixels + (u(yy - cy) * r.w + u(sx0 - cx)) * 4;
        u64 grow = glass == 0 ? 0 : glass + (u(yy - cy) * r.w + u(sx0 - cx)) * 4;
        if (a < 100) fb_row_a(kd, sx0, yy, src, u(sx1 - sx0), a, form(kd, 17), grow, 0);
        else fb_row(kd, sx0, yy, src, u(sx1 - sx0));
    }
    g.blits += 1;
}

}  // namespace

void paint_win(Kd kd, u64 slot, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    if (!valid(kd, slot)) return;
    Win& r = win(kd, slot);
    i64 x = r.x, y = r.y, ow = s(outer_w(kd, slot)), oh = s(outer_h(kd, slot));
    // The shadow reaches past the frame: a clip that only meets the shadow
    // still repaints it, or the desktop fill would wipe it.
    i64 m = 0;
    // The shadow reaches as far as the larger of form 2 and form 5, plus one pixel, whenever form
    // 1 or form 4 is nonzero.
    if (deko(kd, slot) && (form(kd, 1) != 0 || form(kd, 4) != 0))
        m = s(form(kd, 2) > form(kd, 5) ? form(kd, 2) : form(kd, 5)) + 1;
    if (x - m >= cx1 || y - m >= cy1 || x + ow + m <= cx0 || y + oh + m <= cy0) return;
    // The v rectangle is the clip met with the outer frame. Title and caption drawing stay inside
    // it, while the frame and shadow use the full clip.
    i64 vx0 = imax(x, cx0), vy0 = imax(y, cy0), vx1 = imin(x + ow, cx1), vy1 = imin(y + oh, cy1);
    // A window that is animating or being dragged is drawn entirely by its own painter.
    if (r.anim_kind != A_NONE) {
        paint_win_anim(kd, slot, cx0, cy0, cx1, cy1);
        return;
    }
    if (drag_paint_on(kd, slot)) {
        paint_win_drag(kd, slot, cx0, cy0, cx1, cy1);
        return;
    }
    // The compositor grew the clip to hold the whole frame of a blurred
    // window that it meets, so blurring the frame stays inside the clip.
    if (vx1 > vx0 && vy1 > vy0 && blur_will(kd, slot)) blur_flaeche(kd, slot, x, y, x + ow, y + oh, deco(kd, 1));
    if (vx1 > vx0 && vy1 > vy0) {
        r.paints += 1;
        r.painted_px += u((vx1 - vx0) * (vy1 - vy0));
    }
    if (!deko(kd, slot)) {
        paint_plain(kd, slot, cx0, cy0, cx1, cy1);
        return;
    }
    paint_decorated(kd, slot, cx0, cy0, cx1, cy1, vx0, vy0, vx1, vy1);
    // The decorated path marks its rows dirty here; paint_plain marks its own.
    fb::dirty(kd, u(imax(vy0, 0)), u(imax(vy1, 0)));
}

}  // namespace wm
