// The background blur's arithmetic: box passes with sliding sums and a
// reciprocal multiply, the vertical pass over per-column sums, and the
// grain and tint of the finished pixel.
#include "kernel/gfx/fb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/time/time.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/wm/wm.hpp"

namespace wm {

namespace {
// Each channel's column sums take 3440 * 8 = 27520 bytes. Three channels need 82560 bytes, which
// fits in 21 frames of 4096 (86016 bytes).
constexpr u64 COLUMNS = 3440;
constexpr u64 COLSUM_FRAMES = 21;
// Where the column sums' run is kept among the blur words.
constexpr u64 COLSUM_WORD = 21;

u32 at(u64 buf, u64 i) { return reinterpret_cast<const u32*>(buf)[i]; }
void put(u64 buf, u64 i, u64 v) { reinterpret_cast<u32*>(buf)[i] = static_cast<u32>(v); }
// Extracts colour byte c, with 0 being the lowest byte. The top byte of a pixel is never read.
u64 ch(u32 p, u64 c) { return p >> (8 * c) & 0xFF; }
}  // namespace

// Reciprocal in 2^19 fixed point, rounded up: (n + 524287) / n equals ceil(524288 / n). bdiv adds
// 2^18 and shifts right by 19, which rounds to the nearest value. For n = 3 the reciprocal is
// 174763, and a sum of 600 gives 200.
u64 recip_of(u64 n) { return n == 0 ? 0 : (n + 524287) / n; }

// Sum times reciprocal may pass 2^64 only for sums no real block reaches;
// the product wraps as the fixed-point rule defines it.
u64 bdiv(u64 sum, u64 recip) { return wrap_add<u64>(wrap_mul<u64>(sum, recip), 262144) >> 19; }

// Horizontal box blur of radius r from src into dst. src and dst must be different buffers,
// because later pixels are still read from src. The window is clipped at the row ends, so edge
// pixels average fewer samples. The output's top byte is 0.
void blur_h(u64 src, u64 dst, u64 w, u64 h, u64 r) {
    if (w == 0) return;
    for (u64 y = 0; y < h; ++y) {
        // The window for x = 0 covers pixels 0..r, so with r = 2 it holds n = 3 pixels.
        u64 row = y * w, s[3] = {0, 0, 0}, n = 0;
        for (u64 x = 0; x <= r && x < w; ++x, ++n)
            for (u64 c = 0; c < 3; ++c) s[c] += ch(at(src, row + x), c);
        for (u64 x = 0; x < w; ++x) {
            u64 k = recip_of(n), out = 0;
            for (u64 c = 0; c < 3; ++c) out |= bdiv(s[c], k) << (8 * c);
            put(dst, row + x, out);
            // Once x is written, pixel x + r + 1 enters the window for the next x. With r = 2, x =
            // 0 adds pixel 3, so x = 1 averages pixels 0..3.
            if (x + r + 1 < w) {
                for (u64 c = 0; c < 3; ++c) s[c] += ch(at(src, row + x + r + 1), c);
                n += 1;
            }
            // Pixel x - r leaves the window, so from x = r onward the window slides instead of
            // growing.
            if (x >= r) {
                for (u64 c = 0; c < 3; ++c) s[c] -= ch(at(src, row + x - r), c);
                n -= 1;
            }
        }
    }
}

// The column-sum run is allocated on first use and kept in blur word 21. A failed allocation
// leaves 0 there, and the next call tries again.
u64 blur_colsums(Kd kd) {
    u64& run = glob(kd).blur_cache[COLSUM_WORD];
    if (run == 0) run = mem::frame_run(kd, COLSUM_FRAMES);
    return run;
}

// Vertical box blur with the same edge rule as blur_h. It keeps a running sum per column and
// channel, so each row costs w additions and subtractions. If there is no run, if w exceeds
// COLUMNS, or if h is 0, dst is left untouched.
void blur_v(Kd kd, u64 src, u64 dst, u64 w, u64 h, u64 r) {
    u64 run = blur_colsums(kd);
    if (run == 0 || w > COLUMNS || h == 0) return;
    u64* s[3] = {reinterpret_cast<u64*>(run), reinterpret_cast<u64*>(run + 27520),
                 reinterpret_cast<u64*>(run + 55040)};
    for (u64 c = 0; c < 3; ++c)
        for (u64 x = 0; x < w; ++x) s[c][x] = 0;
    u64 n = 0;
    for (u64 y = 0; y <= r && y < h; ++y, ++n)
        for (u64 x = 0; x < w; ++x)
            for (u64 c = 0; c < 3; ++c) s[c][x] += ch(at(src, y * w + x), c);
    for (u64 y = 0; y < h; ++y) {
        u64 k = recip_of(n);
        for (u64 x = 0; x < w; ++x) {
            u64 out = 0;
            for (u64 c = 0; c < 3; ++c) out |= bdiv(s[c][x], k) << (8 * c);
            put(dst, y * w + x, out);
        }
        if (y + r + 1 < h) {
            for (u64 x = 0; x < w; ++x)
                for (u64 c = 0; c < 3; ++c) s[c][x] += ch(at(src, (y + r + 1) * w + x), c);
            n += 1;
        }
        if (y >= r) {
            for (u64 x = 0; x < w; ++x)
                for (u64 c = 0; c < 3; ++c) s[c][x] -= ch(at(src, (y - r) * w + x), c);
            n -= 1;
        }
    }
}

// A deterministic hash of the pixel position, giving a value in 0..2a. A pixel gets the same grain
// in every frame, so a cached blur and a fresh one look alike.
u64 blur_noise(u64 x, u64 y, u64 a) {
    if (a == 0) return 0;
    u64 h = wrap_mul<u64>(x, 73856093) ^ wrap_mul<u64>(y, 19349663);
    h = wrap_mul<u64>(h ^ (h >> 13), 2654435761ull);
    h ^= h >> 15;
    return h % (2 * a + 1);
}

// First tints towards t by p percent, then shifts all three channels by the same grain offset n -
// a, clamped to 0..255. With a = 4, n = 1 subtracts 3 and n = 6 adds 2.
u64 blur_mix(u64 c, u64 t, u64 p, u64 a, u64 x, u64 y) {
    if (p != 0) c = mix24(c, t, p);
    if (a == 0) return c;
    u64 n = blur_noise(x, y, a), out = 0;
    for (u64 k = 0; k < 3; ++k) {
        u64 v = c >> (8 * k) & 0xFF;
        if (n < a) v = v > a - n ? v - (a - n) : 0;
        else v = v + (n - a) > 255 ? 255 : v + (n - a);
        out |= v << (8 * k);
    }
    return out;
}

}  // namespace wm

