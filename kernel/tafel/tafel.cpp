// The status board's machinery: the row store with its change test and
// overflow record, the text operations rows are composed with, the serial
// mirror, and the three kinds of pass (timer, header, still picture).
#include "kernel/tafel/tafel.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"
#include "kernel/usb/usb.hpp"
#include "kernel/wm/wm.hpp"

namespace kgui {

namespace {

// This is the minimum gap in ticks between timer passes and between header passes.
constexpr u64 PASS_TICKS = 10;
// The timer pass turns the serial mirror on at most once per 500 ticks.
constexpr u64 MIRROR_TICKS = 500;
// While the tick counter stands still, header_paint repaints after this many calls, so the board
// still updates without a running timer.
constexpr u64 STILL_CALLS = 200;

Kd here_kd() { return fb::kdata(); }
u64 ticks(Kd kd) { return kstate::get(kd, layout::TICKS); }
bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }
// The board exists with "tafel" and also with "notafel", which the word
// table records alone (it keeps the "tafel" bit off): "notafel" only stops
// the header pass and the band, the timer pass and the still picture stay.
bool board_on(Kd kd) { return on(kd, mode::tafel) || on(kd, mode::notafel); }

void line_say(Kd kd, const u8* text, u64 len) {
    serial::LineHold hold(cpu::here(kd));
    serial::puts("tafel: ");
    serial::text(reinterpret_cast<u64>(text), len);
    serial::nl();
}

// The terminal's cells can hold what a person types (a password at a
// prompt): they go to the serial line only under the debug word, and never
// while the screen is locked.
bool term_dump_allowed(Kd kd) { return on(kd, mode::logdebug) && !wm::sperre_an(kd); }

}  // namespace

// Each block lives at a fixed offset in the kernel-data area and is used in place, with no
// construction.
Board& board(Kd kd) { return *reinterpret_cast<Board*>(kd + layout::TAFEL_BOARD); }
Crash& crash(Kd kd) { return *reinterpret_cast<Crash*>(kd + layout::TAFEL_CRASH); }
Beat& beat(Kd kd) { return *reinterpret_cast<Beat*>(kd + layout::TAFEL_BEAT); }

// ---- Row store ----

void board_remember(u64 row, u64 text, u64 len, u64 colour) {
    // Rows at or beyond ROWS are ignored. Longer text is cut to ROW_CHARS, the row's bit is set in
    // the overflow mask, and the longest length seen is kept with its row. Text is read byte by
    // byte through kstate::get8 at the address passed in.
    if (row >= ROWS) return;
    Board& b = board(here_kd());
    if (len > ROW_CHARS) {
        b.board_overflow_mask |= 1ull << row;
        if (len > b.board_overflow_max) {
            b.board_overflow_max = len;
            b.board_overflow_row = row;
        }
        len = ROW_CHARS;
    }
    for (u64 i = 0; i < len; ++i) b.board_text[row][i] = static_cast<u8>(kstate::get8(text + i));
    b.board_len[row] = len;
    b.board_colour[row] = colour;
}

// Returns 1 when the drawn length, the drawn colour or any of the first len bytes differ from the
// copy last drawn. Rows out of range give 0.
u64 board_changed(u64 row, u64 len) {
    if (row >= ROWS) return 0;
    const Board& b = board(here_kd());
    if (len > ROW_CHARS) len = ROW_CHARS;
    if (b.board_drawn_len[row] != len || b.board_drawn_colour[row] != b.board_colour[row]) return 1;
    for (u64 i = 0; i < len; ++i)
        if (b.board_text[row][i] != b.board_drawn_text[row][i]) return 1;
    return 0;
}

// This must run after the row is drawn, so the next board_changed compares against what is on
// screen.
void board_remember_old(u64 row, u64 len) {
    if (row >= ROWS) return;
    Board& b = board(here_kd());
    if (len > ROW_CHARS) len = ROW_CHARS;
    for (u64 i = 0; i < len; ++i) b.board_drawn_text[row][i] = b.board_text[row][i];
    b.board_drawn_len[row] = len;
    b.board_drawn_colour[row] = b.board_colour[row];
}

// ---- Composition ----

u64 puls_text(Kd, u8* buf, u64 cap, u64 pos, const char* str) {
    // Stops at the terminator, at LIMIT or at cap, whichever comes first, and drops the rest
    // without notice. A null string returns pos unchanged.
    if (str == nullptr) return pos;
    for (; *str != 0 && pos < LIMIT && pos < cap; ++str) buf[pos++] = static_cast<u8>(*str);
    return pos;
}

u64 tz_text(Kd kd, u8* buf, u64 cap, u64 pos, const char* str) { return puls_text(kd, buf, cap, pos, str); }

