/*
 * Runs the framebuffer's self-tests on the live drawing state and returns how many checks held.
 * selftest draws and reads back pixels, a fill, a line, a blit, a font row, one character and a
 * scroll. selftest2 switches rotation, colour table, logical size and scale, presents and reads
 * the panel, then restores the settings it saved. selftest3 checks blending and its counters, and
 * selftest4 the sizing helpers and the fbres= parser. Each *_max gives the number of claim calls
 * in its test, the most it can return. beat paints a 56 by 56 square near the right edge at mid
 * height.
 */
#include "kernel/gfx/fb.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/gfx/fb_local.hpp"
#include "kernel/gfx/font.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"

namespace fb {

using local::px;

// ---- Self-test ----

u64 selftest_max() { return 13; }

u64 selftest(Kd kd) {
    State& s = st(kd);
    if (s.ready == 0) return 0;
    // Bits 1 to 13 start set, one per check; claim clears a check's bit and counts it, so each
    // failed check leaves its bit in failbits.
    s.failbits = 0x3FFE;
    u64 held = 0;
    auto claim = [&](u64 n, bool ok) {
        if (!ok) return;
        s.failbits &= ~(1ull << n);
        ++held;
    };
    u64 red = rgb(kd, 255, 0, 0), green = rgb(kd, 0, 255, 0), blue = rgb(kd, 0, 0, 255), w = s.width, h = s.height;
    claim(1, red != green && green != blue && red != blue);
    pixel(kd, 0, 0, red);
    pixel(kd, 1, 0, green);
    pixel(kd, 0, 1, blue);
    claim(2, get_pixel(kd, 0, 0) == red && get_pixel(kd, 1, 0) == green && get_pixel(kd, 0, 1) == blue);
    pixel(kd, w - 1, h - 1, green);
    claim(3, get_pixel(kd, w - 1, h - 1) == green);
    // The write at (w, h) lies outside and is dropped; check 4 relies on get_pixel returning 0
    // off-screen.
    pixel(kd, w, h, red);
    claim(4, get_pixel(kd, w, h) == 0 && get_pixel(kd, w, 0) == 0);
    clear(kd, 0);
    fill(kd, 10, 10, 20, 20, blue);
    // The fill covers x and y 10 through 29; the probes test both inner corners and the columns
    // just outside.
    claim(5, get_pixel(kd, 10, 10) == blue && get_pixel(kd, 29, 29) == blue && get_pixel(kd, 9, 10) == 0 &&
                 get_pixel(kd, 30, 29) == 0);
    line(kd, 40, 40, 140, 90, red);
    claim(6, get_pixel(kd, 40, 40) == red && get_pixel(kd, 140, 90) == red);
    // The blit copies the blue square to (200,100); get_pixel reads the drawing buffer, so no
    // present is needed.
    blit(kd, 10, 10, 200, 100, 20, 20);
    claim(7, get_pixel(kd, 200, 100) == blue && get_pixel(kd, 219, 119) == blue);
    claim(8, font::row(reinterpret_cast<u64>(s.font), 'A', 3) == 0x18);
    u64 sc = fscale(kd);
    clear(kd, 0);
    home(kd);
    set_color(kd, red, 0);
    set_cursor(kd, 0);
    putc(kd, 'A');
    claim(9, get_pixel(kd, 3 * sc, 3 * sc) == red && get_pixel(kd, 4 * sc, 3 * sc) == red &&
                 get_pixel(kd, 0, 3 * sc) == 0 && get_pixel(kd, 8 * sc - 1, 3 * sc) == 0);
    claim(10, s.cx == 1 && s.cy == 0);
    putc(kd, '\n');
    claim(11, s.cx == 0 && s.cy == 1);
    clear(kd, 0);
    home(kd);
    // An 8 by 8 green block starts text row 1 at y = 16·sc; after one scroll it must be at the
    // top, and the last pixel row of the text area, rows·16·sc − 1, must be background.
    fill(kd, 0, 16 * sc, 8, 8, green);
    scroll(kd);
    claim(12, get_pixel(kd, 0, 0) == green && get_pixel(kd, 7, 7) == green);
    claim(13, get_pixel(kd, 0, s.rows * 16 * sc - 1) == 0);
    clear(kd, 0);
    home(kd);
    set_color(kd, rgb(kd, 200, 208, 216), 0);
    return held;
}

u64 selftest2_max() { return 11; }

u64 selftest2(Kd kd, u64 scratch) {
    State& s = st(kd);
    // Returns 0 before the framebuffer is ready or without a back buffer.
    if (s.ready == 0 || s.back == 0) return 0;
    u64 held = 0;
    auto claim = [&](bool ok) { held += ok ? 1 : 0; };
    // Rotation, saturation, colour table and scale are saved here and put back before returning,
    // so only the cleared screen remains changed.
    u64 rot = s.rotation, sat = s.saturation, lut = s.lut, zoom = s.scale;
    set_lut(kd, 0);
    set_saturation(kd, 100);
    set_rotation(kd, 0);
    set_scale(kd, 0);
    set_logical(kd, 0, 0);
    u64 pw = s.panel_w, ph = s.panel_h, red = rgb(kd, 255, 0, 0), green = rgb(kd, 0, 255, 0);
    claim(!transformed(kd));
    claim(s.width == pw && s.height == ph);
    // 45 is refused: set_rotation returns 0 and rotation stays 0.
    claim(set_rotation(kd, 45) == 0 && s.rotation == 0);
    // A rotation set_rotation refuses skips its checks, so held can stay below selftest2_max; at
    // 180 logical (0,0) must land at the panel's bottom-right pixel.
    if (set_rotation(kd, 180) != 0) {
        clear(kd, 0);
        pixel(kd, 0, 0, red);
        present(kd);
        claim(get_panel(kd, pw - 1, ph - 1) == red);
        claim(get_panel(kd, 0, 0) == 0);
    }
    if (set_rotation(kd, 90) != 0) {
        // A quarter turn swaps width and height, and logical (0,0) must land at panel (pw − 1, 0).
        claim(s.width == ph && s.height == pw);
        clear(kd, 0);
        pixel(kd, 0, 0, green);
        present(kd);
        claim(get_panel(kd, pw - 1, 0) == green);
    }
    set_rotation(kd, 0);
    // A table of 768 zero bytes must turn the panel pixel black while the drawing buffer keeps
    // red; an identity table, i mod 256 three times over, must then let red through.
    for (u64 i = 0; i < 768; ++i) kstate::set8(scratch + i, 0);
    set_lut(kd, scratch);
    fill(kd, 0, 0, 8, 8, red);
    present(kd);
    claim(get_panel(kd, 0, 0) == 0 && get_pixel(kd, 0, 0) == red);
    for (u64 i = 0; i < 768; ++i) kstate::set8(scratch + i, i % 256);
    dirty_all(kd);
    present(kd);
    claim(get_panel(kd, 0, 0) == red);
    set_lut(kd, 0);
    // With a logical size of half the panel, scale 2 must leave panel (0,0) at 0 and show green at
    // the centre; scale 0 must show green at both corners.
    if (set_logical(kd, pw / 2, ph / 2) != 0) {
        set_scale(kd, 2);
        clear(kd, green);
        present(kd);
        claim(get_panel(kd, 0, 0) == 0 && get_panel(kd, pw / 2, ph / 2) == green);
        set_scale(kd, 0);
        present(kd);
        claim(get_panel(kd, 0, 0) == green && get_panel(kd, pw - 1, ph - 1) == green);
    }
    set_logical(kd, 0, 0);
    set_scale(kd, zoom);
    set_saturation(kd, sat);
    set_lut(kd, lut);
    set_rotation(kd, rot);
    clear(kd, 0);
    home(kd);
    dirty_all(kd);
    flush(kd);
    return held;
}

u64 selftest3_max() { return 14; }

u64 selftest3(Kd kd) {
    State& s = st(kd);
    if (s.ready == 0) return 0;
    u64 held = 0;
    auto claim = [&](bool ok) { held += ok ? 1 : 0; };
    u64 white = rgb(kd, 255, 255, 255), black = rgb(kd, 0, 0, 0), red = rgb(kd, 255, 0, 0), blue = rgb(kd, 0, 0, 255);
    u64 grey127 = rgb(kd, 127, 127, 127);
    claim(blend(kd, white, black, 0) == white);
    claim(blend(kd, white, black, 255) == black);
    // Each channel is (0·128 + 255·127 + 127)/255 = 127; the next check mixes the other way at 127
    // for the same result.
    claim(blend(kd, white, black, 128) == grey127);
    claim(blend(kd, black, white, 127) == grey127);
    claim(blend(kd, black, red, 128) == rgb(kd, 128, 0, 0));
    // Red channel (255·127 + 127)/255 = 127, blue (255·128 + 127)/255 = 128.
    claim(blend(kd, red, blue, 128) == rgb(kd, 127, 0, 128));
    u64 before = s.blends;
    blend(kd, black, white, 10);
    blend(kd, black, white, 20);
    blend(kd, black, white, 30);
    claim(s.blends == before + 3);
    before = s.blends;
    u64 skips = s.blend_skips;
    blend(kd, black, white, 0);
    blend(kd, black, white, 255);
    claim(s.blends == before && s.blend_skips == skips + 2);
    pixel_a(kd, 1, 0, white, 255);
    claim(get_pixel(kd, 1, 0) == white);
    pixel(kd, 2, 0, red);
    pixel_a(kd, 2, 0, white, 0);
    claim(get_pixel(kd, 2, 0) == red);
    pixel(kd, 3, 0, black);
    pixel_a(kd, 3, 0, white, 128);
    claim(get_pixel(kd, 3, 0) == rgb(kd, 128, 128, 128));
    pixel_a(kd, 3, 0, white, 128);
    // A second half-alpha pass over 128 gives (255·128 + 128·127 + 127)/255 = 192.
    claim(get_pixel(kd, 3, 0) == rgb(kd, 192, 192, 192));
    hline(kd, 0, 1, 8, black);
    // The span of 8 is long enough for the SIMD path when simd_ok holds, so the check compares
    // that path with the single-pixel mix of pixel_a.
    hline_a(kd, 0, 1, 8, white, 0x4D);
    pixel(kd, 0, 2, black);
    pixel_a(kd, 0, 2, white, 0x4D);
    bool same = true;
    for (u64 x = 0; x < 8; ++x) same = same && get_pixel(kd, x, 1) == get_pixel(kd, 0, 2);
    claim(same);
    fill(kd, 0, 3, 4, 2, black);
    u64 y0 = s.dirty_y0;
    fill_a(kd, 0, 3, 4, 2, white, 0x4D);
    // The alpha fill must match the single-pixel mix and must not move dirty_y0 below where the
    // opaque fill left it.
    claim(get_pixel(kd, 3, 4) == get_pixel(kd, 0, 2) && s.dirty_y0 <= y0);
    return held;
}

u64 selftest4_max() { return 12; }

u64 selftest4(Kd kd) {
    State& s = st(kd);
    u64 held = 0;
    auto claim = [&](bool ok) { held += ok ? 1 : 0; };
    claim(scale_for(1024, 768) == 1);
    claim(scale_for(1920, 1080) == 1);
    claim(scale_for(3840, 2160) == 2);
    claim(scale_for(7680, 4320) == 3);
    claim(need_bytes(0, 1920, 1080) == 1920 * 1080 * 4);
    claim(need_bytes(0, 0, 0) == 0);
    claim(fscale(kd) != 0 && uiscale(kd) != 0);
    if (s.ready != 0) {
        claim(s.cols == s.width / (8 * fscale(kd)));
        claim(s.rows == s.height / (16 * fscale(kd)));
    }
    u64 rw = s.res_w, rh = s.res_h;
    const char* t1 = "gfx fbres=1280x1024 wm";
    const char* t2 = "gfx fbres=9999x1 wm";
    const char* t3 = "gfx fbres=1280 wm";
    claim(parse_zahlenpaar(kd, reinterpret_cast<u64>(t1), "fbres=", 6) == 1 && s.res_w == 1280 && s.res_h == 1024);
    // A width of 9999 and a missing height must both be refused; res_w and res_h were saved before
    // and are restored after.
    claim(parse_zahlenpaar(kd, reinterpret_cast<u64>(t2), "fbres=", 6) == 0);
    claim(parse_zahlenpaar(kd, reinterpret_cast<u64>(t3), "fbres=", 6) == 0);
    s.res_w = rw, s.res_h = rh;
    return held;
}

void pass_ok(Kd kd, u64 n) { st(kd).failbits &= ~(1ull << n); }

u64 beat_x(Kd kd, u64 kind) {
    u64 w = st(kd).width;
    if (w < 320) return 0;
    // Widths below 320 or heights below 112 give 0, and beat then draws nothing. kind 1 sits 68
    // pixels from the right edge, other kinds 136, leaving 12 pixels between two 56-wide squares.
    return kind == 1 ? w - 68 : w - 136;
}

u64 beat_y(Kd kd) {
    u64 h = st(kd).height;
    // h/2 − 28 centres the 56-pixel square vertically.
    return h < 112 ? 0 : h / 2 - 28;
}

void beat(Kd kd, u64 kind, u64 lit) {
    const State& s = st(kd);
    u64 x = beat_x(kd, kind), y = beat_y(kd);
    if (s.ready == 0 || x == 0 || y == 0) return;
    u64 c = lit == 0 ? rgb(kd, 16, 16, 16) : kind == 0 ? rgb(kd, 0, 255, 0x66) : rgb(kd, 255, 0xE0, 0);
    fill(kd, x, y, 56, 56, c);
    // kind 0, or a stripe framebuffer, goes out through flush_rect; otherwise the square is also
    // written straight to draw_base, then a write barrier and nachspuelen follow.
    if (kind == 0 || s.stripe != 0) {
        flush_rect(kd, x, y, 56, 56);
        return;
    }
    u64 base = draw_base(kd);
    if (base == 0) return;
    for (u64 r = 0; r < 56; ++r)
        for (u64 col = 0; col < 56; ++col) *px(base + (y + r) * s.pitch + (x + col) * 4) = trunc<u32>(c);
    arch::barrier_write();
    nachspuelen(kd);
}

}  // namespace fb
