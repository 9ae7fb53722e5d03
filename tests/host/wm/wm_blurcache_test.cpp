// The blurred window background in the compositor: its cache hits and
// misses across repaints, moves, theme changes and resizes, the status band
// and screen edges, and that cutting the damage up changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel/lib/checked.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

namespace {

u32 pat(u64 x, u64 y, u64 seed) {
    return static_cast<u32>(((x * 11 + seed * 40) & 255) << 16 | ((y * 7 + x) & 255) << 8 | ((x * y + seed) & 255));
}

// A patterned opaque window below and a blurred one on layer 2 above it.
struct Scene {
    Bed b{200, 140};
    u64 low = 0, top = 0;
    explicit Scene(i64 tx = 40, i64 ty = 30, u64 tw = 60, u64 th = 40) {
        Kd kd = b.kd();
        wm::set_cursor(kd, 0);
        wm::set_form(kd, 12, 3);
        wm::set_form(kd, 13, 20);
        wm::set_form(kd, 14, 2);
        low = b.create(10, 10, 150, 100);
        for (u64 y = 0; y < 100; ++y)
            for (u64 x = 0; x < 150; ++x) wm::wpixel(kd, low, x, y, pat(x, y, 1));
        top = b.create(tx, ty, tw, th);
        wm::set_deco(kd, top, false);
        wm::set_layer(kd, top, 2);
        for (u64 y = 0; y < th; ++y)
            for (u64 x = 0; x < tw; ++x) wm::wpixel(kd, top, x, y, pat(x, y, 2));
        wm::set_opac(kd, top, 128);
        wm::move_win(kd, top, tx, ty);
        wm::damage_all(kd);
        wm::compose(kd);
    }
    Kd kd() const { return b.kd(); }
    void paint(i64 x0, i64 y0, i64 x1, i64 y1) {
        wm::damage(kd(), x0, y0, x1, y1);
        wm::compose(kd());
    }
};

}  // namespace

TEST(WmBlurCache, HitsAndMissesFollowDamageMovesThemeAndResize) {
    Scene sc;
    Kd kd = sc.kd();
    ASSERT_TRUE(wm::blur_will(kd, sc.top));
    EXPECT_FALSE(wm::blur_will(kd, sc.low));
    EXPECT_EQ(wm::blurs(kd), 1u);
    EXPECT_EQ(wm::blur_cached(kd), 0u);
    std::vector<u32> first = sc.b.back;

    // Damage far from the window: the window is not painted at all.
    sc.paint(170, 120, 180, 130);
    EXPECT_EQ(wm::blurs(kd), 1u);
    EXPECT_EQ(wm::blur_cached(kd), 0u);

    // Damage one pixel inside the frame: the clip grows to the whole
    // frame, the entry is stale and the blur is computed again, same result.
    sc.paint(99, 69, 100, 70);
    EXPECT_EQ(wm::blurs(kd), 2u);
    EXPECT_EQ(sc.b.back, first);

    // A window above the blurred one changes nothing under it: a clip
    // grown only because it met the frame is answered from the cache.
    u64 over = sc.b.create(120, 60, 30, 20);
    wm::set_deco(kd, over, false);
    sc.b.settle();
    wm::blur_touch(kd, 0, 0, 0, 0);
    u64 before = wm::blurs(kd);
    wm::set_blur_cache(kd, true);
    // A clip exactly the frame but no damage touch: repaint via the cache.
    {
        wm::Globals& g = sc.b.g();
        g.dirty_x0 = 40, g.dirty_y0 = 30, g.dirty_x1 = 100, g.dirty_y1 = 70, g.dirty_on = 1;
        wm::compose(kd);
    }
    EXPECT_EQ(wm::blurs(kd), before);
    EXPECT_EQ(wm::blur_cached(kd), 1u);
    EXPECT_EQ(wm::blur_quote(kd), 100u / (before + 1));

    // The cache switched off computes every time.
    wm::set_blur_cache(kd, false);
    {
        wm::Globals& g = sc.b.g();
        g.dirty_x0 = 40, g.dirty_y0 = 30, g.dirty_x1 = 100, g.dirty_y1 = 70, g.dirty_on = 1;
        wm::compose(kd);
    }
    EXPECT_EQ(wm::blurs(kd), before + 1);
    EXPECT_EQ(wm::blur_cached(kd), 1u);
    wm::set_blur_cache(kd, true);

    // A move gives a new rectangle: a miss, and the old entry stays beside it.
    wm::move_win(kd, sc.top, 50, 35);
    wm::compose(kd);
    EXPECT_EQ(wm::blurs(kd), before + 2);
    EXPECT_NE(wm::blur_slot(kd, sc.top, 50, 35, 60, 40), 4u);

    // Theme forms and decoration colours are baked into the entry: a
    // change empties the cache.
    for (auto change : {+[](Kd k) { wm::set_form(k, 13, 60); }, +[](Kd k) { wm::set_deco_colour(k, 1, 0x805020); },
                        +[](Kd k) { wm::set_form(k, 12, 5); }}) {
        ASSERT_NE(wm::blur_slot(kd, sc.top, 50, 35, 60, 40), 4u);
        change(kd);
        EXPECT_EQ(wm::blur_slot(kd, sc.top, 50, 35, 60, 40), 4u);
        u64 n = wm::blurs(kd);
        wm::Globals& g = sc.b.g();
        g.dirty_x0 = 50, g.dirty_y0 = 35, g.dirty_x1 = 110, g.dirty_y1 = 75, g.dirty_on = 1;
        wm::compose(kd);
        EXPECT_EQ(wm::blurs(kd), n + 1);
    }

    // A screen change empties it too.
    ASSERT_NE(wm::blur_slot(kd, sc.top, 50, 35, 60, 40), 4u);
    wm::on_screen_resize(kd, 200, 140);
    EXPECT_EQ(wm::blur_slot(kd, sc.top, 50, 35, 60, 40), 4u);
}

