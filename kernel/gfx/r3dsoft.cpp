/*
 * Implements a fixed-point software rasteriser whose whole state sits in one State record inside
 * the kernel data block kd. start allocates the depth buffer and, once only, the sine table, then
 * resets the texture, the light, the counters and the three matrix slots. Callers fill slots 0, 1
 * and 2 with matrix and may set a texture and a light. Each dreieck call then multiplies the slots
 * into one transform, projects three corners, culls, and fills pixels using barycentric depth,
 * colour or texel, and flat lighting. Numbers are 16.16 in 64-bit words, with wrapping sums and
 * sign-magnitude products.
 */
#include "kernel/gfx/r3dsoft.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"

namespace {

// Fixed-point sums and differences wrap in 64 bits, as products do.
i64 add(i64 a, i64 b) { return wrap_add(a, b); }
i64 sub(i64 a, i64 b) { return wrap_sub(a, b); }
// Magnitude as unsigned; for the most negative value the wrapping negation leaves 2^63, which a
// u64 holds.
u64 mag(i64 v) { return v < 0 ? wrap_sub<u64>(0, static_cast<u64>(v)) : static_cast<u64>(v); }
// Puts a sign back on a magnitude, so products and quotients truncate toward zero.
i64 signed_of(u64 m, bool neg) { return neg ? wrap_neg(static_cast<i64>(m)) : static_cast<i64>(m); }

// Page size used to round the depth buffer up to whole frames.
constexpr u64 FRAME = 4096;

// A vertex word of a triangle: corner i, word k (x y z u v r g b -).
i64 vw(u64 tri, u64 i, u64 k) { return static_cast<i64>(kstate::get(tri, (9 * i + k) * 8)); }

// Local 4x4 matrix storage; at() hands its address to the address-based mget/mset, which index it
// row-major, so m[15] is row 3, column 3.
struct Mat {
    i64 m[16];
    u64 at() { return reinterpret_cast<u64>(m); }
};

}  // namespace

