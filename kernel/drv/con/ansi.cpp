/*
 * Interprets the bytes written to the framebuffer console as plain text and ANSI CSI sequences.
 * The parser's state lives in a per-kernel record of words. feed drives it through three states:
 * state 0 prints bytes, state 1 follows an ESC, and state 2 collects '?' and ';'-separated decimal
 * parameters until a final byte, which run carries out. run handles cursor placement and movement,
 * erasing, reverse video and cursor visibility. It first calls settle, so printed text is flushed
 * once before any sequence acts.
 */
#include "kernel/drv/con/ansi.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

namespace ansi {

namespace {

constexpr u64 ESC = 0x1B;
constexpr u64 CELL_W = 8, CELL_H = 16;
// A parameter never grows past this, so no digit run can overflow.
constexpr u64 PARAM_MAX = 1000000;

// Base of the parser's record; each field sits at 8 times its word index from here.
u64 rec(Kd kd) { return kd + layout::ANSI_STATE; }

// Entered on ESC '['. With the count at 0, a sequence without digits has no parameters, so par_or
// yields every default.
void begin_sequence(Kd kd) {
    s(kd, f::state, 2);
    s(kd, f::count, 0);
    s(kd, f::privat, 0);
    set_par(kd, 0, 0);
}

}  // namespace

u64 g(Kd kd, u64 field) { return kstate::get(rec(kd), 8 * field); }
void s(Kd kd, u64 field, u64 v) { kstate::set(rec(kd), 8 * field, v); }
u64 par(Kd kd, u64 i) { return g(kd, f::params + index_in(i, PARAMS)); }
void set_par(Kd kd, u64 i, u64 v) { s(kd, f::params + index_in(i, PARAMS), v); }
// A parameter that was not given, or was given as 0, reads as dflt: ESC[0A moves up one row, like
// ESC[A.
u64 par_or(Kd kd, u64 i, u64 dflt) {
    return i < g(kd, f::count) && par(kd, i) != 0 ? par(kd, i) : dflt;
}
bool active(Kd kd) { return g(kd, f::state) != 0; }
u64 seqs(Kd kd) { return g(kd, f::seqs); }
u64 fg(Kd kd) { return fb::rgb(kd, 200, 208, 216); }
u64 bg(Kd) { return 0; }

void apply_color(Kd kd) {
    if (g(kd, f::reverse) != 0)
        fb::set_color(kd, bg(kd), fg(kd));
    else
        fb::set_color(kd, fg(kd), bg(kd));
}

// Printing only marks a flush as pending; the single flush happens here, before a sequence moves
// the cursor or changes the screen.
void settle(Kd kd) {
    if (g(kd, f::flush_pending) == 0) return;
    s(kd, f::flush_pending, 0);
    fb::flush(kd);
}

// Nothing happens while the kernel data base is still 0 or framebuffer echo is off.
void echo(u64 byte) {
    Kd kd = arch::kdata_base();
    if (kd != 0 && fb::echo_on(kd)) feed(kd, byte & 0xFF);
}

// Clears the half-open cell rectangle [c0,c1) x [r0,r1), scaling cells to pixels by the font scale
// and offsetting down by fb::band. It uses the foreground colour while reverse is set. An empty or
// inverted rectangle is ignored.
void wipe(Kd kd, u64 c0, u64 r0, u64 c1, u64 r1) {
    if (c0 >= c1 || r0 >= r1) return;
    u64 sc = fb::fscale(kd), cw = CELL_W * sc, ch = CELL_H * sc;
    u64 colour = g(kd, f::reverse) != 0 ? fg(kd) : bg(kd);
    fb::fill(kd, c0 * cw, fb::band(kd) + r0 * ch, (c1 - c0) * cw, (r1 - r0) * ch, colour);
    fb::dirty_all(kd);
}

void run(Kd kd, u64 fin) {
    settle(kd);
    u64 cols = fb::cols(kd), rows = fb::rows(kd), cx = fb::cx(kd), cy = fb::cy(kd);
    u64 last_col = cols != 0 ? cols - 1 : 0, last_row = rows != 0 ? rows - 1 : 0;
    kstate::add(rec(kd), 8 * f::seqs, 1);
    bool priv = g(kd, f::privat) != 0;
    auto erased = [&](u64 c0, u64 r0, u64 c1, u64 r1) {
        wipe(kd, c0, r0, c1, r1);
    };
    switch (fin) {
        case 'H':
        case 'f': {
            // Parameters are 1-based row, then column: ESC[5;10H gives r=4, c=9. Values past the
            // screen are clamped to the last row and column.
            u64 r = par_or(kd, 0, 1) - 1, c = par_or(kd, 1, 1) - 1;
            fb::goto_(kd, c > last_col ? last_col : c, r > last_row ? last_row : r);
            return;
        }
        case 'A': {
            u64 n = par_or(kd, 0, 1);
            // Compared before subtracting, so the cursor stops at 0 instead of wrapping: with
            // cy=3, ESC[5A lands on row 0.
            fb::goto_(kd, cx, n >= cy ? 0 : cy - n);
            return;
        }
        case 'B': {
            u64 n = par_or(kd, 0, 1);
            fb::goto_(kd, cx, n >= last_row - cy ? last_row : cy + n);
            return;
        }
        case 'C': {
            u64 n = par_or(kd, 0, 1);
            fb::goto_(kd, n >= last_col - cx ? last_col : cx + n, cy);
            return;
        }
        case 'D': {
            u64 n = par_or(kd, 0, 1);
            fb::goto_(kd, n >= cx ? 0 : cx - n, cy);
            return;
        }
        case 'J': {
            // Mode 0 erases from the cursor to the end, 1 from the start through the cursor, and 2
            // everything; the cursor does not move.
            u64 p = par_or(kd, 0, 0);
            if (p == 2) {
                erased(0, 0, cols, rows);
            } else if (p == 1) {
                erased(0, 0, cols, cy);
                erased(0, cy, cx + 1, cy + 1);
            } else {
                erased(cx, cy, cols, cy + 1);
                erased(0, cy + 1, cols, rows);
            }
            fb::goto_(kd, cx, cy);
            fb::flush(kd);
            return;
        }
        case 'K': {
            u64 p = par_or(kd, 0, 0);
            if (p == 1)
                erased(0, cy, cx + 1, cy + 1);
            else if (p == 2)
                erased(0, cy, cols, cy + 1);
            else
                erased(cx, cy, cols, cy + 1);
            fb::goto_(kd, cx, cy);
            fb::flush(kd);
            return;
        }
        case 'm': {
            // An empty ESC[m resets like ESC[0m. Only 7 (on) and 0 or 27 (off) matter, and later
            // parameters override earlier ones.
            u64 n = g(kd, f::count);
            if (n == 0) s(kd, f::reverse, 0);
            for (u64 i = 0; i < n && i < PARAMS; ++i) {
                u64 p = par(kd, i);
                if (p == 0 || p == 27) s(kd, f::reverse, 0);
                if (p == 7) s(kd, f::reverse, 1);
            }
            apply_color(kd);
            return;
        }
        case 'h':
        case 'l':
            // Only private mode 25 is acted on: ESC[?25h shows the cursor and ESC[?25l hides it.
            if (priv && g(kd, f::count) >= 1 && par(kd, 0) == 25) {
                fb::set_cursor(kd, fin == 'h' ? 1 : 0);
                fb::flush(kd);
            }
            return;
        default:
            return;
    }
}

void feed(Kd kd, u64 b) {
    switch (g(kd, f::state)) {
        case 0:
            if (b == ESC) {
                s(kd, f::state, 1);
                return;
            }
            fb::putc(kd, b);
            s(kd, f::flush_pending, 1);
            return;
        case 1:
            if (b == '[')
                begin_sequence(kd);
            else
                s(kd, f::state, 0);
            return;
        default:
            break;
    }
    if (b == '?') {
        s(kd, f::privat, 1);
    } else if (b >= '0' && b <= '9') {
        if (g(kd, f::count) == 0) {
            s(kd, f::count, 1);
            set_par(kd, 0, 0);
        }
        u64 i = g(kd, f::count) - 1, v = par(kd, i);
        // Saturates: a digit run of any length stays a large number.
        set_par(kd, i, v >= PARAM_MAX ? PARAM_MAX : v * 10 + (b - '0'));
    } else if (b == ';') {
        u64 n = g(kd, f::count);
        // A leading ';' first records an empty parameter 0, so ESC[;5H keeps the default row and
        // goes to column 5. Once PARAMS parameters exist, further separators add none, and later
        // digits keep extending the last one.
        if (n == 0) {
            set_par(kd, 0, 0);
            n = 1;
        }
        if (n < PARAMS) {
            set_par(kd, n, 0);
            ++n;
        }
        s(kd, f::count, n);
    } else if (b >= 0x40 && b <= 0x7E) {
        run(kd, b);
        s(kd, f::state, 0);
    } else if (b < 0x20) {
        s(kd, f::state, 0);
        fb::putc(kd, b);
    }
}

}  // namespace ansi
