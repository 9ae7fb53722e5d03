// The panic screen: everything a person needs to photograph after a kernel
// crash, on the text console below the status band. Drawn once, in the trap
// path, from its arguments and the kernel log read without its lock.
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/ksymtab.hpp"
#include "kernel/lib/version.hpp"
#include "kernel/tafel/tafel.hpp"

namespace kgui {

namespace {

// panic_register_block order; r8 and r9 padded to three characters.
const char REG_NAMES[16][4] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
                               "r8 ", "r9 ", "r10", "r11", "r12", "r13", "r14", "r15"};
// These rows at the bottom are kept free for the report and closing lines drawn after the log.
constexpr u64 ROWS_FREE = 3;
// 199 is the limit passed to klog::line_at, which leaves one byte of the 200-byte buffer unused.
constexpr u64 LOG_LINE = 200, LOG_FORMAT = 199;

struct Colours {
    u64 bg, fg, head;
};

// Leaves the heading colour set; callers put the foreground back after the line break.
void heading(Kd kd, const Colours& c, const char* text) {
    fb::set_color(kd, c.head, c.bg);
    fb::puts(kd, text);
}

// room is the number of rows below the cursor minus ROWS_FREE, and 0 when the cursor is within 3
// rows of the bottom. For example, 40 rows with the cursor on row 20 give 17. The s >= first test
// stops the loop if s wraps past the largest u64. Lines of length 0 or 1 are skipped, and the rest
// are drawn without their last byte.
void log_tail(Kd kd) {
    u64 rows = fb::rows(kd), y = fb::cy(kd);
    u64 room = y + ROWS_FREE < rows ? rows - y - ROWS_FREE : 0;
    u64 first = 0;
    bool marker = false;
    if (!log_window(room, klog::seq(kd), klog::first_seq(kd), &first, &marker)) return;
    if (marker) {
        fb::puts(kd, "  ... abgeschnitten");
        fb::nl(kd);
    }
    u8 line[LOG_LINE] = {};
    for (u64 s = first, last = klog::seq(kd); s <= last && s >= first; ++s) {
        u64 n = klog::line_at(kd, s, line, LOG_FORMAT);
        if (n <= 1) continue;
        fb::text(kd, reinterpret_cast<u64>(line), n - 1);
        fb::nl(kd);
    }
}

}  // namespace

// Picks the newest room sequences, starting no lower than 1 or the oldest one still held. For room
// 17, last 100 and first_held 50, first is 84 and the marker is set; with first_held 90, first is
// 90 and there is no marker. It returns false when nothing is logged, or when room is 0, since
// first then becomes last + 1.
bool log_window(u64 room, u64 last, u64 first_held, u64* first, bool* marker) {
    u64 f = room < last ? last - room + 1 : 1;
    if (f < first_held) f = first_held;
    *first = f;
    *marker = false;
    if (last == 0 || f > last) return false;
    *marker = f > first_held;
    return true;
}

// The index follows the order of the register block that panikbild reads 8 bytes apart.
const char* register_name(u64 i) { return i < 16 ? REG_NAMES[i] : ""; }

