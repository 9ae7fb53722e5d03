/*
 * Turns one byte per interrupt from port 0x60 into key state and terminal input. on_code tracks
 * the 0xE0 prefix and the modifiers in KBD_STATE words, and maps a make code through the US tables
 * or the German rows to a code point. emit sends the code point as UTF-8 bytes through deliver,
 * which puts them in the key ring and passes them to the window manager or a tty. Special keys
 * become escape sequences through send_seq. Alt combinations and F11/F12 go to a separate hot-key
 * ring. While Super is held, keys are recorded as chords instead of typed, and Super+L locks the
 * screen. Lock-key state is a global word with an LED-dirty flag.
 */
#include "kernel/drv/hid/kbd.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"
#include "lib/utf8.hpp"
#include "kernel/gfx/gfx.hpp"

namespace kbd {

namespace {

constexpr u64 ESC = 0x1B;

// Outside kdata so that code without kd reaches them; the LEDs are brought
// up to date once after start.
u64 lock_word = 0;
u64 led_dirty = 1;
// Set when Super is pressed and cleared by any other make code; if it is still set when Super is
// released, a chord with key 0 is recorded.
u64 super_alone = 0;

u64 st(Kd kd) { return kd + layout::KBD_STATE; }
void set(Kd kd, u64 field, u64 v) { kstate::set(st(kd), field, v); }
// Ring layout: word 0 counts every delivered byte, word 8 is the write index, word 16 is the read
// index, and the data bytes start at offset 24. Both indices run freely and are taken modulo RING.
u64 ring(Kd kd) { return kd + layout::KEY_RING; }
u64 lockrec(Kd kd) { return kd + layout::SCREEN_LOCK; }

// US tables, 0x00..0x39.
constexpr char US_PLAIN[0x3A] = {
    0,   0x1B, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', 8,   9,   'q', 'w', 'e', 'r',
    't', 'y',  'u', 'i', 'o', 'p', '[', ']', 0x0A, 0,  'a', 's', 'd', 'f', 'g', 'h', 'j', 'k', 'l', ';',
    '\'', '`', 0,   '\\', 'z', 'x', 'c', 'v', 'b', 'n', 'm', ',', '.', '/', 0,   '*', 0,   ' '};
// A 0 entry means the key gives no character; on_code then drops it.
constexpr char US_SHIFT[0x3A] = {
    0,   0,   '!', '@', '#', '$', '%', '^', '&', '*', '(', ')', '_', '+', 8,   9,   'Q', 'W', 'E', 'R',
    'T', 'Y', 'U', 'I', 'O', 'P', '{', '}', 0x0A, 0,  'A', 'S', 'D', 'F', 'G', 'H', 'J', 'K', 'L', ':',
    '"', '~', 0,   '|', 'Z', 'X', 'C', 'V', 'B', 'N', 'M', '<', '>', '?', 0,   '*', 0,   ' '};

// The values are code points, not bytes, so entries above 0x7F come out as multi-byte UTF-8 from
// emit.
struct DeRow {
    u8 code;
    u16 plain, shift, altgr;  // 0: plain/shift fall back to the US table, altgr gives nothing
};
constexpr DeRow DE[] = {
    {0x02, 0, '!', 0},         {0x03, 0, '"', 0xB2},      {0x04, 0, 0xA7, 0xB3},    {0x05, 0, '$', 0},
    {0x06, 0, '%', 0},         {0x07, 0, '&', 0},         {0x08, 0, '/', '{'},      {0x09, 0, '(', '['},
    {0x0A, 0, ')', ']'},       {0x0B, 0, '=', '}'},       {0x0C, 0xDF, '?', '\\'},  {0x0D, 0xB4, '`', 0},
    {0x10, 0, 0, '@'},         {0x12, 0, 0, 0x20AC},      {0x15, 'z', 'Z', 0},      {0x1A, 0xFC, 0xDC, 0},
    {0x1B, '+', '*', '~'},     {0x27, 0xF6, 0xD6, 0},     {0x28, 0xE4, 0xC4, 0},    {0x29, '^', 0xB0, 0},
    {0x2B, '#', '\'', 0},      {0x2C, 'y', 'Y', 0},       {0x32, 0, 0, 0xB5},       {0x33, ',', ';', 0},
    {0x34, '.', ':', 0},       {0x35, '-', '_', 0},       {0x56, '<', '>', '|'}};

const DeRow* de_row(u64 code) {
    for (const DeRow& r : DE)
        if (r.code == code) return &r;
    return nullptr;
}

void put_byte(u64 b) { serial::put(static_cast<u8>(b & 0xFF)); }

// Typed text is shown on the serial log only when a debug word asks for it,
// and never while the console does not echo or the screen is locked, so a
// password typed at a prompt never reaches the log.
bool trace_keys(Kd kd) {
    if (!kstate::mode_on(kd, mode::logdebug)) return false;
    if (screen_locked(kd) != 0) return false;
    return !tty::valid(kd, tty::console()) || (tty::g(kd, tty::console(), tty::f::lflag) & 0x8) != 0;
}

// Sends the bytes of a sequence and traces it.
void send_seq(Kd kd, const char* s) {
    // The log skips the ESC byte and prints the word ESC in its place: the sequence ESC [ Z is
    // logged as "key: ESC[Z".
    for (const char* p = s; *p != 0; ++p) deliver(kd, static_cast<u8>(*p));
    kstate::add(st(kd), f::seqs, 1);
    if (trace_keys(kd)) {
        serial::puts("key: ESC");
        serial::puts(s + 1);
        serial::nl();
    }
}

// ESC [ <n> ~ with n up to 31, and the modifier digit when m is not 0.
void send_tilde(Kd kd, u64 n, u64 m) {
    char s[12];
    u64 i = 0;
    s[i++] = static_cast<char>(ESC);
    s[i++] = '[';
    if (n > 9) s[i++] = static_cast<char>('0' + n / 10);
    s[i++] = static_cast<char>('0' + n % 10);
    if (m != 0) {
        s[i++] = ';';
        s[i++] = static_cast<char>('0' + m);
    }
    s[i++] = '~';
    s[i] = 0;
    send_seq(kd, s);
}

// Prints exactly four hex digits, the low 16 bits of v.
void hex4(u64 v) {
    for (u64 sh = 16; sh != 0; sh -= 4) serial::put("0123456789ABCDEF"[(v >> (sh - 4)) & 0xF]);
}

void say_cp(Kd kd, u64 cp, const u8* bytes, u64 n) {
    if (!trace_keys(kd)) return;
    serial::puts("key: ");
    // Other control characters are shown in caret form: cp 0x03 prints ^C.
    if (cp == 0x0A) {
        serial::puts("[enter]");
    } else if (cp < 0x20) {
        serial::put('^');
        put_byte(cp + 0x40);
    } else {
        for (u64 i = 0; i < n; ++i) serial::put(bytes[i]);
    }
    if (cp > 0x7F) {
        serial::puts(" U+");
        hex4(cp);
    }
    serial::nl();
}

// The single byte of Up, traced as a character would be.
void say_key(Kd kd, u64 b) {
    const u8 byte[1] = {static_cast<u8>(b & 0xFF)};
    say_cp(kd, b & 0x7F, byte, 1);
}

void say_layout(u64 l) {
    serial::puts("kbd: layout=");
    serial::puts(l == 1 ? "de" : "us");
    serial::nl();
}

void say_hotkey(Kd kd, u64 key) {
    if (key == 0) {
        serial::puts("hk: super allein");
        serial::nl();
        return;
    }
    // The chord's key is typed text as well.
    serial::puts("hk: super+");
    if (trace_keys(kd)) {
        u8 b[4];
        u64 n = utf8::encode(key, b);
        for (u64 i = 0; i < n; ++i) serial::put(b[i]);
    } else {
        serial::put('*');
    }
    serial::nl();
}

// chord_seq goes up by one for each chord, so a reader can tell a new chord from a repeat of the
// same key.
void chord(Kd kd, u64 key) {
    set(kd, f::chord_key, key);
    set(kd, f::chord_ns, time_::mono_ns(kd));
    kstate::add(st(kd), f::chord_seq, 1);
    say_hotkey(kd, key);
}

// Does nothing while the screen is already locked, so f::locks counts only transitions into the
// locked state.
void screen_lock(Kd kd) {
    if (kstate::get(lockrec(kd), lockf::locked) != 0) return;
    kstate::set(lockrec(kd), lockf::locked, 1);
    kstate::add(lockrec(kd), lockf::locks, 1);
    serial::puts("sperre: an (Win+L)");
    serial::nl();
}

}  // namespace

u64 g(Kd kd, u64 field) { return kstate::get(st(kd), field); }

void irq(Kd kd) { on_code(kd, serial::in8(0x60)); }

// Returns 0 with neither Shift nor Ctrl, otherwise 1 + 1 for Shift + 4 for Ctrl: Shift alone gives
// 2, Ctrl alone 5, both 6. Alt is not counted.
u64 mods_of(Kd kd) {
    bool sh = g(kd, f::shift) != 0, ct = g(kd, f::ctrl) != 0;
    if (!sh && !ct) return 0;
    return 1 + (sh ? 1 : 0) + (ct ? 4 : 0);
}

// Values below 256 are final letters; 256 + digit marks a tilde form, so 0x49 becomes ESC[5~.
u64 arrow(u64 code) {
    switch (code) {
        case 0x50: return 'B';
        case 0x4B: return 'D';
        case 0x4D: return 'C';
        case 0x47: return 'H';
        case 0x4F: return 'F';
        case 0x49: return 256 + '5';
        case 0x51: return 256 + '6';
        case 0x53: return 256 + '3';
        default: return 0;
    }
}

u64 translate(u64 code) { return code < sizeof US_PLAIN ? static_cast<u8>(US_PLAIN[code]) : 0; }
u64 shifted(u64 code) { return code < sizeof US_SHIFT ? static_cast<u8>(US_SHIFT[code]) : 0; }

u64 de_plain(u64 code) {
    const DeRow* r = de_row(code);
    return r != nullptr && r->plain != 0 ? r->plain : translate(code);
}
u64 de_shift(u64 code) {
    const DeRow* r = de_row(code);
    return r != nullptr && r->shift != 0 ? r->shift : shifted(code);
}
u64 de_altgr(u64 code) {
    const DeRow* r = de_row(code);
    return r != nullptr ? r->altgr : 0;
}
// AltGr takes precedence over Shift, and an AltGr key with no row or a 0 entry gives 0, so nothing
// is typed.
u64 de_code(u64 code, bool shift, bool altgr) {
    if (altgr) return de_altgr(code);
    return shift ? de_shift(code) : de_plain(code);
}

// Backspace (8) and Tab (9) are the same in every layout and with any modifier; layout 1 uses the
// German rows and any other value uses the US tables.
u64 code_of(u64 layout_, u64 code, bool shift, bool altgr) {
    if (code == 0x0E) return 8;
    if (code == 0x0F) return 9;
    if (layout_ == 1) return de_code(code, shift, altgr);
    return shift ? shifted(code) : translate(code);
}

u64 layout(Kd kd) { return g(kd, f::layout); }
u64 switches(Kd kd) { return g(kd, f::switches); }

// Values above 1 are refused with 0 and are not counted in f::switches.
u64 set_layout(Kd kd, u64 l) {
    if (l > 1) return 0;
    set(kd, f::layout, l);
    kstate::add(st(kd), f::switches, 1);
    return 1;
}

// Sends at most two digits: 123 is sent as "23".
void num_send(Kd kd, u64 n) {
    if (n > 9) deliver(kd, '0' + n / 10 % 10);
    deliver(kd, '0' + n % 10);
}

// When w - r has reached RING, the byte is not stored and the write index stays, but word 0 is
// still incremented and the byte is still passed on to the window manager or tty.
void deliver(Kd kd, u64 byte) {
    u64 r = ring(kd);
    kstate::add(r, 0, 1);
    u64 w = kstate::get(r, 8);
    if (w - kstate::get(r, 16) < RING) {
        kstate::set8(r + 24 + w % RING, byte & 0xFF);
        kstate::set(r, 8, w + 1);
    }
    // Before the window manager runs keys go to the console terminal; then a
    // key goes to a window (or a plug-in) and to the tty of the focused
    // terminal window, to no tty otherwise.
    u64 t = tty::console();
    if (gfx::wm_ready(kd)) {
        gfx::wm_on_key(kd, byte & 0xFF);
        t = gfx::wm_key_tty(kd);
    }
    // A byte reaches a tty only while the global G_UP word is 1, and the push happens under
    // tty::Lock.
    if (t != gfx::WM_NO_TTY && tty::global(kd, tty::G_UP) == 1) {
        tty::Lock lock(kd);
        tty::push(kd, t, byte & 0xFF);
    }
}

void emit(Kd kd, u64 cp) {
    u8 b[4];
    u64 n = utf8::encode(cp, b);
    for (u64 i = 0; i < n; ++i) deliver(kd, b[i]);
    say_cp(kd, cp, b, n);
}

u64 delivered(Kd kd) { return kstate::get(ring(kd), 0); }
u64 written(Kd kd) { return kstate::get(ring(kd), 8); }
u64 ring_byte(Kd kd, u64 i) { return kstate::get8(ring(kd) + 24 + i % RING); }
u64 waiting(Kd kd) { return kstate::get(ring(kd), 8) - kstate::get(ring(kd), 16); }

// Returns 0 when the ring is empty, and otherwise the oldest byte, advancing the read index.
u64 take(Kd kd) {
    u64 r = kstate::get(ring(kd), 16);
    if (kstate::get(ring(kd), 8) == r) return 0;
    u64 b = kstate::get8(ring(kd) + 24 + r % RING);
    kstate::set(ring(kd), 16, r + 1);
    return b;
}

// Reads lock_word with an atomic load; lock_toggle and locks_set write it with plain stores and
// set led_dirty. locks_set keeps only the low three bits.
u64 locks(Kd) { return arch::atomic_load(reinterpret_cast<u64>(&lock_word)); }
void lock_toggle(u64 bit) {
    lock_word ^= bit;
    led_dirty = 1;
}
void locks_set(u64 bits) {
    lock_word = bits & 7;
    led_dirty = 1;
}
u64 locks_dirty() { return led_dirty; }
void locks_clean() { led_dirty = 0; }

void state_reset() {
    lock_word = 0;
    led_dirty = 1;
    super_alone = 0;
}

// Each entry takes two bytes, the code and then the modifiers. When the ring is full, the read
// index moves forward first, so the oldest entry is overwritten.
void push_hot(Kd kd, u64 code, u64 mods) {
    u64 w = g(kd, f::hot_w);
    if (w - g(kd, f::hot_r) > HOT_SLOTS - 1) kstate::add(st(kd), f::hot_r, 1);
    u64 slot = st(kd) + f::hot_ring + 2 * (w % HOT_SLOTS);
    kstate::set8(slot, code & 0xFF);
    kstate::set8(slot + 1, mods & 0xFF);
    set(kd, f::hot_w, w + 1);
    kstate::add(st(kd), f::hot_pushes, 1);
}

u64 hot_waiting(Kd kd) { return g(kd, f::hot_w) - g(kd, f::hot_r); }

// Returns mods * 256 + code, or 0 when the ring is empty.
u64 hot_take(Kd kd) {
    u64 r = g(kd, f::hot_r);
    if (g(kd, f::hot_w) == r) return 0;
    u64 slot = st(kd) + f::hot_ring + 2 * (r % HOT_SLOTS);
    u64 v = kstate::get8(slot + 1) * 256 + kstate::get8(slot);
    set(kd, f::hot_r, r + 1);
    return v;
}

// For Alt with a key that has no sequence of its own, the arrow codes map to HOT_* values and
// other codes go through the US table whatever the layout. The modifiers are 1, plus 2 for Shift
// and 4 for Ctrl. The log line is written whether or not trace_keys allows it.
void old_key(Kd kd, u64 code) {
    u64 c;
    switch (code) {
        case 0x4B: c = HOT_LEFT; break;
        case 0x4D: c = HOT_RIGHT; break;
        case 0x48: c = HOT_UP; break;
        case 0x50: c = HOT_DOWN; break;
        default: c = translate(code); break;
    }
    if (c == 0) return;
    u64 m = (g(kd, f::shift) != 0 ? 3 : 1) + (g(kd, f::ctrl) != 0 ? 4 : 0);
    serial::puts("kbd: alt c=");
    serial::dec(c);
    serial::puts(" mod=");
    serial::dec(m);
    serial::nl();
    push_hot(kd, c, m);
}

u64 super_down(Kd kd) { return g(kd, f::super_); }
u64 hotkey_seq(Kd kd) { return g(kd, f::chord_seq); }
u64 hotkey_key(Kd kd) { return g(kd, f::chord_key); }
u64 hotkey_ns(Kd kd) { return g(kd, f::chord_ns); }
u64 screen_locked(Kd kd) { return kstate::get(lockrec(kd), lockf::locked); }

void on_code(Kd kd, u64 code) {
    code &= 0xFF;
    switch (code) {
        // The lock keys act on their make codes; their break codes only clear the prefix.
        case 0x45: lock_toggle(NUMLOCK); set(kd, f::e0, 0); return;
        case 0x3A: lock_toggle(CAPSLOCK); set(kd, f::e0, 0); return;
        case 0x46: lock_toggle(SCROLLLOCK); set(kd, f::e0, 0); return;
        case 0xC5: case 0xBA: case 0xC6: set(kd, f::e0, 0); return;
        case 0xE0: set(kd, f::e0, 1); return;
        default: break;
    }
    bool e0 = g(kd, f::e0) != 0;
    // Shift codes that follow 0xE0 are discarded, so they never change the Shift state.
    if (e0 && (code == 0x2A || code == 0x36 || code == 0xAA || code == 0xB6)) {
        set(kd, f::e0, 0);
        return;
    }
    switch (code) {
        case 0x2A: case 0x36: set(kd, f::shift, 1); return;
        case 0xAA: case 0xB6: set(kd, f::shift, 0); return;
        case 0x1D: set(kd, f::ctrl, 1); set(kd, f::e0, 0); return;
        case 0x9D: set(kd, f::ctrl, 0); set(kd, f::e0, 0); return;
        // With the 0xE0 prefix this key sets altgr, and without it alt.
        case 0x38: set(kd, e0 ? f::altgr : f::alt, 1); set(kd, f::e0, 0); return;
        case 0xB8: set(kd, e0 ? f::altgr : f::alt, 0); set(kd, f::e0, 0); return;
        case 0x5B: case 0x5C:
            set(kd, f::super_, 1);
            set(kd, f::e0, 0);
            super_alone = 1;
            return;
        case 0xDB: case 0xDC:
            set(kd, f::super_, 0);
            set(kd, f::e0, 0);
            if (super_alone != 0) {
                super_alone = 0;
                chord(kd, 0);
            }
            return;
        default: break;
    }
    // Only make codes cancel a lone Super; after the prefix is cleared, break codes of all other
    // keys stop here.
    if (code < 0x80) super_alone = 0;
    set(kd, f::e0, 0);
    if (code >= 0x80) return;

    bool ctrl = g(kd, f::ctrl) != 0;
    // Ctrl+Alt with code 0x26 switches the layout between 0 and 1 and types nothing.
    if (code == 0x26 && ctrl && g(kd, f::alt) != 0) {
        set_layout(kd, (layout(kd) + 1) & 1);
        say_layout(layout(kd));
        return;
    }
    // While Alt is held, no key reaches emit: four codes give fixed sequences and the rest go to
    // the hot-key ring.
    if (g(kd, f::alt) != 0) {
        switch (code) {
            case 0x1C: send_seq(kd, "\x1b[27;3~"); return;
            case 0x4B: send_seq(kd, "\x1b[20;3~"); return;
            case 0x4D: send_seq(kd, "\x1b[21;3~"); return;
            case 0x48: send_seq(kd, "\x1b[22;3~"); return;
            default: old_key(kd, code); return;
        }
    }
    // 0x3B..0x3F give ESC[11~..ESC[15~, and 0x40..0x44 give ESC[17~..ESC[21~, skipping 16.
    if (code >= 0x3B && code <= 0x44) {
        send_tilde(kd, code <= 0x3F ? code - 0x30 : code - 0x2F, 0);
        return;
    }
    if (code == 0x57 || code == 0x58) {
        if (trace_keys(kd)) {
            serial::puts(code == 0x57 ? "kbd: f11 -> hot" : "kbd: f12 -> hot");
            serial::nl();
        }
        push_hot(kd, code == 0x57 ? HOT_F11 : HOT_F12, 0);
        return;
    }
    // This test comes before the e0 branch, so the code acts the same with or without the prefix:
    // with Ctrl, m is 5 and the result is ESC[1;5A.
    if (code == 0x48) {
        u64 m = mods_of(kd);
        if (m == 0) {
            deliver(kd, 0x0E);
            say_key(kd, 0x0E);
            return;
        }
        char s[] = {static_cast<char>(ESC), '[', '1', ';', static_cast<char>('0' + m), 'A', 0};
        send_seq(kd, s);
        return;
    }
    // Prefixed codes that arrow does not know are dropped. For example, 0x4B with Ctrl gives
    // ESC[1;5D and 0x53 with Shift gives ESC[3;2~; 6 bytes plus NUL at most.
    if (e0) {
        u64 fin = arrow(code);
        if (fin == 0) return;
        u64 m = mods_of(kd);
        char s[8];
        u64 i = 0;
        s[i++] = static_cast<char>(ESC);
        s[i++] = '[';
        if (fin < 256) {
            if (m != 0) {
                s[i++] = '1';
                s[i++] = ';';
                s[i++] = static_cast<char>('0' + m);
            }
            s[i++] = static_cast<char>(fin);
        } else {
            s[i++] = static_cast<char>(fin - 256);
            if (m != 0) {
                s[i++] = ';';
                s[i++] = static_cast<char>('0' + m);
            }
            s[i++] = '~';
        }
        s[i] = 0;
        send_seq(kd, s);
        return;
    }
    if (code == 0x0F && g(kd, f::shift) != 0) {
        send_seq(kd, "\x1b[Z");
        return;
    }
    u64 c = code_of(layout(kd), code, g(kd, f::shift) != 0, g(kd, f::altgr) != 0);
    if (c == 0) return;
    // OR-ing 0x20 folds ASCII capitals to lower case. Ctrl+H and Ctrl+N become tilde sequences
    // instead of control bytes, and other letters become 1..26: 'c' becomes 3.
    if (ctrl) {
        u64 l = c | 0x20;
        if (l == 'h') {
            send_seq(kd, "\x1b[30;5~");
            return;
        }
        if (l == 'n') {
            send_seq(kd, "\x1b[31;5~");
            return;
        }
        if (l >= 'a' && l <= 'z') c = l - 0x60;
    }
    // Only an f::super_ value of exactly 1 diverts the key; a chord key is recorded but is never
    // typed.
    if (g(kd, f::super_) != 1) {
        emit(kd, c);
        return;
    }
    if (c == 'l' || c == 'L') {
        screen_lock(kd);
        return;
    }
    chord(kd, c);
}

}  // namespace kbd
