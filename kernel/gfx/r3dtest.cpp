/*
 * Runs the 3D test stage when the command contains "r3d". It takes the graphics draw buffer,
 * starts the software pipeline and reports its self-test. It then builds a checkerboard texture
 * and a cube mesh in newly allocated frames and times 60 rotating frames against the TSC, printing
 * results over serial. The texture and mesh addresses are kept as scene words reached through g
 * and s.
 */
#include "kernel/gfx/r3dtest.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/x86_64/pit.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/gfx/r3dsoft.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"

namespace {

using r3dsoft::ONE;

void line(const char* text) {
    r3dtest::tag();
    serial::puts(text);
    serial::nl();
}

// Frame i turns the cube by 8 table steps per frame, wrapping at 1024.
void frame(Kd kd, u64 i, u64 w, u64 h) {
    r3dsoft::clear(kd, r3dtest::BACKGROUND);
    r3dtest::wuerfel_malen(kd, (8 * i) % 1024, w, h);
}

}  // namespace

namespace r3dtest {

// Offsets are byte offsets from layout::R3D_SCENE, such as TEXTUR and WUERFEL.
u64 g(Kd kd, u64 off) { return kstate::get(kd + layout::R3D_SCENE, off); }
void s(Kd kd, u64 off, u64 v) { kstate::set(kd + layout::R3D_SCENE, off, v); }

void tag() { serial::puts("r3d: "); }

// The same plain substring search as the framebuffer's option words.
u64 find(u64 text, const char* word, u64 len) { return fb::find(text, word, len); }
// Any command containing "r3dhold" also contains "r3d", so holding implies running.
bool wanted(u64 cmd) { return find(cmd, "r3d", 3) != 0; }
bool wants_hold(u64 cmd) { return find(cmd, "r3dhold", 7) != 0; }

bool screen_of(Kd kd, Screen& scr) {
    if (!gfx::ready(kd)) return false;
    scr = Screen{gfx::fb_draw_at(kd), gfx::width(kd), gfx::height(kd), gfx::fb_pitch(kd)};
    return true;
}

// The pipeline writes pixels directly, so the whole screen is marked dirty before the flush.
void present(Kd kd) {
    gfx::dirty_all(kd);
    gfx::flush(kd);
}

// Writes one 9-word corner (x y z u v r g b and a zero pad) at index i, the layout that dreieck
// reads.
void set_corner(u64 list, u64 i, i64 x, i64 y, i64 z, i64 u, i64 v, i64 r, i64 gr, i64 b) {
    const i64 w[9] = {x, y, z, u, v, r, gr, b, 0};
    for (u64 k = 0; k < 9; ++k) kstate::set(list, (9 * i + k) * 8, static_cast<u64>(w[k]));
}

// Splits quad p0..p3 into triangles p0 p1 p2 and p0 p2 p3, with texture corners (0,0), (1,0),
// (1,1) and (0,1). Whole-unit coordinates are scaled to 16.16. Returns the next free corner index,
// i + 6.
u64 area(u64 list, u64 i, const i64* p0, const i64* p1, const i64* p2, const i64* p3, i64 r, i64 gr, i64 b) {
    const i64* p[6] = {p0, p1, p2, p0, p2, p3};
    const i64 uv[6][2] = {{0, 0}, {ONE, 0}, {ONE, ONE}, {0, 0}, {ONE, ONE}, {0, ONE}};
    for (u64 k = 0; k < 6; ++k)
        set_corner(list, i + k, p[k][0] * ONE, p[k][1] * ONE, p[k][2] * ONE, uv[k][0], uv[k][1], r, gr, b);
    return i + 6;
}

// 64×64 texels of 4 bytes fill exactly 4 frames; every eighth row and column is a dark line
// between alternating 8-texel squares.
u64 textur_bauen(Kd kd) {
    u64 t = mem::frame_run(kd, 4);
    if (t == 0) return 0;
    for (u64 y = 0; y < 64; ++y)
        for (u64 x = 0; x < 64; ++x) {
            u32 c = (x % 8 == 0 || y % 8 == 0) ? 0x101010u : ((x / 8 + y / 8) % 2 == 0 ? 0x204880u : 0xE8E8E8u);
            reinterpret_cast<u32*>(t)[y * 64 + x] = c;
        }
    s(kd, TEXTUR, t);
    s(kd, TEXTUR_FRAMES, 4);
    return t;
}

// 36 corners of 72 bytes make 2592 bytes, which fits in one frame; the white vertex colours matter
// only when no texture is set.
u64 wuerfel_bauen(Kd kd) {
    u64 list = mem::frame_run(kd, 1);
    if (list == 0) return 0;
    static const i64 faces[6][4][3] = {
        {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1}}, {{1, -1, 1}, {-1, -1, 1}, {-1, 1, 1}, {1, 1, 1}},
        {{-1, -1, 1}, {-1, -1, -1}, {-1, 1, -1}, {-1, 1, 1}}, {{1, -1, -1}, {1, -1, 1}, {1, 1, 1}, {1, 1, -1}},
        {{-1, 1, -1}, {1, 1, -1}, {1, 1, 1}, {-1, 1, 1}},     {{-1, -1, 1}, {1, -1, 1}, {1, -1, -1}, {-1, -1, -1}},
    };
    u64 i = 0;
    for (const auto& f : faces) i = area(list, i, f[0], f[1], f[2], f[3], 255 * ONE, 255 * ONE, 255 * ONE);
    s(kd, WUERFEL, list);
    s(kd, WUERFEL_FRAMES, 1);
    return list;
}

