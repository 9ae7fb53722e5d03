// The status board: 25 lines of live counters in the band at the top of the
// screen, its row store and passes, the heartbeat and input pulse, the media
// step, and the two pictures of a kernel crash (the crash lines in the band
// and the panic screen below it).
#pragma once
#include "kernel/lib/types.hpp"
#include "kernel/wm/wm_mess.hpp"

namespace kgui {

constexpr u64 ROWS = 25;
constexpr u64 ROW_CHARS = 48;
// Composed rows live in a line buffer of this size; the text operations stop
// writing at column LIMIT.
constexpr u64 LINE_BUF = 200;
constexpr u64 LIMIT = 190;

// status_board, in the order of its fields.
struct Board {
    u8 board_text[ROWS][ROW_CHARS];
    u64 board_len[ROWS];
    u64 board_colour[ROWS];
    u8 board_drawn_text[ROWS][ROW_CHARS];
    u64 board_drawn_len[ROWS];
    u64 board_drawn_colour[ROWS];
    u64 board_overflow_mask, board_overflow_max, board_overflow_row;
    u64 board_busy, board_passes, board_cleared, board_serial, header_serial, tick_calls, tick_last_pass,
        tick_last_serial, rate_tsc, rate_calls, rate_hz, header_last_tick, header_calls, header_passes;
    u64 step_mark, step_mark_max, loop_rounds, shell_slot;
};
static_assert(sizeof(Board) <= 0x1000);

// crash_screen: the first kernel crash.
struct Crash {
    u64 crash_latch, crash_count, crash_vector, crash_err, crash_rip, crash_cr2, crash_rsp, crash_cs, crash_cpu,
        crash_halts;
    u64 crash_trace[5];
    u64 crash_trace_count, crash_stopped;
};
static_assert(sizeof(Crash) <= 0x100);

// The heartbeat's words, then the media step's.
struct Beat {
    u64 beat_calls, beat_last, beat_phase, beat_on_count, led_beats, led_phase;
    u64 media_gen_seen, media_gone_seen;
};
static_assert(sizeof(Beat) <= 0x100);

Board& board(Kd kd);
Crash& crash(Kd kd);
Beat& beat(Kd kd);

// ---- Row store ----
void board_remember(u64 row, u64 text, u64 len, u64 colour);
u64 board_changed(u64 row, u64 len);
void board_remember_old(u64 row, u64 len);

// ---- Composition: each returns the new position. `cap` is the capacity of
// the buffer at buf; nothing is written at or past it. ----
u64 puls_text(Kd kd, u8* buf, u64 cap, u64 pos, const char* str);
u64 tz_text(Kd kd, u8* buf, u64 cap, u64 pos, const char* str);
u64 pulse_num(Kd kd, u8* buf, u64 cap, u64 pos, u64 n);
u64 pulse_two(Kd kd, u8* buf, u64 cap, u64 pos, u64 n);
u64 puls_hexn(Kd kd, u8* buf, u64 cap, u64 pos, u64 v, u64 d);
u64 puls_hex(Kd kd, u8* buf, u64 cap, u64 pos, u64 v);

// ---- Serial mirror ----
void board_line_say(Kd kd, const u8* text, u64 len);
void header_line_say(Kd kd, const u8* text, u64 len);
void tafel_seriell_an();

// ---- Passes and ticks ----
void tafel_streichen(Kd kd);
void header_paint(Kd kd);
void tafel_tick(Kd kd);
void tafel_boot(Kd kd, u64 phase);
u64 hz_takt(Kd kd);
// The band for the board, reserved by the graphics stage when "tafel" is on.
void tafel_band(Kd kd);

// ---- Values for the board ----
void st(u64 n);
u64 level_num();
u64 stufe_max();
u64 wm_runden();
void wm_runde();
void tafel_shell(u64 slot);

// ---- Rows ----
void header_rows(Kd kd);
void board_rows(Kd kd);
u64 kstack_up(Kd kd);
u64 taskbar_state(Kd kd);
// Composes one row into buf (capacity cap) and returns its length; colour
// receives its colour. Rows 0..24.
u64 row_text(Kd kd, u64 row, u8* buf, u64 cap, u64* colour);

// ---- Heartbeat, input pulse, media step ----
void beat_tick(Kd kd);
u64 beat_num();
u64 beat_brightnum();
void input_pulse(Kd kd, u64 window, u64 shells);
u64 pulse_line(Kd kd, u8* buf, u64 cap, u64 shells);
void wechsel_schritt(Kd kd);
void close_say(Kd kd, u64 steps, u64 last);

// ---- Crash screen ----
// exception_name_table: the short name of vectors 0..31 ("" above), shared
// by the crash and panic screens and the trap's serial report.
const char* exception_name(u64 vector);
void absturz(Kd kd, u64 vector, u64 error, u64 rip, u64 cr2, u64 rsp, u64 cs, u64 cpu, u64 trace, u64 trace_count,
             u64 stopped);
void from_line(Kd kd, u64 line, const u8* text, u64 len, u64 colour);
void crash_lines(Kd kd);
// Line `line` (0..9) of the crash screen into buf; returns its length.
u64 crash_line(Kd kd, u64 line, u64 vector, u64 error, u64 rip, u64 cr2, u64 rsp, u64 cs, u8* buf, u64 cap,
               u64* colour);

// ---- Panic screen ----
void panikbild(Kd kd, u64 vector, u64 error, u64 rip, u64 cr2, u64 rsp, u64 cs, u64 rflags, u64 ss, u64 cpu,
               u64 registers, u64 trace, u64 trace_count, u64 report_path);
// The name of register i (0..15) of the panic_register_block, three
// characters; the trap's serial report uses the same names.
const char* register_name(u64 i);
void pb_dec(Kd kd, u64 value);
void pb_hex(Kd kd, u64 value, u64 digits);
void pb_str(Kd kd, const char* text);
void pb_addr(Kd kd, u64 addr);
// The log window: the first and last sequence numbers shown in `room` rows,
// and whether the cut marker comes first. False when no line is shown.
bool log_window(u64 room, u64 last, u64 first_held, u64* first, bool* marker);

}  // namespace kgui
