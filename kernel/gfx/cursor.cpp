/*
 * Builds, for one pointer shape at one pixel size, a map of three alphas per pixel: core, outline
 * ring and shadow. lade copies the shape and point tables once, and every table reader calls it
 * first. raster fills g_inside at 4x4 sub-samples per pixel. width dilates that mask twice,
 * one-sided for the shadow and on both sides for the ring. karte_bauen counts each pixel's sixteen
 * sub-samples per class into g_cover. The last shape and size are kept, so repeating a build
 * returns at once, and deck and the alpha readers serve from g_cover.
 */
#include "kernel/gfx/cursor.hpp"

namespace {

// Side of the sub-sample map at the largest size: 4 sub-samples per pixel across MAX_SIZE pixels.
constexpr u64 N_MAX = 4 * cursor::MAX_SIZE;

// First point, point count, hotspot x, hotspot y.
constexpr u8 SHAPE_TABLE[cursor::SHAPES][4] = {{0, 7, 8, 8},     {7, 12, 48, 48},  {19, 21, 33, 10},
                                               {40, 10, 48, 48}, {50, 10, 48, 48}, {60, 10, 48, 48},
                                               {70, 10, 48, 48}, {80, 24, 48, 48}, {104, 12, 48, 48}};

constexpr u8 POINT_TABLE[116][2] = {
    // arrow
    {8, 8}, {8, 76}, {25, 60}, {36, 86}, {46, 81}, {36, 56}, {54, 56},
    // text
    {34, 14}, {62, 14}, {62, 20}, {52, 20}, {52, 76}, {62, 76}, {62, 82}, {34, 82}, {34, 76}, {44, 76}, {44, 20},
    {34, 20},
    // hand
    {28, 10}, {38, 10}, {42, 14}, {42, 46}, {46, 42}, {56, 42}, {59, 46}, {62, 44}, {70, 44}, {73, 47}, {74, 46},
    {81, 46}, {84, 49}, {84, 70}, {78, 86}, {46, 86}, {34, 74}, {18, 58}, {18, 52}, {24, 49}, {28, 50},
    // resize_we
    {6, 48}, {28, 29}, {28, 41}, {68, 41}, {68, 29}, {90, 48}, {68, 67}, {68, 55}, {28, 55}, {28, 67},
    // resize_ns
    {48, 6}, {67, 28}, {55, 28}, {55, 68}, {67, 68}, {48, 90}, {29, 68}, {41, 68}, {41, 28}, {29, 28},
    // resize_nwse
    {18, 18}, {47, 20}, {39, 29}, {67, 57}, {76, 49}, {78, 78}, {49, 76}, {57, 67}, {29, 39}, {20, 47},
    // resize_nesw
    {18, 78}, {20, 49}, {29, 57}, {57, 29}, {49, 20}, {78, 18}, {76, 47}, {67, 39}, {39, 67}, {47, 76},
    // move
    {48, 6}, {64, 24}, {54, 24}, {54, 42}, {72, 42}, {72, 32}, {90, 48}, {72, 64}, {72, 54}, {54, 54}, {54, 72},
    {64, 72}, {48, 90}, {32, 72}, {42, 72}, {42, 54}, {24, 54}, {24, 64}, {6, 48}, {24, 32}, {24, 42}, {42, 42},
    {42, 24}, {32, 24},
    // wait
    {26, 10}, {70, 10}, {70, 20}, {53, 45}, {53, 51}, {70, 76}, {70, 86}, {26, 86}, {26, 76}, {43, 51}, {43, 45},
    {26, 20}};

// Module tables and maps, outside kdata.
u8 g_shapes[cursor::SHAPES][4];
u8 g_points[116][2];
// Becomes 1 once lade has copied both tables; px and py reach lade through first.
u64 g_loaded = 0;
u8 g_sample[N_MAX * N_MAX];
u8 g_class[N_MAX * N_MAX];
// Three bytes per pixel (core, ring and shadow alpha), with the built size as row stride.
u8 g_cover[cursor::MAX_SIZE * cursor::MAX_SIZE * 3];
// 9999 matches no shape, so the first karte_bauen call always builds.
u64 g_form = 9999;
u64 g_gr = 0;
u64 g_bauten = 0;

// Any pixel outside the size-by-size square, or a size above MAX_SIZE, reads as 0.
u64 byte_at(u64 size, u64 x, u64 y, u64 k) {
    if (x >= size || y >= size || size > cursor::MAX_SIZE) return 0;
    return g_cover[(y * size + x) * 3 + k];
}

u8 g_inside[N_MAX * N_MAX];

// g_inside[r * n + c]: whether sample (c, r) of the map of side n lies
// inside the outline, by the same even-odd crossing rule as cursor::drin,
// row by row: an edge that crosses a row flips every sample left of where
// it crosses, so each row costs its edges times a short search instead of
// every sample testing every edge.
void raster(u64 shape, u64 n) {
    // Points are scaled by 2n and sample centres lie at (2c+1)*96, so every comparison stays in
    // integers: at n = 96, s is 192 and sample c sits at design unit c + 0.5.
    u64 e = cursor::ecken(shape), s = 2 * n;
    for (u64 i = 0; i < n * n; ++i) g_inside[i] = 0;
    if (e < 3) return;
    i64 xs[32], ys[32];
    if (e > 32) e = 32;
    for (u64 i = 0; i < e; ++i) {
        xs[i] = static_cast<i64>(cursor::px(shape, i) * s);
        ys[i] = static_cast<i64>(cursor::py(shape, i) * s);
    }
    u8 flip[N_MAX + 1];
    for (u64 r = 0; r < n; ++r) {
        for (u64 c = 0; c <= n; ++c) flip[c] = 0;
        i64 sy = static_cast<i64>((2 * r + 1) * 96);
        for (u64 i = 0, j = e - 1; i < e; j = i++) {
            i64 xi = xs[i], yi = ys[i], xj = xs[j], yj = ys[j];
            // Half-open test: an edge counts only when exactly one end lies below the sample row,
            // so horizontal edges never count.
            if ((sy < yi) == (sy < yj)) continue;
            i64 dy = yj - yi, rhs = (xj - xi) * (sy - yi);
            // Samples 0 .. k-1 are left of the crossing: the test holds for
            // a prefix of the row.
            auto left = [&](u64 c) {
                i64 l = (static_cast<i64>((2 * c + 1) * 96) - xi) * dy;
                return dy > 0 ? l < rhs : l > rhs;
            };
            // Binary search for lo, the number of samples left of the crossing; left holds for 0
            // .. lo-1 and fails from lo on.
            u64 lo = 0, hi = n;
            while (lo < hi) {
                u64 mid = (lo + hi) / 2;
                if (left(mid)) lo = mid + 1;
                else hi = mid;
            }
            // Prefix toggle: xor at 0 and at lo flips samples 0 .. lo-1; when lo is 0 both land on
            // one entry and cancel.
            flip[0] ^= 1;
            flip[lo] ^= 1;
        }
        u8 in = 0;
        for (u64 c = 0; c < n; ++c) {
            in ^= flip[c];
            g_inside[r * n + c] = in;
        }
    }
}

}  // namespace

