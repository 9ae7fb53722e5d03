/*
 * Reads the boot command line, a NUL-terminated string addressed as a u64, byte by byte through
 * kstate::get8. find is a plain substring search; find_word and k_stelle accept a hit only where
 * it starts the line or follows a space. A word must end at a space, '=' or the line's end, and a
 * key only at '='. mode_of is the single pass over the line: trap selector, guarded mode words,
 * scheduler and log switches, time zone, UI scale, fuzz settings, volume and key material,
 * window-look values and the audio words. Secret values are copied out before mask_secrets
 * overwrites them in place.
 */
#include "kernel/cmdline.hpp"

#include "kernel/klog.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/net/wg.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/time/time.hpp"
#include "kernel/serial.hpp"

namespace {

u8 at(u64 addr) { return static_cast<u8>(kstate::get8(addr)); }

// Fails at a NUL, so a pattern never reads past the end of the line.
bool matches_here(u64 p, const char* pattern, u64 n) {
    for (u64 i = 0; i < n; ++i) {
        u8 c = at(p + i);
        if (c == 0 || c != static_cast<u8>(pattern[i])) return false;
    }
    return true;
}

u64 text_len(const char* s) {
    u64 n = 0;
    while (s[n] != 0) ++n;
    return n;
}

bool is_blank(u8 c) { return c == ' '; }
bool is_digit(u8 c) { return c >= '0' && c <= '9'; }

// Whole-word hit: starts the line or follows a blank, and is followed by
// what `after_ok` accepts.
u64 find_bounded(u64 line, const char* pattern, u64 n, bool eq_only) {
    u64 from = line;
    for (;;) {
        u64 hit = cmdline::find(from, pattern, n);
        if (hit == 0) return 0;
        bool start_ok = hit == line || is_blank(at(hit - 1));
        u8 next = at(hit + n);
        bool end_ok = eq_only ? next == '=' : (next == 0 || is_blank(next) || next == '=');
        if (start_ok && end_ok) return hit;
        from = hit + 1;
    }
}

// Decimal digits from p on, at most max_digits of them. Values beyond 64
// bits saturate rather than stop the kernel.
bool read_decimal(u64 p, u64 max_digits, u64* value) {
    u64 v = 0, n = 0;
    while (n < max_digits && is_digit(at(p + n))) {
        u64 next;
        // An overflow in the multiply or the add gives all ones, and every further digit keeps it
        // there.
        if (!mul_ok<u64>(v, 10, &next) || !add_ok<u64>(next, at(p + n) - '0', &next)) next = ~0ull;
        v = next;
        ++n;
    }
    *value = v;
    // True only when at least one digit was read; with none, the value is 0.
    return n > 0;
}

constexpr u64 NO_LIMIT = ~0ull;

bool word_hit(u64 line, const cmdline::ModeWord& w) {
    return w.whole ? cmdline::find_word(line, w.word, w.len) != 0 : cmdline::find(line, w.word, w.len) != 0;
}

// Modes 960 to 979 are skipped by mode_of's loop and set only by aud_words.
bool is_audio(u64 mode) { return mode >= 960 && mode <= 979; }

// Words whose bit is set only when their guarding word is not on the line
// ("notafel" keeps "tafel" off, "nobus" keeps "bus" off ...).
struct Guard {
    const char* word;
    u16 len;
    u16 guarded;
};
constexpr Guard GUARDS[] = {
    {"notafel", 7, 840}, {"nobus", 5, 900}, {"nodhcp", 6, 512}, {"notolmer", 8, 980}, {"memhogn", 7, 910}};

bool guarded_off(u64 line, u64 mode) {
    for (const Guard& g : GUARDS)
        if (g.guarded == mode && cmdline::find(line, g.word, g.len) != 0) return true;
    return false;
}

}  // namespace

