/*
 * Rounded-corner geometry with the circle centred at the origin: corner_cov gives 255 or 0 for a
 * pixel wholly inside or outside radius r and otherwise counts 16 subpixel samples, tallied in
 * sampled; corner_skip returns the smallest k where (r - k, r - row) lies within r.
 */
#include "lib/ecke.hpp"

namespace {
u64 sampled = 0;
}

namespace ecke {

u64 corner_cov(u64 dx, u64 dy, u64 r) {
    if (r == 0) return 255;
    if ((dx + 1) * (dx + 1) + (dy + 1) * (dy + 1) <= r * r) return 255;
    if (dx * dx + dy * dy >= r * r) return 0;
    u64 c = 0, lim = 64 * r * r;
    for (u64 j = 0; j < 4; ++j) {
        u64 y = 8 * dy + 2 * j + 1;
        for (u64 i = 0; i < 4; ++i) {
            u64 x = 8 * dx + 2 * i + 1;
            c += x * x + y * y <= lim;
        }
    }
    ++sampled;
    return (c * 255) >> 4;
}

u64 corner_skip(u64 r, u64 row) {
    if (r == 0 || row >= r) return 0;
    u64 a = r - row;
    if (a * a >= r * r) return r;
    for (u64 k = 0; k < r; ++k)
        if ((r - k) * (r - k) + a * a <= r * r) return k;
    return r;
}

u64 aa_px() { return sampled; }
void aa_reset() { sampled = 0; }

}  // namespace ecke
