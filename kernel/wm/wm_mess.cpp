/*
 * Lays out and draws the status band, working out every size again from the framebuffer's width
 * and height on each call. A scale k from 2 to 4 enlarges an 8 by 16 bitmap font. Up to three
 * columns of 48-character cells fit side by side, and the 25 lines fill them one column at a time.
 * measure_reason clears the band for n lines and draws a yellow rule under it. messzeile paints
 * one line's text into its own cell.
 */
#include "kernel/wm/wm_mess.hpp"

#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/font.hpp"
#include "kernel/lib/kstate.hpp"

namespace wm {

namespace {

constexpr u64 COLUMN_CHARS = 48;

u64 at_most(u64 v, u64 cap) { return v < cap ? v : cap; }

}  // namespace

u64 measure_lines() { return MESS_LINES; }

u64 messk(Kd kd) {
    // Example: a width of 1920 gives 1920/900 = 2 and a width of 3840 gives 4. Any width under
    // 1800 is raised to 2.
    u64 k = fb::width(kd) / 900;
    if (k < 2) return 2;
    return k > 4 ? 4 : k;
}

u64 messzeile_h(Kd kd) { return 16 * messk(kd); }

u64 measure_width(Kd kd, u64 n) {
    u64 k = messk(kd);
    // n characters plus one spare cell, with a k-pixel margin on each side. At k=2 and n=48 this
    // is 8*2*49+4 = 788 pixels, capped at the screen width.
    return at_most(8 * k * (n + 1) + 2 * k, fb::width(kd));
}

u64 mess_kol(Kd kd) {
    u64 c = measure_width(kd, COLUMN_CHARS), w = fb::width(kd);
    // At k=2 a column is 788 wide, so three columns need 2364 pixels and two need 1576. A
    // 1920-wide screen gets two.
    if (3 * c <= w) return 3;
    return 2 * c <= w ? 2 : 1;
}

u64 mess_projespalte(Kd kd) {
    u64 cols = mess_kol(kd);
    return (cols + MESS_LINES - 1) / cols;
}

u64 mess_vollbreite(Kd kd) { return at_most(mess_kol(kd) * measure_width(kd, COLUMN_CHARS), fb::width(kd)); }

u64 messhoehe(Kd kd, u64 n) {
    u64 k = messk(kd), cols = mess_kol(kd);
    // Above one, n lines become rows per column, rounded up, before the k-pixel top and bottom
    // margins are added.
    if (n > 1) n = (n + cols - 1) / cols;
    return 16 * k * n + 2 * k;
}

u64 messzeile_x(Kd kd, u64 line) {
    u64 cols = mess_kol(kd), col = line / mess_projespalte(kd);
    if (col > cols - 1) col = cols - 1;
    return col * measure_width(kd, COLUMN_CHARS);
}

u64 messzeile_y(Kd kd, u64 line) {
    u64 k = messk(kd);
    return (line % mess_projespalte(kd)) * 16 * k + k;
}

u64 mess_gruen(Kd kd) { return fb::rgb(kd, 0, 255, 0x66); }
u64 mess_rot(Kd kd) { return fb::rgb(kd, 255, 0x40, 0x40); }
u64 mess_weiss(Kd kd) { return fb::rgb(kd, 255, 255, 255); }
u64 mess_gelb(Kd kd) { return fb::rgb(kd, 255, 0xE0, 0); }
u64 mess_ampel(Kd kd, u64 v) { return v != 0 ? mess_gruen(kd) : mess_rot(kd); }

void measure_reason(Kd kd, u64 n) {
    if (!fb::ready(kd)) return;
    u64 h = messhoehe(kd, n), k = messk(kd), w = mess_vollbreite(kd);
    if (h >= fb::height(kd)) return;
    fb::fill(kd, 0, 0, w, h, fb::rgb(kd, 0, 0, 0));
    // The band's bottom k rows become the yellow rule.
    fb::fill(kd, 0, h - k, w, k, mess_gelb(kd));
    fb::dirty(kd, 0, h);
}

void messzeile(Kd kd, u64 line, u64 text, u64 len, u64 colour) {
    if (!fb::ready(kd) || line >= MESS_LINES) return;
    u64 k = messk(kd), x = messzeile_x(kd, line), y = messzeile_y(kd, line);
    u64 sw = fb::width(kd), lh = 16 * k;
    // A line whose cell would reach the screen's bottom row, or start past its right edge, is
    // skipped entirely.
    if (y + lh >= fb::height(kd) || x >= sw) return;
    u64 w = measure_width(kd, COLUMN_CHARS);
    if (x + w > sw) w = sw - x;
    fb::fill(kd, x, y, w, lh, fb::rgb(kd, 0, 0, 0));
    u64 font_at = reinterpret_cast<u64>(fb::st(kd).font);
    u64 p = x + k;
    for (u64 i = 0; i < len; ++i) {
        // Text stops once the next k-wide glyph would overrun the cell, so long text is cut off
        // rather than spilling into the next column.
        if (p + 8 * k > x + w) break;
        u64 ch = kstate::get8(text + i);
        for (u64 r = 0; r < 16; ++r) {
            u64 bits = font::row(font_at, ch, r);
            for (u64 c = 0; c < 8; ++c) {
                // Bit 7 is the leftmost pixel of a font row. Each set bit becomes a k by k block.
                if ((bits >> (7 - c) & 1) == 0) continue;
                for (u64 dy = 0; dy < k; ++dy)
                    for (u64 dx = 0; dx < k; ++dx) fb::pixel(kd, p + c * k + dx, y + r * k + dy, colour);
            }
        }
        p += 8 * k;
    }
    fb::dirty(kd, y, y + lh);
}

}  // namespace wm
