// Glass: the line blur, the prepared (blurred and toned) background behind
// the panel and translucent windows with its one-entry cache, the alpha
// statistics of the panel, the glass reports and the glass self-test that
// window-manager start-up reports.
#include "kernel/arch/cpu.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/wm/wm_intern.hpp"

namespace wm {

namespace {
u32 px_at(u64 base, u64 stride, u64 i) { return *reinterpret_cast<const u32*>(base + i * stride); }
}  // namespace

// A box blur of n pixels stride bytes apart with the edge pixels repeated;
// the division is a multiply by the reciprocal 2^24 / (2r + 1) rounded up.
void blur_line(u64 src, u64 dst, u64 stride, u64 n, u64 r) {
    if (n == 0 || r == 0) return;
    u64 k = ((1ull << 24) + 2 * r) / (2 * r + 1);
    u64 sum[3] = {0, 0, 0};
    auto add = [&](u32 p, bool plus, u64 times) {
        for (u64 c = 0; c < 3; ++c) {
            u64 v = (p >> (8 * c) & 0xFF) * times;
            sum[c] = plus ? sum[c] + v : sum[c] - v;
        }
    };
    add(px_at(src, stride, 0), true, r + 1);
    for (u64 i = 1; i <= r; ++i) add(px_at(src, stride, i < n ? i : n - 1), true, 1);
    for (u64 i = 0; i < n; ++i) {
        u64 out = 0;
        for (u64 c = 0; c < 3; ++c) out |= (sum[c] * k >> 24) << (8 * c);
        *reinterpret_cast<u32*>(dst + i * stride) = static_cast<u32>(out);
        add(px_at(src, stride, i + r + 1 < n ? i + r + 1 : n - 1), true, 1);
        add(px_at(src, stride, i >= r ? i - r : 0), false, 1);
    }
}

u64 selftest_glas_max() { return 9; }

// The claims of the glass rule and the line blur; the arrays come from one
// frame given back afterwards.
u64 selftest_glas(Kd kd) {
    u64 ok = 0;
    ok += glass_mix(0, 0x204060, 0x204060, 100, 0) == 0x204060;
    ok += glass_mix(0x112233, 0x204060, 0x204060, 0, 0) == 0x112233;
    ok += glass_mix(0x707070, 0x808080, 0x808080, 50, 0) == 0x787878;
    ok += glass_mix(0, 0xFFFFFF, 0x202020, 20, 0) == 0xFFFFFF;
    u64 frame = mem::frame_run(kd, 1);
    if (frame != 0) {
        u64 bg = frame, scratch = frame + 2048;
        for (u64 i = 0; i < 64; ++i) *reinterpret_cast<u32*>(bg + 4 * i) = i < 32 ? 0 : 0xC8C8C8;
        blur_line(bg, scratch, 4, 64, 4);
        ok += (*reinterpret_cast<u32*>(scratch + 4 * 32) & 0xFF) == 111;
        for (u64 i = 0; i < 512; ++i) *reinterpret_cast<u32*>(bg + 4 * i) = 0;
        for (u64 i = 0; i < 64; ++i) *reinterpret_cast<u32*>(bg + 32 * i) = i < 32 ? 0 : 0xC8C8C8;
        blur_line(bg, scratch, 32, 64, 4);
        ok += (*reinterpret_cast<u32*>(scratch + 32 * 32) & 0xFF) == 111;
        mem::frame_free_run(kd, frame, 1);
    }
    ok += glass_mix(0, 0xFFFFFF, 0xFFFFFF, 20, 40) == 0xD8D8D8;
    for (u64 round = 0; round < 2; ++round)
        ok += glass_mix(0, 0xFFFFFF, 0xFFFFFF, 20, 0) == 0x333333 && glass_mix(0, 0x1FFFFFF, 0xFFFFFF, 20, 0) == 0xFFFFFF;
    return ok;
}

void glastest_say(Kd kd) {
    u64 n = selftest_glas(kd);
    reinterpret_cast<u64*>(kd + layout::WM4_GLASS_WORDS)[13] = n;
    glob(kd).glass_state = 0;
    serial::puts("wm: glastest ");
    serial::dec(n);
    serial::puts(" / ");
    serial::dec(selftest_glas_max());
    serial::nl();
}

}  // namespace wm

