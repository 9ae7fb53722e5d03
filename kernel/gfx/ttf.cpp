/*
 * Loads TrueType fonts from byte ranges and turns code points into cached anti-aliased glyph
 * bitmaps. load_font walks the table directory and records the tables it needs, and glyph_of maps
 * a code point through a format 12 cmap first, then format 4. A lookup takes a spin lock and
 * probes an open-addressed slot table keyed by font, size and code point. On a miss, the outline
 * is flattened into line edges in the shared arena, scan-converted with 16 samples per pixel, and
 * the bitmap is bump-allocated from the same arena. Font reads are checked against the font's end
 * first.
 */
#include "kernel/gfx/ttf.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/sync/atomic.hpp"
#include "lib/utf8.hpp"

namespace {

// Returned by loca when the entry lies outside the font, which keeps it apart from a real offset
// of 0.
constexpr u64 NO_LOCA = ~0ull;

// The cache lock lives outside kdata: 0 free, else the holder's CPU + 1.
// Constant-initialised, so the image needs no static constructor.
u64 tafel = 0;
// Counts how many times a CPU gave up waiting for the lock.
u64 verloren = 0;
u64 spin_limit = ttf::SPIN_GIVE_UP;

// Components followed for one glyph. A hostile font can nest composites of
// many components each, which would multiply into years of work under the
// lock; past this many the glyph is drawn with what it has.
constexpr u64 COMPONENT_BUDGET = 4096;
// Reset at depth 0 of glyph_edges and counted across every nesting level.
u64 components_seen = 0;

u64 tafel_addr() { return reinterpret_cast<u64>(&tafel); }

// base + off when that neither wraps nor passes end, else 0.
u64 at(u64 base, u64 off, u64 end) {
    u64 a;
    if (base == 0 || !add_ok(base, off, &a) || a > end) return 0;
    return a;
}
// n bytes readable at a (a came from at(), so a <= end).
bool fits(u64 a, u64 n, u64 end) { return a != 0 && n <= end - a; }

u64 font_end(const ttf::FontRecord& r) { return r.data + r.size; }

bool loaded(Kd kd, u64 f) { return f < ttf::state(kd).fonts; }

u64 stat_addr(Kd kd, u64 field) { return kd + layout::TTF_STATE + field; }

ttf::Slot& slot_at(Kd kd, u64 s) {
    return *reinterpret_cast<ttf::Slot*>(ttf::state(kd).arena + ttf::arena_at::SLOTS + index_in(s, ttf::SLOTS) * 64);
}

u64 word(u64 arena, u64 table, u64 i) { return kstate::get(arena + table, i * 8); }
void word_set(u64 arena, u64 table, u64 i, u64 v) { kstate::set(arena + table, i * 8, v); }
i64 sword(u64 arena, u64 table, u64 i) { return static_cast<i64>(word(arena, table, i)); }

// Rounds toward negative infinity; used for the implied on-curve point between two off-curve
// points.
i64 mid(i64 a, i64 b) { return (a + b) >> 1; }

// Typed views of the rasteriser's work areas; every index stays below the
// table's capacity because the counts that bound the loops do.
struct Edge {
    i64 x0, y0, x1, y1;
};
struct Crossing {
    i64 x, dir;
};
Edge* edge_table(u64 a) { return reinterpret_cast<Edge*>(a + ttf::arena_at::EDGES); }
Crossing* cross_table(u64 a) { return reinterpret_cast<Crossing*>(a + ttf::arena_at::CROSS); }
u64* row_table(u64 a) { return reinterpret_cast<u64*>(a + ttf::arena_at::ROW); }

// Chooses a cmap subtable of the given format: the last one of a preferred
// platform/encoding wins, else the first of the format.
u64 cmap_choice(u64 cmap, u64 end, u64 format) {
    if (!fits(cmap, 4, end)) return 0;
    u64 n = ttf::rd16(cmap + 2), choice = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 rec = at(cmap, 4 + 8 * i, end);
        if (!fits(rec, 8, end)) break;
        u64 sub = at(cmap, ttf::rd32(rec + 4), end);
        if (!fits(sub, 2, end) || ttf::rd16(sub) != format) continue;
        u64 plat = ttf::rd16(rec), enc = ttf::rd16(rec + 2);
        bool pref = format == 4 ? ((plat == 3 && enc == 1) || plat == 0)
                                : ((plat == 3 && enc == 10) || (plat == 0 && enc == 4));
        if (choice == 0 || pref) choice = sub;
    }
    return choice;
}

// Reads one coordinate delta of a simple glyph.
bool coord_step(u64& p, u64 end, u64 flag, u64 short_bit, u64 same_bit, i64& v) {
    // A one-byte delta takes its sign from same_bit, set meaning positive. Without short_bit, a
    // set same_bit repeats the coordinate and reads nothing; otherwise a signed 16-bit delta
    // follows. Returns false when the bytes run past end.
    if (flag & short_bit) {
        if (!fits(p, 1, end)) return false;
        i64 d = static_cast<i64>(ttf::rd8(p));
        p += 1;
        v += (flag & same_bit) ? d : -d;
    } else if (!(flag & same_bit)) {
        if (!fits(p, 2, end)) return false;
        v += ttf::rs16(p);
        p += 2;
    }
    return true;
}

