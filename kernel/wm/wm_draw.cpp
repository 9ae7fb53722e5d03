// Drawing into a window's own pixel buffer: pixels, fills, row copies and
// TrueType text. Nothing here damages the screen.
#include "kernel/arch/arch.hpp"
#include "kernel/gfx/ttf.hpp"
#include "kernel/wm/wm.hpp"
#include "lib/utf8.hpp"

namespace wm {

namespace {
// Byte address of pixel (x, y) in a 4-byte-per-pixel buffer whose rows are w pixels long. There is
// no bounds check here, so callers clip first. Example: w=100 and (3, 2) gives offset (2*100+3)*4
// = 812.
u32* at(const Win& r, u64 x, u64 y) { return reinterpret_cast<u32*>(r.pixels + (y * r.w + x) * 4); }
}  // namespace

void wpixel(Kd kd, u64 slot, u64 x, u64 y, u64 c) {
    const Win& r = win(kd, slot);
    // Writes outside the window, or to a window with no buffer, are silently dropped.
    if (x < r.w && y < r.h && r.pixels != 0) *at(r, x, y) = static_cast<u32>(c);
}

u64 wget(Kd kd, u64 slot, u64 x, u64 y) {
    const Win& r = win(kd, slot);
    return x < r.w && y < r.h && r.pixels != 0 ? *at(r, x, y) : 0;
}

void fill(Kd kd, u64 slot, u64 x, u64 y, u64 w, u64 h, u64 c) {
    if (!valid(kd, slot)) return;
    const Win& r = win(kd, slot);
    if (r.pixels == 0 || x >= r.w || y >= r.h) return;
    // The rectangle is cut at the right and bottom edges. Example: x=90, w=20 on a 100-wide window
    // gives cw=10. A start outside the window was already rejected.
    u64 cw = x + w > r.w ? r.w - x : w, ch = y + h > r.h ? r.h - y : h;
    // The colour sits in both halves of a 64-bit word, so fill_words writes two pixels per word.
    // For odd widths the last pixel is written separately below.
    u64 two = (c & 0xFFFFFFFF) | (c & 0xFFFFFFFF) << 32;
    for (u64 row = 0; row < ch; ++row) {
        u64 p = reinterpret_cast<u64>(at(r, x, y + row));
        fill_words(p, two, cw / 2);
        if (cw % 2 != 0) *at(r, x + cw - 1, y + row) = static_cast<u32>(c);
    }
}

u64 blit_in(Kd kd, u64 slot, u64 src, u64 x, u64 y, u64 n, u64 rows) {
    if (!valid(kd, slot)) return 0;
    const Win& r = win(kd, slot);
    if (r.pixels == 0 || x >= r.w || y >= r.h) return 0;
    // Source rows stay n pixels apart even when the copy is clipped to fewer columns. The return
    // value counts the pixels actually written.
    u64 cols = x + n > r.w ? r.w - x : n, rr = y + rows > r.h ? r.h - y : rows;
    for (u64 i = 0; i < rr; ++i) {
        u64 from = src + i * n * 4;
        copy_words(reinterpret_cast<u64>(at(r, x, y + i)), from, cols / 2);
        if (cols % 2 != 0) *at(r, x + cols - 1, y + i) = *reinterpret_cast<const u32*>(from + (cols - 1) * 4);
    }
    return cols * rr;
}

// The pen advances in 26.6 fixed point (x*64), with kerning added between the previous and current
// glyph index. A glyph number below 512 is drawn and advanced by its own advance; any other only
// moves the pen by advance26. Text stops at an undecodable sequence or at NUL. An invalid slot or
// font above 3 returns x unchanged; otherwise the result is the final pen position in pixels.
i64 text(Kd kd, u64 slot, u64 font, u64 size, i64 x, i64 y, u64 addr, u64 len, u64 c) {
    if (!valid(kd, slot) || font > 3) return x;
    i64 pen = x * 64;
    u64 prev = 0, off = 0;
    const u8* buf = reinterpret_cast<const u8*>(addr);
    while (off < len) {
        u64 step = utf8::next(buf, len, off);
        u64 n = utf8::len_of(step), cp = utf8::cp_of(step);
        if (n == 0 || cp == 0) break;
        u64 gi = ttf::glyph_of(kd, font, cp);
        if (prev != 0) pen += ttf::kern26(kd, font, prev, gi, size);
        u64 g = ttf::glyph(kd, font, cp, size);
        if (g < 512) {
            draw_glyph(kd, slot, g, pen >> 6, y, c);
            pen += ttf::g_adv(kd, g);
        } else {
            pen += ttf::advance26(kd, font, gi, size);
        }
        off += n;
        prev = gi;
    }
    return pen >> 6;
}

void draw_glyph(Kd kd, u64 slot, u64 g, i64 x, i64 y, u64 c) {
    draw_glyph_clip(kd, slot, g, x, y, c, 0, static_cast<i64>(win(kd, slot).w));
}

void draw_glyph_clip(Kd kd, u64 slot, u64 g, i64 x, i64 y, u64 c, i64 clip_x0, i64 clip_x1) {
    const Win& r = win(kd, slot);
    u64 gw = ttf::g_w(kd, g), gh = ttf::g_h(kd, g);
    if (gw == 0 || gh == 0 || r.pixels == 0) return;
    // The glyph's left bearing shifts it right, and its top lies g_top rows above the baseline y.
    i64 ox = x + ttf::g_left(kd, g), oy = y - ttf::g_top(kd, g);
    // Columns are limited to the caller's clip range intersected with the window width. Rows are
    // checked against the height separately.
    i64 cx0 = imax(clip_x0, 0), cx1 = imin(clip_x1, static_cast<i64>(r.w));
    i64 ch = static_cast<i64>(r.h);
    for (u64 j = 0; j < gh; ++j) {
        i64 py = oy + static_cast<i64>(j);
        if (py < 0 || py >= ch) continue;
        for (u64 i = 0; i < gw; ++i) {
            i64 px = ox + static_cast<i64>(i);
            if (px < cx0 || px >= cx1) continue;
            u64 cov = ttf::g_pixel(kd, g, i, j);
            if (cov == 0) continue;
            u32* p = at(r, static_cast<u64>(px), static_cast<u64>(py));
            *p = static_cast<u32>(blend(*p, c, cov));
        }
    }
}

void flush_win(Kd kd, u64 slot) {
    if (valid(kd, slot)) damage_win(kd, slot);
}

// Adding 127 rounds to nearest. Example: a=0, b=255, alpha=128 gives (32640+127)/255 = 128.
u64 mix8(u64 a, u64 b, u64 alpha, u64 ialpha) { return (b * alpha + a * ialpha + 127) / 255; }

u64 blend(u64 a, u64 b, u64 alpha) {
    if (alpha == 0) return a;
    if (alpha >= 255) return b;
    u64 out = 0;
    // Only the low three bytes are mixed, so the top byte of a partial blend is always zero.
    for (u64 sh = 0; sh <= 16; sh += 8) out |= mix8(a >> sh & 255, b >> sh & 255, alpha, 255 - alpha) << sh;
    return out;
}

void fill_words(u64 dst, u64 v, u64 n) {
    if (n != 0) arch::fill_words(dst, v, n);
}
void copy_words(u64 dst, u64 src, u64 n) {
    if (n != 0) arch::copy_words(dst, src, n);
}

}  // namespace wm