namespace r3dsoft {

State& state(Kd kd) { return *reinterpret_cast<State*>(kd + layout::R3D_STATE); }
// g and s treat State as an array of 73 words, which is its size: 25 scalar words plus three
// 16-word matrices. The field is a byte offset such as at::TRIANGLES.
u64 g(Kd kd, u64 field) { return kstate::get(kd + layout::R3D_STATE, index_in(field / 8, 73) * 8); }
void s(Kd kd, u64 field, u64 v) { kstate::set(kd + layout::R3D_STATE, index_in(field / 8, 73) * 8, v); }

// Multiplies magnitudes and drops 16 fraction bits: 0x20000 times 0x30000 is 0x600000000, which
// shifts to 0x60000, so 2.0 times 3.0 gives 6.0.
i64 fx_mul(i64 a, i64 b) { return signed_of(wrap_mul(mag(a), mag(b)) >> 16, (a < 0) != (b < 0)); }
// A zero divisor yields 0 instead of trapping; otherwise the dividend gets 16 extra fraction bits
// before the integer divide.
i64 fx_div(i64 a, i64 b) {
    if (b == 0) return 0;
    return signed_of((mag(a) << 16) / mag(b), (a < 0) != (b < 0));
}
i64 fx_from_int_s(i64 v) { return wrap_mul<i64>(v, ONE); }
// A negative value truncates toward zero (−1.5 gives −1), where an arithmetic shift would floor it
// to −2.
i64 fx_to_int_s(i64 v) { return v >= 0 ? v >> 16 : signed_of(mag(v) >> 16, true); }
bool ist_neg(i64 v) { return v < 0; }
// When the signs match, the unsigned order of the bit patterns equals the signed order; when they
// differ, the negative value is the smaller one.
bool slt(i64 a, i64 b) {
    if ((a < 0) == (b < 0)) return static_cast<u64>(a) < static_cast<u64>(b);
    return a < 0;
}
// Multiplies two 32.32 values and keeps the result in 32.32: each magnitude drops its low 16 bits
// first, so the 64-bit product carries 32 fraction bits.
i64 mul3232(i64 a, i64 b) { return signed_of(wrap_mul(mag(a) >> 16, mag(b) >> 16), (a < 0) != (b < 0)); }

// Newton iteration for a 16.16 square root, which averages the guess with v divided by the guess.
// For v = 4.0 the guesses run 4.0, 2.5, 2.05 and then close in on 2.0. Zero or negative input
// gives 0.
i64 root_fx(i64 v) {
    if (v <= 0) return 0;
    u64 gs = static_cast<u64>(v < ONE ? ONE : v);
    for (int i = 0; i < 8; ++i) {
        // A zero guess would stall the iteration, so it ends here with 0.
        gs = wrap_add(gs, static_cast<u64>(fx_div(v, static_cast<i64>(gs)))) >> 1;
        if (gs == 0) return 0;
    }
    return static_cast<i64>(gs);
}

i64 mget(u64 m, u64 r, u64 c) { return static_cast<i64>(kstate::get(m, (4 * index_in(r, 4) + index_in(c, 4)) * 8)); }
void mset(u64 m, u64 r, u64 c, i64 v) { kstate::set(m, (4 * index_in(r, 4) + index_in(c, 4)) * 8, static_cast<u64>(v)); }

void einheitsmatrix(u64 m) {
    for (u64 r = 0; r < 4; ++r)
        for (u64 c = 0; c < 4; ++c) mset(m, r, c, r == c ? ONE : 0);
}

// out = a times b for row vectors; out must be a different matrix from a and b, because out is
// written while a and b are still being read.
void mat_mul(u64 out, u64 a, u64 b) {
    for (u64 r = 0; r < 4; ++r)
        for (u64 c = 0; c < 4; ++c) {
            i64 sum = 0;
            for (u64 k = 0; k < 4; ++k) sum = add(sum, fx_mul(mget(a, r, k), mget(b, k, c)));
            mset(out, r, c, sum);
        }
}

namespace {
// A turn in the plane of axes i and j.
void turn(u64 m, u64 i, u64 j, i64 sn, i64 cs) {
    // Row-vector rule: new i = i·cs + j·sn and new j = j·cs − i·sn. dreh_y with sn = 1.0 and cs =
    // 0 sends (1,0,0) to (0,0,−1), as the self-test checks.
    einheitsmatrix(m);
    mset(m, i, i, cs);
    mset(m, i, j, wrap_neg(sn));
    mset(m, j, i, sn);
    mset(m, j, j, cs);
}
}  // namespace

void dreh_x(u64 m, i64 sn, i64 cs) { turn(m, 1, 2, sn, cs); }
void dreh_y(u64 m, i64 sn, i64 cs) { turn(m, 0, 2, sn, cs); }

// The translation sits in row 3 because points are row vectors [x y z 1]; the origin moves to (tx,
// ty, tz).
void verschieben(u64 m, i64 tx, i64 ty, i64 tz) {
    einheitsmatrix(m);
    mset(m, 3, 0, tx);
    mset(m, 3, 1, ty);
    mset(m, 3, 2, tz);
    mset(m, 3, 3, ONE);
}

// x is scaled by f/a and y by f. Column 3 copies z into w, so the later divide by w divides by
// depth. Row 2 maps z to z·F/(F−n) − F·n/(F−n), which after the divide is 0 at z = n and 1.0 at z
// = F.
void proj_set(u64 m, i64 f, i64 a, i64 n, i64 F) {
    einheitsmatrix(m);
    mset(m, 0, 0, fx_div(f, a));
    mset(m, 1, 1, f);
    // When F equals n the depth row keeps its identity values, which avoids a zero divisor.
    if (F != n) {
        mset(m, 2, 2, fx_div(F, sub(F, n)));
        mset(m, 3, 2, fx_div(wrap_neg(fx_mul(F, n)), sub(F, n)));
    }
    mset(m, 2, 3, ONE);
    mset(m, 3, 3, 0);
}

// Writes [x y z 1] times m as four words at out; the implicit 1 adds row 3 without a multiply.
void point_draw_matrix(u64 m, i64 x, i64 y, i64 z, u64 out) {
    for (u64 c = 0; c < 4; ++c) {
        i64 v = add(add(add(fx_mul(x, mget(m, 0, c)), fx_mul(y, mget(m, 1, c))), fx_mul(z, mget(m, 2, c))), mget(m, 3, c));
        kstate::set(out, c * 8, static_cast<u64>(v));
    }
}

// Fills 1024 16.16 sine entries, one per 1/1024 of a turn, by repeatedly rotating a 32.32 pair (c,
// sn) through a fixed step. Does nothing while no table is attached.
void sin_tab_bauen(Kd kd) {
    u64 t = state(kd).sine;
    if (t == 0) return;
    // C and S take the places of a rotation's cosine and sine in the recurrence below; c starts at
    // one in 32.32 and sn starts at zero.
    const i64 C = 0xFFFFDFC2, S = 0x01921FB5;
    i64 c = i64(1) << 32, sn = 0;
    for (u64 i = 0; i < 1024; ++i) {
        // Each stored entry drops 16 of the 32 fraction bits, truncating toward zero.
        kstate::set(t, i * 8, static_cast<u64>(sn >= 0 ? sn >> 16 : signed_of(mag(sn) >> 16, true)));
        i64 nc = sub(mul3232(c, C), mul3232(sn, S));
        i64 ns = add(mul3232(c, S), mul3232(sn, C));
        c = nc;
        sn = ns;
    }
    // Pinning the four quarter-turn entries removes the recurrence's accumulated drift, so those
    // angles give exactly 0, 1.0, 0 and −1.0.
    kstate::set(t, 0, 0);
    kstate::set(t, 256 * 8, static_cast<u64>(ONE));
    kstate::set(t, 512 * 8, 0);
    kstate::set(t, 768 * 8, static_cast<u64>(-ONE));
}

// Angles wrap modulo 1024, so a + 256 reads a quarter turn later and gives the cosine of a.
// Returns 0 before the table exists.
i64 sin_fx(Kd kd, u64 a) {
    u64 t = state(kd).sine;
    return t == 0 ? 0 : static_cast<i64>(kstate::get(t, (a & 1023) * 8));
}

u64 mat_at(Kd kd, u64 slot) { return reinterpret_cast<u64>(state(kd).mat[index_in(slot, 3)]); }

// Refuses a null buffer, a zero size, or a pitch shorter than width 32-bit pixels. On any
// allocation failure nothing stays allocated and active stays 0.
bool start(Kd kd, u64 pixels, u64 width, u64 height, u64 pitch) {
    if (pixels == 0 || width == 0 || height == 0 || pitch < 4 * width) return false;
    // A second start gives the first one's depth buffer back rather than losing it.
    end(kd);
    // Eight bytes of depth per pixel, rounded up to frames: 640×480 needs 2,457,600 bytes, which
    // is 600 frames.
    u64 pages = (width * height * 8 + FRAME - 1) / FRAME;
    u64 depth = mem::frame_run(kd, pages);
    if (depth == 0) return false;
    State& st = state(kd);
    // The table survives end, so later starts reuse it.
    if (st.sine == 0) {
        u64 t = mem::frame_run(kd, 2);
        if (t == 0) {
            mem::frame_free_run(kd, depth, pages);
            return false;
        }
        st.sine = t;
        st.sine_pages = 2;
        sin_tab_bauen(kd);
    }
    st.colour = pixels;
    st.width = width;
    st.height = height;
    st.pitch = pitch;
    st.depth = depth;
    st.depth_pages = pages;
    // tex_owned 0 means end will not free a texture attached by textur.
    st.triangles = st.vertices = st.pixels = 0;
    st.tex = st.tex_w = st.tex_h = st.tex_cmask = st.tex_rmask = 0;
    st.tex_owned = st.tex_pages = 0;
    st.lx = 0;
    st.ly = 0;
    st.lz = -ONE;
    st.diffuse = ONE;
    st.ambient = 0x4000;
    for (u64 m = 0; m < 3; ++m) einheitsmatrix(mat_at(kd, m));
    st.active = 1;
    return true;
}

// Returns the depth buffer, and the texture only when tex_owned is set; the sine table is kept.
void end(Kd kd) {
    State& st = state(kd);
    if (!st.active) return;
    if (st.depth != 0) mem::frame_free_run(kd, st.depth, st.depth_pages);
    st.depth = st.depth_pages = 0;
    if (st.tex != 0 && st.tex_owned) mem::frame_free_run(kd, st.tex, st.tex_pages);
    st.tex = 0;
    st.tex_owned = 0;
    st.active = 0;
}

// FAR_DEPTH is the largest i64, so any drawn depth below it passes the depth test.
void clear(Kd kd, u64 colour) {
    const State& st = state(kd);
    if (!st.active) return;
    u32 c = narrow<u32>(colour);
    for (u64 y = 0; y < st.height; ++y) {
        u32* rowp = reinterpret_cast<u32*>(st.colour + y * st.pitch);
        for (u64 x = 0; x < st.width; ++x) rowp[x] = c;
        // Depth rows lie width words apart, while colour rows lie pitch bytes apart.
        arch::fill_words(st.depth + y * st.width * 8, static_cast<u64>(FAR_DEPTH), st.width);
    }
}

// dreieck composes the slots as 0 × 1 × 2, and helligkeit turns normals with slot 0 alone.
void matrix(Kd kd, u64 slot, u64 src) {
    if (slot >= 3) return;
    for (u64 i = 0; i < 16; ++i) state(kd).mat[slot][i] = static_cast<i64>(kstate::get(src, i * 8));
}

void licht(Kd kd, i64 x, i64 y, i64 z, i64 diffuse, i64 ambient) {
    i64 len = root_fx(add(add(fx_mul(x, x), fx_mul(y, y)), fx_mul(z, z)));
    // A zero-length direction leaves the whole previous light in place, including its diffuse and
    // ambient.
    if (len == 0) return;
    State& st = state(kd);
    st.lx = fx_div(x, len);
    st.ly = fx_div(y, len);
    st.lz = fx_div(z, len);
    st.diffuse = diffuse;
    st.ambient = ambient;
}

// Attaches caller-owned texels without copying. Power-of-two sizes let the masks w−1 and h−1 wrap
// coordinates: on a 64-wide texture, column 70 becomes 6.
bool textur(Kd kd, u64 texels, u64 w, u64 h) {
    if (texels == 0 || w == 0 || h == 0 || (w & (w - 1)) != 0 || (h & (h - 1)) != 0) return false;
    State& st = state(kd);
    st.tex = texels;
    st.tex_w = w;
    st.tex_h = h;
    st.tex_cmask = w - 1;
    st.tex_rmask = h - 1;
    return true;
}

bool aktiv(Kd kd) { return state(kd).active != 0; }
u64 dreiecke(Kd kd) { return state(kd).triangles; }
u64 punkte(Kd kd) { return state(kd).vertices; }
u64 bildpunkte(Kd kd) { return state(kd).pixels; }
i64 last_brightness(Kd kd) { return state(kd).last_brightness; }
void name() { serial::puts("software (r3dsoft)"); }

// Gives twice the signed area of a, b, p in 16.16, and its sign tells which side of a→b the point
// p lies on. It changes by ay − by per unit step in px and by bx − ax per unit step in py.
i64 edge(i64 ax, i64 ay, i64 bx, i64 by, i64 px, i64 py) {
    return sub(fx_mul(sub(bx, ax), sub(py, ay)), fx_mul(sub(by, ay), sub(px, ax)));
}

i64 min3(i64 a, i64 b, i64 c) {
    i64 m = slt(b, a) ? b : a;
    return slt(c, m) ? c : m;
}
i64 max3(i64 a, i64 b, i64 c) {
    i64 m = slt(a, b) ? b : a;
    return slt(m, c) ? c : m;
}

// The face normal is the cross product of two corner differences, turned by the 3×3 part of slot 0
// and normalised. Its negated dot product with the light gives full diffuse to a face whose normal
// points against the light direction. The result is ambient plus the diffuse share, capped at 1.0.
i64 helligkeit(Kd kd, u64 tri) {
    const State& st = state(kd);
    i64 ax = sub(vw(tri, 1, 0), vw(tri, 0, 0)), ay = sub(vw(tri, 1, 1), vw(tri, 0, 1)), az = sub(vw(tri, 1, 2), vw(tri, 0, 2));
    i64 bx = sub(vw(tri, 2, 0), vw(tri, 0, 0)), by = sub(vw(tri, 2, 1), vw(tri, 0, 1)), bz = sub(vw(tri, 2, 2), vw(tri, 0, 2));
    i64 n[3] = {sub(fx_mul(ay, bz), fx_mul(az, by)), sub(fx_mul(az, bx), fx_mul(ax, bz)), sub(fx_mul(ax, by), fx_mul(ay, bx))};
    const i64* M = st.mat[0];
    i64 r[3];
    for (u64 c = 0; c < 3; ++c) r[c] = add(add(fx_mul(n[0], M[c]), fx_mul(n[1], M[4 + c])), fx_mul(n[2], M[8 + c]));
    i64 len = root_fx(add(add(fx_mul(r[0], r[0]), fx_mul(r[1], r[1])), fx_mul(r[2], r[2])));
    // A degenerate face has no normal, so it gets ambient light alone.
    if (len == 0) return st.ambient;
    i64 d = wrap_neg(add(add(fx_mul(fx_div(r[0], len), st.lx), fx_mul(fx_div(r[1], len), st.ly)),
                         fx_mul(fx_div(r[2], len), st.lz)));
    if (d < 0) d = 0;
    i64 b = add(st.ambient, fx_mul(d, st.diffuse));
    return static_cast<u64>(b) > static_cast<u64>(ONE) ? ONE : b;
}

namespace {
// Channel 200 at brightness 0x4000 gives 50; the result is clamped at 255.
u64 lit(u64 channel, i64 brightness) {
    u64 v = wrap_mul(channel, static_cast<u64>(brightness)) >> 16;
    return v > 255 ? 255 : v;
}
// u times tex_w·65536, shifted right by 32, equals u·tex_w in whole texels, so u = 0x8000 on a
// 64-wide texture gives column 32. Texels are 32-bit words with red in bits 16–23.
u64 texel(const State& st, u64 u, u64 v) {
    u64 col = (wrap_mul(u, st.tex_w * 65536) >> 32) & st.tex_cmask;
    u64 row = (wrap_mul(v, st.tex_h * 65536) >> 32) & st.tex_rmask;
    return kstate::get32(st.tex + 4 * (row * st.tex_w + col));
}
}  // namespace

u64 color_on(Kd kd, u64 tri, i64 w0, i64 w1, i64 w2, i64 br) {
    const State& st = state(kd);
    auto mix = [&](u64 k) { return add(add(fx_mul(w0, vw(tri, 0, k)), fx_mul(w1, vw(tri, 1, k))), fx_mul(w2, vw(tri, 2, k))); };
    u64 r, gr, b;
    if (st.tex != 0) {
        u64 col = static_cast<u64>(fx_to_int_s(fx_mul(mix(3), fx_from_int_s(static_cast<i64>(st.tex_w))))) & st.tex_cmask;
        u64 row = static_cast<u64>(fx_to_int_s(fx_mul(mix(4), fx_from_int_s(static_cast<i64>(st.tex_h))))) & st.tex_rmask;
        u64 t = kstate::get32(st.tex + 4 * (row * st.tex_w + col));
        r = (t >> 16) & 255, gr = (t >> 8) & 255, b = t & 255;
    } else {
        r = static_cast<u64>(fx_to_int_s(mix(5)));
        gr = static_cast<u64>(fx_to_int_s(mix(6)));
        b = static_cast<u64>(fx_to_int_s(mix(7)));
    }
    return lit(r, br) * 65536 + lit(gr, br) * 256 + lit(b, br);
}

// Draws the 27-word triangle at tri. It projects each corner, culls, clips the pixel box to the
// screen and then steps three edge functions across that box. A pixel inside all three edges and
// nearer than the stored depth gets its depth and colour written. Vertices and pixels are counted
// only for triangles that reach the fill loop.
void dreieck(Kd kd, u64 tri) {
    State& st = state(kd);
    if (!st.active) return;
    st.triangles += 1;
    Mat mv{}, t{};
    mat_mul(mv.at(), mat_at(kd, 0), mat_at(kd, 1));
    mat_mul(t.at(), mv.at(), mat_at(kd, 2));
    i64 sx[3], sy[3], sz[3];
    i64 hw = static_cast<i64>((st.width * 65536) >> 1), hh = static_cast<i64>((st.height * 65536) >> 1);
    for (u64 i = 0; i < 3; ++i) {
        i64 o[4];
        point_draw_matrix(t.at(), vw(tri, i, 0), vw(tri, i, 1), vw(tri, i, 2), reinterpret_cast<u64>(o));
        // A w below 1/256 drops the whole triangle; it is not clipped.
        if (o[3] < 0x100) return;
        // x/w = −1 maps to column 0 and +1 to the full width; y is flipped so that +1 lands on the
        // top row. With width 640, x/w = 0 gives 320.0.
        sx[i] = fx_mul(add(fx_div(o[0], o[3]), ONE), hw);
        sy[i] = fx_mul(sub(ONE, fx_div(o[1], o[3])), hh);
        sz[i] = fx_div(o[2], o[3]);
    }
    i64 area = edge(sx[0], sy[0], sx[1], sy[1], sx[2], sy[2]);
    // With screen y pointing down, only positive area passes; this culls back faces and degenerate
    // triangles.
    if (area <= 0) return;
    // The box reaches one pixel past the maxima; a box wholly off screen returns before any
    // lighting.
    i64 x0 = fx_to_int_s(min3(sx[0], sx[1], sx[2])), y0 = fx_to_int_s(min3(sy[0], sy[1], sy[2]));
    i64 x1 = add(fx_to_int_s(max3(sx[0], sx[1], sx[2])), 1), y1 = add(fx_to_int_s(max3(sy[0], sy[1], sy[2])), 1);
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 < 0 || y1 < 0) return;
    if (static_cast<u64>(x1) > st.width) x1 = static_cast<i64>(st.width);
    if (static_cast<u64>(y1) > st.height) y1 = static_cast<i64>(st.height);
    if (x1 <= x0 || y1 <= y0) return;
    i64 br = helligkeit(kd, tri);
    st.last_brightness = br;
    // The edges are first evaluated at the centre of the box's top-left pixel.
    i64 pxc = add(fx_from_int_s(x0), 0x8000), pyc = add(fx_from_int_s(y0), 0x8000);
    i64 r0 = edge(sx[0], sy[0], sx[1], sy[1], pxc, pyc), r1 = edge(sx[1], sy[1], sx[2], sy[2], pxc, pyc),
        r2 = edge(sx[2], sy[2], sx[0], sy[0], pxc, pyc);
    // One pixel is 1.0 in 16.16, so the per-pixel increments are the plain coordinate differences.
    i64 dx0 = sub(sy[0], sy[1]), dx1 = sub(sy[1], sy[2]), dx2 = sub(sy[2], sy[0]);
    i64 dy0 = sub(sx[1], sx[0]), dy1 = sub(sx[2], sx[1]), dy2 = sub(sx[0], sx[2]);
    u64 ua = static_cast<u64>(area), written = 0;
    for (i64 y = y0; y < y1; ++y) {
        i64 e0 = r0, e1 = r1, e2 = r2;
        u64 rowp = st.colour + static_cast<u64>(y) * st.pitch, rowd = st.depth + static_cast<u64>(y) * st.width * 8;
        for (i64 x = x0; x < x1; ++x, e0 = add(e0, dx0), e1 = add(e1, dx1), e2 = add(e2, dx2)) {
            if (e0 < 0 || e1 < 0 || e2 < 0) continue;
            // Weights are in 16.16: each is the edge opposite a corner divided by the area, and e1
            // lies opposite corner 0. Inside the triangle they sum to about 1.0.
            u64 w[3] = {wrap_mul(static_cast<u64>(e1), u64(65536)) / ua, wrap_mul(static_cast<u64>(e2), u64(65536)) / ua,
                        wrap_mul(static_cast<u64>(e0), u64(65536)) / ua};
            i64 z = 0;
            for (u64 i = 0; i < 3; ++i) z = add(z, signed_of(wrap_mul(mag(sz[i]), w[i]) >> 16, sz[i] < 0));
            u64 ux = static_cast<u64>(x);
            // Smaller depth is nearer; an equal depth is rejected, so the first triangle drawn at
            // a depth keeps the pixel.
            if (z >= static_cast<i64>(kstate::get(rowd, ux * 8))) continue;
            kstate::set(rowd, ux * 8, static_cast<u64>(z));
            u64 r = 0, gr = 0, b = 0;
            if (st.tex != 0) {
                u64 u = 0, v = 0;
                for (u64 i = 0; i < 3; ++i) {
                    // Texture coordinates are weighted as unsigned values, unlike depth.
                    u = wrap_add(u, wrap_mul(static_cast<u64>(vw(tri, i, 3)), w[i]) >> 16);
                    v = wrap_add(v, wrap_mul(static_cast<u64>(vw(tri, i, 4)), w[i]) >> 16);
                }
                u64 tx = texel(st, u, v);
                r = (tx >> 16) & 255, gr = (tx >> 8) & 255, b = tx & 255;
            } else {
                for (u64 i = 0; i < 3; ++i) {
                    r = wrap_add(r, wrap_mul(static_cast<u64>(vw(tri, i, 5)), w[i]) >> 16);
                    gr = wrap_add(gr, wrap_mul(static_cast<u64>(vw(tri, i, 6)), w[i]) >> 16);
                    b = wrap_add(b, wrap_mul(static_cast<u64>(vw(tri, i, 7)), w[i]) >> 16);
                }
                // Vertex colours are 16.16 channels (255 is stored as 255·ONE), and this shift
                // leaves the whole channel value.
                r >>= 16, gr >>= 16, b >>= 16;
            }
            u32 px = narrow<u32>(lit(r, br) * 65536 + lit(gr, br) * 256 + lit(b, br));
            reinterpret_cast<u32*>(rowp)[ux] = px;
            ++written;
        }
        r0 = add(r0, dy0);
        r1 = add(r1, dy1);
        r2 = add(r2, dy2);
    }
    st.pixels += written;
    st.vertices += 3;
}