// Digits are produced least significant first, then emitted in reverse. When space runs out the
// trailing digits are dropped, so 305 with two bytes left becomes "30".
u64 pulse_num(Kd, u8* buf, u64 cap, u64 pos, u64 n) {
    u8 digits[20];
    u64 count = 0;
    do {
        digits[count++] = static_cast<u8>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) {
        --count;
        if (pos < LIMIT && pos < cap) buf[pos++] = digits[count];
    }
    return pos;
}

// Writes n mod 100 as two digits: 7 gives "07" and 123 gives "23". It is bounded by cap only, not
// LIMIT.
u64 pulse_two(Kd, u8* buf, u64 cap, u64 pos, u64 n) {
    u64 v = n % 100;
    if (pos < cap) buf[pos++] = static_cast<u8>('0' + v / 10);
    if (pos < cap) buf[pos++] = static_cast<u8>('0' + v % 10);
    return pos;
}

// Writes d uppercase digits, with nibbles above the sixteenth as 0. It is bounded by cap only.
u64 puls_hexn(Kd, u8* buf, u64 cap, u64 pos, u64 v, u64 d) {
    for (u64 i = d; i > 0; --i) {
        u64 nib = i - 1 < 16 ? (v >> (4 * (i - 1))) & 15 : 0;
        if (pos < cap) buf[pos++] = static_cast<u8>("0123456789ABCDEF"[nib]);
    }
    return pos;
}

u64 puls_hex(Kd kd, u8* buf, u64 cap, u64 pos, u64 v) {
    // Values of 256 or more print as "--" instead of being cut.
    if (v < 256) return puls_hexn(kd, buf, cap, pos, v, 2);
    if (pos < cap) buf[pos++] = '-';
    if (pos < cap) buf[pos++] = '-';
    return pos;
}

// ---- Serial mirror ----

void board_line_say(Kd kd, const u8* text, u64 len) {
    // Mirrors the line only during a pass that set board_serial; header_line_say does the same
    // with header_serial.
    if (board(kd).board_serial != 0) line_say(kd, text, len);
}

void header_line_say(Kd kd, const u8* text, u64 len) {
    if (board(kd).header_serial != 0) line_say(kd, text, len);
}

void tafel_seriell_an() {
    // Both flags stay set until a pass clears them: board_serial after any of the three passes,
    // header_serial only after header_paint or the timer pass's own setting.
    Board& b = board(here_kd());
    b.board_serial = 1;
    b.header_serial = 1;
}

// ---- Passes ----

void tafel_streichen(Kd kd) {
    if (!fb::ready(kd)) return;
    Board& b = board(kd);
    // The atomic swap makes passes exclusive, so a pass that interrupts another (for example a
    // timer pass during a header pass) returns without drawing. board_busy is cleared before
    // bild_fertig.
    if (machine::atomic_swap(reinterpret_cast<u64>(&b.board_busy), 1) != 0) return;
    ++b.board_passes;
    if (crash(kd).crash_latch != 0) crash_lines(kd);
    board_rows(kd);
    if (b.board_serial != 0) {
        sched::ring3_bericht(kd);
        if (term_dump_allowed(kd)) wm::term_dump(kd, wm::term_win(kd));
    }
    fb::band_open(kd, 1);
    // The first pass flushes the whole band once; after that, only rows that changed are flushed.
    if (b.board_cleared == 0) {
        b.board_cleared = 1;
        wm::measure_reason(kd, ROWS);
        fb::flush_rect(kd, 0, 0, wm::mess_vollbreite(kd), wm::messhoehe(kd, ROWS));
    }
    u64 w = wm::measure_width(kd, ROW_CHARS), h = wm::messzeile_h(kd);
    for (u64 row = 0; row < ROWS; ++row) {
        u64 len = b.board_len[row];
        // Rows of length 0 are never drawn, which is why tafel_boot fills empty rows with a
        // placeholder.
        if (len == 0 || board_changed(row, len) == 0) continue;
        wm::messzeile(kd, row, reinterpret_cast<u64>(b.board_text[row]), len, b.board_colour[row]);
        fb::flush_rect(kd, wm::messzeile_x(kd, row), wm::messzeile_y(kd, row), w, h);
        board_remember_old(row, len);
    }
    fb::band_open(kd, 0);
    machine::atomic_store(reinterpret_cast<u64>(&b.board_busy), 0);
    gfx::bild_fertig(kd);
}