// The blur of a window half off the screen reads and writes only inside the
// screen, and the clipped rectangle is the cache key.
TEST(WmBlurCache, WindowAtTheScreenEdge) {
    for (auto [x, y] : {std::pair<i64, i64>{-20, -10}, {170, 120}, {-5, 110}}) {
        Scene sc(x, y, 60, 40);
        Kd kd = sc.kd();
        ASSERT_EQ(sc.b.win(sc.top).x, x);
        ASSERT_EQ(sc.b.win(sc.top).y, y);
        EXPECT_EQ(wm::blurs(kd), 1u) << x << "," << y;
        i64 x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y, x1 = x + 60 > 200 ? 200 : x + 60, y1 = y + 40 > 140 ? 140 : y + 40;
        EXPECT_NE(wm::blur_slot(kd, sc.top, x0, y0, static_cast<u64>(x1 - x0), static_cast<u64>(y1 - y0)), 4u);
        EXPECT_EQ(wm::blur_px(kd), static_cast<u64>((x1 - x0) * (y1 - y0)));
    }
}

// However the damage is cut up, blurred windows come out as in one paint,
// also with two blurred windows overlapping and the cache answering.
TEST(WmBlurCache, AnyPartitionOfClipsGivesOnePaint) {
    Scene sc;
    Kd kd = sc.kd();
    u64 second = sc.b.create(80, 50, 50, 50);
    wm::set_deco(kd, second, false);
    wm::set_layer(kd, second, 2);
    for (u64 y = 0; y < 50; ++y)
        for (u64 x = 0; x < 50; ++x) wm::wpixel(kd, second, x, y, pat(x, y, 3));
    wm::set_opac(kd, second, 90);
    wm::damage_all(kd);
    wm::compose(kd);
    std::vector<u32> once = sc.b.back;
    u64 seed = 99;
    for (int round = 0; round < 6; ++round) {
        std::fill(sc.b.back.begin(), sc.b.back.end(), 0xDEADBEEF);
        std::vector<std::array<i64, 4>> parts;
        // Random horizontal and vertical strips of the screen.
        i64 cut = 0;
        while (cut < 200) {
            seed = wrap_add<u64>(wrap_mul<u64>(seed, 6364136223846793005ull), 1442695040888963407ull);
            i64 step = 1 + static_cast<i64>((seed >> 33) % 37);
            parts.push_back(round % 2 == 0 ? std::array<i64, 4>{cut, 0, cut + step, 140}
                                           : std::array<i64, 4>{0, cut * 140 / 200, 200, (cut + step) * 140 / 200});
            cut += step;
        }
        for (auto [x0, y0, x1, y1] : parts) sc.paint(x0, y0, x1, y1);
        u64 bad = 0;
        for (size_t i = 0; i < once.size(); ++i) bad += sc.b.back[i] != once[i];
        EXPECT_EQ(bad, 0u) << "round " << round;
    }
}

