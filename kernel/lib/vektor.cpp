/*
 * Builds one path of points in 1/64-pixel units in module arrays, turns each closed subpath into
 * non-horizontal edges, and rasterises those edges into a coverage mask of up to 256x256 pixels,
 * taking four sample lines per pixel row and four samples per pixel across. Curves, rounded
 * corners, ellipses and stroke outlines are flattened into straight points as they are added. The
 * usual order is path_new, path calls, then rastern; after that, deckung reads the mask per screen
 * pixel, limited by an optional clip rectangle and a saved clip mask. gradient_color and the mask
 * cache work beside this. All state is shared globals, so calls from two callers at once would mix
 * their paths.
 */
#include "kernel/lib/vektor.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"

namespace {

using vektor::MAX_POINTS;

// The path.
i64 px[MAX_POINTS], py[MAX_POINTS];
// sub_start is the index of the first point of the current subpath; sub_open is nonzero from
// move_to until close_path closes that subpath.
u64 sub_start = 0, points = 0, sub_open = 0;
// The edge list.
i64 ex0[vektor::MAX_EDGES], ey0[vektor::MAX_EDGES], ex1[vektor::MAX_EDGES], ey1[vektor::MAX_EDGES];
// edges is reset by path_new; edges_total never is, and counts every edge stored since start.
u64 edges = 0, edges_total = 0;

// The coverage result and the work areas of one sample row.
struct Mask {
    // Row-major coverage bytes from 0 to 255, w per row; only the first w*h are meaningful.
    u8 bytes[vektor::MAX_SIDE * vektor::MAX_SIDE];
    u64 w, h;
    // Screen pixel of the top-left byte.
    i64 x, y;
};
// The mask from the last rastern or cache_find; a w or h of 0 means there is none.
Mask cov{};
// Sample hits per pixel of the row being rasterised; 4 sample lines times 4 samples gives at most
// 16.
i64 row[vektor::MAX_SIDE];
// Crossings of one sample line, kept sorted by x, each with winding +1 or -1.
i64 cross_x[vektor::MAX_CROSSINGS], cross_w[vektor::MAX_CROSSINGS];
u64 shapes = 0;

// Clipping.
u64 clip_on = 0;
// Clip rectangle in whole screen pixels, half-open on the right and bottom.
i64 clip_x0 = 0, clip_y0 = 0, clip_x1 = 0, clip_y1 = 0;
u64 mask_on = 0;
// Copy of cov made by clip_path; a later rastern replaces cov but leaves this untouched.
Mask mask{};

// Gradient: kind 0 none, 1 linear, 2 radial.
u64 grad_kind = 0;
// Linear: start x, start y, end x, end y; radial: centre x, centre y, radius; all in 1/64 pixel.
i64 g0 = 0, g1 = 0, g2 = 0, g3 = 0;
// Colours at t = 0 and t = 256, each split into 8-bit channels at bits 16, 8 and 0.
u64 grad_a = 0, grad_b = 0;

// Shape cache.
u64 c_key[vektor::CACHE_SLOTS], c_w[vektor::CACHE_SLOTS], c_h[vektor::CACHE_SLOTS];
// c_stamp holds the c_clock value of a slot's last store or hit; the smallest stamp marks the
// least recently used slot.
u64 c_used[vektor::CACHE_SLOTS], c_stamp[vektor::CACHE_SLOTS];
u8 c_data[vektor::CACHE_SLOTS][vektor::CACHE_BYTES];
u64 c_clock = 0, c_hits = 0, c_misses = 0;

// Stroke style and the copy of the points being stroked.
i64 st_width = 64, st_end = 0, st_corner = 0;
// strichen reads the points from here because it rebuilds px and py as the outline.
i64 sx_[MAX_POINTS], sy_[MAX_POINTS];

void copy_bytes(u8* d, const u8* s, u64 n) {
    for (u64 i = 0; i < n; ++i) d[i] = s[i];
}

i64 last_x() { return points ? px[points - 1] : 0; }
i64 last_y() { return points ? py[points - 1] : 0; }

}  // namespace

