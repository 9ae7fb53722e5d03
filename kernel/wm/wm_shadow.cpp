// Clipped fills, rounded rectangles and outlines, and window shadows: the
// mask painter (corner masks and edge ramps built once per look) and the
// ring painter kept for comparison.
#include "kernel/gfx/fb.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"
#include "lib/ecke.hpp"

namespace wm {

namespace {
u64 u(i64 v) { return static_cast<u64>(v); }
i64 s(u64 v) { return static_cast<i64>(v); }
}  // namespace

void fill_clip(Kd kd, i64 x, i64 y, i64 w, i64 h, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    // Intersects the rectangle with the clip box (half-open on the right and bottom). It returns
    // on an empty result or one lying wholly left of or above the screen, then clamps negative
    // starts to 0.
    i64 x0 = imax(x, cx0), y0 = imax(y, cy0), x1 = imin(x + w, cx1), y1 = imin(y + h, cy1);
    if (x1 <= x0 || y1 <= y0 || x1 < 1 || y1 < 1) return;
    x0 = imax(x0, 0), y0 = imax(y0, 0);
    if (a == 0) return;
    // Alpha 255 takes the opaque fill; anything between 1 and 254 blends.
    if (a < 255)
        fb::fill_a(kd, u(x0), u(y0), u(x1 - x0), u(y1 - y0), c, a);
    else
        fb::fill(kd, u(x0), u(y0), u(x1 - x0), u(y1 - y0), c);
}

void px_clip(Kd kd, i64 x, i64 y, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    if (x < cx0 || x >= cx1 || y < cy0 || y >= cy1 || x < 0 || y < 0) return;
    fb::pixel_a(kd, u(x), u(y), c, a);
}

void hline_a_clip(Kd kd, i64 x, i64 y, i64 n, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    if (y < cy0 || y >= cy1 || y < 0 || n <= 0) return;
    i64 x0 = imax(imax(x, cx0), 0), x1 = imin(x + n, cx1);
    if (x1 <= x0) return;
    fb::hline_a(kd, u(x0), u(y), u(x1 - x0), c, a);
    // shadow_px counts only pixels that survive clipping, for this painter and the shadow painters
    // below.
    glob(kd).shadow_px += u(x1 - x0);
}

void shadow_px1(Kd kd, i64 x, i64 y, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    if (a == 0 || x < cx0 || x >= cx1 || y < cy0 || y >= cy1 || x < 0 || y < 0) return;
    fb::pixel_a(kd, u(x), u(y), c, a);
    glob(kd).shadow_px += 1;
}

namespace {
i64 fit_radius(i64 w, i64 h, i64 r) {
    // The radius shrinks to half of the smaller side. For example, w 10, h 30 and r 8 give r 5.
    if (w < 2 * r) r = w / 2;
    if (h < 2 * r) r = h / 2;
    return r;
}
}  // namespace

void fill_round(Kd kd, i64 x, i64 y, i64 w, i64 h, i64 r, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    if (w < 1 || h < 1 || a == 0) return;
    r = fit_radius(w, h, r);
    if (r <= 0) {
        fill_clip(kd, x, y, w, h, c, a, cx0, cy0, cx1, cy1);
        return;
    }
    // The full-width middle band, then the top and bottom strips between the corners. This leaves
    // r x r squares at the four corners for the coverage pass.
    fill_clip(kd, x, y + r, w, h - 2 * r, c, a, cx0, cy0, cx1, cy1);
    fill_clip(kd, x + r, y, w - 2 * r, r, c, a, cx0, cy0, cx1, cy1);
    fill_clip(kd, x + r, y + h - r, w - 2 * r, r, c, a, cx0, cy0, cx1, cy1);
    for (i64 j = 0; j < r; ++j) {
        for (i64 i = 0; i < r; ++i) {
            // Offsets (r-1-i, r-1-j) measure from the corner's inner point, so i = j = 0 is the
            // outermost pixel. Each value is then mirrored into all four corners.
            u64 cov = ecke::corner_cov(u(r - 1 - i), u(r - 1 - j), u(r));
            // Coverage is on a 0..255 scale, so a translucent fill scales it by a/255.
            if (a < 255) cov = cov * a / 255;
            if (cov == 0) continue;
            px_clip(kd, x + i, y + j, c, cov, cx0, cy0, cx1, cy1);
            px_clip(kd, x + w - 1 - i, y + j, c, cov, cx0, cy0, cx1, cy1);
            px_clip(kd, x + i, y + h - 1 - j, c, cov, cx0, cy0, cx1, cy1);
            px_clip(kd, x + w - 1 - i, y + h - 1 - j, c, cov, cx0, cy0, cx1, cy1);
        }
    }
}

void ring_round(Kd kd, i64 x, i64 y, i64 w, i64 h, i64 r, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    if (w < 2 || h < 2 || a == 0) return;
    r = fit_radius(w, h, r);
    // A one-pixel outline: top and bottom lines between the corners, then the left and right
    // columns between them.
    hline_a_clip(kd, x + r, y, w - 2 * r, c, a, cx0, cy0, cx1, cy1);
    hline_a_clip(kd, x + r, y + h - 1, w - 2 * r, c, a, cx0, cy0, cx1, cy1);
    for (i64 row = y + r; row <= y + h - r - 1; ++row) {
        shadow_px1(kd, x, row, c, a, cx0, cy0, cx1, cy1);
        shadow_px1(kd, x + w - 1, row, c, a, cx0, cy0, cx1, cy1);
    }
    if (r < 1) return;
    // Coverage of radius r minus coverage of radius r-1 leaves a one-pixel-wide arc. With r of 1
    // there is no inner disc to subtract.
    i64 q = r >= 2 ? r - 1 : 0;
    for (i64 j = 0; j < r; ++j) {
        for (i64 i = 0; i < r; ++i) {
            i64 cov = s(ecke::corner_cov(u(r - 1 - i), u(r - 1 - j), u(r)));
            if (q != 0) cov -= s(ecke::corner_cov(u(r - 1 - i), u(r - 1 - j), u(q)));
            if (cov <= 0) continue;
            u64 al = u(cov) * a / 255;
            shadow_px1(kd, x + i, y + j, c, al, cx0, cy0, cx1, cy1);
            shadow_px1(kd, x + w - 1 - i, y + j, c, al, cx0, cy0, cx1, cy1);
            shadow_px1(kd, x + i, y + h - 1 - j, c, al, cx0, cy0, cx1, cy1);
            shadow_px1(kd, x + w - 1 - i, y + h - 1 - j, c, al, cx0, cy0, cx1, cy1);
        }
    }
}

void paint_shadow(Kd kd, u64 slot, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    if (!valid(kd, slot)) return;
    // Focus is stored as slot+1, with 0 meaning none.
    bool focused = glob(kd).focus == slot + 1;
    // Focused windows take strength from form entry 1 and ring count from entry 2; unfocused ones
    // take entries 4 and 5. A strength or count of 0 paints no shadow.
    u64 st = focused ? shadow_staerke(kd, 1) : shadow_staerke(kd, 4);
    u64 n = focused ? form(kd, 2) : form(kd, 5);
    if (st == 0 || n == 0) return;
    const Win& r = win(kd, slot);
    i64 w = s(outer_w(kd, slot)), h = s(outer_h(kd, slot)), rad = s(form(kd, 0));
    u64 c = rgb24(kd, form(kd, 3));
    // shadow_old selects the ring painter; otherwise the cached-mask painter runs.
    if (glob(kd).shadow_old != 0)
        shadow_rings(kd, r.x, r.y, w, h, rad, st, n, c, cx0, cy0, cx1, cy1);
    else
        shadow_mask(kd, r.x, r.y, w, h, rad, n, focused ? 0 : 1, c, cx0, cy0, cx1, cy1);
}

void shadow_rings(Kd kd, i64 x, i64 y, i64 w, i64 h, i64 r, u64 st, u64 n, u64 c, i64 cx0, i64 cy0, i64 cx1,
                  i64 cy1) {
    // The strength percentage becomes an alpha on the 0..255 scale. For example, 40 gives 102.
    u64 A = st * 255 / 100;
    for (u64 i = n; i >= 1; --i) {
        // Outer rings are fainter. With n 3 and A 102, rings 3, 2 and 1 get 25, 51 and 76.
        u64 alpha = A * (n + 1 - i) / (n + 1);
        i64 k = s(i);
        if (alpha != 0)
            ring_round(kd, x - k, y - k + 1, w + 2 * k, h + 2 * k, r + k, c, alpha, cx0, cy0, cx1, cy1);
    }
}

u64 shadow_ramp(u64 st, u64 n, u64 d) {
    // Distances are in sixteenths of a pixel, and the ramp falls linearly to zero at n+1 pixels.
    // For example, st 40 and n 3 give L 64, and d 16 gives 102*48/64 = 76, matching the innermost
    // ring above.
    u64 L = 16 * (n + 1);
    // Distance 0 lies inside the shape and gets no shadow.
    if (d == 0 || d >= L) return 0;
    return (st * 255 / 100) * (L - d) / L;
}

u64 isqrt(u64 n) {
    // Digit-by-digit integer square root, starting from the largest power of four not above n. It
    // returns the floor; for example, isqrt(10) is 3.
    u64 r = 0, bit = 1ull << 62;
    while (bit > n) bit >>= 2;
    while (bit != 0) {
        if (n >= r + bit) {
            n -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

// The strength entry is scaled by form entry 16 as a percentage, with 100 used when form_or
// supplies its default.
u64 shadow_staerke(Kd kd, u64 i) { return form(kd, i) * form_or(kd, 16, 100) / 100; }

u64 shadow_key(Kd kd) {
    u64 r = form(kd, 0), nf = form(kd, 2), nu = form(kd, 5), sf = shadow_staerke(kd, 1),
        su = shadow_staerke(kd, 4);
    // Mixed-radix packing: a change to any of the five inputs changes the key while ring counts
    // stay below 17 and strengths below 101. shadow_mask rebuilds whenever the stored key differs.
    return ((((r * 17 + nf) * 17 + nu) * 101 + sf) * 101 + su) + 1;
}

void shadow_build(Kd kd) {
    Globals& g = glob(kd);
    u64 r = form(kd, 0), nf = form(kd, 2), nu = form(kd, 5), sf = shadow_staerke(kd, 1),
        su = shadow_staerke(kd, 4);
    u64 m = nf > nu ? nf : nu;
    // The corner mask covers radius plus the larger ring count, capped at the mask's side.
    u64 e = r + m > MASK_SIDE ? MASK_SIDE : r + m;
    g.shadow_extent = e;
    for (u64 i = 0; i < RAMP_LEN; ++i) {
        // Ramp entry i holds the alpha at a distance of i+1 whole pixels, and is zero past that
        // look's ring count.
        g.shadow_ramp[0][i] = static_cast<u8>(i < nf ? shadow_ramp(sf, nf, 16 * (i + 1)) : 0);
        g.shadow_ramp[1][i] = static_cast<u8>(i < nu ? shadow_ramp(su, nu, 16 * (i + 1)) : 0);
    }
    for (u64 k = 0; k < e; ++k) {
        for (u64 c = 0; c < e; ++c) {
            u64 dx = e - c, dy = e - k;
            // dx and dy are measured from the corner centre at (e,e). sqrt(d² * 256) is 16d, so t
            // is the distance in sixteenths. For example, r 4 and dx 3, dy 4 give t 80 and d 16.
            u64 t = isqrt((dx * dx + dy * dy) * 256);
            u64 d = t > 16 * r ? t - 16 * r : 0;
            g.shadow_mask[0][k * MASK_SIDE + c] = static_cast<u8>(shadow_ramp(sf, nf, d));
            g.shadow_mask[1][k * MASK_SIDE + c] = static_cast<u8>(shadow_ramp(su, nu, d));
        }
    }
    g.shadow_key = shadow_key(kd);
    g.shadow_builds += 1;
}

void mask_run(Kd kd, i64 x, i64 y, i64 n, u64 c, u64 p, i64 step, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    if (n < 1 || y < cy0 || y >= cy1 || y < 0) return;
    if (x < cx0) {
        i64 skip = cx0 - x;
        if (skip >= n) return;
        n -= skip;
        // Skipping clipped pixels moves the mask pointer the same way the run reads it, so the
        // pixels that remain keep their mask values.
        p = step < 0 ? p - u(skip) : p + u(skip);
        x = cx0;
    }
    n = imin(n, cx1 - x);
    if (n < 1 || x < 0) return;
    fb::hline_mask(kd, u(x), u(y), u(n), c, p, step);
    glob(kd).shadow_px += u(n);
}

void edge_run(Kd kd, i64 x, i64 y, i64 n, u64 c, u64 a, i64 cx0, i64 cy0, i64 cx1, i64 cy1) {
    if (a != 0) hline_a_clip(kd, x, y, n, c, a, cx0, cy0, cx1, cy1);
}

void shadow_mask(Kd kd, i64 x, i64 y, i64 w, i64 h, i64 r, u64 n, u64 unfocused, u64 c, i64 cx0, i64 cy0,
                 i64 cx1, i64 cy1) {
    Globals& g = glob(kd);
    // Masks and ramps are rebuilt only when radius, counts or strengths changed since the last
    // build.
    if (g.shadow_key != shadow_key(kd)) shadow_build(kd);
    i64 e = s(g.shadow_extent);
    if (e == 0 || n == 0) return;
    u64 which = unfocused == 1 ? 1 : 0;
    u64 mask = reinterpret_cast<u64>(g.shadow_mask[which]);
    u64 ramp = reinterpret_cast<u64>(g.shadow_ramp[which]);
    // y1 moves the shadow one row down, as the ring painter does. bx and by place mask cell (e,e)
    // on the corner arc's centre at (x+r, y1+r).
    i64 y1 = y + 1, bx = x + r - e, by = y1 + r - e;
    for (i64 k = 0; k < e; ++k) {
        u64 row = mask + u(k) * MASK_SIDE;
        // Bottom corners reuse mask row k mirrored vertically: row k lies e-k rows below the lower
        // arc centre at y1+h-1-r.
        i64 low = y1 + h - 1 - r + e - k;
        mask_run(kd, bx, by + k, e, c, row, 1, cx0, cy0, cx1, cy1);
        // Right corners read each mask row backwards from its last byte, mirroring it. Pixel
        // x+w-r+j gets the value for distance j+1 from the centre at x+w-r-1.
        mask_run(kd, x + w - r, by + k, e, c, row + u(e) - 1, -1, cx0, cy0, cx1, cy1);
        mask_run(kd, bx, low, e, c, row, 1, cx0, cy0, cx1, cy1);
        mask_run(kd, x + w - r, low, e, c, row + u(e) - 1, -1, cx0, cy0, cx1, cy1);
    }
    i64 nn = s(n);
    if (w - 2 * r > 0) {
        // Straight top and bottom edges between the corners. Ring d, d pixels out, takes ramp
        // entry d-1.
        for (i64 d = 1; d <= nn; ++d) {
            u64 a = g.shadow_ramp[which][d - 1];
            edge_run(kd, x + r, y1 - d, w - 2 * r, c, a, cx0, cy0, cx1, cy1);
            edge_run(kd, x + r, y1 + h - 1 + d, w - 2 * r, c, a, cx0, cy0, cx1, cy1);
        }
    }
    if (h - 2 * r > 0) {
        for (i64 row = y1 + r; row <= y1 + h - r - 1; ++row) {
            // Side runs of n pixels: the left run reads the ramp backwards so pixel x-1, nearest
            // the frame, gets entry 0. The right run starts at x+w with entry 0.
            mask_run(kd, x - nn, row, nn, c, ramp + n - 1, -1, cx0, cy0, cx1, cy1);
            mask_run(kd, x + w, row, nn, c, ramp, 1, cx0, cy0, cx1, cy1);
        }
    }
}

void set_shadow_old(Kd kd, bool on) { glob(kd).shadow_old = on ? 1 : 0; }
u64 shadow_builds(Kd kd) { return glob(kd).shadow_builds; }
u64 shadow_px(Kd kd) { return glob(kd).shadow_px; }
u64 aa_px(Kd) { return ecke::aa_px(); }
// Zeroes this module's pixel counter and the one in the corner library, so a following frame is
// counted from nothing.
void paint_reset(Kd kd) {
    glob(kd).shadow_px = 0;
    ecke::aa_reset();
}

}  // namespace wm