// The cube is built only after the texture succeeds.
bool bauen(Kd kd) { return textur_bauen(kd) != 0 && wuerfel_bauen(kd) != 0; }

// Does nothing while the WUERFEL word is 0. The y turn uses angle a and the x turn uses 3a/7, with
// a + 256 supplying each cosine. The view pushes the cube 4 units along z, and the aspect ratio is
// w/h in 16.16.
void wuerfel_malen(Kd kd, u64 a, u64 w, u64 h) {
    u64 list = g(kd, WUERFEL);
    if (list == 0) return;
    i64 ry[16] = {}, rx[16] = {}, model[16] = {}, view[16] = {}, proj[16] = {};
    auto at = [](i64* m) { return reinterpret_cast<u64>(m); };
    r3dsoft::dreh_y(at(ry), r3dsoft::sin_fx(kd, a), r3dsoft::sin_fx(kd, a + 256));
    u64 b = 3 * a / 7;
    r3dsoft::dreh_x(at(rx), r3dsoft::sin_fx(kd, b), r3dsoft::sin_fx(kd, b + 256));
    r3dsoft::mat_mul(at(model), at(ry), at(rx));
    r3dsoft::matrix(kd, 0, at(model));
    r3dsoft::verschieben(at(view), 0, 0, 4 * ONE);
    r3dsoft::matrix(kd, 1, at(view));
    r3dsoft::proj_set(at(proj), ONE, static_cast<i64>((w << 16) / h), 0x1999, 100 * ONE);
    r3dsoft::matrix(kd, 2, at(proj));
    // 12 triangles of 27 words each.
    for (u64 t = 0; t < 12; ++t) r3dsoft::dreieck(kd, list + t * 27 * 8);
}

// TSC cycles per millisecond, over 10 ms of PIT channel 2 (11932 counts at
// 1,193,182 Hz); the speaker and gate bits go back as they were.
u64 khz_messen(Kd) {
    u8 gate = pit::arm(11932);
    u64 t0 = arch::cycles();
    bool done = false;
    for (u64 i = 0; i < 20000000 && !done; ++i) done = pit::ended();
    u64 t1 = arch::cycles();
    pit::restore(gate);
    // A timer that never ends within the poll bound, or a counter that never moves, gives 0, and a
    // 0 later skips every timing step.
    if (!done || t1 == t0) return 0;
    return wrap_sub(t1, t0) / 10;
}

// Cycles per frame divided by cycles per millisecond gives milliseconds. Working with quotient and
// remainder keeps the multiply by 10^6 small: 3,000,000 cycles at 3,000,000 kHz gives 1,000,000
// ns.
u64 ns_von(u64 ticks, u64 count, u64 khz) {
    if (count == 0 || khz == 0) return 0;
    u64 c = ticks / count;
    return (c / khz) * 1000000 + ((c % khz) * 1000000) / khz;
}

