/*
 * Draws into the framebuffer's drawing buffer at draw_at, where a 32-bit pixel sits at row times
 * pitch plus four bytes per column. Drawing calls clip against width, height and the top band
 * given by band_lo; most then mark their rectangle or row dirty through dirty_x, dirty or
 * dirty_all. Opaque spans align to eight bytes and then store two pixels per 64-bit word. Alpha
 * drawing mixes each 8-bit channel with mix8 and counts blends, reads, skips and SIMD pixels in
 * the per-kd State. set_band reserves and clears top rows and recomputes the text row count.
 */
#include "kernel/gfx/fb.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/fpu.hpp"
#include "kernel/gfx/fb_local.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"

namespace {

using fb::local::px;

// The 8-bit channels of a pixel at 16, 8 and 0 blended; the byte above is 0.
u64 mix3(u64 d, u64 s, u64 a) {
    // ia weights the destination: with a = 200, ia = 55, so each channel becomes (s·200 + d·55 +
    // 127) / 255.
    u64 ia = 255 - a;
    return fb::mix8((d >> 16) & 255, (s >> 16) & 255, a, ia) << 16 | fb::mix8((d >> 8) & 255, (s >> 8) & 255, a, ia) << 8 |
           fb::mix8(d & 255, s & 255, a, ia);
}

}  // namespace

