// The key-binding table (56 entries) and the parser of binding texts
// ("bind <chord> <action>" lines) that fills it.
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/tile/tile.hpp"

namespace tile {

// 56 entries of 64 bytes take 0xE00 bytes, so the table must start at 0x6B200 to end exactly at
// 0x6C000.
static_assert(layout::KEY_BINDINGS + BINDS * sizeof(Bind) == 0x6C000);

namespace bf {
// Byte offsets of the Bind fields, used with bg and bs; the next line pins them to the struct.
constexpr u64 used = 0x00, key = 0x08, mods = 0x10, action = 0x18, name = 0x20;
}  // namespace bf
static_assert(__builtin_offsetof(Bind, action) == bf::action && __builtin_offsetof(Bind, name) == bf::name);

// No bound check is made here; the public accessors below test i < BINDS first.
u64 bat(Kd kd, u64 i) { return kd + layout::KEY_BINDINGS + i * sizeof(Bind); }
u64 bg(Kd kd, u64 i, u64 off) { return kstate::get(bat(kd, i), off); }
void bs(Kd kd, u64 i, u64 off, u64 v) { kstate::set(bat(kd, i), off, v); }

// Zeroes all eight words of every entry, which clears the used flags and the names, and then
// resets the count.
void bind_reset(Kd kd) {
    for (u64 i = 0; i < BINDS; ++i)
        for (u64 off = 0; off < sizeof(Bind); off += 8) bs(kd, i, off, 0);
    glob(kd).bind_count = 0;
}

u64 bind_count(Kd kd) { return glob(kd).bind_count; }
// An index outside the table reads as 0. bind_name returns the address of the name bytes, not
// their value.
u64 bind_key(Kd kd, u64 i) { return i < BINDS ? bg(kd, i, bf::key) : 0; }
u64 bind_mods(Kd kd, u64 i) { return i < BINDS ? bg(kd, i, bf::mods) : 0; }
u64 bind_action(Kd kd, u64 i) { return i < BINDS ? bg(kd, i, bf::action) : 0; }
u64 bind_name(Kd kd, u64 i) { return i < BINDS ? bat(kd, i) + bf::name : 0; }

// The first used entry whose key and modifier set both match exactly wins. A binding for mod+x
// therefore does not answer mod+shift+x, and a later duplicate chord is never reached. 0 means
// unbound.
u64 bind_lookup(Kd kd, u64 key, u64 mods) {
    for (u64 i = 0; i < BINDS; ++i)
        if (bg(kd, i, bf::used) != 0 && bg(kd, i, bf::key) == key && bg(kd, i, bf::mods) == mods)
            return bg(kd, i, bf::action);
    return 0;
}

// Takes the lowest free slot and does not check for duplicates. The name copies text[name_start,
// name_end), cut at 31 bytes and padded with zeros. For example "focus-left" fills bytes 0 to 9,
// and bytes 10 to 31 are 0. Returns 0 when the table is full.
u64 bind_add(Kd kd, u64 key, u64 mods, u64 action, u64 text, u64 name_start, u64 name_end) {
    u64 i = 0;
    while (i < BINDS && bg(kd, i, bf::used) != 0) ++i;
    if (i == BINDS) return 0;
    bs(kd, i, bf::used, 1);
    bs(kd, i, bf::key, key);
    bs(kd, i, bf::mods, mods);
    bs(kd, i, bf::action, action);
    u64 name = bat(kd, i) + bf::name;
    for (u64 k = 0; k < 31; ++k)
        kstate::set8(name + k, name_start + k < name_end ? kstate::get8(text + name_start + k) : 0);
    kstate::set8(name + 31, 0);
    glob(kd).bind_count += 1;
    return 1;
}

// A newline is not a blank here, because bind_parse has already split the text at newlines. A
// trailing CR is therefore just skipped like a space.
u64 is_ws(u64 byte) { return byte == 0x20 || byte == 0x09 || byte == 0x0D ? 1 : 0; }

// Exact, case-sensitive match of the whole range against the literal; an empty range never
// matches.
u64 eqs(u64 text, u64 start, u64 end, const char* literal, u64 n) {
    if (end <= start || end - start != n) return 0;
    for (u64 i = 0; i < n; ++i)
        if (kstate::get8(text + start + i) != static_cast<u8>(literal[i])) return 0;
    return 1;
}

namespace {

struct Word {
    const char* s;
    u64 n, v;
};

constexpr Word KEYS[] = {{"left", 4, 0x81}, {"right", 5, 0x82}, {"up", 2, 0x83},    {"down", 4, 0x84},
                         {"return", 6, 0x0D}, {"space", 5, 0x20}, {"tab", 3, 0x09}, {"f11", 3, 0x8B},
                         {"f12", 3, 0x8C}};

constexpr Word ACTIONS1[] = {{"fullscreen", 10, 32},   {"saywins", 7, 33},        {"focus-left", 10, 1},
                             {"focus-right", 11, 2},   {"focus-up", 8, 3},        {"focus-down", 10, 4},
                             {"move-left", 9, 5},      {"move-right", 10, 6},     {"move-up", 7, 7},
                             {"move-down", 9, 8},      {"split-h", 7, 9},         {"split-v", 7, 10},
                             {"layout-split", 12, 11}, {"layout-tabbed", 13, 12}, {"layout-stacked", 14, 13},
                             {"rotate", 6, 14},        {"mirror", 6, 15},         {"balance", 7, 16},
                             {"float", 5, 17},         {"close", 5, 18},          {"grow", 4, 19},
                             {"shrink", 6, 20}};

constexpr Word ACTIONS2[] = {{"snap-left", 9, 21},         {"snap-right", 10, 22},      {"snap-top", 8, 23},
                             {"snap-bottom", 11, 24},      {"snap-topleft", 12, 25},    {"snap-topright", 13, 26},
                             {"snap-bottomleft", 15, 27},  {"snap-bottomright", 16, 28}, {"tiling-toggle", 13, 29},
                             {"next-window", 11, 30}};

// Returns 0 when no entry matches, so no table value may be 0.
template <u64 N>
u64 word_of(const Word (&table)[N], u64 text, u64 start, u64 end) {
    for (const Word& w : table)
        if (eqs(text, start, end, w.s, w.n) != 0) return w.v;
    return 0;
}

// End of the run of blanks (or of non-blanks) starting at i.
u64 skip_ws(u64 text, u64 i, u64 end) {
    while (i < end && is_ws(kstate::get8(text + i)) != 0) ++i;
    return i;
}
u64 word_end(u64 text, u64 i, u64 end) {
    while (i < end && is_ws(kstate::get8(text + i)) == 0) ++i;
    return i;
}

}  // namespace

// A single byte is its own key code, with A to Z folded to lower case ('Q' gives 'q'). Longer
// words go through KEYS, case-sensitively, so "Left" gives 0 and the line is dropped.
u64 key_of(u64 text, u64 start, u64 end) {
    if (end > start && end - start == 1) {
        u64 b = kstate::get8(text + start);
        return b >= 'A' && b <= 'Z' ? b + 0x20 : b;
    }
    return word_of(KEYS, text, start, end);
}

// Codes 1 to 33 come from the two tables; 0 means an unknown word.
u64 action_of(u64 text, u64 start, u64 end) {
    u64 v = word_of(ACTIONS1, text, start, end);
    return v != 0 ? v : action_of2(text, start, end);
}

u64 action_of2(u64 text, u64 start, u64 end) { return word_of(ACTIONS2, text, start, end); }

// Reads one "bind <chord> <action>" line: leading blanks are skipped, a '#' line is ignored, and
// anything after the action word is ignored. Any unrecognised part drops the line without error.
void parse_line(Kd kd, u64 text, u64 start, u64 end) {
    u64 i = skip_ws(text, start, end);
    if (i == end || kstate::get8(text + i) == '#') return;
    u64 e = word_end(text, i, end);
    if (eqs(text, i, e, "bind", 4) == 0) return;
    u64 cs = skip_ws(text, e, end), ce = word_end(text, cs, end);
    u64 as = skip_ws(text, ce, end), ae = word_end(text, as, end);
    // Both the chord and the action word must be present.
    if (cs == ce || as == ae) return;
    u64 key = 0, mods = 0;
    u64 p = cs;
    // Parts split at '+'; a '+' at the very end of the chord adds no part.
    while (p <= ce) {
        u64 q = p;
        while (q < ce && kstate::get8(text + q) != '+') ++q;
        if (q == ce && p == ce && p != cs) break;
        if (eqs(text, p, q, "mod", 3) != 0) mods |= 1;
        else if (eqs(text, p, q, "shift", 5) != 0) mods |= 2;
        else if (eqs(text, p, q, "ctrl", 4) != 0) mods |= 4;
        else key = key_of(text, p, q);
        if (q == ce) break;
        p = q + 1;
    }
    // A chord of modifiers only, such as "mod+", ends with key 0 and is rejected here.
    if (key == 0) return;
    u64 action = action_of(text, as, ae);
    if (action == 0) return;
    // The action word becomes the entry's name; a full table drops the line.
    bind_add(kd, key, mods, action, text, as, ae);
}

// Resets first, so each parse replaces the whole table. The text is split at LF bytes, and a last
// line without a newline is still parsed. Returns how many lines were stored.
u64 bind_parse(Kd kd, u64 text, u64 len) {
    bind_reset(kd);
    u64 i = 0;
    while (i < len) {
        u64 e = i;
        while (e < len && kstate::get8(text + e) != 0x0A) ++e;
        parse_line(kd, text, i, e);
        i = e + 1;
    }
    return bind_count(kd);
}

}  // namespace tile