u64 messen(Kd kd, u64 n, u64 khz, u64 w, u64 h) {
    if (n == 0 || khz == 0) return 0;
    u64 t0 = arch::cycles();
    for (u64 i = 0; i < n; ++i) frame(kd, i, w, h);
    u64 t1 = arch::cycles();
    if (t1 == t0) return 0;
    return ns_von(wrap_sub(t1, t0), n, khz);
}

// Prints v as hundredths, so 5999 prints as 59.99.
void dezimal2(u64 v) {
    serial::dec(v / 100);
    serial::put('.');
    serial::put(static_cast<u8>('0' + (v % 100) / 10));
    serial::put(static_cast<u8>('0' + v % 10));
}

void line_measure(Kd kd, u64 w, u64 h, u64 ns, u64 n) {
    tag();
    serial::puts("mess  ");
    serial::dec(w);
    serial::put('x');
    serial::dec(h);
    serial::puts("  ns/bild=");
    serial::dec(ns);
    serial::puts("  fps=");
    if (ns == 0) serial::puts("0");
    else dezimal2(100000000000ull / ns);
    serial::puts("  bilder=");
    serial::dec(n);
    serial::puts("  bildpunkte=");
    serial::dec(r3dsoft::bildpunkte(kd));
    serial::nl();
}

// Times n clears alone and then n full frames, and reports the difference as rasterising time,
// floored at 0.
void teilzeiten(Kd kd, u64 khz, u64 n, u64 w, u64 h) {
    if (khz == 0 || n == 0) return;
    u64 t0 = arch::cycles();
    for (u64 i = 0; i < n; ++i) r3dsoft::clear(kd, BACKGROUND);
    u64 t1 = arch::cycles(), t2 = arch::cycles();
    for (u64 i = 0; i < n; ++i) frame(kd, i, w, h);
    u64 t3 = arch::cycles();
    u64 clear = ns_von(wrap_sub(t1, t0), n, khz), full = ns_von(wrap_sub(t3, t2), n, khz);
    tag();
    serial::puts("teil  loeschen=");
    serial::dec(clear);
    serial::puts("  rastern=");
    serial::dec(full > clear ? full - clear : 0);
    serial::puts(" ns");
    serial::nl();
}

void hold(Kd) {
    line("ANGEHALTEN. Der Wuerfel bleibt so stehen.");
    line("Fuer das Bildschirmfoto. Rechner ausschalten.");
    machine::halt_forever();
}

// start must come before selbsttest, whose sine checks need the table, and before bauen; a failed
// build calls end so the depth buffer goes back. The frame at angle 128 is presented before end,
// and end leaves the colour pixels alone, so the picture stays.
void run(Kd kd, u64 cmd, const Screen& scr) {
    u64 w = scr.width, h = scr.height;
    if (!r3dsoft::start(kd, scr.pixels, w, h, scr.pitch)) {
        line("kein Speicher fuer Tiefenpuffer/Textur");
        return;
    }
    tag();
    serial::puts("backend=");
    r3dsoft::name();
    serial::nl();
    u64 bad = r3dsoft::selbsttest(kd);
    if (bad == 0) {
        line("selbsttest ALLE OK");
    } else {
        tag();
        serial::puts("selbsttest fehler=");
        serial::hex(bad);
        serial::nl();
    }
    if (!bauen(kd)) {
        line("kein Speicher fuer Tiefenpuffer/Textur");
        r3dsoft::end(kd);
        return;
    }
    r3dsoft::textur(kd, g(kd, TEXTUR), 64, 64);
    r3dsoft::licht(kd, -0x5555, -0x8000, -0x10000, 0x10000, 0x4000);
    r3dsoft::clear(kd, BACKGROUND);
    wuerfel_malen(kd, 0, w, h);
    u64 khz = khz_messen(kd);
    u64 ns = messen(kd, 60, khz, w, h);
    line_measure(kd, w, h, ns, 60);
    teilzeiten(kd, khz, 60, w, h);
    r3dsoft::clear(kd, BACKGROUND);
    wuerfel_malen(kd, 128, w, h);
    present(kd);
    r3dsoft::end(kd);
    if (wants_hold(cmd)) hold(kd);
}

void stage(Kd kd, u64 cmd) {
    if (!wanted(cmd)) return;
    Screen scr{};
    if (!screen_of(kd, scr)) {
        line("kein Bildschirm -- der Rasterer braucht einen");
        return;
    }
    run(kd, cmd, scr);
}

}  // namespace r3dtest