// Digits are filled from the end of a 21-byte buffer: 20 places are enough for any u64, and byte
// 20 is the terminator. The do-while makes 0 print as "0".
void pb_dec(Kd kd, u64 value) {
    char digits[21];
    u64 n = sizeof digits - 1;
    digits[n] = 0;
    do {
        digits[--n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    fb::puts(kd, digits + n);
}

// Prints exactly `digits` lowercase digits, most significant first. Higher bits are dropped, and
// positions past 16 print as 0; for example, (0x1234, 2) prints "0x34".
void pb_hex(Kd kd, u64 value, u64 digits) {
    fb::puts(kd, "0x");
    for (u64 i = digits; i > 0; --i) {
        u64 nib = i - 1 < 16 ? (value >> (4 * (i - 1))) & 15 : 0;
        fb::putc(kd, static_cast<u8>("0123456789abcdef"[nib]));
    }
}

void pb_str(Kd kd, const char* text) {
    if (text != nullptr) fb::puts(kd, text);
}

// An address that resolves to no symbol prints as 16 hex digits. Otherwise it prints name+offset,
// with the offset cut to 4 digits, followed by " (file:line)" only when both a line entry and a
// file name are found.
void pb_addr(Kd kd, u64 addr) {
    u64 i = ksymtab::resolve(addr);
    if (i >= ksymtab::n_sym()) {
        pb_hex(kd, addr, 16);
        return;
    }
    pb_str(kd, reinterpret_cast<const char*>(ksymtab::sym_name(i)));
    fb::putc(kd, '+');
    pb_hex(kd, addr - ksymtab::sym_addr(i), 4);
    u64 p = ksymtab::line_of(addr);
    if (p == 0) return;
    u64 file = ksymtab::file_name(ksymtab::line_file(p));
    if (file == 0) return;
    fb::puts(kd, " (");
    pb_str(kd, reinterpret_cast<const char*>(file));
    fb::putc(kd, ':');
    pb_dec(kd, ksymtab::line_nr(p));
    fb::putc(kd, ')');
}

// Returns at once without a ready framebuffer. A registers value of 0 prints all sixteen as zero,
// at four per row. A trace of 0 or a count of 0 prints "(keiner)", and at most 16 entries are
// shown.
void panikbild(Kd kd, u64 vector, u64 error, u64 rip, u64 cr2, u64 rsp, u64 cs, u64 rflags, u64 ss, u64 cpu,
               u64 registers, u64 trace, u64 trace_count, u64 report_path) {
    if (!fb::ready(kd)) return;
    // Serial output from here on (the power-off, a nested report) must not
    // scribble over the picture through the console mirror.
    fb::set_echo(kd, 0);
    fb::set_cursor(kd, 0);
    // The colours are a dark red background, white text and yellow headings.
    Colours c{fb::rgb(kd, 0x80, 0, 0), fb::rgb(kd, 0xFF, 0xFF, 0xFF), fb::rgb(kd, 0xFF, 0xDC, 0x50)};
    fb::set_color(kd, c.fg, c.bg);
    fb::clear(kd, c.bg);
    fb::home(kd);

    fb::puts(kd, "*** VESK  KERNEL-PANIK ***");
    fb::puts(kd, "  VEK ");
    pb_dec(kd, vector);
    fb::putc(kd, ' ');
    if (vector < 32) fb::puts(kd, exception_name(vector));
    fb::puts(kd, "  ERR ");
    pb_hex(kd, error, 8);
    fb::puts(kd, "  KERN ");
    pb_dec(kd, cpu);
    fb::nl(kd);
    pb_str(kd, version::text());
    fb::nl(kd);
    fb::puts(kd, "RIP ");
    pb_addr(kd, rip);
    fb::nl(kd);
    fb::puts(kd, "RSP ");
    pb_hex(kd, rsp, 16);
    fb::puts(kd, "  CS ");
    pb_hex(kd, cs, 4);
    fb::puts(kd, "  SS ");
    pb_hex(kd, ss, 4);
    fb::puts(kd, "  FLG ");
    pb_hex(kd, rflags, 8);
    if (vector == 14) {
        fb::puts(kd, "  CR2 ");
        pb_hex(kd, cr2, 16);
    }
    fb::nl(kd);
    for (u64 i = 0; i < 16; ++i) {
        fb::puts(kd, register_name(i));
        fb::putc(kd, '=');
        pb_hex(kd, registers != 0 ? *reinterpret_cast<const u64*>(registers + 8 * i) : 0, 16);
        if (i % 4 == 3) fb::nl(kd);
        else fb::puts(kd, "  ");
    }
    heading(kd, c, "-- RUECKSPUR");
    fb::nl(kd);
    fb::set_color(kd, c.fg, c.bg);
    if (trace_count == 0 || trace == 0) {
        fb::puts(kd, "-- (keiner)");
        fb::nl(kd);
    }
    for (u64 i = 0; trace != 0 && i < trace_count && i < 16; ++i) {
        fb::puts(kd, "  ");
        pb_addr(kd, *reinterpret_cast<const u64*>(trace + 8 * i));
        fb::nl(kd);
    }
    heading(kd, c, "-- PROTOKOLL");
    fb::nl(kd);
    fb::set_color(kd, c.fg, c.bg);
    log_tail(kd);
    heading(kd, c, "-- BERICHT");
    fb::putc(kd, ' ');
    if (report_path != 0) pb_str(kd, reinterpret_cast<const char*>(report_path));
    else fb::puts(kd, "-- (keiner)");
    fb::nl(kd);
    fb::puts(kd, "*** BITTE FOTOGRAFIEREN -- Maschine steht");
    // A line feed on the bottom row would scroll the exception off the top.
    if (fb::cy(kd) + 1 < fb::rows(kd)) fb::nl(kd);
    // The whole screen is flushed once, after everything is drawn.
    fb::flush(kd);
    gfx::bild_fertig(kd);
}

}  // namespace kgui
