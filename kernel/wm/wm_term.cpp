// Terminal windows: a grid of one-byte Latin-1 cells in one frame, drawn
// with the window manager's monospaced TrueType font, written to directly
// or as the output sink of a bound tty.
#include "kernel/gfx/ttf.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"

namespace wm {

namespace {

// What one hold of the window manager's lock may do in a terminal write:
// move or fill STEP_PX pixels of a pending scroll, paint HOLD_CELLS cells,
// or look LOOK bytes ahead. Between holds interrupts come back on.
constexpr u64 STEP_PX = 1 << 16, HOLD_CELLS = 128, LOOK = 4096;

bool is_term(Kd kd, u64 slot) { return valid(kd, slot) && win(kd, slot).kind == 1; }

// The cell's byte index, or CELLS when it lies past the store.
u64 cell_index(const Win& r, u64 col, u64 row) {
    if (col >= r.cols || row >= r.rows) return CELLS;
    if (r.cols != 0 && row > (CELLS - 1) / r.cols) return CELLS;
    u64 i = row * r.cols + col;
    return i < CELLS ? i : CELLS;
}

u8* cell_at(const Win& r, u64 i) { return reinterpret_cast<u8*>(r.cells + i); }

// The grid moves up n rows; the rows that come in are blank.
void cells_up(const Win& r, u64 n) {
    if (r.cells == 0) return;
    u64 total = r.cols * r.rows < CELLS ? r.cols * r.rows : CELLS, shift = n * r.cols;
    for (u64 i = 0; i < total; ++i) {
        u64 from = i + shift;
        *cell_at(r, i) = from < total ? *cell_at(r, from) : 0x20;
    }
}

void copy_row(u64 dst, u64 src, u64 w) {
    copy_words(dst, src, w / 2);
    if (w % 2 != 0) *reinterpret_cast<u32*>(dst + (w - 1) * 4) = *reinterpret_cast<const u32*>(src + (w - 1) * 4);
}

// One step of a pending scroll of the pixels: the next rows of the text
// area take the row `lift` below them, or the background past its end.
void lift_step(Kd kd, u64 slot) {
    Win& r = win(kd, slot);
    u64 text_h = r.rows * r.cell_h;
    if (r.pixels == 0 || r.w == 0 || r.lift >= text_h) r.lift_at = text_h;
    u64 n = STEP_PX / (r.w != 0 ? r.w : 1);
    u64 end = r.lift_at + (n != 0 ? n : 1) < text_h ? r.lift_at + (n != 0 ? n : 1) : text_h;
    for (u64 row_bytes = r.w * 4; r.lift_at < end; ++r.lift_at) {
        u64 y = r.lift_at;
        if (y + r.lift < text_h) copy_row(r.pixels + y * row_bytes, r.pixels + (y + r.lift) * row_bytes, r.w);
        else fill(kd, slot, 0, y, r.w, 1, r.back_colour);
    }
    if (r.lift_at >= text_h) r.lift = r.lift_at = 0;
}

// The pixels catch up with the cells before anything else draws into them.
void settle(Kd kd, u64 slot) {
    while (win(kd, slot).lift != 0) lift_step(kd, slot);
}

// The cursor and the pending UTF-8 lead byte of one terminal.
struct Pen {
    u64 col, row, lead;
};

// What one byte does to a grid of cols x rows: put(col, row, byte) for each
// cell it writes, scroll() each time the cursor leaves the last row (the
// caller moves the grid). A write and a look ahead run the same steps.
template <class Put, class Scroll>
void feed(Pen& p, u64 cols, u64 rows, u64 b, Put&& put, Scroll&& scroll) {
    if (cols == 0 || rows == 0) return;
    auto down = [&] {
        p.col = 0;
        if (p.row + 1 >= rows) {
            scroll();
            p.row = rows - 1;
        } else {
            p.row += 1;
        }
    };
    auto store = [&](u64 c) {
        put(p.col, p.row, c);
        p.col += 1;
        if (p.col >= cols) down();
    };
    b &= 0xFF;
    if (b < 0x20) p.lead = 0;
    switch (b) {
        case 0x0D: p.col = 0; return;
        case 0x0A: down(); return;
        case 0x08:
            if (p.col != 0) {
                p.col -= 1;
                put(p.col, p.row, 0x20);
            }
            return;
        case 0x09:
            for (u64 n = 8 - p.col % 8; n > 0; --n) store(0x20);
            return;
        default: break;
    }
    if (p.lead == 0) {
        if (b >= 0xC2 && b <= 0xDF) {
            p.lead = b;
            return;
        }
        if (b >= 0xE0 && b <= 0xF4) b = '?';
        else if (b >= 0x80) return;
    } else {
        u64 lead = p.lead;
        p.lead = 0;
        if (b >= 0x80 && b <= 0xBF) {
            u64 cp = (lead - 0xC0) * 64 + (b - 0x80);
            b = cp > 0xFF ? '?' : cp;
        }
    }
    if (b < 0x20 || (b >= 0x7F && b <= 0x9F)) return;
    store(b);
}

Pen pen_of(const Win& r) { return {r.cursor_col, r.cursor_row, r.utf8_lead}; }

// One hold's share of a write of n bytes at addr; the bytes it took. Bytes
// that stay on the grid are written as they come; when the next byte would
// scroll, the grid moves up once for every line the bytes ahead will scroll,
// as far as the rows above the cursor reach, and the cursor moves up with
// it, so those bytes then land where scrolling line by line puts them. The
// pixels follow in steps (lift_step) before the next byte is drawn.
u64 write_some(Kd kd, u64 slot, u64 addr, u64 n) {
    Win& r = win(kd, slot);
    if (r.cols == 0 || r.rows == 0) return n;
    u64 look = n < LOOK ? n : LOOK, i = 0, cells = 0;
    auto none = [](u64, u64, u64) {};
    for (Pen p = pen_of(r); i < look; ++i) {
        Pen q = p;
        u64 put = 0, up = 0;
        feed(q, r.cols, r.rows, kstate::get8(addr + i), [&](u64, u64, u64) { ++put; }, [&] { ++up; });
        if (up != 0 || cells + put > HOLD_CELLS) break;
        p = q, cells += put;
    }
    if (i != 0) {
        for (u64 j = 0; j < i; ++j) term_putc(kd, slot, kstate::get8(addr + j));
        return i;
    }
    u64 lines = 0;
    for (Pen p = pen_of(r); i < look; ++i) {
        u64 up = 0;
        Pen q = p;
        feed(q, r.cols, r.rows, kstate::get8(addr + i), none, [&] { ++up; });
        if (lines + up > r.cursor_row) break;
        lines += up, p = q;
    }
    if (lines == 0) {
        // One byte scrolls past every row above the cursor (a grid of one
        // row, or a tab wrapping a grid narrower than a tab stop): a small
        // grid, scrolled as it goes.
        term_putc(kd, slot, kstate::get8(addr));
        return 1;
    }
    cells_up(r, lines);
    r.cursor_row -= lines;
    r.lift = lines * r.cell_h, r.lift_at = 0;
    return 0;
}

// The write in holds of bounded work, the lock let go between them. Each
// hold starts over from the window record: a window closed meanwhile (its
// slot empty or holding another window) ends the write, a resized one is
// written on in its new grid. A system call's write runs with interrupts
// off, so it gives way between holds (the held-back tick comes in, a ready
// task runs): a window's owner chooses its size, and so the write's length.
u64 write_steps(Kd kd, u64 slot, u64 id, u64 addr, u64 n, bool gives_way) {
    u64 done = 0, since = time_::tsc();
    for (;;) {
        u64 result = ~0ull;
        {
            InputLock lock(kd);
            if (!is_term(kd, slot) || win(kd, slot).id != id) {
                result = done;
            } else if (win(kd, slot).lift != 0) {
                lift_step(kd, slot);
            } else if (done >= n) {
                damage_win(kd, slot);
                result = n;
            } else {
                done += write_some(kd, slot, addr + done, n - done);
            }
        }
        if (result != ~0ull) return result;
        if (gives_way) proc::give_way(kd, &since);
    }
}

}  // namespace

// painted: the pixels already hold the background colour everywhere, so
// only the grid's text needs drawing.
void term_setup(Kd kd, u64 slot, bool painted) {
    if (!valid(kd, slot)) return;
    Win& r = win(kd, slot);
    const Globals& g = glob(kd);
    // The whole client area is filled and drawn again below.
    r.lift = r.lift_at = 0;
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
    bool fresh = false, blank = false;
    if (r.cells == 0) {
        // The window's owner's frame, as its pixel buffer is.
        r.cells = mem::frame_run_for(kd, 1, proc::frames_for(kd, r.owner));
        fresh = r.cells != 0;
    }
    if (r.cells != 0) {
        if (fresh || old_cols == 0 || old_rows == 0) {
            u64 n = r.cols * r.rows < CELLS ? r.cols * r.rows : CELLS;
            for (u64 i = 0; i < n; ++i) *cell_at(r, i) = 0x20;
            r.cursor_col = r.cursor_row = 0;
            blank = true;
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
    if (painted && blank) return;
    if (!painted) fill(kd, slot, 0, 0, r.w, r.h, r.back_colour);
    // Over the background a blank cell is drawn already: only the text is,
    // so a large grid with little text costs little.
    for (u64 row = 0; row < r.rows; ++row)
        for (u64 col = 0; col < r.cols; ++col)
            if (cell_get(kd, slot, col, row) > 0x20) cell_paint(kd, slot, col, row);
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
    settle(kd, slot);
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
    settle(kd, slot);
    const Win& r = win(kd, slot);
    for (u64 row = 0; row < r.rows; ++row)
        for (u64 col = 0; col < r.cols; ++col) cell_paint(kd, slot, col, row);
}

void term_scroll(Kd kd, u64 slot) {
    settle(kd, slot);
    Win& r = win(kd, slot);
    if (r.rows == 0) return;
    cells_up(r, 1);
    u64 ch = r.cell_h;
    if (r.pixels == 0 || r.w == 0 || ch == 0) return;
    u64 row_bytes = r.w * 4;
    for (u64 y = 0; y + ch < r.rows * ch; ++y) copy_row(r.pixels + y * row_bytes, r.pixels + (y + ch) * row_bytes, r.w);
    fill(kd, slot, 0, (r.rows - 1) * ch, r.w, ch, r.back_colour);
}

void term_putc(Kd kd, u64 slot, u64 b) {
    Win& r = win(kd, slot);
    Pen p = pen_of(r);
    feed(
        p, r.cols, r.rows, b,
        [&](u64 col, u64 row, u64 c) {
            cell_set(kd, slot, col, row, c);
            cell_paint(kd, slot, col, row);
        },
        [&] { term_scroll(kd, slot); });
    r.cursor_col = p.col, r.cursor_row = p.row, r.utf8_lead = p.lead;
}

// Terminal text reaches the cells and pixels under the window manager's
// lock, like every other write into a window, so a close on another CPU
// waits for each step; the lock is let go between steps.
u64 term_write(Kd kd, u64 slot, u64 addr, u64 n) {
    u64 id = 0;
    {
        InputLock lock(kd);
        if (!is_term(kd, slot)) return 0;
        id = win(kd, slot).id;
    }
    return write_steps(kd, slot, id, addr, n, false);
}

u64 term_write_id(Kd kd, u64 slot, u64 id, u64 addr, u64 n) { return write_steps(kd, slot, id, addr, n, true); }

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
    u64 id = 0;
    {
        InputLock lock(kd);
        Globals& g = glob(kd);
        g.term_outs += 1;
        if (!is_term(kd, slot)) return;
        g.term_puts += 1;
        id = win(kd, slot).id;
    }
    u8 byte = static_cast<u8>(b);
    write_steps(kd, slot, id, reinterpret_cast<u64>(&byte), 1, false);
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