void tafel_tick(Kd kd) {
    if (!board_on(kd)) return;
    Board& b = board(kd);
    // Counts every call, even when USB is busy or the gap is too short; hz_takt measures this
    // count.
    ++b.tick_calls;
    if (usb::busy(kd) != 0) return;
    u64 now = ticks(kd);
    if (now < b.tick_last_pass + PASS_TICKS) return;
    b.tick_last_pass = now;
    // The tick may have cut into a line the interrupted code was printing:
    // the mirror waits for a later pass rather than land inside it.
    if (now >= b.tick_last_serial + MIRROR_TICKS && serial::at_line_start()) {
        b.board_serial = b.header_serial = 1;
        b.tick_last_serial = now;
    }
    tafel_streichen(kd);
    // board_serial is cleared, while header_serial stays set for the next header pass to use and
    // clear.
    b.board_serial = 0;
}

void header_paint(Kd kd) {
    if (!fb::ready(kd) || !on(kd, mode::tafel) || on(kd, mode::notafel)) return;
    Board& b = board(kd);
    ++b.header_calls;
    u64 now = ticks(kd);
    // With last 100, a call at 105 returns and one at 110 paints. If the tick counter has not
    // moved, only the 200th call at that tick paints.
    if (now == b.header_last_tick) {
        if (b.header_calls < STILL_CALLS) return;
    } else if (now < b.header_last_tick + PASS_TICKS) {
        return;
    }
    b.header_last_tick = now;
    b.header_calls = 0;
    ++b.header_passes;
    header_rows(kd);
    tafel_streichen(kd);
    b.board_serial = b.header_serial = 0;
}

// Fills every empty row with a yellow placeholder, overwrites row 0 with the still-picture text
// and phase, and mirrors to serial for this one pass only.
void tafel_boot(Kd kd, u64 phase) {
    if (!board_on(kd) || !fb::ready(kd)) return;
    static const char NONE_YET[] = "-- noch keine Messung --";
    Board& b = board(kd);
    u64 yellow = wm::mess_gelb(kd);
    for (u64 row = 0; row < ROWS; ++row)
        if (b.board_len[row] == 0) board_remember(row, reinterpret_cast<u64>(NONE_YET), sizeof NONE_YET - 1, yellow);
    u8 line[LINE_BUF];
    u64 n = puls_text(kd, line, sizeof line, 0, "STANDBILD");
    n = puls_text(kd, line, sizeof line, n, " STUFE ");
    n = pulse_num(kd, line, sizeof line, n, phase);
    board_remember(0, reinterpret_cast<u64>(line), n, yellow);
    b.board_serial = 1;
    tafel_streichen(kd);
    b.board_serial = 0;
    serial::LineHold hold(cpu::here(kd));
    serial::puts("tafel: STANDBILD gemalt");
    serial::nl();
}

// Returns tick_calls per second measured on the TSC, or 0 without a TSC rate. The first call only
// sets the baseline. Spans shorter than a second return the last rate without moving the baseline.
// For example, at 2,000,000 kHz, 1000 calls over 4e9 cycles give 1000 × 2e9 / 4e9 = 500. A TSC
// that went backwards or a call count that fell resets the baseline.
u64 hz_takt(Kd kd) {
    u64 khz = time_::khz(kd);
    if (khz == 0) return 0;
    Board& b = board(kd);
    u64 t = time_::tsc();
    if (b.rate_tsc != 0 && b.rate_tsc < t && b.rate_calls <= b.tick_calls) {
        u64 second = 0, span = t - b.rate_tsc;
        if (__builtin_mul_overflow(khz, 1000ull, &second)) return b.rate_hz;
        if (span < second) return b.rate_hz;
        u64 scaled = 0;
        if (!__builtin_mul_overflow(b.tick_calls - b.rate_calls, second, &scaled)) b.rate_hz = scaled / span;
    }
    b.rate_tsc = t;
    b.rate_calls = b.tick_calls;
    return b.rate_hz;
}

void tafel_band(Kd kd) {
    if (!fb::ready(kd) || !on(kd, mode::tafel) || on(kd, mode::notafel)) return;
    // Reserves a band high enough for ROWS rows and logs its height, the column count and whether
    // set_band succeeded.
    bool set = fb::set_band(kd, wm::messhoehe(kd, ROWS));
    serial::LineHold hold(cpu::here(kd));
    serial::puts("fb: band=");
    serial::dec(fb::band(kd));
    serial::puts("  kol=");
    serial::dec(wm::mess_kol(kd));
    serial::put(' ');
    serial::dec(set ? 1 : 0);
    serial::nl();
}

// ---- Values for the board ----

void st(u64 n) {
    Board& b = board(here_kd());
    b.step_mark = n;
    if (n > b.step_mark_max) b.step_mark_max = n;
}
u64 level_num() { return board(here_kd()).step_mark; }
u64 stufe_max() { return board(here_kd()).step_mark_max; }
u64 wm_runden() { return board(here_kd()).loop_rounds; }
void wm_runde() { ++board(here_kd()).loop_rounds; }
void tafel_shell(u64 slot) { board(here_kd()).shell_slot = slot; }

}  // namespace kgui
