// The crash screen: ten lines in the status band that say which exception
// hit the kernel, where, during which desktop step, in which task, and
// whether the other cores were stopped. Runs in the trap path with
// interrupts off and takes no lock; the first crash is kept in a record.
#include "kernel/arch/cpu.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/tafel/row.hpp"
#include "kernel/tafel/tafel.hpp"

namespace kgui {

namespace {

// exception_name_table
const char EXCEPTION_NAMES[32][4] = {
    "#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "#CO", "#TS", "#NP", "#SS", "#GP", "#PF", "r15",
    "#MF", "#AC", "#MC", "#XM", "#VE", "#CP", "r22", "r23", "r24", "r25", "r26", "r27", "#HV", "#VC", "#SX", "r31"};

// The check runs before each character is appended, so a character escaped into several bytes
// while the line is just under 47 can carry it slightly past 47; Row's capacity still bounds the
// buffer.
constexpr u64 NAME_LINE_MAX = 47;
constexpr u64 TRACE_KEPT = 5, TRACE_SHOWN = 4;


// Reads at most 16 characters of the slot's name and stops at the first zero. Characters met after
// the line reaches NAME_LINE_MAX are read but dropped. Each character goes through serial::escape
// with a limit of 4 into a zeroed 5-byte buffer, so the byte after the escaped text stays zero for
// o.t.
void program_name(Kd kd, Row& o, u64 slot) {
    for (u64 i = 0; i < 16; ++i) {
        u64 c = pmon::name_at(kd, slot, i);
        if (c == 0) return;
        if (o.n >= NAME_LINE_MAX) continue;
        // The name is the user's: shown escaped, never as a line break.
        const char one = static_cast<char>(c);
        char shown[5] = {};
        serial::escape(&one, 1, shown, 4);
        o.t(shown);
    }
}

// Stores the row through board_remember, which drops rows at or beyond ROWS and truncates past
// ROW_CHARS. It mirrors the row to serial only while board_serial is set.
void keep(Kd kd, u64 row, Row& o, u64 colour) {
    board_remember(row, reinterpret_cast<u64>(o.buf), o.n, colour);
    board_line_say(kd, o.buf, o.n);
}

}  // namespace

// Any vector of 32 or more gives the empty string, so callers can append the result without
// checking; for example, 14 gives "#PF".
const char* exception_name(u64 vector) { return vector < 32 ? EXCEPTION_NAMES[vector] : ""; }

u64 crash_line(Kd kd, u64 line, u64 vector, u64 error, u64 rip, u64 cr2, u64 rsp, u64 cs, u8* buf, u64 cap,
               u64* colour) {
    const Board& b = board(kd);
    const Crash& c = crash(kd);
    Row o{kd, buf, cap};
    u64 red = wm::mess_rot(kd), yellow = wm::mess_gelb(kd);
    *colour = line < 5 ? red : yellow;
    switch (line) {
    case 0: o.t("*** ABSTURZ *** VEK ").d(vector).t(" ").t(exception_name(vector)); break;
    case 1: o.t("RIP ").h(rip, 16); break;
    case 2:
        o.t("CR2 ").h(cr2, 16);
        // CR2 is set only by page faults (vector 14), so for any other vector the value is marked
        // as left over.
        if (vector != 14) o.t("  (ALT, ").t("gilt nur bei PF)");
        break;
    // The error code is cut to its low 32 bits and shown as 8 hex digits; CS is cut to 16 bits and
    // shown as 4.
    case 3: o.t("ERR ").h(error & 0xFFFFFFFF, 8).t("  CS ").h(cs & 0xFFFF, 4); break;
    case 4: o.t("RSP ").h(rsp, 16); break;
    case 5: o.t("STUFE ST ").d(b.step_mark).t(" MAX ").d(b.step_mark_max).t(" RND ").d(b.loop_rounds); break;
    case 6: {
        u64 slot = sched::current(kd);
        // A current slot outside the scheduler's table shows pid 0, kind 0 and no program name,
        // rather than indexing past it.
        bool known = slot < sched::SLOTS;
        o.t("AUF ").d(slot).t(" PID ").d(known ? sched::pid_of(kd, slot) : 0).t(" ART ");
        o.d(known ? sched::kind_of(kd, slot) : 0).t(" PRG ");
        if (known) program_name(kd, o, slot);
        o.t(" BAD ").d(proc::badentry_num(kd));
        break;
    }
    case 7:
        o.t("KERN ").d(c.crash_cpu).t(c.crash_halts == 1 ? " HAELT AN -- BITTE FOTO" : " LAEUFT WEITER -- BITTE FOTO");
        o.t("  NR ").d(c.crash_count);
        break;
    case 8:
        o.t("SPUR ");
        if (c.crash_trace_count == 0) o.t("(keine)");
        for (u64 i = 0; i < c.crash_trace_count && i < TRACE_SHOWN; ++i) o.h(c.crash_trace[i] & 0xFFFFFFFF, 8).t(" ");
        break;
    default:
        o.t("ANDERE KERNE: ");
        if (c.crash_stopped == 0) o.t("keiner -- allein");
        else o.d(c.crash_stopped).t(" NMI, MASCHINE STEHT");
        break;
    }
    return o.n;
}

// Draws the line into the band and always copies it to serial with its line number, whether or not
// board_serial is set.
void from_line(Kd kd, u64 line, const u8* text, u64 len, u64 colour) {
    wm::messzeile(kd, line, reinterpret_cast<u64>(text), len, colour);
    serial::puts("absturz:  ");
    serial::dec(line);
    serial::put(' ');
    serial::text(reinterpret_cast<u64>(text), len);
    serial::nl();
}

// Every crash bumps crash_count, but only the first, while crash_latch is 0, fills the record. The
// record is kept even when the framebuffer is not ready, so a later tafel_streichen pass can still
// show rows 9 and 13.
void absturz(Kd kd, u64 vector, u64 error, u64 rip, u64 cr2, u64 rsp, u64 cs, u64 cpu, u64 trace, u64 trace_count,
             u64 stopped) {
    Crash& c = crash(kd);
    ++c.crash_count;
    if (c.crash_latch == 0) {
        c.crash_cs = cs;
        c.crash_cpu = cpu;
        c.crash_vector = vector;
        c.crash_rip = rip;
        c.crash_cr2 = cr2;
        c.crash_rsp = rsp;
        c.crash_err = error;
        u64 n = 0;
        // Copies min(trace_count, 5) entries read 8 bytes apart from trace, and none when trace is
        // 0.
        for (; n < trace_count && n < TRACE_KEPT && trace != 0; ++n) c.crash_trace[n] = kstate::get(trace, 8 * n);
        c.crash_trace_count = n;
        c.crash_stopped = stopped;
        c.crash_halts = kstate::mode_on(kd, mode::absturzhalt) ? 1 : 0;
        c.crash_latch = 1;
    }
    if (!fb::ready(kd)) return;
    // Drawing happens between band_open(kd, 1) and band_open(kd, 0), the same bracket
    // tafel_streichen uses for its rows.
    fb::band_open(kd, 1);
    // A mismatch is only reported on serial; drawing still goes ahead with ROWS.
    if (wm::measure_lines() != ROWS) {
        serial::puts("tafel: ZEILENZAHL UNGLEICH kgui=");
        serial::dec(ROWS);
        serial::puts("  wm=");
        serial::dec(wm::measure_lines());
        serial::nl();
    }
    wm::measure_reason(kd, ROWS);
    for (u64 line = 0; line < 10; ++line) {
        u8 buf[LINE_BUF];
        u64 colour = 0;
        u64 n = crash_line(kd, line, vector, error, rip, cr2, rsp, cs, buf, sizeof buf, &colour);
        from_line(kd, line, buf, n, colour);
    }
    // The whole band height for ROWS rows is flushed once, after all ten lines are drawn.
    fb::flush_rect(kd, 0, 0, wm::mess_vollbreite(kd), wm::messhoehe(kd, ROWS));
    fb::band_open(kd, 0);
    gfx::bild_fertig(kd);
}

// Called by tafel_streichen while crash_latch is set, so the first crash stays on board rows 9 and
// 13 across later passes. Both Rows share buf, which is safe only because keep stores each row
// before the next one is built. Row 13 shows CR2 for a page fault and RSP otherwise, each cut to
// its low 32 bits.
void crash_lines(Kd kd) {
    const Crash& c = crash(kd);
    u8 buf[LINE_BUF];
    u64 red = wm::mess_rot(kd);
    Row nine{kd, buf, sizeof buf};
    nine.t("9 KNALL  ").t("N ").d(c.crash_count).t(" VEK").d(c.crash_vector).t(exception_name(c.crash_vector));
    nine.t(" K").d(c.crash_cpu).t(c.crash_halts == 1 ? " HAELT" : " WEITER");
    keep(kd, 9, nine, red);
    Row krip{kd, buf, sizeof buf};
    krip.t("13 KRIP  ").h(c.crash_rip & 0xFFFFFFFF, 8).t("  CS ").h(c.crash_cs & 0xFFFF, 4).t(" ERR ");
    krip.h(c.crash_err & 0xFFFF, 4);
    if (c.crash_vector == 14) krip.t(" CR2 ").h(c.crash_cr2 & 0xFFFFFFFF, 8);
    else krip.t(" RSP ").h(c.crash_rsp & 0xFFFFFFFF, 8);
    keep(kd, 13, krip, red);
}

}  // namespace kgui
