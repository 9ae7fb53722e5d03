// Drawing into window buffers: fills, row copies, blending and TrueType
// text with kerning, clipped to the client.
#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/gfx/ttf.hpp"
#include "tests/host/gfx/ttf_testkit.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

TEST(WmDraw, FillClipsToTheClient) {
    Bed b;
    Kd kd = b.kd();
    u64 s = b.create(0, 30, 50, 20);
    // The client is 50 x 20 and is cleared first.
    wm::fill(kd, s, 0, 0, 50, 20, 0);
    wm::fill(kd, s, 10, 2, 100, 3, 0xABCDEF);
    // The fill is cut at the client width, so row 2 is lit from x 10 onwards, and rows 2 to 4 are
    // lit but row 5 is not.
    for (u64 x = 0; x < 50; ++x) EXPECT_EQ(wm::wget(kd, s, x, 2), x >= 10 ? 0xABCDEFu : 0u) << x;
    EXPECT_EQ(wm::wget(kd, s, 49, 4), 0xABCDEFu);
    EXPECT_EQ(wm::wget(kd, s, 49, 5), 0u);
    // An odd width fills its last pixel too, from an odd start.
    wm::fill(kd, s, 3, 10, 5, 1, 0x111111);
    // Only x 3 to 7 are lit; x 2 and x 8 stay black.
    for (u64 x = 2; x < 9; ++x) EXPECT_EQ(wm::wget(kd, s, x, 10), x >= 3 && x < 8 ? 0x111111u : 0u) << x;
    // A negative start is a huge unsigned one: nothing.
    wm::fill(kd, s, static_cast<u64>(-5), 0, 10, 10, 0x222222);
    // A fill starting at y 20, the client height, draws nothing.
    wm::fill(kd, s, 0, 20, 10, 10, 0x222222);
    EXPECT_EQ(wm::wget(kd, s, 0, 0), 0u);
    wm::wpixel(kd, s, 50, 0, 0x333333);
    // x 50 lies one past the last column, so the pixel is ignored.
    EXPECT_EQ(wm::wget(kd, s, 50, 0), 0u);
    // Slot 9 was never created in this bed.
    wm::fill(kd, 9, 0, 0, 1, 1, 0);
}

TEST(WmDraw, BlitStepsTheSourceByItsOwnWidth) {
    Bed b;
    Kd kd = b.kd();
    u64 s = b.create(0, 30, 32, 16);
    wm::set_deco(kd, s, false);
    // The client becomes 4 x 3, which is narrower than the 7-wide source.
    ASSERT_EQ(wm::resize_win(kd, s, 4, 3), 1u);
    u32 src[7 * 3];
    for (u32 i = 0; i < 21; ++i) src[i] = 0x010000 * i + 7;
    // 4*3 = 12 pixels are copied, and row y reads from src[y*7], not src[y*4].
    EXPECT_EQ(wm::blit_in(kd, s, reinterpret_cast<u64>(src), 0, 0, 7, 3), 12u);
    for (u64 y = 0; y < 3; ++y)
        for (u64 x = 0; x < 4; ++x) EXPECT_EQ(wm::wget(kd, s, x, y), src[y * 7 + x]);
    // Placed at (1,2), a 3 x 5 block is cut to 3 columns and 1 row, so 3 pixels. (3,2) receives
    // src[2].
    EXPECT_EQ(wm::blit_in(kd, s, reinterpret_cast<u64>(src), 1, 2, 3, 5), 3u);
    EXPECT_EQ(wm::wget(kd, s, 3, 2), src[2]);
    // x 4 is past the client width, so nothing is copied.
    EXPECT_EQ(wm::blit_in(kd, s, reinterpret_cast<u64>(src), 4, 0, 3, 1), 0u);
    EXPECT_EQ(wm::blit_in(kd, 9, reinterpret_cast<u64>(src), 0, 0, 3, 1), 0u);
}

TEST(WmDraw, Blend) {
    // Alpha 128 of white over black gives 0x80 in each channel.
    EXPECT_EQ(wm::blend(0x000000, 0xFFFFFF, 128), 0x808080u);
    EXPECT_EQ(wm::blend(0xAB102030, 0xFFFFFF, 0), 0xAB102030u);
    EXPECT_EQ(wm::blend(0xAB102030, 0xCD445566, 255), 0xCD445566u);
    // An alpha of 85 of 255 in the red channel gives 0x55.
    EXPECT_EQ(wm::blend(0xAB000000, 0x00FF0000, 255 / 3), 0x00550000u);
}