namespace cmdline {

// A result of 0 means no hit, and a line address of 0 counts as no line.
u64 find(u64 line, const char* pattern, u64 n) {
    if (line == 0) return 0;
    for (u64 p = line; at(p) != 0; ++p)
        if (matches_here(p, pattern, n)) return p;
    return 0;
}

u64 find_word(u64 line, const char* pattern, u64 n) { return find_bounded(line, pattern, n, false); }

u64 k_stelle(u64 line, const char* key, u64 n) { return find_bounded(line, key, n, true); }

// Digits are read after the key's '='. The default comes back when the key is absent or no digit
// follows: "kryptot=3" gives 3, and "kryptot=x" gives the default.
u64 k_zahl(u64 line, const char* key, u64 n, u64 dflt) {
    u64 hit = k_stelle(line, key, n);
    if (hit == 0) return dflt;
    u64 v;
    return read_decimal(hit + n + 1, NO_LIMIT, &v) ? v : dflt;
}

// Copies at most max bytes of the value and writes no terminator; returns 0 when the key is
// absent.
u64 k_wort(u64 line, const char* key, u64 n, u64 out, u64 max) {
    u64 hit = k_stelle(line, key, n);
    if (hit == 0) return 0;
    u64 p = hit + n + 1, count = 0;
    while (count < max) {
        u8 c = at(p + count);
        if (c == 0 || is_blank(c)) break;
        kstate::set8(out + count, c);
        ++count;
    }
    return count;
}

// Reads digits directly after a substring hit, with no word boundary: with pattern "wmblur=",
// "wmblur=12" gives 12.
u64 num_nach(u64 line, const char* pattern, u64 n, u64 dflt) {
    u64 hit = find(line, pattern, n);
    if (hit == 0) return dflt;
    u64 v;
    return read_decimal(hit + n, NO_LIMIT, &v) ? v : dflt;
}

void mode_of(Kd kd, u64 line) {
    if (line == 0) return;

    if (u64 t = find(line, "trap=", 5)) {
        // b is read only when a is nonzero, so the read never passes the NUL.
        u8 a = at(t + 5), b = a ? at(t + 6) : 0;
        u64 sel = 0;
        if (a == 'd' && b == 'e') sel = 1;
        else if (a == 'p' && b == 'f') sel = 2;
        else if (a == 'g' && b == 'p') sel = 3;
        else if (a == 'd' && b == 'f') sel = 4;
        // Only the four known letter pairs store a selector (1 to 4); any other pair leaves
        // MODE_BITMAP as it was.
        if (sel) kstate::set(kd, layout::MODE_BITMAP, sel);
    }

    for (const ModeWord& w : MODE_WORDS) {
        if (is_audio(w.mode)) continue;
        if (guarded_off(line, w.mode)) continue;
        if (word_hit(line, w)) kstate::mode_add(kd, w.mode);
    }

    if (find(line, "r3alle", 6)) sched::ring3_all_set(1);
    if (find(line, "r3eins", 6)) sched::ring3_all_set(0);
    if (find(line, "gsluege", 7)) sched::gs_lie_set(1);
    if (find(line, "r3blind", 7)) sched::r3blind_set(1);

    if (find(line, "logdebug", 8)) klog::set_levels(kd, klog::DEBUG, klog::DEBUG);
    if (find(line, "logquiet", 8)) klog::set_levels(kd, klog::INFO, klog::ERROR);
    if (find(line, "logall", 6)) klog::set_levels(kd, klog::DEBUG, klog::WARN);
    // Checked after the mode-word loop, because that loop may have set MODE_NOSERIAL.
    if (kstate::mode_on(kd, MODE_NOSERIAL)) serial::set_off(1);

    if (u64 t = find(line, "tz=", 3)) {
        u64 minutes;
        // At most five digits are read.
        if (read_decimal(t + 3, 5, &minutes)) time_::set_tz(kd, minutes);
    }
    if (find(line, "rtcutc", 6)) time_::set_rtc_utc(kd, 1);
    // Runs on every boot, with or without tz=.
    time_::tz_anwenden(kd);

    if (u64 u = find(line, "uiscale=", 8)) {
        u8 c = at(u + 8);
        // Only a single digit from 1 to 4 is taken.
        if (c >= '1' && c <= '4') kstate::set(kd, layout::UI_SCALE, c - '0');
    }

    if (u64 f = find(line, "fuzzrunden", 10)) {
        u64 p = f + 10;
        if (at(p) == '=') ++p;
        u64 rounds;
        // The '=' is optional. When no digit follows, read_decimal leaves 0, and 0 is stored.
        read_decimal(p, NO_LIMIT, &rounds);
        kstate::set(kd, layout::FUZZ_ROUNDS, rounds);
    }
    kstate::set(kd, layout::FUZZ_SEED_VARIANT, k_zahl(line, "fuzzsaat", 8, 0));

    // Only the root launch reads the volume passwords: without it they are
    // not kept. The loader's copy of the line stays in low memory for the
    // whole run, so its password values are overwritten.
    if (kstate::mode_on(kd, mode::vesk)) {
        // k_stelle needs '=' right after the key, so "kryptopw" never matches "kryptopw2=".
        kstate::set(kd, layout::VOL_PW2_LEN, k_wort(line, "kryptopw2", 9, kd + layout::VOL_PW2, 128));
        kstate::set(kd, layout::VOL_PW1_LEN, k_wort(line, "kryptopw", 8, kd + layout::VOL_PW1, 128));
    }
    // Must come before mask_secrets, which overwrites the values with '*'.
    wg::take_keys(kd, line);
    mask_secrets(line);
    kstate::set(kd, layout::VOL_PASSES, k_zahl(line, "kryptot", 7, 2));
    kstate::set(kd, layout::VOL_MEMORY_KIB, k_zahl(line, "kryptom", 7, 32768));
    kstate::set(kd, layout::VOL_LANES, k_zahl(line, "kryptop", 7, 4));

    static const char* const look[] = {"wmlift=", "wmtilt=", "wmswing=", "wmblur=", "wmbtint=", "wmbnois="};
    for (u64 i = 0; i < 6; ++i) {
        u64 n = text_len(look[i]);
        // 9999 is stored for each look value missing from the line.
        kstate::set(kd, layout::WM_LOOK + i * 8, num_nach(line, look[i], n, 9999));
    }

    aud_words(kd, line);
}

void aud_words(Kd kd, u64 line) {
    for (const ModeWord& w : MODE_WORDS)
        if (is_audio(w.mode) && word_hit(line, w)) kstate::mode_add(kd, w.mode);
}

// Masks every occurrence of each key; the search resumes after the value just masked.
void mask_secrets(u64 copy) {
    static const char* const keys[] = {"kryptopw", "kryptopw2", "wgpriv", "wgpsk"};
    for (const char* key : keys) {
        u64 n = text_len(key);
        for (u64 from = copy; u64 hit = k_stelle(from, key, n);) {
            u64 p = hit + n + 1;
            for (; at(p) != 0 && !is_blank(at(p)); ++p) kstate::set8(p, '*');
            from = p;
        }
    }
}

// Echoes the line with each secret value replaced by "***": "wgpsk=abc x" prints "wgpsk=*** x".
// The p + 1 >= line + n test keeps the key comparison from starting before the line.
void print_masked(u64 line) {
    static const char* const secret[] = {"kryptopw=", "kryptopw2=", "wgpriv=", "wgpsk="};
    u64 p = line;
    while (at(p) != 0) {
        serial::put(at(p));
        bool masked = false;
        for (const char* key : secret) {
            u64 n = text_len(key);
            // p is the last byte of a key: step to its value and hide it.
            if (p + 1 >= line + n && matches_here(p + 1 - n, key, n)) {
                masked = true;
                break;
            }
        }
        ++p;
        if (masked) {
            serial::puts("***");
            while (at(p) != 0 && !is_blank(at(p))) ++p;
        }
    }
}

}  // namespace cmdline