namespace cursor {

void lade() {
    if (g_loaded == 1) return;
    for (u64 i = 0; i < SHAPES; ++i)
        for (u64 j = 0; j < 4; ++j) g_shapes[i][j] = SHAPE_TABLE[i][j];
    for (u64 i = 0; i < 116; ++i) g_points[i][0] = POINT_TABLE[i][0], g_points[i][1] = POINT_TABLE[i][1];
    g_loaded = 1;
}

// Gives 24 pixels for scale 0 or 1, and 48 for 2 and above.
u64 size(u64 scale) {
    u64 s = scale == 0 ? 24 : 24 * (scale > 2 ? 2 : scale);
    return s > MAX_SIZE ? MAX_SIZE : s;
}

u64 ecken(u64 shape) {
    lade();
    return shape < SHAPES ? g_shapes[shape][1] : 0;
}

u64 first(u64 shape) {
    lade();
    return shape < SHAPES ? g_shapes[shape][0] : 0;
}

u64 px(u64 shape, u64 i) { return g_points[first(shape) + i][0]; }
u64 py(u64 shape, u64 i) { return g_points[first(shape) + i][1]; }

// Rounds down from the 96-unit grid: a design value of 48 at sz 24 gives 12.
u64 griff_x(u64 shape, u64 sz) {
    lade();
    return shape < SHAPES ? g_shapes[shape][2] * sz / 96 : 0;
}

u64 griff_y(u64 shape, u64 sz) {
    lade();
    return shape < SHAPES ? g_shapes[shape][3] * sz / 96 : 0;
}

bool drin(u64 shape, u64 x, u64 y, u64 s) {
    u64 n = ecken(shape);
    if (n < 3) return false;
    bool in = false;
    i64 sx = static_cast<i64>(x), sy = static_cast<i64>(y);
    for (u64 i = 0, j = n - 1; i < n; j = i++) {
        i64 xi = static_cast<i64>(px(shape, i) * s), yi = static_cast<i64>(py(shape, i) * s);
        i64 xj = static_cast<i64>(px(shape, j) * s), yj = static_cast<i64>(py(shape, j) * s);
        if ((sy < yi) == (sy < yj)) continue;
        // The point is left of the crossing when (x - xi) / (xj - xi) is below (y - yi) / dy. Both
        // sides are multiplied by dy, so the comparison turns round when dy is negative.
        i64 dy = yj - yi, l = (sx - xi) * dy, r = (xj - xi) * (sy - yi);
        if (dy > 0 ? l < r : l > r) in = !in;
    }
    return in;
}

// Dilates the n-by-n mask in g_sample. A sample becomes set when any set sample lies between
// before columns left and after columns right of it, and then likewise between rows. The result
// returns in g_sample, and g_class is overwritten.
void width(u64 n, u64 before, u64 after) {
    // A running count of the marks inside the window [x - before, x + after]:
    // each pixel costs the same whatever the window's width.
    for (u64 y = 0; y < n; ++y) {
        const u8* row = &g_sample[y * n];
        u64 in = 0;
        for (u64 k = 0; k <= after && k < n; ++k) in += row[k] != 0 ? 1 : 0;
        for (u64 x = 0; x < n; ++x) {
            g_class[y * n + x] = in != 0 ? 1 : 0;
            // Slides the window to x + 1 by taking in the sample entering on the right and
            // dropping the one leaving on the left.
            if (x + after + 1 < n) in += row[x + after + 1] != 0 ? 1 : 0;
            if (x >= before) in -= row[x - before] != 0 ? 1 : 0;
        }
    }
    for (u64 x = 0; x < n; ++x) {
        u64 in = 0;
        for (u64 k = 0; k <= after && k < n; ++k) in += g_class[k * n + x] != 0 ? 1 : 0;
        for (u64 y = 0; y < n; ++y) {
            g_sample[y * n + x] = in != 0 ? 1 : 0;
            if (y + after + 1 < n) in += g_class[(y + after + 1) * n + x] != 0 ? 1 : 0;
            if (y >= before) in -= g_class[(y - before) * n + x] != 0 ? 1 : 0;
        }
    }
}

void karte_bauen(u64 shape, u64 sz) {
    lade();
    if (shape >= SHAPES || sz == 0 || sz > MAX_SIZE || (shape == g_form && sz == g_gr)) return;
    // The dilation radius is n/18, at least 1. For sz 24, n is 96 and d is 5; for sz 48, n is 192
    // and d is 10.
    u64 n = 4 * sz, d = n / 18 == 0 ? 1 : n / 18;
    raster(shape, n);
    for (u64 i = 0; i < n * n; ++i) g_sample[i] = g_inside[i];
    // The shadow mask is the one-sided dilation over the window [x, x + 2d] on both axes.
    width(n, 0, 2 * d);
    // The dilation scratches class_map, so the shadow classes are kept aside
    // and the outline's ring laid over them after the second dilation.
    static u8 shadow[N_MAX * N_MAX];
    // shadow has static storage, so its 36864 bytes stay off the stack.
    for (u64 i = 0; i < n * n; ++i) shadow[i] = g_sample[i];
    for (u64 i = 0; i < n * n; ++i) g_sample[i] = g_inside[i];
    width(n, d, d);
    // Inside wins over ring and ring over shadow, so each sub-sample holds exactly one class.
    for (u64 i = 0; i < n * n; ++i) g_class[i] = g_inside[i] != 0 ? 3 : g_sample[i] != 0 ? 2 : shadow[i];
    for (u64 y = 0; y < sz; ++y)
        for (u64 x = 0; x < sz; ++x) {
            u64 count[4] = {0, 0, 0, 0};
            for (u64 r = 4 * y; r < 4 * y + 4; ++r)
                for (u64 c = 4 * x; c < 4 * x + 4; ++c) ++count[g_class[r * n + c]];
            u8* p = &g_cover[(y * sz + x) * 3];
            // Alpha comes from a count out of 16: 16 gives 255, 8 gives 127 and 0 gives 0.
            p[0] = static_cast<u8>((count[3] * 255) >> 4);
            p[1] = static_cast<u8>((count[2] * 255) >> 4);
            p[2] = static_cast<u8>((count[1] * 255) >> 4);
        }
    g_form = shape;
    g_gr = sz;
    ++g_bauten;
}

// The three alphas are packed as core << 16 | ring << 8 | shadow.
u64 deck(u64 sz, u64 x, u64 y) { return byte_at(sz, x, y, 0) << 16 | byte_at(sz, x, y, 1) << 8 | byte_at(sz, x, y, 2); }
u64 kern_a(u64 sz, u64 x, u64 y) { return byte_at(sz, x, y, 0); }
u64 margin_a(u64 sz, u64 x, u64 y) { return byte_at(sz, x, y, 1); }
u64 schatten_a(u64 sz, u64 x, u64 y) { return byte_at(sz, x, y, 2); }
u64 karte_form() { return g_form; }
u64 karte_gr() { return g_gr; }
u64 bauten() { return g_bauten; }

}  // namespace cursor
