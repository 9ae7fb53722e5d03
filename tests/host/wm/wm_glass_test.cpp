// The prepared glass background: three clamped box passes and the tone
// step against a plain averaging model, the refusals (also at the right and
// bottom screen edges), the one-entry cache and what invalidates it, and
// the panel painted over it with its alpha statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

namespace {

// One clamped box pass of window 2r + 1 over n values spaced `step` apart:
// the plain floor of the mean, with the edge values repeated.
void box(const std::vector<u32>& in, std::vector<u32>& out, u64 start, u64 step, u64 n, u64 r) {
    for (u64 i = 0; i < n; ++i) {
        u64 sum[3] = {0, 0, 0};
        for (i64 j = static_cast<i64>(i) - static_cast<i64>(r); j <= static_cast<i64>(i + r); ++j) {
            u64 k = j < 0 ? 0 : (static_cast<u64>(j) >= n ? n - 1 : static_cast<u64>(j));
            for (u64 c = 0; c < 3; ++c) sum[c] += in[start + k * step] >> (8 * c) & 0xFF;
        }
        u32 v = 0;
        for (u64 c = 0; c < 3; ++c) v |= static_cast<u32>(sum[c] / (2 * r + 1)) << (8 * c);
        out[start + i * step] = v;
    }
}

// The prepared background of a w x h block: rows, columns, rows, then
// every channel 24 darker (dark glass) or lighter.
std::vector<u32> model(const std::vector<u32>& block, u64 w, u64 h, u64 r, bool dark) {
    std::vector<u32> a = block, b(block.size());
    for (u64 y = 0; y < h; ++y) box(a, b, y * w, 1, w, r);
    for (u64 x = 0; x < w; ++x) box(b, a, x, w, h, r);
    for (u64 y = 0; y < h; ++y) box(a, b, y * w, 1, w, r);
    for (u32& p : b) {
        u32 v = 0;
        for (u64 c = 0; c < 3; ++c) {
            i64 ch = p >> (8 * c) & 0xFF;
            ch = dark ? (ch > 24 ? ch - 24 : 0) : (ch + 24 > 255 ? 255 : ch + 24);
            v |= static_cast<u32>(ch) << (8 * c);
        }
        p = v;
    }
    return b;
}

void noise(Bed& b, u64 seed) {
    std::mt19937 rng(static_cast<u32>(seed));
    for (u32& p : b.back) p = rng() & 0xFFFFFF;
}

std::vector<u32> cut(const Bed& b, u64 x, u64 y, u64 w, u64 h) {
    std::vector<u32> out;
    for (u64 j = 0; j < h; ++j)
        for (u64 i = 0; i < w; ++i) out.push_back(b.backpx(x + i, y + j));
    return out;
}

// A window pixel p over background b under glass colour g at alpha percent
// A, with no contrast rule: the further p is from g (at most 96 summed over
// the channels), the more opaque; then each channel is the rounded mix
// toward p at that alpha, taken in 255ths.
u32 glass_model(u32 b, u32 p, u32 g, u64 A) {
    if (A >= 100) return p;
    if ((p >> 24) == 1) return p & 0xFFFFFF;
    u64 d = 0;
    for (u64 c = 0; c < 3; ++c) {
        i64 pc = p >> (8 * c) & 0xFF, gc = g >> (8 * c) & 0xFF;
        d += static_cast<u64>(std::abs(pc - gc));
    }
    d = std::min<u64>(d, 96);
    u64 alpha = (A + (100 - A) * d / 96) * 255 / 100;
    u32 out = 0;
    for (u64 c = 0; c < 3; ++c) {
        u64 lo = b >> (8 * c) & 0xFF, hi = p >> (8 * c) & 0xFF;
        out |= static_cast<u32>((hi * alpha + lo * (255 - alpha) + 127) / 255) << (8 * c);
    }
    return out;
}

std::vector<u32> got(u64 addr, u64 n) {
    const u32* p = reinterpret_cast<const u32*>(addr);
    return std::vector<u32>(p, p + n);
}

}  // namespace

TEST(WmGlass, PreparedBackgroundEqualsTheBoxModel) {
    struct {
        u64 x, y, w, h, r, glass;
    } cases[] = {{0, 0, 320, 200, 1, 0x000000}, {17, 9, 61, 33, 4, 0xFFFFFF}, {300, 150, 20, 50, 16, 0x102030},
                 {5, 190, 7, 10, 3, 0xC0C0C0}, {100, 100, 1, 1, 2, 0}};
    u64 seed = 1;
    for (auto c : cases) {
        Bed b;
        Kd kd = b.kd();
        noise(b, seed++);
        wm::set_form(kd, 17, c.glass);
        std::vector<u32> want = model(cut(b, c.x, c.y, c.w, c.h), c.w, c.h, c.r, wm::hell_von(c.glass) < 128);
        u64 at = wm::glass_prepare(kd, static_cast<i64>(c.x), static_cast<i64>(c.y), c.w, c.h, c.r);
        ASSERT_NE(at, 0u) << c.x << "," << c.y;
        EXPECT_EQ(got(at, c.w * c.h), want) << c.x << "," << c.y << " r=" << c.r;
        EXPECT_EQ(wm::glass_calls(kd), 1u);
        EXPECT_EQ(wm::glass_hits(kd), 0u);
    }
}