// If this CPU already held the lock, tafel_an returns 0 while the word still shows cpu + 1. The
// lookup then goes ahead and leaves the lock with the outer holder.
u64 lookup(Kd kd, u64 cpu, u64 f, u64 cp, u64 size) {
    u64 taken = ttf::tafel_an(cpu);
    // Given up at the spin limit: someone else holds the tables, so touch nothing.
    if (taken == 0 && arch::atomic_load(tafel_addr()) != cpu + 1) return ttf::SLOTS;
    u64 r = ttf::glyph_gesperrt(kd, f, cp, size);
    ttf::board_clear(taken);
    return r;
}

}  // namespace

namespace ttf {

State& state(Kd kd) { return *reinterpret_cast<State*>(kd + layout::TTF_STATE); }
FontRecord& font(Kd kd, u64 n) { return state(kd).font[index_in(n, MAX_FONTS)]; }

u64 rd8(u64 a) { return kstate::get8(a); }
u64 rd16(u64 a) { return (rd8(a) << 8) | rd8(a + 1); }
u64 rd32(u64 a) { return (rd16(a) << 16) | rd16(a + 2); }
i64 rs8(u64 a) { return static_cast<i64>(static_cast<i8>(trunc<u8>(rd8(a)))); }
i64 rs16(u64 a) { return static_cast<i64>(static_cast<i16>(trunc<u16>(rd16(a)))); }

// Zeroing each slot's key word marks every slot empty; fonts loaded earlier are forgotten.
bool init(Kd kd, u64 a, u64 bytes) {
    if (a == 0 || bytes < ARENA_MIN) return false;
    for (u64 i = 0; i < SLOTS; ++i) kstate::set(a + arena_at::SLOTS, i * 64, 0);
    State& s = state(kd);
    s.arena = a;
    s.arena_bytes = bytes;
    s.mark = FIXED;
    s.fonts = s.hits = s.misses = s.rastered = s.used = 0;
    s.ready = 1;
    return true;
}

u64 load_font(Kd kd, u64 data, u64 size) {
    State& s = state(kd);
    // Fails when the cache is uninitialised or full, on a null pointer, on data shorter than the
    // 12-byte header, or when data + size wraps.
    if (!s.ready || s.fonts >= MAX_FONTS || data == 0 || size < 12) return FAIL;
    u64 end;
    if (!add_ok(data, size, &end)) return FAIL;
    u64 ver = rd32(data);
    if (ver != 0x00010000 && ver != 0x74727565) return FAIL;
    u64 n = rd16(data + 4);
    // Between 1 and 64 directory records of 16 bytes each must fit after the header.
    if (n < 1 || n > 64 || size < 12 + 16 * n) return FAIL;
    u64 head = 0, hhea = 0, maxp = 0, hmtx = 0, cmap = 0, loca_ = 0, glyf = 0, kern = 0;
    for (u64 i = 0; i < n; ++i) {
        u64 rec = data + 12 + 16 * i;
        u64 off = rd32(rec + 8);
        // A table offset at or past the font's size is ignored, as if the table were absent.
        if (off >= size) continue;
        u64 pos = data + off, tag = rd32(rec);
        if (tag == 0x68656164) head = pos;
        else if (tag == 0x68686561) hhea = pos;
        else if (tag == 0x6D617870) maxp = pos;
        else if (tag == 0x686D7478) hmtx = pos;
        else if (tag == 0x636D6170) cmap = pos;
        else if (tag == 0x6C6F6361) loca_ = pos;
        else if (tag == 0x676C7966) glyf = pos;
        else if (tag == 0x6B65726E) kern = pos;
    }
    if (!head || !hhea || !maxp || !hmtx || !cmap || !loca_ || !glyf) return FAIL;
    // The fields read from head, hhea and maxp must lie inside the font.
    if (!fits(head, 52, end) || !fits(hhea, 36, end) || !fits(maxp, 6, end)) return FAIL;
    // A zero units-per-em is refused, since every size would then scale to 0.
    if (rd16(head + 18) == 0) return FAIL;
    // The record is filled in place, but fonts grows only after every check passes, so a failure
    // leaves the slot unused.
    u64 f = s.fonts;
    FontRecord& r = s.font[f];
    r = FontRecord{};
    r.data = data;
    r.size = size;
    r.upm = rd16(head + 18);
    r.loc_format = rd16(head + 50);
    r.ascender = rs16(hhea + 4);
    r.descender = rs16(hhea + 6);
    r.line_gap = rs16(hhea + 8);
    r.n_hmetrics = rd16(hhea + 34);
    r.n_glyphs = rd16(maxp + 4);
    r.glyf = glyf;
    r.loca = loca_;
    r.hmtx = hmtx;
    r.cmap4 = cmap4_of(cmap, end);
    r.cmap12 = cmap12_of(cmap, end);
    if (r.cmap4 == 0 && r.cmap12 == 0) return FAIL;
    // A missing or unusable kern table only leaves kerning at zero.
    kern0_of(kd, f, kern);
    s.fonts = f + 1;
    return f;
}

bool ready(Kd kd) { return state(kd).ready != 0; }
u64 fonts(Kd kd) { return state(kd).fonts; }
u64 glyphs(Kd kd, u64 f) { return loaded(kd, f) ? font(kd, f).n_glyphs : 0; }
u64 upm(Kd kd, u64 f) { return loaded(kd, f) ? font(kd, f).upm : 0; }
bool has_cmap12(Kd kd, u64 f) { return loaded(kd, f) && font(kd, f).cmap12 != 0; }

u64 cmap4_of(u64 cmap, u64 end) { return cmap_choice(cmap, end, 4); }
u64 cmap12_of(u64 cmap, u64 end) { return cmap_choice(cmap, end, 12); }

// A 0 from format 12 (unmapped) falls back to format 4; 0 overall means the missing glyph.
u64 glyph_of(Kd kd, u64 f, u64 cp) {
    if (!loaded(kd, f)) return 0;
    const FontRecord& r = font(kd, f);
    if (r.cmap12) {
        u64 g = glyph12(r.cmap12, font_end(r), cp);
        if (g) return g;
    }
    return r.cmap4 ? glyph4(r.cmap4, font_end(r), cp) : 0;
}

// Binary search over 12-byte groups (start, end, first glyph) sorted by start code; a cp inside a
// group maps to first glyph + (cp − start).
u64 glyph12(u64 sub, u64 end, u64 cp) {
    if (!fits(sub, 16, end)) return 0;
    u64 n = rd32(sub + 12);
    // A group count that reaches past the font is refused as a whole.
    if (n > (end - sub - 16) / 12) return 0;
    u64 lo = 0, hi = n;
    while (lo < hi) {
        u64 m = (lo + hi) / 2, g = sub + 16 + 12 * m;
        u64 start = rd32(g), stop = rd32(g + 4);
        if (cp < start) hi = m;
        else if (cp > stop) lo = m + 1;
        else return rd32(g + 8) + (cp - start);
    }
    return 0;
}

// segCountX2 at offset 6 is the byte length of each of four parallel arrays: ends, then a 2-byte
// pad, then starts, deltas and range offsets. The first segment whose end reaches cp decides, and
// cp is unmapped if that segment's start lies above it. A range offset counts from its own
// position, and every result wraps at 16 bits.
u64 glyph4(u64 sub, u64 end, u64 cp) {
    if (cp > 0xFFFF || !fits(sub, 14, end)) return 0;
    u64 seg2 = rd16(sub + 6);
    if (!fits(sub, 16 + 4 * seg2, end)) return 0;
    u64 ends = sub + 14, starts = ends + seg2 + 2, deltas = starts + seg2, ranges = deltas + seg2;
    for (u64 i = 0; 2 * i + 1 < seg2; ++i) {
        if (rd16(ends + 2 * i) < cp) continue;
        u64 start = rd16(starts + 2 * i);
        if (start > cp) return 0;
        u64 delta = rd16(deltas + 2 * i), ro_at = ranges + 2 * i, ro = rd16(ro_at);
        if (ro == 0) return (cp + delta) & 0xFFFF;
        u64 ga = at(ro_at, ro + 2 * (cp - start), end);
        if (!fits(ga, 2, end)) return 0;
        u64 g = rd16(ga);
        return g == 0 ? 0 : (g + delta) & 0xFFFF;
    }
    return 0;
}

// Takes only a version 0 table whose first subtable has coverage format 0 with the horizontal bit
// set. Its 6-byte pairs (left, right, value) start 18 bytes in.
void kern0_of(Kd kd, u64 f, u64 kern) {
    FontRecord& r = font(kd, f);
    r.kern_pairs = 0;
    r.kern_count = 0;
    u64 end = font_end(r);
    if (!fits(kern, 18, end)) return;
    if (rd16(kern) != 0 || rd16(kern + 2) == 0) return;
    u64 cov = rd16(kern + 8);
    if ((cov >> 8) != 0 || (cov & 1) == 0) return;
    u64 n = rd16(kern + 10);
    // A pair array that reaches past the font gives no kerning at all.
    if (!fits(kern + 18, 6 * n, end)) return;
    r.kern_pairs = kern + 18;
    r.kern_count = n;
}

// Pixel size over units per em in 16.16; with upm 2048 and size 16 it is 512.
u64 scale_of(Kd kd, u64 f, u64 size) {
    u64 u = font(kd, f).upm;
    return u == 0 ? 0 : (size * 65536) / u;
}

// v·s / 1024 = v·size·64 / upm, which is 26.6 pixels: with s = 512, 2048 units give 1024, which is
// 16 pixels.
i64 f26(i64 v, u64 s) { return (v * narrow<i64>(s)) >> 10; }

i64 ascent(Kd kd, u64 f, u64 size) { return f26(font(kd, f).ascender, scale_of(kd, f, size)) >> 6; }
i64 descent(Kd kd, u64 f, u64 size) { return (-f26(font(kd, f).descender, scale_of(kd, f, size))) >> 6; }
i64 line_height(Kd kd, u64 f, u64 size) {
    const FontRecord& r = font(kd, f);
    // Rounds up to a whole pixel and never returns less than 1.
    i64 h = (f26(r.ascender - r.descender + r.line_gap, scale_of(kd, f, size)) + 63) >> 6;
    return h < 1 ? 1 : h;
}

u64 advance_units(Kd kd, u64 f, u64 g) {
    const FontRecord& r = font(kd, f);
    if (r.n_hmetrics == 0) return 0;
    // Glyphs past the metric count use the advance of the last entry.
    u64 i = g < r.n_hmetrics ? g : r.n_hmetrics - 1;
    u64 a = at(r.hmtx, 4 * i, font_end(r));
    return fits(a, 2, font_end(r)) ? rd16(a) : 0;
}

i64 advance26(Kd kd, u64 f, u64 g, u64 size) {
    return f26(narrow<i64>(advance_units(kd, f, g)), scale_of(kd, f, size));
}

// Binary search over pairs sorted by left·65536 + right; glyph 0 on either side never kerns.
i64 kern26(Kd kd, u64 f, u64 left, u64 right, u64 size) {
    if (!loaded(kd, f)) return 0;
    const FontRecord& r = font(kd, f);
    if (r.kern_pairs == 0 || left == 0 || right == 0) return 0;
    u64 key = left * 65536 + right, lo = 0, hi = r.kern_count;
    while (lo < hi) {
        u64 m = (lo + hi) / 2, p = r.kern_pairs + 6 * m;
        u64 k = rd16(p) * 65536 + rd16(p + 2);
        if (k == key) return f26(rs16(p + 4), scale_of(kd, f, size));
        if (k < key) lo = m + 1;
        else hi = m;
    }
    return 0;
}

namespace {
// Sums 26.6 advances plus the kerning between neighbours; a step of length 0 ends the measure
// early.
template <typename Next> i64 width_of(Kd kd, u64 f, u64 n, u64 size, Next next) {
    i64 w = 0;
    u64 prev = 0, i = 0;
    while (i < n) {
        u64 step = next(i);
        u64 len = utf8::len_of(step);
        if (len == 0) break;
        u64 g = glyph_of(kd, f, utf8::cp_of(step));
        if (prev != 0) w += kern26(kd, f, prev, g, size);
        w += advance26(kd, f, g, size);
        prev = g;
        i += len;
    }
    return w;
}
}  // namespace

i64 text_width26(Kd kd, u64 f, u64 text, u64 n, u64 size) {
    const u8* t = reinterpret_cast<const u8*>(text);
    return width_of(kd, f, n, size, [&](u64 i) { return utf8::next(t, n, i); });
}

i64 text_width26_bytes(Kd kd, u64 f, u64 text, u64 n, u64 size) {
    // Each byte is measured as its own code point, with no UTF-8 decoding.
    return width_of(kd, f, n, size, [&](u64 i) { return utf8::pack(rd8(text + i), 1); });
}

u64 loca(Kd kd, u64 f, u64 g) {
    const FontRecord& r = font(kd, f);
    u64 end = font_end(r);
    if (r.loc_format == 0) {
        u64 a = at(r.loca, 2 * g, end);
        // Short-format offsets are stored halved.
        return fits(a, 2, end) ? 2 * rd16(a) : NO_LOCA;
    }
    u64 a = at(r.loca, 4 * g, end);
    return fits(a, 4, end) ? rd32(a) : NO_LOCA;
}

// ---- outlines ----

i64 tdiv(i64 a, i64 b) {
    if (b == 0) return 0;
    // Dividing by −1 negates with wrapping, so the most negative value cannot trap; a zero divisor
    // gives 0.
    if (b == -1) return wrap_neg(a);
    return a / b;
}
i64 iabs(i64 a) { return a < 0 ? -a : a; }
i64 imin(i64 a, i64 b) { return b <= a ? b : a; }
i64 imax(i64 a, i64 b) { return a <= b ? b : a; }

u64 edge_count(u64 a) { return kstate::get(a, arena_at::EDGE_COUNT); }
void edge_reset(u64 a) { kstate::set(a, arena_at::EDGE_COUNT, 0); }
i64 ex0(u64 a, u64 e) { return edge_table(a)[index_in(e, MAX_EDGES)].x0; }
i64 ey0(u64 a, u64 e) { return edge_table(a)[index_in(e, MAX_EDGES)].y0; }
i64 ex1(u64 a, u64 e) { return edge_table(a)[index_in(e, MAX_EDGES)].x1; }
i64 ey1(u64 a, u64 e) { return edge_table(a)[index_in(e, MAX_EDGES)].y1; }

// Horizontal edges never cross a sample row, so they are dropped; once MAX_EDGES is reached,
// further edges are dropped silently.
void edge_add(u64 a, i64 x0, i64 y0, i64 x1, i64 y1) {
    if (y0 == y1) return;
    u64 n = edge_count(a);
    if (n >= MAX_EDGES) return;
    edge_table(a)[n] = Edge{x0, y0, x1, y1};
    kstate::set(a, arena_at::EDGE_COUNT, n + 1);
}

bool onkurve(u64 a, u64 p) { return (rd8(a + arena_at::FLAGS + index_in(p, MAX_POINTS)) & 1) != 0; }
i64 px_units(u64 a, u64 p) { return sword(a, arena_at::PX, index_in(p, MAX_POINTS)); }
i64 py_units(u64 a, u64 p) { return sword(a, arena_at::PY, index_in(p, MAX_POINTS)); }
u64 contour_end(u64 a, u64 c) { return word(a, arena_at::ENDS, index_in(c, MAX_CONTOURS)); }
// Points are kept in font units and scaled to 26.6 only when read.
i64 ptx(u64 a, u64 p, u64 s) { return f26(px_units(a, p), s); }
i64 pty(u64 a, u64 p, u64 s) { return f26(py_units(a, p), s); }

// A control-polygon length of 192 (3 pixels) gives 192/64/3 + 2 = 3 segments; the count stays
// between 2 and 32.
u64 quad_steps(i64 x0, i64 y0, i64 x1, i64 y1, i64 x2, i64 y2) {
    i64 len = iabs(x1 - x0) + iabs(y1 - y0) + iabs(x2 - x1) + iabs(y2 - y1);
    i64 n = (len >> 6) / 3 + 2;
    return n > 32 ? 32 : static_cast<u64>(n);
}

void quad_edges(u64 a, i64 x0, i64 y0, i64 x1, i64 y1, i64 x2, i64 y2) {
    i64 n = static_cast<i64>(quad_steps(x0, y0, x1, y1, x2, y2));
    i64 px = x0, py = y0;
    for (i64 i = 1; i <= n; ++i) {
        i64 u = n - i;
        // Bernstein form at t = i/n over the common denominator n²; at i = n it lands exactly on
        // the end point.
        i64 x = tdiv(u * u * x0 + 2 * u * i * x1 + i * i * x2, n * n);
        i64 y = tdiv(u * u * y0 + 2 * u * i * y1 + i * i * y2, n * n);
        edge_add(a, px, py, x, y);
        px = x;
        py = y;
    }
}

// Points first..last form one closed contour. The walk starts at the first on-curve point, or at
// the midpoint of the last and first points when none is on-curve. An off-curve point followed by
// an on-curve one ends a quadratic there, while two off-curve points in a row imply a midpoint.
// The final edge returns to the start.
void contour_edges(u64 a, u64 first, u64 last, u64 s) {
    if (last < first || last - first + 1 < 2) return;
    u64 n = last - first + 1, p = n;
    for (u64 i = 0; i < n; ++i) {
        if (onkurve(a, first + i)) {
            p = i;
            break;
        }
    }
    i64 sx, sy;
    if (p == n) {
        sx = mid(ptx(a, last, s), ptx(a, first, s));
        sy = mid(pty(a, last, s), pty(a, first, s));
        // With p = n − 1, the walk's first step reaches point first, just after the implied start.
        p = n - 1;
    } else {
        sx = ptx(a, first + p, s);
        sy = pty(a, first + p, s);
    }
    i64 cx = sx, cy = sy;
    u64 k = 1;
    while (k <= n) {
        u64 pi = first + (p + k) % n;
        i64 x = ptx(a, pi, s), y = pty(a, pi, s);
        if (onkurve(a, pi)) {
            edge_add(a, cx, cy, x, y);
            cx = x;
            cy = y;
            k += 1;
            continue;
        }
        u64 qi = first + (p + k + 1) % n;
        i64 qx = ptx(a, qi, s), qy = pty(a, qi, s), ex, ey;
        if (onkurve(a, qi)) {
            ex = qx;
            ey = qy;
            k += 2;
        } else {
            ex = mid(x, qx);
            ey = mid(y, qy);
            k += 1;
        }
        quad_edges(a, cx, cy, x, y, ex, ey);
        cx = ex;
        cy = ey;
    }
    edge_add(a, cx, cy, sx, sy);
}

// Reads the contour ends, skips the instructions and expands the flags, where flag bit 8 repeats
// the flag a counted number of times. It then decodes x and then y deltas into absolute font units
// at PX and PY. Returns n, or 0 when anything runs past end or the limits are exceeded.
u64 load_simple(Kd, u64 a, u64 g, u64 end, u64 n) {
    if (n == 0 || n > MAX_CONTOURS || !fits(g, 12 + 2 * n, end)) return 0;
    u64 prev = 0;
    for (u64 c = 0; c < n; ++c) {
        u64 e = rd16(g + 10 + 2 * c);
        // Contour ends must rise: any other order would name points that were never read.
        if (c > 0 && e <= prev) return 0;
        word_set(a, arena_at::ENDS, c, e);
        prev = e;
    }
    u64 points = prev + 1;
    if (points > MAX_POINTS) return 0;
    // The 16-bit instruction length follows the contour ends directly.
    u64 p = at(g, 12 + 2 * n + rd16(g + 10 + 2 * n), end);
    if (p == 0) return 0;
    u64 flags = a + arena_at::FLAGS;
    for (u64 i = 0; i < points;) {
        if (!fits(p, 1, end)) return 0;
        u64 fl = rd8(p++);
        kstate::set8(flags + i++, fl);
        if (fl & 8) {
            if (!fits(p, 1, end)) return 0;
            u64 rep = rd8(p++);
            for (u64 r = 0; r < rep && i < points; ++r) kstate::set8(flags + i++, fl);
        }
    }
    i64 v = 0;
    for (u64 i = 0; i < points; ++i) {
        if (!coord_step(p, end, rd8(flags + i), 0x02, 0x10, v)) return 0;
        word_set(a, arena_at::PX, i, static_cast<u64>(v));
    }
    v = 0;
    for (u64 i = 0; i < points; ++i) {
        if (!coord_step(p, end, rd8(flags + i), 0x04, 0x20, v)) return 0;
        word_set(a, arena_at::PY, i, static_cast<u64>(v));
    }
    return n;
}

// Adds the edges of glyph gi, shifted by a 26.6 offset (dx, dy). A composite recurses once per
// component, and its flags choose 16- or 8-bit arguments, whether those arguments are offsets, how
// many scale bytes to skip, and whether another component follows. A simple glyph is loaded into
// the shared point tables, so each component becomes edges before the next one overwrites them.
void glyph_edges(Kd kd, u64 f, u64 gi, u64 size, i64 dx, i64 dy, u64 depth) {
    const FontRecord& r = font(kd, f);
    if (depth == 0) components_seen = 0;
    if (depth > MAX_DEPTH || gi >= r.n_glyphs) return;
    u64 s = scale_of(kd, f, size), a = state(kd).arena;
    u64 start = loca(kd, f, gi), stop = loca(kd, f, gi + 1);
    if (start == NO_LOCA || stop == NO_LOCA || stop <= start) return;
    u64 end = font_end(r);
    u64 g = at(r.glyf, start, end), gend = at(r.glyf, stop, end);
    // The glyph's 10-byte header must fit before the next glyph starts.
    if (!fits(g, 10, end) || gend == 0 || gend < g + 10) return;
    i64 nc = rs16(g);
    if (nc < 0) {
        u64 p = g + 10;
        for (;;) {
            if (!fits(p, 4, gend)) return;
            u64 fl = rd16(p), comp = rd16(p + 2);
            p += 4;
            i64 a1, a2;
            if (fl & 0x0001) {
                if (!fits(p, 4, gend)) return;
                a1 = rs16(p);
                a2 = rs16(p + 2);
                p += 4;
            } else {
                if (!fits(p, 2, gend)) return;
                a1 = rs8(p);
                a2 = rs8(p + 1);
                p += 2;
            }
            u64 skip = (fl & 0x0008) ? 2 : (fl & 0x0040) ? 4 : (fl & 0x0080) ? 8 : 0;
            if (!fits(p, skip, gend)) return;
            p += skip;
            if (!(fl & 0x0002)) a1 = a2 = 0;
            if (++components_seen > COMPONENT_BUDGET) return;
            glyph_edges(kd, f, comp, size, dx + f26(a1, s), dy + f26(a2, s), depth + 1);
            if (!(fl & 0x0020)) return;
        }
    }
    u64 n = static_cast<u64>(nc);
    if (load_simple(kd, a, g, gend, n) == 0) return;
    u64 last = contour_end(a, n - 1);
    if ((dx != 0 || dy != 0) && s != 0) {
        // Turns the 26.6 offset back into font units (d·1024/s), the inverse of f26, so the points
        // are shifted before scaling.
        i64 mx = tdiv(dx * 1024, narrow<i64>(s)), my = tdiv(dy * 1024, narrow<i64>(s));
        for (u64 i = 0; i <= last; ++i) {
            word_set(a, arena_at::PX, i, static_cast<u64>(px_units(a, i) + mx));
            word_set(a, arena_at::PY, i, static_cast<u64>(py_units(a, i) + my));
        }
    }
    for (u64 c = 0; c < n; ++c) contour_edges(a, c == 0 ? 0 : contour_end(a, c - 1) + 1, contour_end(a, c), s);
}

// ---- rasteriser ----

u64 cross_add(u64 a, u64 count, i64 x, i64 dir) {
    // Keeps the crossings sorted by x through insertion; past MAX_CROSSINGS, extra crossings are
    // dropped.
    if (count >= MAX_CROSSINGS) return count;
    Crossing* c = cross_table(a);
    u64 i = count;
    for (; i > 0 && c[i - 1].x > x; --i) c[i] = c[i - 1];
    c[i] = Crossing{x, dir};
    return count + 1;
}

// Quarter-pixel sample k has its centre at 16k + 8, and (xa + 7) >> 4 is the first k at or right
// of xa. Each covered sample inside l..r adds 1 to its pixel.
void span(u64 a, i64 xa, i64 xb, i64 l, i64 r) {
    i64 lo = imax((xa + 7) >> 4, 4 * l), hi = imin((xb + 7) >> 4, 4 * r);
    u64* row = row_table(a);
    for (i64 k = lo; k < hi; ++k) row[static_cast<u64>((k >> 2) - l)] += 1;
}

// Fills slot s with glyph gi, taking the pixel box from the 26.6 box of the edges. Each pixel row
// is sampled on four sub-rows, and each sorted crossing list is walked under the nonzero winding
// rule. An empty or oversized outline still finishes with its advance and no bitmap; SLOTS means
// the arena is full.
u64 rasterize(Kd kd, u64 f, u64 gi, u64 size, u64 s) {
    u64 a = state(kd).arena;
    edge_reset(a);
    glyph_edges(kd, f, gi, size, 0, 0, 0);
    u64 n = edge_count(a);
    i64 adv = advance26(kd, f, gi, size);
    if (n == 0) return finish(kd, s, 0, 0, 0, 0, 0, adv);
    const Edge* es = edge_table(a);
    i64 xmin = es[0].x0, xmax = xmin, ymin = es[0].y0, ymax = ymin;
    for (u64 e = 0; e < n; ++e) {
        xmin = imin(xmin, imin(es[e].x0, es[e].x1));
        xmax = imax(xmax, imax(es[e].x0, es[e].x1));
        ymin = imin(ymin, imin(es[e].y0, es[e].y1));
        ymax = imax(ymax, imax(es[e].y0, es[e].y1));
    }
    i64 l = xmin >> 6, r = (xmax + 63) >> 6, b = ymin >> 6, t = (ymax + 63) >> 6;
    i64 w = r - l, h = t - b;
    if (w < 1 || h < 1 || w > static_cast<i64>(MAX_BOX) || h > static_cast<i64>(MAX_BOX))
        return finish(kd, s, 0, 0, 0, 0, 0, adv);
    u64 uw = static_cast<u64>(w), uh = static_cast<u64>(h);
    u64 bm = alloc(kd, uw * uh);
    if (bm == 0) return SLOTS;
    u64* row = row_table(a);
    const Crossing* cs = cross_table(a);
    for (i64 y = b; y < t; ++y) {
        for (u64 c = 0; c < uw; ++c) row[c] = 0;
        for (i64 q = 0; q < 4; ++q) {
            // Sub-rows are centred at 8, 24, 40 and 56 within the pixel's 64 units.
            i64 sy = 64 * y + 8 + 16 * q;
            u64 cnt = 0;
            for (u64 e = 0; e < n; ++e) {
                const Edge& d = es[e];
                bool up = d.y1 >= d.y0;
                i64 lo = up ? d.y0 : d.y1, hi = up ? d.y1 : d.y0;
                // The y test is half-open, so a sub-row through a shared vertex counts one of its
                // two edges, not both; rising edges count +1 and falling edges −1.
                if (lo <= sy && sy < hi)
                    cnt = cross_add(a, cnt, d.x0 + tdiv((d.x1 - d.x0) * (sy - d.y0), d.y1 - d.y0), up ? 1 : -1);
            }
            i64 wind = 0, open = 0;
            for (u64 c = 0; c < cnt; ++c) {
                i64 was = wind;
                wind += cs[c].dir;
                if (was == 0 && wind != 0) open = cs[c].x;
                else if (was != 0 && wind == 0) span(a, open, cs[c].x, l, r);
            }
        }
        // Font y grows upward, so pixel row t−1 is stored first.
        u8* out = reinterpret_cast<u8*>(bm + static_cast<u64>(t - 1 - y) * uw);
        // 16 samples give 255, and 8 give (8·255 + 8)/16 = 128.
        for (u64 c = 0; c < uw; ++c) out[c] = narrow<u8>(((row[c] > 16 ? 16 : row[c]) * 255 + 8) / 16);
    }
    kstate::add(kd, layout::TTF_STATE + __builtin_offsetof(State, rastered), 1);
    // The bitmap is stored as an offset from the arena, which g_data adds back.
    return finish(kd, s, bm - a, uw, uh, l, t, adv);
}

// ---- cache ----

u64 key_of(u64 f, u64 size, u64 cp) { return (cp & 0xFFFFFF) | ((size & 0xFF) << 24) | ((f & 0xFF) << 32) | (1ull << 40); }

// Spreads nearby keys across the table; the caller keeps only the low bits.
u64 hash(u64 key) {
    u64 z = wrap_add<u64>(key, 0x9E3779B97F4A7C15ull);
    z ^= z >> 30;
    z = wrap_mul<u64>(z, 0xBF58476D1CE4E5B9ull);
    return z ^ (z >> 27);
}

// Bump allocation, rounded up to 8 bytes, which needs 8 spare bytes beyond the request. Nothing is
// freed on its own; only cache_clear resets mark to FIXED.
u64 alloc(Kd kd, u64 bytes) {
    State& s = state(kd);
    u64 need;
    if (!add_ok(s.mark, bytes, &need) || !add_ok(need, u64(8), &need) || need > s.arena_bytes) return 0;
    u64 r = s.arena + s.mark;
    s.mark += (bytes + 7) & ~7ull;
    return r;
}

u64 finish(Kd kd, u64 s, u64 bitmap, u64 w, u64 h, i64 left, i64 top, i64 adv) {
    Slot& sl = slot_at(kd, s);
    sl.bitmap = bitmap;
    sl.width = w;
    sl.height = h;
    sl.left = left;
    sl.top = top;
    sl.advance = adv;
    sl.uses = 0;
    return s;
}

// Runs under the lock and probes linearly from the hash. The first empty slot is claimed before
// rasterising and handed back if rasterising fails, so the same glyph is tried again next time. A
// full table or a bad request returns SLOTS.
u64 glyph_gesperrt(Kd kd, u64 f, u64 cp, u64 size) {
    State& st = state(kd);
    if (!st.ready || f >= st.fonts || size == 0 || size > MAX_SIZE) return SLOTS;
    // key_of packs 24 bits of code point, 8 of size and 8 of font and sets bit 40, so a used key
    // is never 0, the empty marker.
    u64 key = key_of(f, size, cp), s = hash(key) & (SLOTS - 1);
    for (u64 probe = 0; probe < SLOTS; ++probe, s = (s + 1) & (SLOTS - 1)) {
        Slot& sl = slot_at(kd, s);
        if (sl.key == key) {
            sl.uses += 1;
            kstate::add(stat_addr(kd, __builtin_offsetof(State, hits)), 0, 1);
            return s;
        }
        if (sl.key != 0) continue;
        kstate::add(stat_addr(kd, __builtin_offsetof(State, misses)), 0, 1);
        sl.key = key;
        st.used += 1;
        if (rasterize(kd, f, glyph_of(kd, f, cp), size, s) < SLOTS) return s;
        sl.key = 0;
        st.used -= 1;
        return SLOTS;
    }
    return SLOTS;
}

u64 glyph_on(Kd kd, u64 cpu, u64 f, u64 cp, u64 size) { return lookup(kd, cpu, f, cp, size); }

// Every lookup takes the lock: the lock-free request of the drawing race test
// is not honoured, so the shared work areas never see two CPUs.
u64 glyph(Kd kd, u64 f, u64 cp, u64 size) {
    u64 flags = irq_ack();
    u64 r = lookup(kd, cpu::here(kd), f, cp, size);
    irq_an(flags);
    return r;
}

void cache_clear(Kd kd) {
    State& st = state(kd);
    if (st.arena == 0) return;
    u64 flags = irq_ack();
    u64 cpu = cpu::here(kd), taken = tafel_an(cpu);
    // After giving up the tables belong to another CPU: emptying them now would tear its lookup.
    if (taken != 0 || arch::atomic_load(tafel_addr()) == cpu + 1) {
        for (u64 i = 0; i < SLOTS; ++i) slot_at(kd, i).key = 0;
        st.mark = FIXED;
        st.used = 0;
    }
    board_clear(taken);
    irq_an(flags);
}

u64 g_w(Kd kd, u64 s) { return s < SLOTS ? slot_at(kd, s).width : 0; }
u64 g_h(Kd kd, u64 s) { return s < SLOTS ? slot_at(kd, s).height : 0; }
i64 g_left(Kd kd, u64 s) { return s < SLOTS ? slot_at(kd, s).left : 0; }
i64 g_top(Kd kd, u64 s) { return s < SLOTS ? slot_at(kd, s).top : 0; }
i64 g_adv(Kd kd, u64 s) { return s < SLOTS ? slot_at(kd, s).advance : 0; }
u64 g_uses(Kd kd, u64 s) { return s < SLOTS ? slot_at(kd, s).uses : 0; }
u64 g_data(Kd kd, u64 s) {
    if (s >= SLOTS || slot_at(kd, s).bitmap == 0) return 0;
    return state(kd).arena + slot_at(kd, s).bitmap;
}
u64 g_pixel(Kd kd, u64 s, u64 x, u64 y) {
    u64 d = g_data(kd, s);
    if (d == 0 || x >= g_w(kd, s) || y >= g_h(kd, s)) return 0;
    return rd8(d + y * g_w(kd, s) + x);
}

// Tries to swap the lock word from 0 to cpu + 1. Returns 1 only when this call took it; it returns
// 0 both when this CPU already held it and after spin_limit failures. Callers release only on 1
// and tell the two 0 cases apart by reading the word.
u64 tafel_an(u64 cpu) {
    u64 token = cpu + 1, w = tafel_addr();
    if (arch::atomic_load(w) == token) return 0;
    u64 fails = 0;
    while (!machine::atomic_cas(w, 0, token)) {
        arch::pause();
        if (++fails > spin_limit) {
            ++verloren;
            return 0;
        }
    }
    return 1;
}

// Releases only a lock this call took, so an outer hold by the same CPU stays in place.
void board_clear(u64 taken) {
    if (taken != 0) arch::atomic_store(tafel_addr(), 0);
}
u64 tafel_verloren() { return verloren; }
u64 tafel_word() { return arch::atomic_load(tafel_addr()); }
u64 irq_ack() { return arch::irq_save(); }
void irq_an(u64 flags) { arch::irq_restore(flags); }
void set_spin_limit(u64 n) { spin_limit = n; }

u64 hits(Kd kd) { return state(kd).hits; }
u64 misses(Kd kd) { return state(kd).misses; }
u64 rastered(Kd kd) { return state(kd).rastered; }
u64 cache_used(Kd kd) { return state(kd).used; }
u64 cache_slots(Kd) { return SLOTS; }
// Bitmap bytes allocated since the last reset.
u64 used_bytes(Kd kd) { return state(kd).mark - FIXED; }
u64 arena(Kd kd) { return state(kd).arena; }
u64 arena_bytes(Kd kd) { return state(kd).arena_bytes; }

// The number of checks that selftest counts.
u64 selftest_max() { return 12; }

// Counts how many of the 12 checks pass, and returns 0 for a font that is not loaded. The checks
// cover header sanity and distinct glyphs for A, a and 0. They also cover an empty space that
// still advances, a plausible 16-pixel A with grey edge pixels, a taller A at 32, and a cache hit
// on repeating the lookup. The last ones check that U+4E00 has no mapping, that "AAA" measures
// three advances plus two kerns, and the line height.
u64 selftest(Kd kd, u64 f) {
    if (!ready(kd) || !loaded(kd, f)) return 0;
    const FontRecord& r = font(kd, f);
    u64 ok = 0;
    ok += r.upm >= 16 && r.n_glyphs >= 2;
    ok += r.ascender > 0 && r.descender < 0;
    u64 ga = glyph_of(kd, f, 'A'), gs = glyph_of(kd, f, 'a'), g0 = glyph_of(kd, f, '0');
    ok += ga && gs && g0 && ga != gs && gs != g0;
    u64 sp = glyph(kd, f, ' ', 16);
    ok += sp < SLOTS && g_w(kd, sp) == 0 && g_adv(kd, sp) > 0;
    u64 a16 = glyph(kd, f, 'A', 16);
    bool a_ok = a16 < SLOTS && g_w(kd, a16) > 2 && g_h(kd, a16) >= 7 && g_h(kd, a16) <= 20;
    ok += a_ok;
    u64 inked = 0, grey = 0;
    for (u64 y = 0; a16 < SLOTS && y < g_h(kd, a16); ++y) {
        for (u64 x = 0; x < g_w(kd, a16); ++x) {
            u64 v = g_pixel(kd, a16, x, y);
            inked += v != 0;
            grey += v > 16 && v < 239;
        }
    }
    ok += inked >= 20;
    ok += grey >= 1;
    u64 a32 = glyph(kd, f, 'A', 32);
    ok += a32 < SLOTS && a16 < SLOTS && a32 != a16 && g_h(kd, a32) > g_h(kd, a16);
    u64 h0 = hits(kd);
    ok += glyph(kd, f, 'A', 16) == a16 && a16 < SLOTS && hits(kd) == h0 + 1;
    ok += glyph_of(kd, f, 0x4E00) == 0;
    i64 adv = advance26(kd, f, ga, 16), k = kern26(kd, f, ga, ga, 16);
    ok += text_width26(kd, f, reinterpret_cast<u64>("AAA"), 3, 16) == 3 * adv + 2 * k;
    i64 lh = line_height(kd, f, 16);
    ok += lh >= ascent(kd, f, 16) + descent(kd, f, 16) && lh <= 39;
    return ok;
}

}  // namespace ttf