// ---- the blurred-background cache and the blur of a screen rectangle ----

namespace wm {

namespace {
// Four cache entries (key = slot + 1, rectangle, touch counts at fill time
// and now), then the replacement counter, the buffer run, its length, the
// buffer size, the cache-off switch and the four counters.
constexpr u64 WORDS = layout::WM2_REGION + 0x6900;
// The 40 words start at least three words past the title words and end within WM2_END.
static_assert(WORDS >= layout::WM2_TITLE_WORDS + 3 * 8 && WORDS + 40 * 8 <= layout::WM2_END);
// The per-entry fields are four words each, indexed by entry number 0..3.
enum : u64 { KEY = 0, EX = 4, EY = 8, EW = 12, EH = 16, FILLT = 20, TOUCH = 24, REPL = 28, RUN = 29,
             RUNLEN = 30, SIZE = 31, OFF = 32, COMPUTED = 33, HITS = 34, PX = 35, US = 36 };
// Wider rectangles are not blurred. This equals COLUMNS, so blur_v never refuses a width that gets
// this far.
constexpr u64 MAX_W = 3440;

u64* bw(Kd kd) { return reinterpret_cast<u64*>(kd + WORDS); }
i64 si(u64 v) { return static_cast<i64>(v); }

// Copies w pixels of row y from the drawing buffer, starting at column x, using the buffer pitch
// as the row stride. The caller clips x, y and w to the screen.
void grab(Kd kd, i64 x, i64 y, u64 dst, u64 w) {
    const u32* p = reinterpret_cast<const u32*>(fb::draw_at(kd) + static_cast<u64>(y) * fb::pitch(kd) + static_cast<u64>(x) * 4);
    u32* d = reinterpret_cast<u32*>(dst);
    for (u64 i = 0; i < w; ++i) d[i] = p[i];
}
}  // namespace

// Clearing the keys empties all four entries. blur_slot only matches a key of slot + 1, so the
// rectangles left behind are never matched.
void blur_leeren(Kd kd) {
    u64* b = bw(kd);
    for (u64 i = 0; i < 4; ++i) b[KEY + i] = 0;
    b[REPL] = 0;
}

// Returns the entry whose key and rectangle match exactly, or 4 when none does. A window moved by
// one pixel misses.
u64 blur_slot(Kd kd, u64 slot, i64 x, i64 y, u64 w, u64 h) {
    u64* b = bw(kd);
    for (u64 i = 0; i < 4; ++i)
        if (b[KEY + i] == slot + 1 && si(b[EX + i]) == x && si(b[EY + i]) == y && b[EW + i] == w && b[EH + i] == h)
            return i;
    return 4;
}

// Gives the first empty entry. When all four are full, entries are replaced in turn: REPL 3 yields
// entry 3 and stores 4, and the next call takes 4 % 4 = 0.
u64 blur_freier(Kd kd) {
    u64* b = bw(kd);
    for (u64 i = 0; i < 4; ++i)
        if (b[KEY + i] == 0) return i;
    u64 i = b[REPL] % 4;
    b[REPL] = i + 1;
    return i;
}

// Bumps the touch count of every entry that overlaps the half-open rectangle. An entry is only
// reused while its touch count still equals the one recorded at fill time.
void blur_touch(Kd kd, i64 x0, i64 y0, i64 x1, i64 y1) {
    u64* b = bw(kd);
    for (u64 i = 0; i < 4; ++i) {
        if (b[KEY + i] == 0) continue;
        i64 x = si(b[EX + i]), y = si(b[EY + i]);
        if (x < x1 && x0 < x + si(b[EW + i]) && y < y1 && y0 < y + si(b[EH + i])) b[TOUCH + i] += 1;
    }
}

void set_blur_cache(Kd kd, bool on) { bw(kd)[OFF] = on ? 0 : 1; }
bool blur_cache_on(Kd kd) { return bw(kd)[OFF] == 0; }
bool blur_an(Kd kd) { return form(kd, 12) != 0; }
// Form entry 12 is the blur radius, and a radius of 0 turns blur off.
u64 blur_radius(Kd kd) { return form(kd, 12); }

// Returns 1 when five buffers of at least `bytes` each exist: four cache entries and one work
// area. Buffers too small are freed and the cache cleared, since its pixels lived in the old run.
// A failed allocation leaves RUN at 0 and returns 0.
u64 blur_buffers(Kd kd, u64 bytes) {
    u64* b = bw(kd);
    if (blur_colsums(kd) == 0) return 0;
    if (b[RUN] != 0 && bytes <= b[SIZE]) return 1;
    if (b[RUN] != 0) {
        mem::frame_free_run(kd, b[RUN], b[RUNLEN] / 4096);
        b[RUN] = b[RUNLEN] = 0;
        blur_leeren(kd);
    }
    // For 300 x 200 pixels, 240000 bytes round up to 241664 (59 pages), and the run is 295 frames.
    u64 sz = (bytes + 4095) / 4096 * 4096;
    u64 run = mem::frame_run(kd, 5 * sz / 4096);
    if (run == 0) return 0;
    b[RUN] = run, b[RUNLEN] = 5 * sz, b[SIZE] = sz;
    blur_leeren(kd);
    return 1;
}

bool win_durch(Kd kd, u64 slot) { return win_opac(kd, slot) < 255; }

// Blur applies only when the radius is nonzero, the window is valid and does not cover the screen,
// it is neither hidden nor tabbed, and its layer is 2, 4, 5 or 6.
bool blur_will(Kd kd, u64 slot) {
    if (form(kd, 12) == 0 || !valid(kd, slot) || deckt_schirm(kd, slot)) return false;
    const Win& r = win(kd, slot);
    if ((r.flags & (F_HIDDEN | F_TAB)) != 0) return false;
    return r.layer == 2 || r.layer == 4 || r.layer == 5 || r.layer == 6;
}

void blur_flaeche(Kd kd, u64 slot, i64 x0, i64 y0, i64 x1, i64 y1, u64 tint) {
    u64 r = form(kd, 12);
    if (r == 0) return;
    const Globals& g = glob(kd);
    // Clipped to the screen and to the rows below the status band.
    x0 = imax(x0, 0), y0 = imax(y0, si(fb::band_lo(kd)));
    x1 = imin(x1, si(g.screen_w)), y1 = imin(y1, si(g.screen_h));
    if (x1 <= x0 || y1 <= y0) return;
    u64 w = static_cast<u64>(x1 - x0), h = static_cast<u64>(y1 - y0);
    if (w > MAX_W || blur_buffers(kd, w * h * 4) == 0) return;
    u64* b = bw(kd);
    u64 i = blur_slot(kd, slot, x0, y0, w, h);
    // A hit needs an exact rectangle, the cache switched on, and no damage on the entry since it
    // was filled. The cached pixels are then copied straight into the back buffer.
    if (i < 4 && b[OFF] == 0 && b[FILLT + i] == b[TOUCH + i]) {
        u64 buf = b[RUN] + i * b[SIZE];
        for (u64 row = 0; row < h; ++row) fb_row(kd, x0, y0 + si(row), buf + row * w * 4, w);
        b[HITS] += 1;
        return;
    }
    if (i == 4) i = blur_freier(kd);
    u64 start = time_::tsc();
    u64 entry = b[RUN] + i * b[SIZE], work = b[RUN] + 4 * b[SIZE];
    // Reads what compose has painted beneath the window so far, so this call must come after the
    // lower layers are drawn.
    for (u64 row = 0; row < h; ++row) grab(kd, x0, y0 + si(row), work + row * w * 4, w);
    // A damage landing while this runs raises the touch count past the
    // fill-time one and so leaves the entry stale.
    u64 touched = b[TOUCH + i];
    // Two box passes in each direction, alternating between the entry and the work area, give a
    // tent-shaped weighting. The result ends in the work area.
    blur_h(work, entry, w, h, r);
    blur_v(kd, entry, work, w, h, r);
    blur_h(work, entry, w, h, r);
    blur_v(kd, entry, work, w, h, r);
    // Tint percentage from form entry 13 and grain amplitude from form entry 14.
    u64 p = form(kd, 13), a = form(kd, 14);
    u32* e = reinterpret_cast<u32*>(entry);
    const u32* src = reinterpret_cast<const u32*>(work);
    for (u64 row = 0; row < h; ++row) {
        for (u64 col = 0; col < w; ++col)
            e[row * w + col] = static_cast<u32>(blur_mix(src[row * w + col], tint, p, a, static_cast<u64>(x0) + col,
                                                         static_cast<u64>(y0) + row));
        fb_row(kd, x0, y0 + si(row), entry + row * w * 4, w);
    }
    // A new blur changes the pixels under any cached window above that
    // overlaps it, though no damage rectangle reached that far.
    for (u64 j = 0; j < 4; ++j) {
        if (j == i || b[KEY + j] == 0) continue;
        i64 ex = si(b[EX + j]), ey = si(b[EY + j]);
        if (ex < x1 && x0 < ex + si(b[EW + j]) && ey < y1 && y0 < ey + si(b[EH + j])) b[TOUCH + j] += 1;
    }
    // The entry is stamped with the touch count read before blurring, so damage that arrived
    // meanwhile makes it stale at once.
    b[KEY + i] = slot + 1, b[EX + i] = static_cast<u64>(x0), b[EY + i] = static_cast<u64>(y0);
    b[EW + i] = w, b[EH + i] = h, b[FILLT + i] = touched;
    b[COMPUTED] += 1;
    b[PX] += w * h;
    u64 khz = time_::khz(kd), end = time_::tsc();
    // khz / 1000 is the number of time-stamp ticks per microsecond, for example 3000 at 3000000
    // kHz. A rate below 1000 kHz is skipped so the division never hits zero.
    if (khz >= 1000 && end > start) b[US] += (end - start) / (khz / 1000);
}

u64 blurs(Kd kd) { return bw(kd)[COMPUTED]; }
u64 blur_cached(Kd kd) { return bw(kd)[HITS]; }
u64 blur_px(Kd kd) { return bw(kd)[PX]; }
u64 blur_us(Kd kd) { return bw(kd)[US]; }
u64 blur_fehl(Kd kd) { return blurs(kd); }
u64 blur_treffer(Kd kd) { return blur_cached(kd); }
u64 blur_frmax(Kd kd) { return blur_px(kd); }
u64 blur_frus(Kd kd) { return blur_us(kd); }
// The total number of blurred areas: those computed plus those served from the cache.
u64 blur_frn(Kd kd) { return blurs(kd) + blur_cached(kd); }
// Hit rate in percent: 30 computed and 70 hits give 70. With no blurs yet it is 0.
u64 blur_quote(Kd kd) {
    u64 c = bw(kd)[COMPUTED], t = bw(kd)[HITS];
    return c + t == 0 ? 0 : t * 100 / (c + t);
}
// Clears only the four counters; the cache entries stay as they are.
void blur_reset(Kd kd) {
    for (u64 k = COMPUTED; k <= US; ++k) bw(kd)[k] = 0;
}

}  // namespace wm
