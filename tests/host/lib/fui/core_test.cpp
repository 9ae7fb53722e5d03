// The UI drawing core: exact pixel tables for borders, rounded fills, rings
// and the four caption icons, drawn into a small surface with a guard band.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/wm/wm.hpp"
#include "lib/fui/core.hpp"

namespace {

// A w x h surface inside a larger one, so writes past the target show.
struct Surf {
    // w and h are the visible size. px holds the visible area plus a one-pixel guard ring on every
    // side, and t is the target that draws into the inner part.
    u64 w, h;
    std::vector<u32> px;
    core::Target t{};
    // Every pixel starts as the guard value 0xAAAAAAAA and only the inner w x h block is then
    // cleared to 0, so any stray write outside the target shows up in guard_intact.
    Surf(u64 sw, u64 sh) : w(sw), h(sh), px((sw + 2) * (sh + 2), 0xAAAAAAAA) {
        for (u64 y = 0; y < h; ++y)
            for (u64 x = 0; x < w; ++x) px[(y + 1) * (w + 2) + x + 1] = 0;
        // Index w + 3 is row 1, column 1 of the padded buffer: one padded row of w + 2 pixels,
        // plus one. The stride is the padded row in bytes; for a 4-wide surface that is 6 pixels
        // times 4 = 24 bytes.
        core::target_new(&t, reinterpret_cast<u64>(&px[w + 3]), w, h, (w + 2) * 4);
    }
    // One character per pixel: '#' for the colour 0xFFFFFF, '.' for 0, '+' for anything between.
    std::vector<std::string> art() const {
        std::vector<std::string> rows;
        for (u64 y = 0; y < h; ++y) {
            std::string r;
            for (u64 x = 0; x < w; ++x) {
                // Reads through core::get rather than px, so the picture shows what the target
                // reports, with the top byte already dropped.
                u64 c = core::get(&t, x, y);
                r += c == 0xFFFFFF ? '#' : c == 0 ? '.' : '+';
            }
            rows.push_back(r);
        }
        return rows;
    }
    // Only cells on the outer ring are checked; the inner area may hold anything.
    bool guard_intact() const {
        for (u64 y = 0; y < h + 2; ++y)
            for (u64 x = 0; x < w + 2; ++x)
                if ((x == 0 || y == 0 || x == w + 1 || y == h + 1) && px[y * (w + 2) + x] != 0xAAAAAAAA) return false;
        return true;
    }
};

constexpr u64 W = 0xFFFFFF;

}  // namespace

TEST(FuiCore, PutGetOutsideAndFourthByte) {
    Surf s(4, 3);
    // x = 4 and y = 3 are one past the 4 x 3 target, so these writes must land nowhere.
    core::put(&s.t, 4, 0, W);
    core::put(&s.t, 0, 3, W);
    EXPECT_TRUE(s.guard_intact());
    // Reads outside the target give 0.
    EXPECT_EQ(core::get(&s.t, 4, 0), 0u);
    // The top byte 0xFF is not kept: both get and the raw slot hold 0x123456. The raw slot is row
    // 2, column 2 of the 6-wide padded buffer.
    core::put(&s.t, 1, 1, 0xFF123456);
    EXPECT_EQ(core::get(&s.t, 1, 1), 0x123456u);
    EXPECT_EQ(s.px[2 * 6 + 2], 0x00123456u);
}

TEST(FuiCore, MixChannel) {
    struct {
        u64 a, b, t, want;
    } cases[] = {
        {0, W, 128, 0x808080}, {0x102030, 0xF0E0D0, 0, 0x102030}, {0x102030, 0xF0E0D0, 255, 0xF0E0D0},
        {0x102030, 0xF0E0D0, 300, 0xF0E0D0}, {0, 0x0000FF, 1, 0x000001}, {0xFF0000, 0, 127, 0x800000},
    };
    // The weight t runs per channel from 0 (all a) to 255 (all b). 255 * 128 / 255 gives 0x80, and
    // moving 0xFF towards 0 by 127 of 255 leaves 0x80. t = 300 acts as 255.
    for (auto& c : cases) EXPECT_EQ(core::mix_channel(c.a, c.b, c.t), c.want) << c.t;
}

TEST(FuiCore, Borders) {
    Surf s(5, 10);
    core::border(&s.t, 1, 0, 3, 10, 2, W);  // too thin for 2: one pixel
    std::vector<std::string> want = {".###.", ".#.#.", ".#.#.", ".#.#.", ".#.#.",
                                     ".#.#.", ".#.#.", ".#.#.", ".#.#.", ".###."};
    EXPECT_EQ(s.art(), want);
    Surf t(6, 6);
    core::border(&t.t, 0, 0, 6, 6, 2, W);
    // A thickness of 2 on a 6 x 6 box leaves only the 2 x 2 middle empty.
    EXPECT_EQ(t.art(), (std::vector<std::string>{"######", "######", "##..##", "##..##", "######", "######"}));
    // A zero width draws nothing, so the white from the border above survives at (0, 0).
    core::border(&t.t, 0, 0, 0, 6, 2, 0);
    EXPECT_EQ(core::get(&t.t, 0, 0), W);
}