// ---- the prepared glass background and its cache ----

namespace wm {

namespace {
// Glass words: generation at fill, the key, the timings and counters, the
// self-test result and the buffer run.
enum : u64 { GEN = 0, KX = 1, KY = 2, KW = 3, KH = 4, KR = 5, TOTAL = 6, RUNS = 7, LONGEST = 8, LAST = 9,
             ANSWERS = 10, CALLS = 11, PACE = 12, TEST = 13, BUF = 14 };
// Statistics of the panel's glass: on, pixels, alpha sum, largest alpha, raised.
enum : u64 { S_ON = 0, S_PX = 1, S_SUM = 2, S_MAX = 3, S_RAISED = 4 };
constexpr u64 MAX_PX = 460800, MAX_W = 3840;
constexpr u64 BUF_FRAMES = MAX_PX * 4 / 4096;

u64* gw(Kd kd) { return reinterpret_cast<u64*>(kd + layout::WM4_GLASS_WORDS); }
u64* st(Kd kd) { return reinterpret_cast<u64*>(kd + layout::WM4_GLASS_STATS); }
i64* said(Kd kd) { return reinterpret_cast<i64*>(kd + layout::WM4_FRAME_SAID); }

// The background and scratch arrays: one run taken at the first
// preparation and kept, so no frame is spent before glass is used.
u64 buffers(Kd kd) {
    u64* w = gw(kd);
    if (w[BUF] == 0) w[BUF] = mem::frame_run(kd, 2 * BUF_FRAMES);
    return w[BUF];
}

u64 chan(u64 p, u64 c) { return p >> (8 * c) & 0xFF; }
u64 absdiff(u64 a, u64 b) { return a > b ? a - b : b - a; }

char hex_text[7];
}  // namespace

const char* glas_hex6(u64 v) {
    for (u64 i = 0; i < 6; ++i) hex_text[i] = "0123456789abcdef"[v >> (20 - 4 * i) & 0xF];
    hex_text[6] = 0;
    return hex_text;
}

u64 glass_mix_at(Kd kd, u64 b, u64 p, u64 g, u64 A, u64 m) {
    if (A >= 100) return p;
    if ((p >> 24 & 0xFF) == 1) return p & 0xFFFFFF;
    u64 d = 0;
    for (u64 c = 0; c < 3; ++c) d += absdiff(chan(p, c), chan(g, c));
    if (d > 96) d = 96;
    u64 a = A + (100 - A) * d / 96;
    u64* s = kd != 0 && st(kd)[S_ON] != 0 ? st(kd) : nullptr;
    if (m != 0) {
        u64 D = absdiff(hell_von(b), hell_von(g));
        if (D > m) {
            u64 v = 100 - m * 100 / D;
            if (v > a) {
                a = v;
                if (s != nullptr) s[S_RAISED] += 1;
            }
        }
    }
    if (s != nullptr) {
        s[S_PX] += 1;
        s[S_SUM] += a;
        if (a > s[S_MAX]) s[S_MAX] = a;
    }
    return blend(b & 0xFFFFFF, p & 0xFFFFFF, a * 255 / 100);
}

void glass_stat_an(Kd kd, bool on) { st(kd)[S_ON] = on ? 1 : 0; }
u64 tb_alpha_hoch(Kd kd) { return st(kd)[S_RAISED]; }
u64 tb_alpha_ist(Kd kd) {
    u64 want = form_or(kd, 15, 100), n = st(kd)[S_PX];
    if (n == 0) return want;
    u64 mean = st(kd)[S_SUM] / n;
    return mean > want ? mean : want;
}

void glass_blur(Kd kd, u64 w, u64 h, u64 r) {
    u64 bg = buffers(kd);
    if (r == 0 || bg == 0) return;
    u64 scratch = bg + BUF_FRAMES * 4096, row = w * 4;
    for (u64 y = 0; y < h; ++y) blur_line(bg + y * row, scratch + y * row, 4, w, r);
    for (u64 x = 0; x < w; ++x) blur_line(scratch + x * 4, bg + x * 4, row, h, r);
    for (u64 y = 0; y < h; ++y) blur_line(bg + y * row, scratch + y * row, 4, w, r);
}

// A rectangle that passes the right or bottom edge of the screen is
// prepared for its part on the screen, kept at the row stride of the whole
// width so that the painter's offsets hold; the columns and rows beyond the
// edge are never painted, so they are left as they are.
u64 glass_prepare(Kd kd, i64 x, i64 y, u64 w, u64 h, u64 r) {
    if (r == 0 || w == 0 || h == 0 || w > MAX_W || h > MAX_PX / w || x < 0 || y < 0) return 0;
    const Globals& g = glob(kd);
    u64 ux = static_cast<u64>(x), uy = static_cast<u64>(y);
    u64 sw = g.screen_w < fb::width(kd) ? g.screen_w : fb::width(kd);
    u64 sh = g.screen_h < fb::height(kd) ? g.screen_h : fb::height(kd);
    if (ux >= sw || uy >= sh) return 0;
    u64 vw = ux + w > sw ? sw - ux : w, vh = uy + h > sh ? sh - uy : h;
    u64 bg = buffers(kd);
    if (bg == 0) return 0;
    u64* k = gw(kd);
    k[CALLS] += 1;
    bool valid = g.glass_state != 0;
    if (valid && k[KX] == ux && k[KY] == uy && k[KW] == w && k[KH] == h && k[KR] == r && k[GEN] == g.glass_gen) {
        k[ANSWERS] += 1;
        k[PACE] += 1;
        if (k[PACE] > 59) {
            k[PACE] = 0;
            glas_say(kd);
        }
        return bg;
    }
    u64 t0 = time_::tsc();
    u64 src = fb::draw_at(kd) + uy * fb::pitch(kd) + ux * 4;
    for (u64 row = 0; row < vh; ++row) copy_words(bg + row * vw * 4, src + row * fb::pitch(kd), vw * 4 / 8);
    if (vw % 2 != 0)
        for (u64 row = 0; row < vh; ++row)
            reinterpret_cast<u32*>(bg)[row * vw + vw - 1] =
                reinterpret_cast<const u32*>(src + row * fb::pitch(kd))[vw - 1];
    glass_blur(kd, vw, vh, r);
    bool dark = hell_von(form(kd, 17)) < 128;
    const u32* sc = reinterpret_cast<const u32*>(bg + BUF_FRAMES * 4096);
    u32* out = reinterpret_cast<u32*>(bg);
    for (u64 row = 0; row < vh; ++row)
        for (u64 col = 0; col < vw; ++col) {
            u64 p = sc[row * vw + col], v = 0;
            for (u64 c = 0; c < 3; ++c) {
                u64 ch = chan(p, c);
                ch = dark ? (ch > 24 ? ch - 24 : 0) : (ch + 24 > 255 ? 255 : ch + 24);
                v |= ch << (8 * c);
            }
            out[row * w + col] = static_cast<u32>(v);
        }
    bool changed = !valid || k[KW] != w || k[KH] != h || k[KR] != r;
    k[KX] = ux, k[KY] = uy, k[KW] = w, k[KH] = h, k[KR] = r;
    k[GEN] = g.glass_gen;
    glob(kd).glass_state = 1;
    u64 khz = time_::khz(kd), t1 = time_::tsc();
    if (khz >= 1000 && t1 > t0) {
        u64 t = (t1 - t0) / (khz / 1000);
        k[TOTAL] += t;
        k[RUNS] += 1;
        k[LAST] = t;
        if (t > k[LONGEST]) k[LONGEST] = t;
    }
    k[PACE] += 1;
    if (changed || k[PACE] > 59) {
        k[PACE] = 0;
        glas_say(kd);
    }
    return bg;
}

void glass_touch(Kd kd, u64 slot) {
    Globals& g = glob(kd);
    if (g.glass_state == 0) return;
    u64 p = panel_win(kd);
    if (p != NONE && p == slot) return;
    bool raise = p == NONE || !valid(kd, slot);
    if (!raise) {
        const Win& a = win(kd, slot);
        const Win& b = win(kd, p);
        i64 ax1 = a.x + static_cast<i64>(outer_w(kd, slot)), ay1 = a.y + static_cast<i64>(outer_h(kd, slot));
        i64 bx1 = b.x + static_cast<i64>(outer_w(kd, p)), by1 = b.y + static_cast<i64>(outer_h(kd, p));
        raise = a.x < bx1 && b.x < ax1 && a.y < by1 && b.y < ay1;
    }
    if (raise) g.glass_gen += 1;
}

void glass_start(Kd kd) {
    glastest_say(kd);
    Globals& g = glob(kd);
    g.glass_gen = 1;
    g.glass_state = g.panel_growths = 0;
    u64* k = gw(kd);
    k[ANSWERS] = k[CALLS] = k[TOTAL] = k[LONGEST] = k[LAST] = k[RUNS] = k[PACE] = 0;
    said(kd)[0] = -1;
}

u64 glas_us(Kd kd) { return gw(kd)[LAST]; }
u64 glas_us_max(Kd kd) { return gw(kd)[LONGEST]; }
u64 glas_runs(Kd kd) { return gw(kd)[RUNS]; }
u64 glass_hits(Kd kd) { return gw(kd)[ANSWERS]; }
u64 glass_calls(Kd kd) { return gw(kd)[CALLS]; }
u64 panel_grows(Kd kd) { return glob(kd).panel_growths; }

void glas_say(Kd kd) {
    const u64* k = gw(kd);
    serial::puts("wm: glas r="), serial::dec(k[KR]);
    serial::puts(" px="), serial::dec(k[KW] * k[KH]);
    serial::puts(" us="), serial::dec(k[LAST]);
    serial::puts(" max="), serial::dec(k[LONGEST]);
    serial::puts(" cache="), serial::dec(k[ANSWERS]);
    serial::puts("/"), serial::dec(k[CALLS]);
    serial::puts(" key="), serial::puts(glas_hex6(form(kd, 17)));
    serial::nl();
}

void rahmen_say(Kd kd, i64 x, i64 y, i64 w, i64 h, i64 r) {
    if (x < 0 || y < 0 || w < 1 || h < 1) return;
    i64* l = said(kd);
    if (l[0] == x && l[1] == y && l[2] == w && l[3] == h && l[4] == r) return;
    l[0] = x, l[1] = y, l[2] = w, l[3] = h, l[4] = r;
    // Printed in parts: no program's line may land inside it.
    serial::LineHold hold(cpu::here(kd));
    serial::puts("wm: rahmen x="), say_i(x);
    serial::puts(" y="), say_i(y);
    serial::puts(" w="), say_i(w);
    serial::puts(" h="), say_i(h);
    serial::puts(" r="), say_i(r);
    serial::nl();
}

void glas_alpha_say(Kd kd) {
    const u64* s = st(kd);
    serial::puts("wm: glas alpha_soll="), serial::dec(form_or(kd, 15, 100));
    serial::puts(" alpha_ist="), serial::dec(tb_alpha_ist(kd));
    serial::puts(" alpha_max="), serial::dec(s[S_MAX]);
    serial::puts(" hoch="), serial::dec(s[S_RAISED]);
    serial::puts(" px="), serial::dec(s[S_PX]);
    serial::nl();
}

void glas_bericht(Kd kd) {
    glas_alpha_say(kd);
    schlieren_say(kd);
    if (gw(kd)[CALLS] != 0) glas_say(kd);
}

}  // namespace wm