// The counters and their other names through a run of paints: a clip that
// only meets the frame is answered from the cache, a damage inside it
// computes, the cache switched off always computes.
TEST(WmBlurCache, CountersFollowComputedAndAnsweredBlurs) {
    Scene sc;
    Kd kd = sc.kd();
    auto frame_only = [&] {
        wm::Globals& g = sc.b.g();
        g.dirty_x0 = 40, g.dirty_y0 = 30, g.dirty_x1 = 100, g.dirty_y1 = 70, g.dirty_on = 1;
        wm::compose(kd);
    };
    auto inside = [&] { sc.paint(60, 40, 61, 41); };
    auto off = [&] {
        wm::set_blur_cache(kd, false);
        frame_only();
        wm::set_blur_cache(kd, true);
    };
    const u64 px = 60 * 40;
    struct {
        const char* what;
        std::function<void()> step;
        u64 computed, hits, quote;
    } steps[] = {
        {"reset", [&] { wm::blur_reset(kd); }, 0, 0, 0},
        {"inside", inside, 1, 0, 0},
        {"frame", frame_only, 1, 1, 50},
        {"frame", frame_only, 1, 2, 66},
        {"frame", frame_only, 1, 3, 75},
        {"cache off", off, 2, 3, 60},
        {"frame", frame_only, 2, 4, 66},
        {"inside", inside, 3, 4, 57},
        {"reset", [&] { wm::blur_reset(kd); }, 0, 0, 0},
        {"frame", frame_only, 0, 1, 100},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.step();
        EXPECT_EQ(wm::blurs(kd), s.computed);
        EXPECT_EQ(wm::blur_fehl(kd), s.computed);
        EXPECT_EQ(wm::blur_cached(kd), s.hits);
        EXPECT_EQ(wm::blur_treffer(kd), s.hits);
        EXPECT_EQ(wm::blur_frn(kd), s.computed + s.hits);
        EXPECT_EQ(wm::blur_quote(kd), s.quote);
        EXPECT_EQ(wm::blur_px(kd), s.computed * px);
        EXPECT_EQ(wm::blur_frmax(kd), s.computed * px);
        EXPECT_EQ(wm::blur_frus(kd), wm::blur_us(kd));
    }
}

// Opacity as painting sees it: unset and 255 are opaque, above 255 is taken
// as 255, an invalid slot is opaque and refused.
TEST(WmBlurCache, OpacityWords) {
    Bed b;
    Kd kd = b.kd();
    u64 s = b.create(10, 10, 40, 30);
    EXPECT_EQ(wm::win_opac(kd, s), 255u);
    EXPECT_FALSE(wm::win_durch(kd, s));
    struct {
        u64 set, got;
        bool through;
    } cases[] = {{0, 0, true}, {128, 128, true}, {254, 254, true}, {255, 255, false}, {300, 255, false}};
    for (auto c : cases) {
        EXPECT_EQ(wm::set_opac(kd, s, c.set), 1u);
        EXPECT_EQ(wm::win_opac(kd, s), c.got) << c.set;
        EXPECT_EQ(wm::win_durch(kd, s), c.through) << c.set;
    }
    EXPECT_EQ(wm::set_opac(kd, 9, 100), 0u);
    EXPECT_EQ(wm::win_opac(kd, 9), 255u);
    EXPECT_FALSE(wm::win_durch(kd, 9));
}