TEST(FuiCore, RoundFillClampsTheRadius) {
    Surf s(10, 10);
    // Radius 20 is more than half the 10-pixel side; the guard check at the end shows the clamped
    // shape never leaves the box.
    core::round_fill(&s.t, 0, 0, 10, 10, 20, W);
    EXPECT_EQ(core::get(&s.t, 0, 0), 0u);    // outside the circle
    EXPECT_EQ(core::get(&s.t, 4, 0), W);     // fully covered next to the top band
    EXPECT_EQ(core::get(&s.t, 5, 0), W);
    EXPECT_EQ(core::get(&s.t, 0, 5), W);
    EXPECT_EQ(core::get(&s.t, 9, 9), 0u);
    // Pixel (1, 1) lies on the curved edge, so it must get a mix of fill and background rather
    // than either one.
    u64 partial = core::get(&s.t, 1, 1);
    EXPECT_NE(partial, 0u);
    EXPECT_NE(partial, W);
    // Mirror symmetry of the four corners.
    for (u64 j = 0; j < 5; ++j)
        for (u64 i = 0; i < 5; ++i) {
            // Each pixel of the top-left quadrant is compared with its three mirror images, so all
            // four corners must be drawn with the same coverage.
            u64 c = core::get(&s.t, i, j);
            EXPECT_EQ(core::get(&s.t, 9 - i, j), c);
            EXPECT_EQ(core::get(&s.t, i, 9 - j), c);
            EXPECT_EQ(core::get(&s.t, 9 - i, 9 - j), c);
        }
    EXPECT_TRUE(s.guard_intact());
}

TEST(FuiCore, CornerCoverageSamples) {
    // With every other argument 0 the pixel counts as fully covered.
    EXPECT_EQ(core::corner_coverage(0, 0, 0, 0, 0), 255u);
    EXPECT_EQ(core::corner_coverage(4, 0, 5, 5, 5), 255u);
    EXPECT_EQ(core::corner_coverage(0, 0, 5, 5, 5), 0u);
    // Pixel (0, 2) of radius 3: samples with (x - 24)^2 + (y - 24)^2 <= 576.
    u64 n = 0;
    // The reference count works in eighths of a pixel. Sample columns i give x = 1, 3, 5, 7 inside
    // pixel column 0, and rows j give y = 17 to 23 inside pixel row 2. A sample counts when it
    // lies within 24 eighths (three pixels) of the point (24, 24).
    for (u64 j = 0; j < 4; ++j)
        for (u64 i = 0; i < 4; ++i) {
            i64 dx = static_cast<i64>(1 + 2 * i) - 24, dy = static_cast<i64>(17 + 2 * j) - 24;
            n += dx * dx + dy * dy <= 576;
        }
    // The coverage is the number of inside samples scaled by 255 / 16 and truncated, so 16 of 16
    // samples give 255.
    EXPECT_EQ(core::corner_coverage(0, 2, 3, 3, 3), n * 255 / 16);
}

TEST(FuiCore, RingsAndFrames) {
    Surf s(8, 6);
    // With radius 0 the ring is a plain one-pixel rectangle outline.
    core::ring_one(&s.t, 0, 0, 8, 6, 0, W);
    EXPECT_EQ(s.art(), (std::vector<std::string>{"########", "#......#", "#......#", "#......#", "#......#",
                                                 "########"}));
    Surf r1(6, 6);
    core::ring_one(&r1.t, 0, 0, 6, 6, 1, W);  // radius 1: empty corners
    EXPECT_EQ(r1.art(), (std::vector<std::string>{".####.", "#....#", "#....#", "#....#", "#....#", ".####."}));
    Surf f(8, 8);
    // Radius 0 and thickness 2 give a square frame two pixels thick on every side.
    core::round_frame(&f.t, 0, 0, 8, 8, 0, 2, W);
    EXPECT_EQ(f.art(), (std::vector<std::string>{"########", "########", "##....##", "##....##", "##....##",
                                                 "##....##", "########", "########"}));
    Surf big(12, 12);
    // At the middle column 6, the frame with thickness 3 fills rows 0 to 2 and leaves row 3 empty,
    // so the thickness is counted inwards from the outer edge.
    core::round_frame(&big.t, 0, 0, 12, 12, 4, 3, W);
    EXPECT_EQ(core::get(&big.t, 6, 0), W);
    EXPECT_EQ(core::get(&big.t, 6, 2), W);
    EXPECT_EQ(core::get(&big.t, 6, 3), 0u);
    EXPECT_TRUE(big.guard_intact());
}