TEST(WmGlass, RefusesWithoutCounting) {
    Bed b;  // 320 x 200
    Kd kd = b.kd();
    struct {
        i64 x, y;
        u64 w, h, r;
    } no[] = {{0, 0, 3841, 1, 1}, {0, 0, 800, 577, 1}, {-1, 0, 10, 10, 1}, {0, -1, 10, 10, 1},
              {320, 0, 10, 10, 1}, {0, 200, 10, 10, 1}, {0, 0, 10, 10, 0}, {0, 0, 0, 10, 1},
              {0, 0, 10, 0, 1}, {0, 0, 2, 1ull << 63, 1}, {0, 0, 640, 721, 1}};
    for (auto c : no) EXPECT_EQ(wm::glass_prepare(kd, c.x, c.y, c.w, c.h, c.r), 0u) << c.x << "," << c.w;
    EXPECT_EQ(wm::glass_calls(kd), 0u);
    EXPECT_NE(wm::glass_prepare(kd, 310, 190, 10, 10, 1), 0u);
    EXPECT_EQ(wm::glass_calls(kd), 1u);
}

// A rectangle over the right or bottom edge is prepared for its part on the
// screen, at the row stride of its whole width, and answered from the cache
// like any other.
TEST(WmGlass, EdgeCrossingRectangleIsClippedToTheScreen) {
    struct {
        i64 x, y;
        u64 w, h, r, seen_w, seen_h;
    } cases[] = {{300, 150, 40, 70, 3, 20, 50}, {311, 0, 10, 10, 1, 9, 10}, {0, 191, 10, 10, 2, 10, 9},
                 {0, 0, 321, 1, 4, 320, 1},     {319, 199, 8, 8, 2, 1, 1},  {250, 180, 3840, 20, 5, 70, 20}};
    u64 seed = 40;
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        Bed b;
        Kd kd = b.kd();
        noise(b, seed++);
        std::vector<u32> want =
            model(cut(b, static_cast<u64>(c.x), static_cast<u64>(c.y), c.seen_w, c.seen_h), c.seen_w, c.seen_h, c.r,
                  true);
        u64 at = wm::glass_prepare(kd, c.x, c.y, c.w, c.h, c.r);
        ASSERT_NE(at, 0u);
        std::vector<u32> seen;
        for (u64 row = 0; row < c.seen_h; ++row) {
            std::vector<u32> part = got(at + row * c.w * 4, c.seen_w);
            seen.insert(seen.end(), part.begin(), part.end());
        }
        EXPECT_EQ(seen, want);
        EXPECT_EQ(wm::glass_prepare(kd, c.x, c.y, c.w, c.h, c.r), at);
        EXPECT_EQ(wm::glass_calls(kd), 2u);
        EXPECT_EQ(wm::glass_hits(kd), 1u);
    }
}

// A translucent decorated window over the right edge of the screen gets its
// client rows mixed over the prepared glass, like one inside the screen.
TEST(WmGlass, TranslucentWindowAtTheEdgeIsMixedOverGlass) {
    // The model itself, on worked values.
    EXPECT_EQ(glass_model(0x707070, 0x808080, 0x808080, 50), 0x787878u);
    EXPECT_EQ(glass_model(0, 0xFFFFFF, 0xFFFFFF, 20), 0x333333u);
    EXPECT_EQ(glass_model(0, 0xFFFFFF, 0x202020, 20), 0xFFFFFFu);
    EXPECT_EQ(glass_model(0x112233, 0x204060, 0x204060, 0), 0x112233u);
    for (i64 x : {100, 250}) {
        SCOPED_TRACE(x);
        Bed b;
        Kd kd = b.kd();
        wm::set_cursor(kd, 0);
        noise(b, 3);
        u64 s = b.create(x, 60, 100, 50);
        for (u64 yy = 0; yy < 50; ++yy)
            for (u64 xx = 0; xx < 100; ++xx) wm::wpixel(kd, s, xx, yy, xx % 9 == 0 ? 0xF0F0F0 : 0x304050);
        wm::set_form(kd, 16, 60);
        wm::set_form(kd, 17, 0x304050);
        wm::set_form(kd, 12, 2);
        wm::damage_all(kd);
        wm::compose(kd);
        i64 cx = x + static_cast<i64>(wm::border(kd)), cy = 60 + static_cast<i64>(wm::title_h(kd));
        ASSERT_EQ(wm::glass_calls(kd), 1u);
        u64 glass = wm::glass_prepare(kd, cx, cy, 100, 50, 2);
        ASSERT_NE(glass, 0u);
        const u32* bg = reinterpret_cast<const u32*>(glass);
        u64 bad = 0, seen = 0;
        for (u64 yy = 0; yy < 50; ++yy)
            for (u64 xx = 0; xx < 100 && cx + static_cast<i64>(xx) < 320; ++xx, ++seen) {
                u64 p = wm::wget(kd, s, xx, yy);
                u32 want = glass_model(bg[yy * 100 + xx], static_cast<u32>(p), 0x304050, 60);
                bad += b.backpx(static_cast<u64>(cx) + xx, static_cast<u64>(cy) + yy) != want;
            }
        EXPECT_EQ(bad, 0u) << "of " << seen;
    }
}

