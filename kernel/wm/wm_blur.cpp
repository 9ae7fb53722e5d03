// The background blur's arithmetic: box passes with sliding sums and a
// reciprocal multiply, the vertical pass over per-column sums, and the
// grain and tint of the finished pixel.
#include "kernel/lib/checked.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/wm/wm.hpp"

namespace wm {

namespace {
constexpr u64 COLUMNS = 3440;
constexpr u64 COLSUM_FRAMES = 21;
// Where the column sums' run is kept among the blur words.
constexpr u64 COLSUM_WORD = 21;

u32 at(u64 buf, u64 i) { return reinterpret_cast<const u32*>(buf)[i]; }
void put(u64 buf, u64 i, u64 v) { reinterpret_cast<u32*>(buf)[i] = static_cast<u32>(v); }
u64 ch(u32 p, u64 c) { return p >> (8 * c) & 0xFF; }
}  // namespace

u64 recip_of(u64 n) { return n == 0 ? 0 : (n + 524287) / n; }

// Sum times reciprocal may pass 2^64 only for sums no real block reaches;
// the product wraps as the fixed-point rule defines it.
u64 bdiv(u64 sum, u64 recip) { return wrap_add<u64>(wrap_mul<u64>(sum, recip), 262144) >> 19; }

void blur_h(u64 src, u64 dst, u64 w, u64 h, u64 r) {
    if (w == 0) return;
    for (u64 y = 0; y < h; ++y) {
        u64 row = y * w, s[3] = {0, 0, 0}, n = 0;
        for (u64 x = 0; x <= r && x < w; ++x, ++n)
            for (u64 c = 0; c < 3; ++c) s[c] += ch(at(src, row + x), c);
        for (u64 x = 0; x < w; ++x) {
            u64 k = recip_of(n), out = 0;
            for (u64 c = 0; c < 3; ++c) out |= bdiv(s[c], k) << (8 * c);
            put(dst, row + x, out);
            if (x + r + 1 < w) {
                for (u64 c = 0; c < 3; ++c) s[c] += ch(at(src, row + x + r + 1), c);
                n += 1;
            }
            if (x >= r) {
                for (u64 c = 0; c < 3; ++c) s[c] -= ch(at(src, row + x - r), c);
                n -= 1;
            }
        }
    }
}

u64 blur_colsums(Kd kd) {
    u64& run = glob(kd).blur_cache[COLSUM_WORD];
    if (run == 0) run = mem::frame_run(kd, COLSUM_FRAMES);
    return run;
}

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

u64 blur_noise(u64 x, u64 y, u64 a) {
    if (a == 0) return 0;
    u64 h = wrap_mul<u64>(x, 73856093) ^ wrap_mul<u64>(y, 19349663);
    h = wrap_mul<u64>(h ^ (h >> 13), 2654435761ull);
    h ^= h >> 15;
    return h % (2 * a + 1);
}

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
