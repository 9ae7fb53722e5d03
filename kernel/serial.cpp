#include "kernel/serial.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

namespace {

constexpr u16 COM1 = 0x3F8;
constexpr u64 NOT_MEASURED = 0x100;
constexpr u64 TX_WAIT = 100000;
constexpr u64 DROPS_UNTIL_OFF = 16;
constexpr u64 LINE_SPIN_LIMIT = 20000000;

// Outside kdata on purpose: the line works before the state block exists.
struct State {
    u64 owner;
    u64 give_ups;
    u64 off;
    u64 discarded;
    u64 lsr_raw;
    u64 scr_raw;
    u64 last;   // the last byte sent: a newline at the start of a line
    u64 flags;  // the holder's interrupt state from before it took the line
};
State st = {0, 0, 0, 0, NOT_MEASURED, NOT_MEASURED, 0x0A, 0};

u16 reg(u16 r) { return static_cast<u16>(serial::port() + r); }

}  // namespace

namespace serial {

u16 port() {
    u64 kd = arch::kdata_base();
    u64 p = kd ? kstate::get(kd, layout::SERIAL_PORT) : 0;
    return p == 0 ? COM1 : narrow<u16>(p);
}

void set_port(Kd kd, u64 p) { kstate::set(kd, layout::SERIAL_PORT, p); }

void init() {
    out8(reg(1), 0x00);
    out8(reg(3), 0x80);
    out8(reg(0), 0x03);
    out8(reg(1), 0x00);
    out8(reg(3), 0x03);
    out8(reg(2), 0xC7);
    out8(reg(4), 0x0B);
}

bool probe() {
    out8(reg(7), 0xA5);
    u8 back = in8(reg(7));
    st.scr_raw = back;
    st.lsr_raw = in8(reg(5));
    if (back == 0xA5) return true;
    st.off = 1;
    return false;
}

void put(u8 b) {
    gfx::echo(b);
    st.last = b;
    if (st.off) return;
    for (u64 i = 0; i < TX_WAIT; ++i) {
        if (in8(reg(5)) & 0x20) {
            out8(reg(0), b);
            return;
        }
    }
    st.discarded++;
    if (st.discarded >= DROPS_UNTIL_OFF) st.off = 1;
}

void nl() { put(0x0A); }

void puts(const char* s) {
    while (*s) put(static_cast<u8>(*s++));
}

void text(const char* s, u64 len) {
    for (u64 i = 0; i < len; ++i) put(static_cast<u8>(s[i]));
}

void text(u64 addr, u64 len) { text(reinterpret_cast<const char*>(addr), len); }

char digit(u64 v) { return "0123456789abcdef"[v & 15]; }

namespace {
// The shown form of one byte into e (four bytes at most); its length.
u64 shown(u8 b, char* e) {
    if (b >= 0x20 && b < 0x7F && b != '\\') {
        e[0] = static_cast<char>(b);
        return 1;
    }
    e[0] = '\\';
    switch (b) {
    case '\\': e[1] = '\\'; return 2;
    case '\n': e[1] = 'n'; return 2;
    case '\r': e[1] = 'r'; return 2;
    case '\t': e[1] = 't'; return 2;
    default:
        e[1] = 'x';
        e[2] = digit(b >> 4);
        e[3] = digit(b);
        return 4;
    }
}

// Characters that show nothing yet hide, join, pad or annotate text: the
// soft hyphen, the grapheme joiner, the Hangul fillers, the Khmer inherent
// vowels, the Mongolian variation selectors and vowel separator, zero-width
// space, non-joiner and joiner, the word joiner, invisible operators and
// deprecated format marks, the variation selectors, the byte-order mark,
// the annotation marks, the shorthand and musical format controls and the
// tag characters.
constexpr u32 INVISIBLE[][2] = {
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x115F, 0x1160}, {0x17B4, 0x17B5},   {0x180B, 0x180F},
    {0x200B, 0x200D}, {0x2060, 0x206F}, {0x3164, 0x3164}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF9, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
    {0xE0100, 0xE01EF},
};

bool invisible(u32 cp) {
    for (const auto& r : INVISIBLE)
        if (cp >= r[0] && cp <= r[1]) return true;
    return false;
}

// The length of a well-formed UTF-8 sequence at s[i] (fewer than n bytes
// left, or a NUL, end it) that may stand as it is: a printable character,
// not a C1 control, a line or paragraph separator, a direction override
// that would reorder the rest of the line, nor an invisible format
// character; 0 otherwise. Lead bytes 0xF5-0xFF start no sequence.
u64 kept_utf8(const char* s, u64 i, u64 n) {
    u8 b = static_cast<u8>(s[i]);
    u64 len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
    if (len == 0 || i + len > n) return 0;
    u32 cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (u64 k = 1; k < len; ++k) {
        u8 c = static_cast<u8>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp < 0xA0 || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x2028 && cp <= 0x202E) ||
        cp == 0x200E || cp == 0x200F || cp == 0x061C || invisible(cp))
        return 0;
    return len;
}