// The plain row mix against the rounded mean of the two pixels per channel.
TEST(WmGlass, RowMixAgainstTheRoundedMean) {
    Bed b(64, 16);
    Kd kd = b.kd();
    std::mt19937 rng(11);
    std::vector<u32> src(40);
    for (u32& p : src) p = rng() & 0xFFFFFF;
    for (u64 a : {0u, 1u, 77u, 128u, 200u, 254u, 255u, 300u}) {
        SCOPED_TRACE(a);
        noise(b, a);
        std::vector<u32> before = b.back;
        wm::fb_row_mix(kd, 7, 5, reinterpret_cast<u64>(src.data()), src.size(), a);
        u64 bad = 0;
        for (u64 y = 0; y < 16; ++y)
            for (u64 x = 0; x < 64; ++x) {
                u32 t = before[y * 64 + x], want = t;
                if (y == 5 && x >= 7 && x < 47) {
                    u32 s = src[x - 7];
                    want = 0;
                    for (u64 c = 0; c < 3; ++c) {
                        double lo = t >> (8 * c) & 0xFF, hi = s >> (8 * c) & 0xFF, k = a > 255 ? 1.0 : a / 255.0;
                        want |= static_cast<u32>(std::lround(lo + (hi - lo) * k)) << (8 * c);
                    }
                }
                bad += b.backpx(x, y) != want;
            }
        EXPECT_EQ(bad, 0u);
    }
    // Rows above the status band are left alone.
    fb::st(kd).band = 6;
    noise(b, 5);
    std::vector<u32> before = b.back;
    wm::fb_row_mix(kd, 7, 5, reinterpret_cast<u64>(src.data()), src.size(), 128);
    wm::fb_row_mix(kd, 7, 5, reinterpret_cast<u64>(src.data()), src.size(), 255);
    EXPECT_EQ(b.back, before);
}

TEST(WmGlass, KeyColourAsSixHexDigits) {
    struct {
        u64 v;
        const char* want;
    } cases[] = {{0, "000000"}, {0x0A0B0C, "0a0b0c"}, {0xFFFFFF, "ffffff"}, {0x12345678, "345678"}};
    for (auto c : cases) EXPECT_STREQ(wm::glas_hex6(c.v), c.want);
}

TEST(WmGlass, CacheAnswersUntilAWindowOverThePanelChanges) {
    Bed b;
    Kd kd = b.kd();
    noise(b, 7);
    u64 panel = b.create(0, 170, 320, 30);
    wm::set_deco(kd, panel, false);
    wm::set_layer(kd, panel, 2);
    wm::set_strut(kd, panel, 3, 30);
    ASSERT_EQ(wm::panel_win(kd), panel);
    u64 far = b.create(10, 20, 60, 40), near = b.create(10, 130, 60, 40);
    b.clear_log();
    u64 first = wm::glass_prepare(kd, 0, 170, 320, 30, 2);
    ASSERT_NE(first, 0u);
    EXPECT_NE(b.log().find("wm: glas r=2 px=9600 us="), std::string::npos) << b.log();
    EXPECT_NE(b.log().find(" cache=0/1 key=000000"), std::string::npos) << b.log();
    auto again = [&] { return wm::glass_prepare(kd, 0, 170, 320, 30, 2); };
    EXPECT_EQ(again(), first);
    EXPECT_EQ(wm::glass_hits(kd), 1u);

    // What cannot show through the panel keeps the cache.
    wm::damage_win(kd, far);
    wm::damage_win(kd, panel);
    wm::damage(kd, 0, 170, 320, 200);
    again();
    EXPECT_EQ(wm::glass_hits(kd), 2u);

    // What can: a window over the panel, a window just gone, a whole-screen
    // damage, a glass form.
    struct {
        const char* what;
        void (*change)(Kd, u64);
    } stale[] = {{"overlap", [](Kd k, u64 s) { wm::damage_win(k, s); }},
                 {"gone", [](Kd k, u64 s) { wm::glass_touch(k, s + 5); }},
                 {"all", [](Kd k, u64) { wm::damage_all(k); }},
                 {"form", [](Kd k, u64) { wm::set_form(k, 15, 70); }}};
    for (auto c : stale) {
        u64 hits = wm::glass_hits(kd), calls = wm::glass_calls(kd);
        c.change(kd, near);
        again();
        EXPECT_EQ(wm::glass_hits(kd), hits) << c.what;
        EXPECT_EQ(wm::glass_calls(kd), calls + 1) << c.what;
        again();
        EXPECT_EQ(wm::glass_hits(kd), hits + 1) << c.what;
    }
}