TEST(WmDraw, TextPlacesKernedGlyphs) {
    const char* path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "fonts-dejavu-core is needed";
    Bed b;
    Kd kd = b.kd();
    // 4<<17 u64 words, passed as a byte size (times 8).
    std::vector<u64> arena(4 << 17);
    ttf::init(kd, reinterpret_cast<u64>(arena.data()), arena.size() * 8);
    std::vector<u8> bytes = ttfkit::read_file(path);
    u64 f = ttf::load_font(kd, reinterpret_cast<u64>(bytes.data()), bytes.size());
    // A valid font index is below 4.
    ASSERT_LT(f, 4u);
    u64 s = b.create(0, 30, 120, 40);
    wm::fill(kd, s, 0, 0, 120, 40, 0);
    const char* t = "AV";
    // An empty string, a string that begins with NUL, and font 4 all return the start x, 3,
    // unchanged.
    EXPECT_EQ(wm::text(kd, s, f, 20, 3, 25, reinterpret_cast<u64>(""), 0, 0xFFFFFF), 3);
    EXPECT_EQ(wm::text(kd, s, f, 20, 3, 25, reinterpret_cast<u64>("\0A"), 2, 0xFFFFFF), 3);
    EXPECT_EQ(wm::text(kd, s, 4, 20, 3, 25, reinterpret_cast<u64>(t), 2, 0xFFFFFF), 3);
    i64 end = wm::text(kd, s, f, 20, -5, 25, reinterpret_cast<u64>(t), 2, 0xFFFFFF);
    // The pen: first glyph's advance plus the pair's kerning, from x = -5.
    u64 ga = ttf::glyph_of(kd, f, 'A'), gv = ttf::glyph_of(kd, f, 'V');
    u64 ca = ttf::glyph(kd, f, 'A', 20), cv = ttf::glyph(kd, f, 'V', 20);
    ASSERT_LT(ca, 512u);
    ASSERT_LT(cv, 512u);
    // The pen works in 26.6 fixed point: x -5 is -320, plus A's advance, plus the A-V kerning.
    i64 pen_v = -5 * 64 + ttf::g_adv(kd, ca) + ttf::kern26(kd, f, ga, gv, 20);
    // A non-zero pair kerning is required, so the test really exercises kerning.
    EXPECT_NE(ttf::kern26(kd, f, ga, gv, 20), 0);
    // The return is the final pen after V's advance, shifted back to whole pixels.
    EXPECT_EQ(end, (pen_v + ttf::g_adv(kd, cv)) >> 6);
    // Every client pixel is the coverage of the glyphs laid over black:
    // the A starts left of the client and is cut there.
    std::vector<u32> want(120 * 40, 0);
    auto lay = [&](u64 g, i64 ox) {
        // Each glyph's bitmap is placed `g_left` right of its pen and `g_top` above the baseline
        // at y 25.
        i64 x0 = ox + ttf::g_left(kd, g), y0 = 25 - ttf::g_top(kd, g);
        for (u64 j = 0; j < ttf::g_h(kd, g); ++j)
            for (u64 i = 0; i < ttf::g_w(kd, g); ++i) {
                i64 x = x0 + static_cast<i64>(i), y = y0 + static_cast<i64>(j);
                u64 c = ttf::g_pixel(kd, g, i, j);
                // Pixels outside the 120 x 40 client, or with zero coverage, are left as they are.
                if (x < 0 || y < 0 || x >= 120 || y >= 40 || c == 0) continue;
                u32& p = want[static_cast<u64>(y) * 120 + static_cast<u64>(x)];
                p = static_cast<u32>(wm::blend(p, 0xFFFFFF, c));
            }
    };
    lay(ca, -5);
    lay(cv, pen_v >> 6);
    u64 bad = 0, lit = 0;
    for (u64 y = 0; y < 40; ++y)
        for (u64 x = 0; x < 120; ++x) {
            bad += wm::wget(kd, s, x, y) != want[y * 120 + x];
            lit += want[y * 120 + x] != 0;
        }
    EXPECT_EQ(bad, 0u);
    // Guarantees the glyphs actually landed inside the client.
    EXPECT_GT(lit, 50u);
}