namespace fb {

// ---- Drawing ----

u64 rgb(Kd kd, u64 r, u64 g, u64 b) {
    const State& s = st(kd);
    // Each channel keeps only its low 8 bits and moves to the bit position State records for it;
    // with positions 16, 8 and 0, rgb(255, 0, 0) gives 0xFF0000.
    return trunc<u32>((r & 255) << s.red_pos | (g & 255) << s.green_pos | (b & 255) << s.blue_pos);
}

// Byte offset of pixel (x, y): with pitch 4096, x = 3 and y = 2 give 2·4096 + 12 = 8204.
u64 spot(Kd kd, u64 x, u64 y) { return y * st(kd).pitch + x * 4; }
// One 64-bit store of this value writes the same colour to two neighbouring pixels.
u64 twice(u64 p) { return (p & 0xFFFFFFFF) << 32 | (p & 0xFFFFFFFF); }
void fill_words(u64 dst, u64 v, u64 count) { arch::fill_words(dst, v, count); }
void copy_words(u64 dst, u64 src, u64 count) { arch::copy_words(dst, src, count); }
u64 min2(u64 a, u64 b) { return a < b ? a : b; }
u64 max2(u64 a, u64 b) { return a > b ? a : b; }

u64 band(Kd kd) { return st(kd).band; }
// While band_open is set, drawing may reach row 0; otherwise rows above band are refused by every
// test that compares y with band_lo.
u64 band_lo(Kd kd) { return st(kd).band_open != 0 ? 0 : st(kd).band; }
void band_open(Kd kd, u64 on) { st(kd).band_open = on != 0 ? 1 : 0; }

void pixel(Kd kd, u64 x, u64 y, u64 c) {
    const State& s = st(kd);
    if (x >= s.width || y >= s.height || y < band_lo(kd)) return;
    *px(s.draw_at + spot(kd, x, y)) = trunc<u32>(c);
}

u64 get_pixel(Kd kd, u64 x, u64 y) {
    const State& s = st(kd);
    if (x >= s.width || y >= s.height) return 0;
    return *px(s.draw_at + spot(kd, x, y));
}

void hline(Kd kd, u64 x, u64 y, u64 n, u64 c) {
    const State& s = st(kd);
    if (y >= s.height || x >= s.width || y < band_lo(kd)) return;
    // width − x cannot wrap after the check above; a span at x = width − 3 with n = 10 writes 3
    // pixels.
    n = min2(n, s.width - x);
    u64 p = s.draw_at + spot(kd, x, y), left = n;
    // A pixel address that is 4- but not 8-aligned takes one single store, so fill_words then
    // works on aligned words.
    if (p % 8 != 0 && left > 0) {
        *px(p) = trunc<u32>(c);
        p += 4, --left;
    }
    fill_words(p, twice(c), left / 2);
    // An odd remainder leaves one pixel after the left/2 words: left = 5 writes two words, then
    // the fifth pixel at p + 16.
    if (left % 2 != 0) *px(p + (left - 1) * 4) = trunc<u32>(c);
    dirty_x(kd, x, x + n, y, y + 1);
}

// Rows below the buffer would draw nothing: they are not even counted to.
void fill(Kd kd, u64 x, u64 y, u64 w, u64 h, u64 c) {
    if (y >= st(kd).height) return;
    // The early return keeps height − y from wrapping.
    h = min2(h, st(kd).height - y);
    for (u64 i = 0; i < h; ++i) hline(kd, x, y + i, w, c);
}

void clear(Kd kd, u64 c) {
    State& s = st(kd);
    for (u64 y = 0; y < s.height; ++y) hline(kd, 0, y, s.width, c);
    s.cx = s.cy = 0;
    dirty_all(kd);
}

void line(Kd kd, u64 x0, u64 y0, u64 x1, u64 y1, u64 c) {
    // n is the longer axis distance, so each step moves one pixel on that axis and a rounded
    // fraction on the other.
    u64 dx = x1 > x0 ? x1 - x0 : x0 - x1, dy = y1 > y0 ? y1 - y0 : y0 - y1, n = max2(dx, dy);
    if (n == 0) {
        pixel(kd, x0, y0, c);
        dirty_x(kd, x0, x0 + 1, y0, y0 + 1);
        return;
    }
    for (u64 i = 0; i <= n; ++i) {
        // Adding n/2 rounds to nearest. From (40,40) to (140,90): n = 100, dy = 50; at i = 3, oy =
        // (150 + 50)/100 = 2; at i = n the offsets equal dx and dy exactly.
        u64 ox = (dx * i + n / 2) / n, oy = (dy * i + n / 2) / n;
        pixel(kd, x1 >= x0 ? x0 + ox : x0 - ox, y1 >= y0 ? y0 + oy : y0 - oy, c);
    }
    dirty_x(kd, min2(x0, x1), max2(x0, x1) + 1, min2(y0, y1), max2(y0, y1) + 1);
}

void blit(Kd kd, u64 sx, u64 sy, u64 dx, u64 dy, u64 w, u64 h) {
    const State& s = st(kd);
    for (u64 i = 0; i < h; ++i) {
        // Only rows above the band are skipped here; this copy marks nothing dirty.
        if (dy + i < band_lo(kd)) continue;
        u64 from = s.draw_at + spot(kd, sx, sy + i), to = s.draw_at + spot(kd, dx, dy + i);
        copy_words(to, from, w / 2);
        if (w % 2 != 0) *px(to + (w - 1) * 4) = *px(from + (w - 1) * 4);
    }
}

// The weighted sum is rounded to nearest: s = 255, d = 0, a = 128, ia = 127 gives (32640 +
// 127)/255 = 128.
u64 mix8(u64 d, u64 s, u64 a, u64 ia) { return (s * a + d * ia + 127) / 255; }

u64 blend(Kd kd, u64 dst, u64 src, u64 a) {
    State& s = st(kd);
    // Alpha 0 and alpha 255 or more return one side unchanged and count as skips; only 1 to 254
    // mix and add to blends.
    if (a == 0) {
        ++s.blend_skips;
        return dst;
    }
    if (a >= 255) {
        ++s.blend_skips;
        return src;
    }
    ++s.blends;
    return mix3(dst, src, a);
}

void pixel_a(Kd kd, u64 x, u64 y, u64 c, u64 a) {
    State& s = st(kd);
    // Alpha 0 returns before any clipping but still counts as a skip.
    if (a == 0) {
        ++s.blend_skips;
        return;
    }
    if (x >= s.width || y >= s.height || y < band_lo(kd)) return;
    u32* p = px(s.draw_at + spot(kd, x, y));
    if (a < 255) {
        ++s.blend_reads;
        *p = trunc<u32>(blend(kd, *p, c, a));
    } else {
        ++s.blend_skips;
        *p = trunc<u32>(c);
    }
    dirty_x(kd, x, x + 1, y, y + 1);
}

bool simd_ok(Kd kd) { return !want(kd, O_NOSIMD) && fpu::enabled(kd); }

u64 hline_a_simd(u64 p, u64 n, u64 c, u64 a) {
    // Only whole groups of four go to blend_span4; n = 13 gives 12, and the caller mixes the last
    // pixel itself.
    u64 done = n / 4 * 4;
    if (done != 0) machine::blend_span4(p, done, trunc<u32>(c), a);
    return done;
}

void hline_a(Kd kd, u64 x, u64 y, u64 n, u64 c, u64 a) {
    State& s = st(kd);
    if (n == 0 || a == 0) return;
    if (y >= s.height || x >= s.width || y < band_lo(kd)) return;
    n = min2(n, s.width - x);
    // Full alpha becomes the opaque hline, which also marks the row dirty.
    if (a >= 255) {
        hline(kd, x, y, n, c);
        return;
    }
    u64 p = s.draw_at + spot(kd, x, y), left = n;
    // The SIMD path needs at least 8 pixels; interrupts are held off around blend_span4 and put
    // back as they were.
    if (simd_ok(kd) && n >= 8) {
        u64 f = arch::irq_save();
        u64 done = hline_a_simd(p, n, c, a);
        arch::irq_restore(f);
        p += done * 4, left -= done;
        s.simd_px += done;
    }
    for (; left > 0; --left, p += 4) *px(p) = trunc<u32>(mix3(*px(p), c, a));
    // The counters grow by the whole clipped n, whether pixels went through SIMD or the loop.
    s.blends += n;
    s.blend_reads += n;
    dirty_x(kd, x, x + n, y, y + 1);
}

void fill_a(Kd kd, u64 x, u64 y, u64 w, u64 h, u64 c, u64 a) {
    if (y >= st(kd).height) return;
    h = min2(h, st(kd).height - y);
    for (u64 i = 0; i < h; ++i) hline_a(kd, x, y + i, w, c, a);
}

void hline_mask(Kd kd, u64 x, u64 y, u64 n, u64 c, u64 mask, i64 dir) {
    State& s = st(kd);
    if (n == 0) return;
    if (y >= s.height || x >= s.width || y < band_lo(kd)) return;
    n = min2(n, s.width - x);
    u64 p = s.draw_at + spot(kd, x, y), m = mask, written = 0;
    for (u64 i = 0; i < n; ++i, p += 4) {
        u64 a = kstate::get8(m);
        // Each pixel takes its own alpha byte; a negative dir walks the mask backwards, any other
        // dir forwards.
        m = dir < 0 ? wrap_sub<u64>(m, 1) : wrap_add<u64>(m, 1);
        if (a == 0) continue;
        *px(p) = trunc<u32>(a == 255 ? c : mix3(*px(p), c, a));
        ++written;
    }
    s.blends += written;
    s.blend_reads += written;
    // Only the row is marked dirty, and only when some pixel was written.
    if (written != 0) dirty(kd, y, y + 1);
}

u64 blends(Kd kd) { return st(kd).blends; }
u64 blend_reads(Kd kd) { return st(kd).blend_reads; }
u64 blend_skips(Kd kd) { return st(kd).blend_skips; }
u64 simd_px(Kd kd) { return st(kd).simd_px; }
void blend_reset(Kd kd) { st(kd).blends = st(kd).blend_reads = st(kd).blend_skips = st(kd).simd_px = 0; }
bool glasgrow_aus(Kd kd) { return want(kd, O_NOGLASGROW); }

bool set_band(Kd kd, u64 r) {
    State& s = st(kd);
    if (s.height == 0) return false;
    // A band of half the height or more becomes 0: with height 768, r = 384 gives 0 and r = 383
    // stays.
    u64 b = 2 * r >= s.height ? 0 : r;
    if (b != 0 && s.width != 0 && s.pitch != 0 && s.draw_at != 0) {
        u64 clear_rows = b;
        // When drawing goes to the back buffer, clearing stops at the rows back_bytes holds: 8192
        // bytes at pitch 4096 clears at most 2 rows.
        if (s.draw_at == s.back && s.back_bytes != 0) clear_rows = min2(clear_rows, s.back_bytes / s.pitch);
        for (u64 y = 0; y < clear_rows; ++y) fill_words(s.draw_at + y * s.pitch, 0, s.width / 2);
    }
    s.band = b;
    u64 cell = 16 * fscale(kd);
    // Text rows are whole cells of 16·fscale pixels below the band: height 1080, band 40, fscale 1
    // gives 1040/16 = 65.
    if (b < s.height) s.rows = (s.height - b) / cell;
    s.cx = s.cy = 0;
    return b != 0;
}

}  // namespace fb