TEST(WmGlass, PanelIsMixedOverItsPreparedBackgroundAndMeasured) {
    Bed b;
    Kd kd = b.kd();
    wm::set_cursor(kd, 0);
    u64 low = b.create(0, 140, 320, 60);
    for (u64 y = 0; y < 60; ++y)
        for (u64 x = 0; x < 320; ++x) wm::wpixel(kd, low, x, y, static_cast<u32>((x * 5 & 255) << 16 | (y * 9 & 255)));
    u64 panel = b.create(0, 170, 320, 30);
    wm::set_deco(kd, panel, false);
    wm::set_layer(kd, panel, 2);
    wm::set_strut(kd, panel, 3, 30);
    // The panel's pixels: its glass colour with a few solid marks.
    for (u64 y = 0; y < 30; ++y)
        for (u64 x = 0; x < 320; ++x) wm::wpixel(kd, panel, x, y, x % 40 == 0 ? 0xFFFFFF : 0x203040);
    wm::set_form(kd, 17, 0x203040);
    wm::set_form(kd, 15, 60);
    wm::damage_all(kd);
    wm::compose(kd);
    // Without blur the panel mixes over the composed pixels directly.
    EXPECT_EQ(wm::glass_calls(kd), 0u);
    // Marks 1 in 40 are opaque (100), the rest at 60: a mean of 61.
    EXPECT_EQ(wm::tb_alpha_ist(kd), 61u);

    // With blur: paint everything below the panel and blur it as the
    // panel's background blur does (its own tests hold it to a model), then
    // the glass background is the model's, and the panel's rows are mixed
    // over it.
    wm::set_form(kd, 12, 3);
    wm::set_hidden(kd, panel, true);
    wm::damage_all(kd);
    wm::compose(kd);
    wm::set_hidden(kd, panel, false);
    wm::blur_flaeche(kd, panel, 0, 170, 320, 200, wm::deco(kd, 1));
    std::vector<u32> under = model(cut(b, 0, 170, 320, 30), 320, 30, 3, true);
    wm::damage_all(kd);
    wm::compose(kd);
    EXPECT_GE(wm::glass_calls(kd), 1u);
    u64 bad = 0;
    for (u64 y = 0; y < 30; ++y)
        for (u64 x = 0; x < 320; ++x) {
            u64 p = x % 40 == 0 ? 0xFFFFFF : 0x203040;
            bad += b.backpx(x, 170 + y) != glass_model(under[y * 320 + x], static_cast<u32>(p), 0x203040, 60);
        }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(wm::tb_alpha_ist(kd), 61u);
    EXPECT_EQ(wm::tb_alpha_hoch(kd), 0u);
    b.clear_log();
    wm::glas_alpha_say(kd);
    EXPECT_NE(b.log().find("wm: glas alpha_soll=60 alpha_ist=61 alpha_max=100 hoch=0 px="), std::string::npos)
        << b.log();
}

TEST(WmGlass, FrameReportOnlyOnChange) {
    Bed b;
    Kd kd = b.kd();
    b.clear_log();
    wm::rahmen_say(kd, 10, 20, 30, 40, 6);
    wm::rahmen_say(kd, 10, 20, 30, 40, 6);
    wm::rahmen_say(kd, 10, 20, 0, 40, 6);
    wm::rahmen_say(kd, -1, 20, 30, 40, 6);
    wm::rahmen_say(kd, 10, 20, 30, 40, 7);
    EXPECT_EQ(b.log(), "wm: rahmen x=10 y=20 w=30 h=40 r=6\nwm: rahmen x=10 y=20 w=30 h=40 r=7\n");
}