namespace vektor {

i64 imin(i64 a, i64 b) { return b <= a ? b : a; }
i64 imax(i64 a, i64 b) { return a <= b ? b : a; }
i64 iabs(i64 v) { return v >= 0 ? v : -v; }
i64 tdiv(i64 a, i64 b) { return b == 0 ? 0 : a / b; }

// Rounds half away from zero after making the divisor positive: rdiv(7, 2) = (7 + 1) / 2 = 4 and
// rdiv(-7, 2) = -4.
i64 rdiv(i64 a, i64 b) {
    if (b == 0) return 0;
    if (b < 0) {
        a = -a;
        b = -b;
    }
    return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

// Floor square root by Newton steps, stopping once a step no longer decreases. For n = 10 the
// guesses run 10, 5, 3, 3, so it returns 3. The 40-step cap bounds the loop.
i64 root(i64 n) {
    if (n < 1) return 0;
    if (n == 1) return 1;
    i64 x = n, y = (n + 1) / 2;
    for (u64 steps = 0; y < x && steps < 40; ++steps) {
        x = y;
        y = (x + n / x) / 2;
    }
    return x;
}

// Clears points and edges only; edges_total, clip, gradient, cache and stroke state stay.
void path_new() { sub_start = points = sub_open = edges = 0; }

void point(i64 x, i64 y) {
    // Points past MAX_POINTS are dropped without notice.
    if (points >= MAX_POINTS) return;
    px[points] = x;
    py[points] = y;
    ++points;
}

void edge(i64 x0, i64 y0, i64 x1, i64 y1) {
    // A horizontal edge can never straddle a sample line, so it is not stored; edges past
    // MAX_EDGES are dropped too.
    if (y0 == y1 || edges >= MAX_EDGES) return;
    ex0[edges] = x0;
    ey0[edges] = y0;
    ex1[edges] = x1;
    ey1[edges] = y1;
    ++edges;
    ++edges_total;
}

// Leaves any earlier subpath as it is; close_path only walks from the new sub_start.
void move_to(i64 x, i64 y) {
    sub_start = points;
    point(x, y);
    sub_open = 1;
}

void line(i64 x, i64 y) {
    // Without an open subpath, the point starts one.
    if (sub_open) point(x, y);
    else move_to(x, y);
}

namespace {
// Sixteen points of a Bezier segment from the last point: quadratic with
// control c1, or cubic with controls c1 and c2.
void bezier(bool cubic, i64 c1x, i64 c1y, i64 c2x, i64 c2y, i64 x, i64 y) {
    // With no start point, the curve becomes a move to its end point.
    if (!sub_open) {
        move_to(x, y);
        return;
    }
    i64 x0 = last_x(), y0 = last_y();
    // Step i stands for t = i/16 with u = 16 - i. The cubic weights sum to (u + i)^3 = 4096 and
    // the quadratic ones to 256, so rdiv by that sum yields the point. For i = 8 the quadratic
    // gives (64*x0 + 128*c1x + 64*x)/256. The start point is already on the path, so i starts at
    // 1.
    for (i64 i = 1; i <= 16; ++i) {
        i64 u = 16 - i;
        if (cubic)
            point(rdiv(u * u * u * x0 + 3 * u * u * i * c1x + 3 * u * i * i * c2x + i * i * i * x, 4096),
                  rdiv(u * u * u * y0 + 3 * u * u * i * c1y + 3 * u * i * i * c2y + i * i * i * y, 4096));
        else
            point(rdiv(u * u * x0 + 2 * u * i * c1x + i * i * x, 256), rdiv(u * u * y0 + 2 * u * i * c1y + i * i * y, 256));
    }
}
}  // namespace

void quad(i64 cx, i64 cy, i64 x, i64 y) { bezier(false, cx, cy, 0, 0, x, y); }
void kubik(i64 c1x, i64 c1y, i64 c2x, i64 c2y, i64 x, i64 y) { bezier(true, c1x, c1y, c2x, c2y, x, y); }

void corner_arc(i64 sx, i64 sy, i64 kx, i64 ky, i64 ex, i64 ey) {
    // Places both cubic controls 35/64 of the way from each end toward the corner k. This bends
    // the path from s to e around k and expects the last point to be s already.
    kubik(sx + rdiv((kx - sx) * 35, 64), sy + rdiv((ky - sy) * 35, 64), ex + rdiv((kx - ex) * 35, 64),
          ey + rdiv((ky - ey) * 35, 64), ex, ey);
}

void close_path() {
    // A subpath of fewer than two points gives no edges. The closing edge runs back to the
    // subpath's first point, and moving sub_start past the end makes the next subpath start fresh.
    if (points <= sub_start + 1) return;
    for (u64 i = sub_start; i + 1 < points; ++i) edge(px[i], py[i], px[i + 1], py[i + 1]);
    edge(px[points - 1], py[points - 1], px[sub_start], py[sub_start]);
    sub_start = points;
    sub_open = 0;
}

void kanten_bauen() {
    // Closes a still-open subpath of two or more points, so rastern also sees its edges.
    if (sub_start + 1 < points) close_path();
}

void rechteck(i64 x, i64 y, i64 w, i64 h) {
    if (w <= 0 || h <= 0) return;
    move_to(x, y);
    line(x + w, y);
    line(x + w, y + h);
    line(x, y + h);
    close_path();
}

void rundeck(i64 x, i64 y, i64 w, i64 h, i64 r) {
    if (w < 1 || h < 1) return;
    // Clamps r into 0..min(w/2, h/2): w = 100, h = 40 and r = 30 give r = 20. An r of 0 draws the
    // plain rectangle.
    r = imin(imin(imax(r, 0), w / 2), h / 2);
    if (r == 0) {
        rechteck(x, y, w, h);
        return;
    }
    i64 R = x + w, B = y + h;
    // Each straight side stops at a tangent point, and corner_arc bends around the box corner to
    // the next one.
    move_to(x + r, y);
    line(R - r, y);
    corner_arc(R - r, y, R, y, R, y + r);
    line(R, B - r);
    corner_arc(R, B - r, R, B, R - r, B);
    line(x + r, B);
    corner_arc(x + r, B, x, B, x, B - r);
    line(x, y + r);
    corner_arc(x, y + r, x, y, x + r, y);
    close_path();
}

void ellipse(i64 cx, i64 cy, i64 rx, i64 ry) {
    if (rx <= 0 || ry <= 0) return;
    // Starts at the top point; each arc uses a bounding-box corner as its corner point.
    move_to(cx, cy - ry);
    corner_arc(cx, cy - ry, cx + rx, cy - ry, cx + rx, cy);
    corner_arc(cx + rx, cy, cx + rx, cy + ry, cx, cy + ry);
    corner_arc(cx, cy + ry, cx - rx, cy + ry, cx - rx, cy);
    corner_arc(cx - rx, cy, cx - rx, cy - ry, cx, cy - ry);
    close_path();
}

void kreis(i64 cx, i64 cy, i64 r) { ellipse(cx, cy, r, r); }

// xs and ys are kstate addresses of n 64-bit coordinates. Each vertex is cut back by rad along
// both neighbouring sides and the cut is joined by corner_arc. rad is at most half of each side,
// so cuts from neighbouring vertices never pass each other: r = 100 with sides of 120 and 300
// gives rad = 60. With r < 1 or a zero-length side, the vertex is kept as it is.
void polygon_round(u64 xs, u64 ys, u64 n, i64 r) {
    if (n < 3) return;
    auto X = [&](u64 i) { return static_cast<i64>(kstate::get(xs, i * 8)); };
    auto Y = [&](u64 i) { return static_cast<i64>(kstate::get(ys, i * 8)); };
    for (u64 i = 0; i < n; ++i) {
        i64 pxi = X(i), pyi = Y(i);
        u64 ia = (i + n - 1) % n, ib = (i + 1) % n;
        i64 dax = X(ia) - pxi, day = Y(ia) - pyi, dbx = X(ib) - pxi, dby = Y(ib) - pyi;
        i64 la = r < 1 ? 0 : root(dax * dax + day * day), lb = r < 1 ? 0 : root(dbx * dbx + dby * dby);
        if (r < 1 || la == 0 || lb == 0) {
            if (i == 0) move_to(pxi, pyi);
            else line(pxi, pyi);
            continue;
        }
        i64 rad = r;
        if (la / 2 < rad) rad = la / 2;
        if (lb / 2 < rad) rad = lb / 2;
        // Moves rad along the unit direction toward each neighbour.
        i64 p1x = pxi + tdiv(dax * rad, la), p1y = pyi + tdiv(day * rad, la);
        i64 p2x = pxi + tdiv(dbx * rad, lb), p2y = pyi + tdiv(dby * rad, lb);
        if (i == 0) move_to(p1x, p1y);
        else line(p1x, p1y);
        corner_arc(p1x, p1y, pxi, pyi, p2x, p2y);
    }
    close_path();
}

u64 path_points() { return points; }
u64 path_edges() { return edges; }
u64 kanten_gesamt() { return edges_total; }
i64 point_x(u64 i) { return px[index_in(i, MAX_POINTS)]; }
i64 point_y(u64 i) { return py[index_in(i, MAX_POINTS)]; }
i64 edge_at(u64 i, u64 word) {
    i = index_in(i, MAX_EDGES);
    // Word 0 to 3 selects x0, y0, x1, y1; any word above 3 also gives y1.
    return word == 0 ? ex0[i] : word == 1 ? ey0[i] : word == 2 ? ex1[i] : ey1[i];
}

// ---- coverage ----

u64 cross_add(u64 count, i64 x, i64 winding) {
    // Insertion step that keeps cross_x ascending. A new x equal to an existing one goes after it.
    // Once MAX_CROSSINGS is reached, further crossings are dropped and count is returned
    // unchanged.
    if (count >= MAX_CROSSINGS) return count;
    u64 i = count;
    for (; i > 0 && cross_x[i - 1] > x; --i) {
        cross_x[i] = cross_x[i - 1];
        cross_w[i] = cross_w[i - 1];
    }
    cross_x[i] = x;
    cross_w[i] = winding;
    return count + 1;
}

void spanne(i64 xa, i64 xb, i64 xo, u64 w) {
    i64 iw = static_cast<i64>(w);
    // Sample k of a row sits at 16k + 8 in 1/64 pixel, and (x + 7) >> 4 gives the first sample at
    // or after x. The range is clamped to the mask columns. For xa = 0, xb = 64 and xo = 0, lo = 0
    // and hi = 4, so row[0] gains 4.
    i64 lo = imax((xa + 7) >> 4, 4 * xo), hi = imin((xb + 7) >> 4, 4 * (xo + iw));
    for (i64 k = lo; k < hi; ++k) {
        i64 p = (k >> 2) - xo;
        if (p >= 0 && p < iw) row[p] += 1;
    }
}

// rule 0 fills by non-zero winding; any other value fills by even-odd. Returns 1 when a mask was
// made and 0 when the path has no edges or no area.
u64 rastern(u64 rule) {
    kanten_bauen();
    cov.w = cov.h = 0;
    if (edges == 0) return 0;
    i64 xmin = ex0[0], xmax = ex0[0], ymin = ey0[0], ymax = ey0[0];
    for (u64 e = 0; e < edges; ++e) {
        xmin = imin(xmin, imin(ex0[e], ex1[e]));
        xmax = imax(xmax, imax(ex0[e], ex1[e]));
        ymin = imin(ymin, imin(ey0[e], ey1[e]));
        ymax = imax(ymax, imax(ey0[e], ey1[e]));
    }
    // Arithmetic shifts floor the box to whole pixels, including negative coordinates, and the
    // ends round up.
    i64 xo = xmin >> 6, yo = ymin >> 6, w = ((xmax + 63) >> 6) - xo, h = ((ymax + 63) >> 6) - yo;
    if (w < 1 || h < 1) return 0;
    // Shapes larger than MAX_SIDE keep only their top-left 256x256 pixels.
    u64 uw = w > 256 ? 256 : static_cast<u64>(w), uh = h > 256 ? 256 : static_cast<u64>(h);
    cov.w = uw;
    cov.h = uh;
    cov.x = xo;
    cov.y = yo;
    for (u64 ry = 0; ry < uh; ++ry) {
        i64 y = yo + static_cast<i64>(ry);
        for (u64 c = 0; c < uw; ++c) row[c] = 0;
        for (i64 s = 0; s < 4; ++s) {
            // Sample lines fall at 8, 24, 40 and 56 of the pixel's 64 units.
            i64 sy = 64 * y + 8 + 16 * s;
            u64 n = 0;
            for (u64 e = 0; e < edges; ++e) {
                i64 lo = imin(ey0[e], ey1[e]), hi = imax(ey0[e], ey1[e]);
                // The half-open test counts a vertex shared by two edges only once; edges going up
                // get winding -1.
                if (lo <= sy && sy < hi)
                    n = cross_add(n, ex0[e] + rdiv((ex1[e] - ex0[e]) * (sy - ey0[e]), ey1[e] - ey0[e]),
                                  ey1[e] < ey0[e] ? -1 : 1);
            }
            if (rule == 0) {
                i64 wind = 0, open = 0;
                for (u64 c = 0; c < n; ++c) {
                    i64 was = wind;
                    wind += cross_w[c];
                    // A span opens where the winding leaves 0 and closes where it returns to 0.
                    if (was == 0 && wind != 0) open = cross_x[c];
                    else if (was != 0 && wind == 0) spanne(open, cross_x[c], xo, uw);
                }
            } else {
                for (u64 c = 0; c + 1 < n; c += 2) spanne(cross_x[c], cross_x[c + 1], xo, uw);
            }
        }
        for (u64 c = 0; c < uw; ++c) {
            i64 v = imin(imax(row[c], 0), 16);
            // Maps 0..16 hits to 0..255 with rounding: 16 gives 255 and 8 gives 128.
            cov.bytes[ry * uw + c] = static_cast<u8>((v * 255 + 8) / 16);
        }
    }
    ++shapes;
    return 1;
}

u64 width() { return cov.w; }
u64 height() { return cov.h; }
i64 ux0() { return cov.x; }
i64 uy0() { return cov.y; }

namespace {
// The byte of mask m at screen pixel (x, y), or 0 outside it.
u64 mask_at(const Mask& m, i64 x, i64 y) {
    i64 cx = x - m.x, cy = y - m.y;
    if (cx < 0 || cy < 0 || cx >= static_cast<i64>(m.w) || cy >= static_cast<i64>(m.h)) return 0;
    return m.bytes[static_cast<u64>(cy) * m.w + static_cast<u64>(cx)];
}
}  // namespace

u64 deckung(i64 x, i64 y) {
    if (cov.w == 0 || cov.h == 0) return 0;
    // x and y are whole screen pixels; outside the clip rectangle, coverage is 0.
    if (clip_on && !(clip_x0 <= x && x < clip_x1 && clip_y0 <= y && y < clip_y1)) return 0;
    u64 a = mask_at(cov, x, y);
    if (!mask_on) return a;
    u64 m = mask_at(mask, x, y);
    // The clip mask caps coverage per pixel, and pixels outside the saved mask read 0.
    return m < a ? m : a;
}

void clip_set(i64 x0, i64 y0, i64 x1, i64 y1) {
    clip_x0 = x0;
    clip_y0 = y0;
    clip_x1 = x1;
    clip_y1 = y1;
    clip_on = 1;
}
void clip_off() { clip_on = 0; }

void clip_path() {
    // With no current mask, the previous clip mask state is kept.
    if (cov.w == 0 || cov.h == 0) return;
    copy_bytes(mask.bytes, cov.bytes, cov.w * cov.h);
    mask.w = cov.w;
    mask.h = cov.h;
    mask.x = cov.x;
    mask.y = cov.y;
    mask_on = 1;
}
void clip_path_off() { mask_on = 0; }

void verlauf_linear(i64 x0, i64 y0, i64 x1, i64 y1, u64 a, u64 b) {
    grad_kind = 1;
    g0 = x0, g1 = y0, g2 = x1, g3 = y1;
    grad_a = a, grad_b = b;
}
void verlauf_radial(i64 cx, i64 cy, i64 r, u64 a, u64 b) {
    grad_kind = 2;
    g0 = cx, g1 = cy, g2 = r, g3 = 0;
    grad_a = a, grad_b = b;
}
void gradient_off() { grad_kind = 0; }

// Blends one channel with t from 0 (all a) to 256 (all b): a = 200, b = 100 and t = 64 give (38400
// + 6400) >> 8 = 175.
u64 kanal(u64 a, u64 b, u64 shift, u64 t) {
    return (((a >> shift) & 255) * (256 - t) + ((b >> shift) & 255) * t) >> 8;
}

// Pixel coordinates are scaled by 64 to match the gradient's units. For a linear gradient, t is
// the point's projection onto start-to-end, scaled so the start is 0 and the end is 256: start
// (0,0), end (640,0) and pixel x = 5 give 320*640*256/409600 = 128. For a radial one, t is the
// distance times 256 over the radius. A zero-length vector or a radius below 1 yields grad_a, and
// t is clamped to 0..256.
u64 gradient_color(i64 x, i64 y, u64 colour) {
    if (grad_kind == 0) return colour;
    i64 t;
    if (grad_kind == 1) {
        i64 dx = g2 - g0, dy = g3 - g1, L = dx * dx + dy * dy;
        if (L == 0) return grad_a;
        t = ((64 * x - g0) * dx + (64 * y - g1) * dy) * 256 / L;
    } else {
        i64 qx = 64 * x - g0, qy = 64 * y - g1, dist = root(qx * qx + qy * qy);
        if (g2 < 1) return grad_a;
        t = dist * 256 / g2;
    }
    u64 ut = static_cast<u64>(imin(imax(t, 0), 256));
    return kanal(grad_a, grad_b, 16, ut) * 65536 + kanal(grad_a, grad_b, 8, ut) * 256 + kanal(grad_a, grad_b, 0, ut);
}

void cache_ablegen(u64 key) {
    // Empty masks and masks over CACHE_BYTES are not stored. The first unused slot is taken,
    // otherwise the slot with the oldest stamp. The position is not stored, and an existing slot
    // with the same key is not looked for.
    if (cov.w == 0 || cov.h == 0 || cov.w * cov.h > CACHE_BYTES) return;
    u64 s = CACHE_SLOTS;
    for (u64 i = 0; i < CACHE_SLOTS && s == CACHE_SLOTS; ++i)
        if (!c_used[i]) s = i;
    if (s == CACHE_SLOTS) {
        s = 0;
        for (u64 i = 1; i < CACHE_SLOTS; ++i)
            if (c_stamp[i] < c_stamp[s]) s = i;
    }
    copy_bytes(c_data[s], cov.bytes, cov.w * cov.h);
    c_key[s] = key;
    c_w[s] = cov.w;
    c_h[s] = cov.h;
    c_used[s] = 1;
    c_stamp[s] = ++c_clock;
}

// A hit needs an equal key and size; the first matching slot wins. Its bytes are restored into cov
// at the caller's x and y, and the slot is stamped as just used.
u64 cache_find(u64 key, u64 w, u64 h, i64 x, i64 y) {
    for (u64 s = 0; s < CACHE_SLOTS; ++s) {
        if (!c_used[s] || c_key[s] != key || c_w[s] != w || c_h[s] != h || w * h > CACHE_BYTES) continue;
        copy_bytes(cov.bytes, c_data[s], w * h);
        cov.w = w;
        cov.h = h;
        cov.x = x;
        cov.y = y;
        c_stamp[s] = ++c_clock;
        ++c_hits;
        return 1;
    }
    ++c_misses;
    return 0;
}

void cache_leeren() {
    // Only frees the slots; the clock and the hit and miss counters keep counting.
    for (u64 s = 0; s < CACHE_SLOTS; ++s) c_used[s] = 0;
}
u64 cache_treffer() { return c_hits; }
u64 cache_error() { return c_misses; }
u64 formen_gerastert() { return shapes; }

// ---- strokes ----

void stroke_width(i64 w) {
    // A negative width is ignored; a width below 2 halves to 0, so strichen then draws nothing.
    if (w >= 0) st_width = w;
}
void stroke_end(i64 style) { st_end = style; }
void stroke_corner(i64 style) { st_corner = style; }

// Turns all current points, as one polyline, into a closed outline. The forward pass offsets each
// segment by half the width to its left; the backward pass walks the segments reversed, which
// offsets onto the other side. close_path then joins both. Zero-length segments are skipped.
void strichen() {
    i64 h = st_width / 2;
    u64 n = points;
    if (h < 1 || n < 2) return;
    for (u64 i = 0; i < n; ++i) {
        sx_[i] = px[i];
        sy_[i] = py[i];
    }
    points = sub_start = sub_open = 0;
    for (u64 pass = 0; pass < 2; ++pass) {
        for (u64 i = 0; i + 1 < n; ++i) {
            u64 ia = pass == 0 ? i : n - 1 - i, ib = pass == 0 ? i + 1 : n - 2 - i;
            i64 ax = sx_[ia], ay = sy_[ia], bx = sx_[ib], by = sy_[ib];
            i64 dx = bx - ax, dy = by - ay, len = root(dx * dx + dy * dy);
            if (len == 0) continue;
            // For (0,0) to (640,0) with h = 32, the offset is (0, 32); walked back, the same
            // segment gets (0, -32).
            i64 ox = -tdiv(dy * h, len), oy = tdiv(dx * h, len);
            if (pass == 0 && i == 0) {
                // Style 2 moves only the very first point back by h along the first segment.
                if (st_end == 2) move_to(ax + ox - tdiv(dx * h, len), ay + oy - tdiv(dy * h, len));
                else move_to(ax + ox, ay + oy);
            } else {
                line(ax + ox, ay + oy);
            }
            line(bx + ox, by + oy);
            // Rounds the join at b toward the next segment's offset start, for every segment
            // except the last.
            if (st_corner == 1 && i + 2 < n) {
                u64 ic = pass == 0 ? i + 2 : n - 3 - i;
                i64 d2x = sx_[ic] - bx, d2y = sy_[ic] - by, len2 = root(d2x * d2x + d2y * d2y);
                if (len2 > 0) corner_arc(bx + ox, by + oy, bx, by, bx - tdiv(d2y * h, len2), by + tdiv(d2x * h, len2));
            }
        }
    }
    close_path();
}

}  // namespace vektor
