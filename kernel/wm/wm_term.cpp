// Terminal windows: a grid of one-byte Latin-1 cells in one frame, drawn
// with the window manager's monospaced TrueType font, written to directly
// or as the output sink of a bound tty.
#include "kernel/gfx/ttf.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"

namespace wm {

namespace {

bool is_term(Kd kd, u64 slot) { return valid(kd, slot) && win(kd, slot).kind == 1; }

// The cell's byte index, or CELLS when it lies past the store.
u64 cell_index(const Win& r, u64 col, u64 row) {
    if (col >= r.cols || row >= r.rows) return CELLS;
    if (r.cols != 0 && row > (CELLS - 1) / r.cols) return CELLS;
    u64 i = row * r.cols + col;
    return i < CELLS ? i : CELLS;
}

u8* cell_at(const Win& r, u64 i) { return reinterpret_cast<u8*>(r.cells + i); }

void newline(Kd kd, u64 slot) {
    Win& r = win(kd, slot);
    r.cursor_col = 0;
    if (r.cursor_row + 1 >= r.rows) {
        term_scroll(kd, slot);
        r.cursor_row = r.rows - 1;
    } else {
        r.cursor_row += 1;
    }
}

void store(Kd kd, u64 slot, u64 b) {
    Win& r = win(kd, slot);
    cell_set(kd, slot, r.cursor_col, r.cursor_row, b);
    cell_paint(kd, slot, r.cursor_col, r.cursor_row);
    r.cursor_col += 1;
    if (r.cursor_col >= r.cols) newline(kd, slot);
}

}  // namespace

void term_setup(Kd kd, u64 slot) {
    if (!valid(kd, slot)) return;
    Win& r = win(kd, slot);
    const Globals& g = glob(kd);
    u64 cw = 8, ch = 16;
    if (g.font_mono < 4) {
        i64 adv = ttf::advance26(kd, g.font_mono, ttf::glyph_of(kd, g.font_mono, 'M'), g.px_mono);
        i64 lh = ttf::line_height(kd, g.font_mono, g.px_mono);
        cw = adv > 0 ? static_cast<u64>(adv + 63) >> 6 : 0;
        ch = lh > 0 ? static_cast<u64>(lh) : 0;
    }
    if (cw == 0) cw = 8;
    if (ch == 0) ch = 16;
    r.cell_w = cw, r.cell_h = ch;
    u64 old_cols = r.cols, old_rows = r.rows, old_cx = r.cursor_col, old_cy = r.cursor_row;
    r.cols = r.w / cw, r.rows = r.h / ch;
    bool fresh = false;
    if (r.cells == 0) {
        r.cells = mem::frame_run(kd, 1);
        fresh = r.cells != 0;
    }
    if (r.cells != 0) {
        if (fresh || old_cols == 0 || old_rows == 0) {
            u64 n = r.cols * r.rows < CELLS ? r.cols * r.rows : CELLS;
            for (u64 i = 0; i < n; ++i) *cell_at(r, i) = 0x20;
            r.cursor_col = r.cursor_row = 0;
        } else if (old_cols != r.cols || old_rows != r.rows) {
            // Kept text stays at its (column, row): walk backwards when rows
            // got longer so no cell is overwritten before it is read.
            u64 keep_c = old_cols < r.cols ? old_cols : r.cols, keep_r = old_rows < r.rows ? old_rows : r.rows;
            u64 total = r.cols * r.rows;
            auto move = [&](u64 i) {
                u64 row = i / r.cols, col = i % r.cols;
                u64 b = 0x20;
                if (row < keep_r && col < keep_c) {
                    u64 from = row * old_cols + col;
                    if (from < CELLS) b = *cell_at(r, from);
                }
                if (i < CELLS) *cell_at(r, i) = static_cast<u8>(b);
            };
            if (r.cols > old_cols) {
                for (u64 i = total; i > 0; --i) move(i - 1);
            } else {
                for (u64 i = 0; i < total; ++i) move(i);
            }
            if (r.cols == 0 || r.rows == 0) {
                r.cursor_col = r.cursor_row = 0;
            } else {
                r.cursor_col = old_cx < r.cols - 1 ? old_cx : r.cols - 1;
                r.cursor_row = old_cy < r.rows - 1 ? old_cy : r.rows - 1;
            }
        }
    } else if (r.cols == 0 || r.rows == 0) {
        r.cursor_col = r.cursor_row = 0;
    }
    fill(kd, slot, 0, 0, r.w, r.h, r.back_colour);
    term_redraw(kd, slot);
}

void cell_set(Kd kd, u64 slot, u64 col, u64 row, u64 b) {
    const Win& r = win(kd, slot);
    if (r.cells == 0) return;
    u64 i = cell_index(r, col, row);
    if (i < CELLS) *cell_at(r, i) = static_cast<u8>(b);
}

u64 cell_get(Kd kd, u64 slot, u64 col, u64 row) {
    const Win& r = win(kd, slot);
    if (r.cells == 0) return 0x20;
    u64 i = cell_index(r, col, row);
    return i < CELLS ? *cell_at(r, i) : 0x20;
}

void cell_paint(Kd kd, u64 slot, u64 col, u64 row) {
    const Win& r = win(kd, slot);
    const Globals& g = glob(kd);
    u64 cw = r.cell_w, ch = r.cell_h;
    fill(kd, slot, col * cw, row * ch, cw, ch, r.back_colour);
    u64 b = cell_get(kd, slot, col, row);
    if (b <= 0x20 || g.font_mono >= 4) return;
    u64 gl = ttf::glyph(kd, g.font_mono, b, g.px_mono);
    if (gl >= ttf::SLOTS) return;
    i64 x = static_cast<i64>(col * cw), y = static_cast<i64>(row * ch) + ttf::ascent(kd, g.font_mono, g.px_mono);
    draw_glyph_clip(kd, slot, gl, x, y, r.text_colour, x, x + static_cast<i64>(cw));
}

void term_redraw(Kd kd, u64 slot) {
    if (!is_term(kd, slot)) return;
    const Win& r = win(kd, slot);
    for (u64 row = 0; row < r.rows; ++row)
        for (u64 col = 0; col < r.cols; ++col) cell_paint(kd, slot, col, row);
}

void term_scroll(Kd kd, u64 slot) {
    Win& r = win(kd, slot);
    if (r.rows == 0) return;
    for (u64 row = 1; row < r.rows; ++row)
        for (u64 col = 0; col < r.cols; ++col) cell_set(kd, slot, col, row - 1, cell_get(kd, slot, col, row));
    for (u64 col = 0; col < r.cols; ++col) cell_set(kd, slot, col, r.rows - 1, 0x20);
    u64 ch = r.cell_h;
    if (r.pixels == 0 || r.w == 0 || ch == 0) return;
    u64 row_bytes = r.w * 4;
    for (u64 y = 0; y + ch < r.rows * ch; ++y) {
        u64 dst = r.pixels + y * row_bytes, src = dst + ch * row_bytes;
        copy_words(dst, src, r.w / 2);
        if (r.w % 2 != 0)
            *reinterpret_cast<u32*>(dst + row_bytes - 4) = *reinterpret_cast<const u32*>(src + row_bytes - 4);
    }
    fill(kd, slot, 0, (r.rows - 1) * ch, r.w, ch, r.back_colour);
}

void term_putc(Kd kd, u64 slot, u64 b) {
    Win& r = win(kd, slot);
    if (r.cols == 0 || r.rows == 0) return;
    b &= 0xFF;
    if (b < 0x20) r.utf8_lead = 0;
    switch (b) {
        case 0x0D: r.cursor_col = 0; return;
        case 0x0A: newline(kd, slot); return;
        case 0x08:
            if (r.cursor_col != 0) {
                r.cursor_col -= 1;
                cell_set(kd, slot, r.cursor_col, r.cursor_row, 0x20);
                cell_paint(kd, slot, r.cursor_col, r.cursor_row);
            }
            return;
        case 0x09:
            for (u64 n = 8 - r.cursor_col % 8; n > 0; --n) term_putc(kd, slot, 0x20);
            return;
        default: break;
    }
    if (r.utf8_lead == 0) {
        if (b >= 0xC2 && b <= 0xDF) {
            r.utf8_lead = b;
            return;
        }
        if (b >= 0xE0 && b <= 0xF4) b = '?';
        else if (b >= 0x80) return;
    } else {
        u64 lead = r.utf8_lead;
        r.utf8_lead = 0;
        if (b >= 0x80 && b <= 0xBF) {
            u64 cp = (lead - 0xC0) * 64 + (b - 0x80);
            b = cp > 0xFF ? '?' : cp;
        }
    }
    if (b < 0x20 || (b >= 0x7F && b <= 0x9F)) return;
    store(kd, slot, b);
}

// Terminal text reaches the cells under the window manager's lock, like
// every other write into a window, so a close on another CPU waits for it.
u64 term_write(Kd kd, u64 slot, u64 addr, u64 n) {
    InputLock lock(kd);
    if (!is_term(kd, slot)) return 0;
    for (u64 i = 0; i < n; ++i) term_putc(kd, slot, kstate::get8(addr + i));
    damage_win(kd, slot);
    return n;
}

void bind_tty(Kd kd, u64 slot, u64 tty) {
    if (valid(kd, slot)) win(kd, slot).tty = tty + 1;
}

u64 tty_of(Kd kd, u64 slot) {
    if (!valid(kd, slot) || win(kd, slot).tty == 0) return NO_TTY;
    return win(kd, slot).tty - 1;
}

// No plug-in can take a key yet, so the focused terminal's tty is the answer.
u64 key_tty(Kd kd) {
    if (!ready(kd) || plug_took_key(kd)) return NO_TTY;
    u64 f = focus(kd);
    return is_term(kd, f) ? tty_of(kd, f) : NO_TTY;
}

void term_out(Kd kd, u64 slot, u64 b) {
    InputLock lock(kd);
    Globals& g = glob(kd);
    g.term_outs += 1;
    if (!is_term(kd, slot)) return;
    g.term_puts += 1;
    term_putc(kd, slot, b);
    damage_win(kd, slot);
}

u64 term_outs(Kd kd) { return glob(kd).term_outs; }
u64 term_puts_n(Kd kd) { return glob(kd).term_puts; }

void term_dump(Kd kd, u64 slot) {
    if (!is_term(kd, slot)) return;
    const Win& r = win(kd, slot);
    for (u64 row = 0; row < r.rows; ++row) {
        u64 last = r.cols;
        for (u64 col = r.cols; col > 0; --col)
            if (cell_get(kd, slot, col - 1, row) > 0x20) {
                last = col - 1;
                break;
            }
        if (last == r.cols) continue;
        serial::puts("wm: termzeile ");
        serial::dec(row);
        serial::puts(" [");
        for (u64 col = 0; col <= last; ++col) {
            u64 b = cell_get(kd, slot, col, row);
            serial::put(static_cast<u8>(b >= 0x20 && b <= 0x7E ? b : 0x20));
        }
        serial::puts("]");
        serial::nl();
    }
}

}  // namespace wm
