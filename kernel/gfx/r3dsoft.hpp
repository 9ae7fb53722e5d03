// The software 3D pipeline: 16.16 fixed point in 64-bit words, a sine table
// built by a rotation recurrence, row-vector matrices, and depth-tested, lit,
// optionally textured triangles drawn into a caller's 32-bit pixel buffer.
// One user at a time (the 3D test stage); no floating point anywhere.
#pragma once
#include "kernel/lib/layout.hpp"
#include "kernel/lib/types.hpp"

namespace r3dsoft {

constexpr i64 ONE = 0x10000;
constexpr i64 FAR_DEPTH = 0x7FFFFFFFFFFFFFFF;

struct State {
    u64 active, colour, width, height, pitch, depth, depth_pages;
    u64 tex, tex_w, tex_h, tex_cmask, tex_rmask;
    i64 lx, ly, lz, diffuse, ambient;
    u64 triangles, vertices, pixels, sine, sine_pages, tex_owned, tex_pages;
    i64 last_brightness;
    i64 mat[3][16];
};
static_assert(__builtin_offsetof(State, last_brightness) == 24 * 8 && sizeof(State) == layout::R3D_STATE_SIZE);

// Field positions for g and s.
namespace at {
constexpr u64 ACTIVE = 0, TEX = 7 * 8, TRIANGLES = 17 * 8, VERTICES = 18 * 8, PIXELS = 19 * 8, SINE = 20 * 8;
}

State& state(Kd kd);
u64 g(Kd kd, u64 field);
void s(Kd kd, u64 field, u64 value);

bool start(Kd kd, u64 pixels, u64 width, u64 height, u64 pitch);
void end(Kd kd);
void clear(Kd kd, u64 colour);
void matrix(Kd kd, u64 slot, u64 src);
void licht(Kd kd, i64 x, i64 y, i64 z, i64 diffuse, i64 ambient);
bool textur(Kd kd, u64 texels, u64 width, u64 height);
void dreieck(Kd kd, u64 tri);
bool aktiv(Kd kd);
u64 dreiecke(Kd kd);
u64 punkte(Kd kd);
u64 bildpunkte(Kd kd);
i64 last_brightness(Kd kd);
void name();
i64 sin_fx(Kd kd, u64 angle);
void sin_tab_bauen(Kd kd);
u64 mat_at(Kd kd, u64 slot);

i64 mget(u64 m, u64 r, u64 c);
void mset(u64 m, u64 r, u64 c, i64 v);
void einheitsmatrix(u64 m);
void mat_mul(u64 out, u64 a, u64 b);
void dreh_x(u64 m, i64 s, i64 c);
void dreh_y(u64 m, i64 s, i64 c);
void verschieben(u64 m, i64 tx, i64 ty, i64 tz);
void proj_set(u64 m, i64 f, i64 aspect, i64 near, i64 far);
void point_draw_matrix(u64 m, i64 x, i64 y, i64 z, u64 out);

i64 fx_mul(i64 a, i64 b);
i64 fx_div(i64 a, i64 b);
i64 root_fx(i64 v);
i64 fx_from_int_s(i64 v);
i64 fx_to_int_s(i64 v);
bool ist_neg(i64 v);
bool slt(i64 a, i64 b);
i64 mul3232(i64 a, i64 b);

i64 helligkeit(Kd kd, u64 tri);
u64 color_on(Kd kd, u64 tri, i64 w0, i64 w1, i64 w2, i64 brightness);
i64 edge(i64 ax, i64 ay, i64 bx, i64 by, i64 px, i64 py);
i64 min3(i64 a, i64 b, i64 c);
i64 max3(i64 a, i64 b, i64 c);
u64 selbsttest(Kd kd);

}  // namespace r3dsoft
