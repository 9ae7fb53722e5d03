/*
 * Runs a text console of 8-by-16 pixel cells, each scaled by fscale and placed below the band
 * offset. putc handles newline, carriage return, backspace and tab itself, draws every other byte
 * with glyph, and moves the cursor cell through advance, nl and scroll. The cursor bar is erased
 * before every byte and redrawn after it, and putc flushes only on a newline. echo forwards bytes
 * to the console at kdata while echo is on.
 */
#include "kernel/gfx/fb.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/gfx/fb_local.hpp"
#include "kernel/gfx/font.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"

namespace fb {

using local::counted;
using local::px;

// ---- Text console ----

u64 cell_x(Kd kd) { return st(kd).cx * 8 * fscale(kd); }
// With fscale 2 and band 0, row 3 starts at pixel 96.
u64 cell_y(Kd kd) { return st(kd).band + st(kd).cy * 16 * fscale(kd); }

void glyph(Kd kd, u64 b) {
    const State& s = st(kd);
    u64 x = cell_x(kd), y = cell_y(kd), sc = fscale(kd);
    if (y < band_lo(kd)) return;
    u64 f = reinterpret_cast<u64>(s.font);
    // A cell that fits inside the screen is written straight to draw_at; otherwise each of its
    // pixels goes through pixel.
    bool direct = x + 8 * sc <= s.width && y + 16 * sc <= s.height;
    for (u64 r = 0; r < 16; ++r) {
        u64 bits = font::row(f, b & 0xFF, r);
        for (u64 sy = 0; sy < sc; ++sy) {
            u64 py = y + r * sc + sy;
            for (u64 col = 0; col < 8; ++col) {
                // Bit 7 of a font row is the leftmost column.
                u64 c = (bits >> (7 - col) & 1) != 0 ? s.fg : s.bg;
                for (u64 sx = 0; sx < sc; ++sx) {
                    u64 pxx = x + col * sc + sx;
                    if (direct) *px(s.draw_at + py * s.pitch + pxx * 4) = trunc<u32>(c);
                    else pixel(kd, pxx, py, c);
                }
            }
        }
    }
    dirty(kd, y, y + 16 * sc);
}

void mark(Kd kd, u64 on) {
    const State& s = st(kd);
    if (s.cursor_on == 0) return;
    u64 sc = fscale(kd), x = cell_x(kd), y = cell_y(kd) + 14 * sc;
    fill(kd, x, y, 8 * sc, 2 * sc, on != 0 ? s.fg : s.bg);
    dirty(kd, y, y + 2 * sc);
}

void nl(Kd kd) {
    State& s = st(kd);
    s.cx = 0;
    if (s.cy + 1 < s.rows) {
        ++s.cy;
    } else {
        scroll(kd);
        s.cy = s.rows != 0 ? s.rows - 1 : 0;
    }
}

void advance(Kd kd) {
    State& s = st(kd);
    if (s.cx + 1 < s.cols) ++s.cx;
    else nl(kd);
}

void scroll(Kd kd) {
    State& s = st(kd);
    u64 l = 16 * fscale(kd);
    // g spans every text row except the last; for example, 25 rows at fscale 1 give 384.
    u64 g = s.rows != 0 ? s.rows * l - l : 0;
    // If the screen is no taller than one line, or the text rows run past its bottom, the screen
    // is cleared instead of scrolled.
    if (s.height <= l || s.band + g + l > s.height) {
        clear(kd, s.bg);
        return;
    }
    blit(kd, 0, s.band + l, 0, s.band, s.width, g);
    fill(kd, 0, s.band + g, s.width, s.height - s.band - g, s.bg);
    dirty_all(kd);
    counted(s.scrolls, 1);
}

void putc(Kd kd, u64 b) {
    State& s = st(kd);
    if (s.ready == 0) return;
    mark(kd, 0);
    switch (b & 0xFF) {
    case 10:
        nl(kd);
        mark(kd, 1);
        flush(kd);
        return;
    case 13: s.cx = 0; break;
    case 8:
        // Backspace erases the previous cell and never moves back into the row above.
        if (s.cx > 0) {
            --s.cx;
            glyph(kd, ' ');
        }
        break;
    case 9:
        // Pads with spaces up to the next multiple of 8: column 5 gets three spaces and column 8
        // gets a full eight.
        for (u64 i = 0, n = 8 - s.cx % 8; i < n; ++i) {
            glyph(kd, ' ');
            advance(kd);
        }
        break;
    default:
        glyph(kd, b);
        advance(kd);
        counted(s.chars, 1);
    }
    mark(kd, 1);
}

void puts(Kd kd, const char* t) {
    for (; *t != 0; ++t) putc(kd, static_cast<u8>(*t));
}

void text(Kd kd, u64 a, u64 n) {
    for (u64 i = 0; i < n; ++i) putc(kd, kstate::get8(a + i));
}

void home(Kd kd) { st(kd).cx = st(kd).cy = 0; }

void goto_(Kd kd, u64 col, u64 row) {
    State& s = st(kd);
    if (col >= s.cols) col = s.cols != 0 ? s.cols - 1 : 0;
    if (row >= s.rows) row = s.rows != 0 ? s.rows - 1 : 0;
    s.cx = col, s.cy = row;
}

void set_color(Kd kd, u64 f, u64 b) { st(kd).fg = f, st(kd).bg = b; }
void set_cursor(Kd kd, u64 on) { st(kd).cursor_on = on != 0 ? 1 : 0; }
void set_echo(Kd kd, u64 on) { st(kd).echo_on = on != 0 ? 1 : 0; }
u64 kdata() { return arch::kdata_base(); }

void echo(u64 b) {
    Kd kd = kdata();
    if (kd != 0 && st(kd).echo_on != 0) putc(kd, b & 0xFF);
}

}  // namespace fb