// The shown form of the character at s[i] into e; how many bytes of s it
// took in *used.
u64 shown_at(const char* s, u64 i, u64 n, char* e, u64* used) {
    u64 len = kept_utf8(s, i, n);
    if (len == 0) {
        *used = 1;
        return shown(static_cast<u8>(s[i]), e);
    }
    for (u64 k = 0; k < len; ++k) e[k] = s[i + k];
    *used = len;
    return len;
}
}  // namespace

u64 escape(const char* s, u64 n, char* out, u64 cap) {
    u64 w = 0;
    for (u64 i = 0; i < n && s[i] != 0;) {
        char e[4];
        u64 used = 1, k = shown_at(s, i, n, e, &used);
        if (k > cap - w) break;
        for (u64 j = 0; j < k; ++j) out[w++] = e[j];
        i += used;
    }
    return w;
}

void user_text(const char* s, u64 n) {
    for (u64 i = 0; i < n && s[i] != 0;) {
        char e[4];
        u64 used = 1, k = shown_at(s, i, n, e, &used);
        for (u64 j = 0; j < k; ++j) put(static_cast<u8>(e[j]));
        i += used;
    }
}

void user_text(u64 addr, u64 n) { user_text(reinterpret_cast<const char*>(addr), n); }

void pad_dec(u64 v, u64 width) {
    char d[20];
    u64 n = 0;
    do {
        d[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (u64 i = n; i < width; ++i) put(' ');
    while (n > 0) put(static_cast<u8>(d[--n]));
}

void dec(u64 v) { pad_dec(v, 0); }

u64 hex_digits(u64 v) {
    u64 n = 1;
    while (n < 16 && (v >> (4 * n)) != 0) ++n;
    return n;
}

void hex_width(u64 v, u64 w) {
    puts("0x");
    for (u64 i = w; i > 0; --i) put(static_cast<u8>(digit(i > 16 ? 0 : v >> (4 * (i - 1)))));
}

void hex(u64 v) { hex_width(v, hex_digits(v)); }

// The holder keeps interrupts off until it lets go: a task switched out in
// mid-line would leave the line to every other task of its CPU, which
// passes as the owner and writes into the middle of it. So the line stays
// with the task that took it. Waiters spin with interrupts as they were.
u64 line_at(u64 cpu) {
    u64 me = cpu + 1;
    u64 owner = reinterpret_cast<u64>(&st.owner);
    if (machine::atomic_load(owner) == me) return 0;
    for (u64 tries = 0; tries <= LINE_SPIN_LIMIT; ++tries) {
        u64 flags = arch::irq_save();
        if (machine::atomic_cas(owner, 0, me)) {
            st.flags = flags;
            return 1;
        }
        arch::irq_restore(flags);
        arch::pause();
    }
    st.give_ups++;
    return 0;
}

void line_clear(u64 taken) {
    if (!taken) return;
    u64 flags = st.flags;
    arch::atomic_store(reinterpret_cast<u64>(&st.owner), 0);
    arch::irq_restore(flags);
}

u64 line_lost() { return st.give_ups; }
bool at_line_start() { return st.last == 0x0A; }
u64 off() { return st.off; }
void set_off(u64 v) { st.off = v; }
u64 verworfen() { return st.discarded; }
u64 lsr_roh() { return st.lsr_raw; }
u64 scr_roh() { return st.scr_raw; }

bool ready() { return in8(reg(5)) & 0x20; }
bool rx_ready() { return in8(reg(5)) & 0x01; }
u64 rx_take() { return rx_ready() ? in8(reg(0)) : NOT_MEASURED; }
bool overrun() { return in8(reg(5)) & 0x02; }

void drain_fifo() {
    for (int i = 0; i < 64 && rx_ready(); ++i) (void)in8(reg(0));
}

void rx_on() { out8(reg(1), 0x01); }
void rx_off() { out8(reg(1), 0x00); }

void out8(u16 p, u8 v) { arch::dev_out8(p, v); }
u8 in8(u16 p) { return arch::dev_in8(p); }
void io_wait() { arch::dev_io_wait(); }

void state_reset() { st = State{0, 0, 0, 0, NOT_MEASURED, NOT_MEASURED, 0x0A, 0}; }

}  // namespace serial
