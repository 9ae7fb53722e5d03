// Vector drawing: one path of points and subpaths in 1/64 pixel, flattened
// into straight edges, strokes turned into outlines, 4x4-sampled coverage
// masks under the non-zero or even-odd rule, a clip rectangle and clip mask,
// two-colour gradients and a small cache of masks. All state is the module's
// own; one caller at a time.
#pragma once
#include "kernel/lib/types.hpp"

namespace vektor {

constexpr u64 MAX_POINTS = 640, MAX_EDGES = 640, MAX_CROSSINGS = 640;
constexpr u64 MAX_SIDE = 256, CACHE_SLOTS = 24, CACHE_BYTES = 4096;

// Paths.
void path_new();
void move_to(i64 x, i64 y);
void line(i64 x, i64 y);
void quad(i64 cx, i64 cy, i64 x, i64 y);
void kubik(i64 c1x, i64 c1y, i64 c2x, i64 c2y, i64 x, i64 y);
void corner_arc(i64 sx, i64 sy, i64 kx, i64 ky, i64 ex, i64 ey);
void close_path();
void kanten_bauen();
void rechteck(i64 x, i64 y, i64 w, i64 h);
void rundeck(i64 x, i64 y, i64 w, i64 h, i64 r);
void ellipse(i64 cx, i64 cy, i64 rx, i64 ry);
void kreis(i64 cx, i64 cy, i64 r);
void polygon_round(u64 xs, u64 ys, u64 n, i64 r);
void point(i64 x, i64 y);
void edge(i64 x0, i64 y0, i64 x1, i64 y1);
u64 path_points();
u64 path_edges();
u64 kanten_gesamt();
i64 point_x(u64 i);
i64 point_y(u64 i);
i64 edge_at(u64 i, u64 word);
i64 imin(i64 a, i64 b);
i64 imax(i64 a, i64 b);
i64 iabs(i64 v);
i64 tdiv(i64 a, i64 b);
i64 rdiv(i64 a, i64 b);
i64 root(i64 n);

// Coverage, clipping, gradients, cache.
u64 rastern(u64 rule);
u64 width();
u64 height();
i64 ux0();
i64 uy0();
u64 deckung(i64 x, i64 y);
void clip_set(i64 x0, i64 y0, i64 x1, i64 y1);
void clip_off();
void clip_path();
void clip_path_off();
void verlauf_linear(i64 x0, i64 y0, i64 x1, i64 y1, u64 a, u64 b);
void verlauf_radial(i64 cx, i64 cy, i64 r, u64 a, u64 b);
void gradient_off();
u64 gradient_color(i64 x, i64 y, u64 colour);
u64 kanal(u64 a, u64 b, u64 shift, u64 t);
void cache_ablegen(u64 key);
u64 cache_find(u64 key, u64 w, u64 h, i64 x, i64 y);
void cache_leeren();
u64 cache_treffer();
u64 cache_error();
u64 formen_gerastert();
u64 cross_add(u64 count, i64 x, i64 winding);
void spanne(i64 xa, i64 xb, i64 x_origin, u64 w);

// Strokes.
void stroke_width(i64 w);
void stroke_end(i64 style);
void stroke_corner(i64 style);
void strichen();

}  // namespace vektor
