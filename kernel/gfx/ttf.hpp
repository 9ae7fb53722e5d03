// TrueType fonts: up to four fonts read in place from memory, their metrics,
// cmap and kern lookups, glyph outlines cut into straight edges, a 4x4
// supersampling rasteriser and the shared glyph cache with its lock.
// Every read of font data stays inside the font's bytes: a lookup whose data
// lies outside answers glyph 0, advance 0, no kerning or no edges.
#pragma once
#include "kernel/lib/layout.hpp"
#include "kernel/lib/types.hpp"

namespace ttf {

constexpr u64 MAX_FONTS = 4;
constexpr u64 FAIL = 4;                    // load_font's failure answer
constexpr u64 SLOTS = 512;                 // cache slots; also a lookup's failure answer
constexpr u64 ARENA_MIN = 512 * 1024;
constexpr u64 FIXED = 96 * 1024;           // the arena's fixed tables
constexpr u64 MAX_SIZE = 200;
constexpr u64 MAX_EDGES = 1536, MAX_POINTS = 512, MAX_CONTOURS = 32, MAX_DEPTH = 4;
constexpr u64 MAX_CROSSINGS = 128, MAX_BOX = 256;
constexpr u64 SPIN_GIVE_UP = 20000000;

struct FontRecord {
    u64 data, size, upm, loc_format;
    i64 ascender, descender, line_gap;
    u64 n_hmetrics, n_glyphs;
    u64 cmap4, glyf, loca, hmtx, kern_pairs, kern_count, cmap12;
};
struct State {
    u64 ready, arena, arena_bytes, fonts, mark, hits, misses, rastered, used;
    FontRecord font[MAX_FONTS];
};
static_assert(sizeof(FontRecord) == 16 * 8 && __builtin_offsetof(FontRecord, cmap12) == 15 * 8);
static_assert(__builtin_offsetof(State, font) == 9 * 8 && sizeof(State) == layout::TTF_STATE_SIZE);

struct Slot {
    u64 key, bitmap, width, height;
    i64 left, top, advance;
    u64 uses;
};
static_assert(sizeof(Slot) == 64);

// The arena's fixed tables, at these byte offsets.
namespace arena_at {
constexpr u64 SLOTS = 0;
constexpr u64 EDGES = SLOTS + 512 * 64;
constexpr u64 FLAGS = EDGES + MAX_EDGES * 32;
constexpr u64 PX = FLAGS + MAX_POINTS;
constexpr u64 PY = PX + MAX_POINTS * 8;
constexpr u64 ENDS = PY + MAX_POINTS * 8;
constexpr u64 EDGE_COUNT = ENDS + MAX_CONTOURS * 8;
constexpr u64 ROW = EDGE_COUNT + 8;
constexpr u64 CROSS = ROW + 256 * 8;
constexpr u64 END = CROSS + MAX_CROSSINGS * 16;
static_assert(END <= FIXED);
}  // namespace arena_at

State& state(Kd kd);
FontRecord& font(Kd kd, u64 n);

// Reader (font bytes, metrics, cmap, kern).
bool init(Kd kd, u64 arena, u64 bytes);
u64 load_font(Kd kd, u64 data, u64 size);
bool ready(Kd kd);
u64 fonts(Kd kd);
u64 glyphs(Kd kd, u64 f);
u64 upm(Kd kd, u64 f);
bool has_cmap12(Kd kd, u64 f);
u64 glyph_of(Kd kd, u64 f, u64 cp);
// Subtable lookups; end is the end of the font's bytes, beyond which nothing is read.
u64 glyph12(u64 sub, u64 end, u64 cp);
u64 glyph4(u64 sub, u64 end, u64 cp);
u64 cmap4_of(u64 cmap, u64 end);
u64 cmap12_of(u64 cmap, u64 end);
void kern0_of(Kd kd, u64 f, u64 kern);
u64 scale_of(Kd kd, u64 f, u64 size);
i64 f26(i64 units, u64 scale);
i64 ascent(Kd kd, u64 f, u64 size);
i64 descent(Kd kd, u64 f, u64 size);
i64 line_height(Kd kd, u64 f, u64 size);
u64 advance_units(Kd kd, u64 f, u64 glyph);
i64 advance26(Kd kd, u64 f, u64 glyph, u64 size);
i64 kern26(Kd kd, u64 f, u64 left, u64 right, u64 size);
i64 text_width26(Kd kd, u64 f, u64 text, u64 n, u64 size);
i64 text_width26_bytes(Kd kd, u64 f, u64 text, u64 n, u64 size);
// Byte offset of the glyph's data in glyf; ~0 when the loca entry lies outside the font.
u64 loca(Kd kd, u64 f, u64 glyph);
u64 rd8(u64 a);
u64 rd16(u64 a);
u64 rd32(u64 a);
i64 rs8(u64 a);
i64 rs16(u64 a);

// Outlines and edges (caller holds the cache lock).
void glyph_edges(Kd kd, u64 f, u64 glyph, u64 size, i64 dx, i64 dy, u64 depth);
u64 load_simple(Kd kd, u64 arena, u64 g, u64 end, u64 n);
void contour_edges(u64 arena, u64 first, u64 last, u64 scale);
void quad_edges(u64 arena, i64 x0, i64 y0, i64 x1, i64 y1, i64 x2, i64 y2);
u64 quad_steps(i64 x0, i64 y0, i64 x1, i64 y1, i64 x2, i64 y2);
i64 ptx(u64 arena, u64 p, u64 scale);
i64 pty(u64 arena, u64 p, u64 scale);
i64 px_units(u64 arena, u64 p);
i64 py_units(u64 arena, u64 p);
u64 contour_end(u64 arena, u64 c);
bool onkurve(u64 arena, u64 p);
void edge_add(u64 arena, i64 x0, i64 y0, i64 x1, i64 y1);
u64 edge_count(u64 arena);
void edge_reset(u64 arena);
i64 ex0(u64 arena, u64 e);
i64 ey0(u64 arena, u64 e);
i64 ex1(u64 arena, u64 e);
i64 ey1(u64 arena, u64 e);
i64 tdiv(i64 a, i64 b);
i64 iabs(i64 a);

// Rasteriser.
u64 rasterize(Kd kd, u64 f, u64 glyph, u64 size, u64 slot);
u64 cross_add(u64 arena, u64 count, i64 x, i64 dir);
void span(u64 arena, i64 xa, i64 xb, i64 l, i64 r);
i64 imin(i64 a, i64 b);
i64 imax(i64 a, i64 b);

// Cache.
u64 glyph(Kd kd, u64 f, u64 cp, u64 size);
u64 glyph_gesperrt(Kd kd, u64 f, u64 cp, u64 size);
// The locked lookup for a CPU the caller names (interrupts already off).
u64 glyph_on(Kd kd, u64 cpu, u64 f, u64 cp, u64 size);
void cache_clear(Kd kd);
u64 g_w(Kd kd, u64 slot);
u64 g_h(Kd kd, u64 slot);
i64 g_left(Kd kd, u64 slot);
i64 g_top(Kd kd, u64 slot);
i64 g_adv(Kd kd, u64 slot);
u64 g_data(Kd kd, u64 slot);
u64 g_uses(Kd kd, u64 slot);
u64 g_pixel(Kd kd, u64 slot, u64 x, u64 y);
u64 alloc(Kd kd, u64 bytes);
u64 finish(Kd kd, u64 slot, u64 bitmap, u64 w, u64 h, i64 left, i64 top, i64 advance);
u64 key_of(u64 f, u64 size, u64 cp);
u64 hash(u64 key);
u64 tafel_an(u64 cpu);
void board_clear(u64 taken);
u64 tafel_verloren();
u64 tafel_word();
u64 irq_ack();
void irq_an(u64 flags);
u64 hits(Kd kd);
u64 misses(Kd kd);
u64 rastered(Kd kd);
u64 cache_used(Kd kd);
u64 cache_slots(Kd kd);
u64 used_bytes(Kd kd);
u64 arena(Kd kd);
u64 arena_bytes(Kd kd);
u64 selftest(Kd kd, u64 f);
u64 selftest_max();

// Host tests lower the spin limit to reach the give-up path quickly.
void set_spin_limit(u64 n);

}  // namespace ttf