// Returns a mask of failed checks, 0 when all pass. The sine and turn checks run only once a table
// exists.
u64 selbsttest(Kd kd) {
    u64 bad = 0;
    auto claim = [&](u64 bit, bool ok) {
        if (!ok) bad |= bit;
    };
    bool tab = state(kd).sine != 0;
    claim(0x0001, fx_mul(2 * ONE, 3 * ONE) == 6 * ONE);
    claim(0x0002, fx_mul(-2 * ONE, 3 * ONE) == -6 * ONE);
    claim(0x0004, fx_div(6 * ONE, 3 * ONE) == 2 * ONE);
    i64 r = root_fx(4 * ONE);
    claim(0x0008, r >= 0x1FFC0 && r <= 0x20040);
    if (tab) {
        claim(0x0010, sin_fx(kd, 0) == 0);
        claim(0x0020, sin_fx(kd, 256) == ONE);
        claim(0x0040, sin_fx(kd, 768) == -ONE);
        claim(0x0080, sin_fx(kd, 128) >= 0xB2E8 && sin_fx(kd, 128) <= 0xB734);
    }
    i64 e1 = edge(0, 0, 0, ONE, -ONE, 0), e2 = edge(0, 0, 0, ONE, ONE, 0);
    claim(0x0100, (e1 < 0) != (e2 < 0));
    Mat a{}, b{}, c{};
    einheitsmatrix(a.at());
    einheitsmatrix(b.at());
    mat_mul(c.at(), a.at(), b.at());
    claim(0x0200, c.m[0] == ONE);
    claim(0x0400, c.m[1] == 0);
    claim(0x0800, c.m[15] == ONE);
    i64 o[4];
    verschieben(a.at(), ONE, 2 * ONE, 3 * ONE);
    point_draw_matrix(a.at(), 0, 0, 0, reinterpret_cast<u64>(o));
    claim(0x1000, o[0] == ONE);
    claim(0x2000, o[2] == 3 * ONE);
    if (tab) {
        dreh_y(a.at(), sin_fx(kd, 256), sin_fx(kd, 512));
        point_draw_matrix(a.at(), ONE, 0, 0, reinterpret_cast<u64>(o));
        claim(0x4000, o[0] >= -0x100 && o[0] <= 0x100);
        claim(0x8000, o[2] == -ONE);
    }
    return bad;
}

}  // namespace r3dsoft
