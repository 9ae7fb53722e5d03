/*
 * Draws into a 32-bit surface through put, which drops any pixel outside the target, so every
 * shape clips per pixel; blend_px mixes into what get reads back. Rounded shapes are straight
 * fill_rect bands plus one r x r corner whose pixels corner_coverage measures against a circle
 * centred at (r, r), mirrored to all four corners by corners. ring_one draws a one-pixel outline
 * as outer minus inner coverage, and round_frame nests such rings for thickness. No state is kept
 * between calls.
 */
#include "lib/fui/core.hpp"

namespace core {

namespace {

// No bounds check here; put and get test the coordinates first.
u8* at(const Target* t, u64 x, u64 y) { return reinterpret_cast<u8*>(t->base + y * t->stride + 4 * x); }

u64 umin(u64 a, u64 b) { return a < b ? a : b; }

// The same coverage at the four mirrored corners of a w x h box at (x, y).
void corners(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 i, u64 j, u64 colour, u64 c) {
    // (i, j) counts from the box's top-left; the other three calls reflect it horizontally,
    // vertically and both.
    blend_px(t, x + i, y + j, colour, c);
    blend_px(t, x + w - 1 - i, y + j, colour, c);
    blend_px(t, x + i, y + h - 1 - j, colour, c);
    blend_px(t, x + w - 1 - i, y + h - 1 - j, colour, c);
}

}  // namespace

Target* target_new(Target* t, u64 base, u64 width, u64 height, u64 stride) {
    t->base = base, t->width = width, t->height = height, t->stride = stride;
    return t;
}

void put(const Target* t, u64 x, u64 y, u64 colour) {
    // With unsigned coordinates, positions that wrapped below zero are also caught here and
    // dropped.
    if (x >= t->width || y >= t->height) return;
    u8* p = at(t, x, y);
    p[0] = static_cast<u8>(colour & 0xFF);
    p[1] = static_cast<u8>(colour >> 8 & 0xFF);
    p[2] = static_cast<u8>(colour >> 16 & 0xFF);
    p[3] = 0;
}

u64 get(const Target* t, u64 x, u64 y) {
    if (x >= t->width || y >= t->height) return 0;
    const u8* p = at(t, x, y);
    // Off-surface reads give 0; the fourth byte is not returned.
    return static_cast<u64>(p[2]) << 16 | static_cast<u64>(p[1]) << 8 | p[0];
}

u64 mix_channel(u64 a, u64 b, u64 t) {
    if (t >= 255) return b;
    if (t == 0) return a;
    u64 out = 0;
    for (u64 sh = 0; sh <= 16; sh += 8) {
        u64 ca = a >> sh & 0xFF, cb = b >> sh & 0xFF;
        // Rounded linear mix per channel, e.g. a channel of 0 towards 255 with t = 128 gives
        // (32640 + 127) / 255 = 128; the top byte of a and b is ignored.
        out |= (ca * (255 - t) + cb * t + 127) / 255 << sh;
    }
    return out;
}

void blend_px(const Target* t, u64 x, u64 y, u64 colour, u64 alpha) {
    if (alpha >= 255) {
        put(t, x, y, colour);
    } else if (alpha != 0) {
        // Checked before reading, though put would drop an off-surface write anyway.
        if (x >= t->width || y >= t->height) return;
        put(t, x, y, mix_channel(get(t, x, y), colour, alpha));
    }
}

void fill_rect(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 colour) {
    // Each pixel goes through put, so partly visible rectangles clip, but the cost stays w * h.
    for (u64 j = 0; j < h; ++j)
        for (u64 i = 0; i < w; ++i) put(t, x + i, y + j, colour);
}

void fill_all(const Target* t, u64 colour) { fill_rect(t, 0, 0, t->width, t->height, colour); }

void line_h(const Target* t, u64 x, u64 y, u64 length, u64 thickness, u64 colour) {
    fill_rect(t, x, y, length, thickness, colour);
}

void line_v(const Target* t, u64 x, u64 y, u64 length, u64 thickness, u64 colour) {
    fill_rect(t, x, y, thickness, length, colour);
}

void border(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 th, u64 colour) {
    if (w == 0 || h == 0 || th == 0) return;
    // A box too small for two sides at full thickness falls back to 1, e.g. w = 3 with th = 2.
    if (w < 2 * th || h < 2 * th) th = 1;
    fill_rect(t, x, y, w, th, colour);
    fill_rect(t, x, y + h - th, w, th, colour);
    // The side bars run only between the top and bottom bars, so no pixel is written twice.
    fill_rect(t, x, y + th, th, h - 2 * th, colour);
    fill_rect(t, x + w - th, y + th, th, h - 2 * th, colour);
}

u64 corner_coverage(u64 px, u64 py, u64 cx, u64 cy, u64 r) {
    if (r == 0) return 255;
    u64 count = 0;
    for (u64 j = 0; j < 4; ++j) {
        for (u64 i = 0; i < 4; ++i) {
            i64 dx = static_cast<i64>(8 * px + 1 + 2 * i) - static_cast<i64>(8 * cx);
            i64 dy = static_cast<i64>(8 * py + 1 + 2 * j) - static_cast<i64>(8 * cy);
            // Samples sit at (8p + 1 + 2i) / 8, the centres of a 4 x 4 grid, compared in eighths
            // of a pixel so no fractions are needed.
            if (static_cast<u64>(dx * dx + dy * dy) <= 64 * r * r) count += 1;
        }
    }
    // 16 hits give 255, 8 hits give 127.
    return count * 255 / 16;
}

void round_fill(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 R, u64 colour) {
    if (w == 0 || h == 0) return;
    // Clamped to half the shorter side so w - 2r and h - 2r cannot underflow, e.g. w = 10, h = 6,
    // R = 5 gives r = 3.
    u64 r = umin(R, umin(w, h) / 2);
    if (r == 0) {
        fill_rect(t, x, y, w, h, colour);
        return;
    }
    // A full-height centre column plus left and right bands leave only the four r x r corners to
    // fill.
    fill_rect(t, x + r, y, w - 2 * r, h, colour);
    fill_rect(t, x, y + r, r, h - 2 * r, colour);
    fill_rect(t, x + w - r, y + r, r, h - 2 * r, colour);
    for (u64 j = 0; j < r; ++j)
        for (u64 i = 0; i < r; ++i) {
            // Centre (r, r) is the inner corner of the top-left square; pixels with zero coverage
            // are skipped.
            u64 c = corner_coverage(i, j, r, r, r);
            if (c != 0) corners(t, x, y, w, h, i, j, colour, c);
        }
}

void ring_one(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 R, u64 colour) {
    u64 r = umin(R, umin(w, h) / 2);
    fill_rect(t, x + r, y, w - 2 * r, 1, colour);
    // Skipped at zero height, where y + h - 1 would name the row above.
    if (h != 0) fill_rect(t, x + r, y + h - 1, w - 2 * r, 1, colour);
    fill_rect(t, x, y + r, 1, h - 2 * r, colour);
    if (w != 0) fill_rect(t, x + w - 1, y + r, 1, h - 2 * r, colour);
    if (r == 0) return;
    for (u64 j = 0; j < r; ++j)
        for (u64 i = 0; i < r; ++i) {
            // Coverage between radius r and r - 1 is the one-pixel arc; a pixel wholly inside both
            // gives 255 - 255 and is not drawn.
            u64 outer = corner_coverage(i, j, r, r, r), inner = corner_coverage(i, j, r, r, r - 1);
            if (outer > inner) corners(t, x, y, w, h, i, j, colour, outer - inner);
        }
}

void round_frame(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 R, u64 th, u64 colour) {
    if (th == 0 || w == 0 || h == 0) return;
    for (u64 k = 0; k < th; ++k) {
        if (2 * k >= w || 2 * k >= h) break;
        // Ring k is inset k pixels on every side and its radius shrinks by k, so the arcs stay
        // concentric; the loop stops once the inset would use up the box.
        ring_one(t, x + k, y + k, w - 2 * k, h - 2 * k, k < R ? R - k : 0, colour);
    }
}

void cap_minimize(const Target* t, u64 x, u64 y, u64 size, u64 th, u64 colour) {
    if (size == 0 || th == 0) return;
    // Centres the bar: size 12, th 3 gives off = 6 - 1 = 5, rows 5 to 7.
    u64 off = th == 1 ? size / 2 : (size / 2 >= th / 2 ? size / 2 - th / 2 : 0);
    line_h(t, x, y + off, size, th, colour);
}

void cap_maximize(const Target* t, u64 x, u64 y, u64 size, u64 th, u64 colour) {
    if (size == 0 || th == 0) return;
    border(t, x, y, size, size, th, colour);
}

void cap_restore(const Target* t, u64 x, u64 y, u64 size, u64 th, u64 colour) {
    if (size == 0 || th == 0) return;
    if (size <= 2 * th) {
        border(t, x, y, size, size, th, colour);
        return;
    }
    // Two overlapping squares of size - 2th, one at the top right and one at the bottom left; size
    // 12, th 2 gives 8 x 8 squares offset by 4.
    u64 s2 = size - 2 * th;
    border(t, x + 2 * th, y, s2, s2, th, colour);
    border(t, x, y + 2 * th, s2, s2, th, colour);
}

void cap_close(const Target* t, u64 x, u64 y, u64 size, u64 th, u64 colour) {
    if (size == 0 || th == 0 || th > size) return;
    // n rows keep each diagonal's th-pixel run inside size, its last pixel at x + n - 1 + th - 1 =
    // x + size - 1; oy moves thick strokes down to centre them, e.g. size 10, th 3 gives n = 8, oy
    // = 1.
    u64 n = size - th + 1, oy = (th - 1) / 2;
    for (u64 i = 0; i < n; ++i)
        for (u64 k = 0; k < th; ++k) {
            put(t, x + i + k, y + oy + i, colour);
            put(t, x + n - 1 - i + k, y + oy + i, colour);
        }
}

void cap_surface(const Target* t, u64 x, u64 y, u64 w, u64 h, u64 r, u32 state, u64 normal, u64 hover,
                 u64 pressed) {
    // Any state other than HOVER or PRESSED uses normal.
    round_fill(t, x, y, w, h, r, state == HOVER ? hover : state == PRESSED ? pressed : normal);
}

}  // namespace core