TEST(FuiCore, CaptionIcons) {
    struct Case {
        const char* name;
        void (*draw)(const core::Target*, u64, u64, u64, u64, u64);
        u64 th;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"minimise 1", core::cap_minimize, 1,
         {"..........", "..........", "..........", "..........", "..........", "##########", "..........",
          "..........", "..........", ".........."}},
        {"minimise 2", core::cap_minimize, 2,
         {"..........", "..........", "..........", "..........", "##########", "##########", "..........",
          "..........", "..........", ".........."}},
        {"maximise 1", core::cap_maximize, 1,
         {"##########", "#........#", "#........#", "#........#", "#........#", "#........#", "#........#",
          "#........#", "#........#", "##########"}},
        {"restore 1", core::cap_restore, 1,
         {"..########", "..#......#", "########.#", "#.#....#.#", "#.#....#.#", "#.#....#.#", "#.#....#.#",
          "#.########", "#......#..", "########.."}},
        {"close 1", core::cap_close, 1,
         {"#........#", ".#......#.", "..#....#..", "...#..#...", "....##....", "....##....", "...#..#...",
          "..#....#..", ".#......#.", "#........#"}},
        {"close 2", core::cap_close, 2,
         {"##......##", ".##....##.", "..##..##..", "...####...", "....##....", "...####...", "..##..##..",
          ".##....##.", "##......##", ".........."}},
    };
    for (const Case& c : cases) {
        Surf s(10, 10);
        // Each icon is drawn at the origin with 10 as its fourth argument and the case's th as its
        // fifth. It must match its pixel table exactly without touching the guard ring.
        c.draw(&s.t, 0, 0, 10, c.th, W);
        EXPECT_EQ(s.art(), c.want) << c.name;
        EXPECT_TRUE(s.guard_intact()) << c.name;
    }
    Surf none(4, 4);
    // Both of these leave every pixel at 0: a close icon whose fourth argument (2) is below its
    // fifth (3), and a minimise icon whose fifth argument is 0.
    core::cap_close(&none.t, 0, 0, 2, 3, W);
    core::cap_minimize(&none.t, 0, 0, 4, 0, W);
    EXPECT_EQ(none.art(), (std::vector<std::string>{"....", "....", "....", "...."}));
}

TEST(FuiCore, CaptionSurfaceState) {
    for (u32 st : {0u, 1u, 2u, 7u}) {
        Surf s(6, 6);
        core::cap_surface(&s.t, 0, 0, 6, 6, 0, st, 0x111111, 0x222222, 0x333333);
        // State 1 picks the second colour and state 2 the third. Any other state, here 0 and 7,
        // picks the first; the centre pixel is checked.
        EXPECT_EQ(core::get(&s.t, 3, 3), st == 1 ? 0x222222u : st == 2 ? 0x333333u : 0x111111u);
    }
}

TEST(WmColour, ShadeAndMix) {
    // shade24 moves each channel by the amount, down when the flag is false and up when it is
    // true, clamped to the channel range. 0xFF - 24 = 0xE7; 0x10 - 32 clips to 0 while 0x30 - 32 =
    // 0x10; 0xF0 + 32 clips to 0xFF.
    EXPECT_EQ(wm::shade24(0xFFFFFF, 24, false), 0xE7E7E7u);
    EXPECT_EQ(wm::shade24(0x103010, 32, false), 0x001000u);
    EXPECT_EQ(wm::shade24(0xF0F0F0, 32, true), 0xFFFFFFu);
    EXPECT_EQ(wm::shade24(0x102030, 0, true), 0x102030u);
    // mix24 weights the second colour in percent and truncates. 100 * 12 / 100 = 0x0C, and 255 *
    // 50 / 100 = 127.5 becomes 0x7F in both channels that change.
    EXPECT_EQ(wm::mix24(0x123456, 0xABCDEF, 0), 0x123456u);
    EXPECT_EQ(wm::mix24(0x123456, 0xABCDEF, 100), 0xABCDEFu);
    EXPECT_EQ(wm::mix24(0, 0x646464, 12), 0x0C0C0Cu);
    EXPECT_EQ(wm::mix24(0xFF0000, 0x0000FF, 50), 0x7F007Fu);
    // lum3 is the plain sum of the three channels: 3 * 255 = 765 and 1 + 2 + 3 = 6.
    EXPECT_EQ(wm::lum3(0xFFFFFF), 765u);
    EXPECT_EQ(wm::lum3(0x010203), 6u);
}
