// The status band's geometry and line drawing on host framebuffers of the
// common screen sizes.
#include <gtest/gtest.h>

#include <string>

#include "kernel/wm/wm_mess.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/tafel/band_reader.hpp"

namespace {

// SetUp resets the fake state and gives it this fixture's kernel data before each test; line hands
// the text over as a pointer and a length.
class Band : public ::testing::Test {
   protected:
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override { fake::reset(), fake::m().kdata = kd; }
    u64 line(u64 i, const std::string& t, u32 colour) {
        wm::messzeile(kd, i, reinterpret_cast<u64>(t.data()), t.size(), colour);
        return 0;
    }
};

struct Layout {
    u64 w, h, k, column, columns, per_column, band;
};

// k is 2 below 2700 pixels wide, 3 below 3600, else 4; a column is 394k pixels, at most the screen
// width; columns = w / column; lines per column = 25 spread over them, rounded up; band = lines
// per column x 16k + 2k. Example 1920: 2 columns of 788, 13 lines each, 13 x 32 + 4 = 420.
TEST_F(Band, GeometryFollowsTheScreenWidth) {
    const Layout table[] = {
        {1024, 768, 2, 788, 1, 25, 804},   {1280, 800, 2, 788, 1, 25, 804},   {1920, 1080, 2, 788, 2, 13, 420},
        {2560, 1440, 2, 788, 3, 9, 292},   {3840, 2160, 4, 1576, 2, 13, 840}, {800, 600, 2, 788, 1, 25, 804},
        {2699, 1000, 2, 788, 3, 9, 292},   {2700, 1000, 3, 1182, 2, 13, 630}, {3599, 2000, 3, 1182, 3, 9, 438},
        {3600, 2000, 4, 1576, 2, 13, 840}, {700, 500, 2, 700, 1, 25, 804},
    };
    for (const Layout& t : table) {
        bandread::Screen s(kd, t.w, t.h);
        SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h));
        EXPECT_EQ(wm::messk(kd), t.k);
        EXPECT_EQ(wm::measure_width(kd, 48), t.column);
        EXPECT_EQ(wm::mess_kol(kd), t.columns);
        EXPECT_EQ(wm::mess_projespalte(kd), t.per_column);
        EXPECT_EQ(wm::messhoehe(kd, 25), t.band);
        EXPECT_EQ(wm::mess_vollbreite(kd), std::min(t.columns * t.column, t.w));
        EXPECT_EQ(wm::messhoehe(kd, 0), 2 * t.k);
        EXPECT_EQ(wm::messhoehe(kd, 1), 18 * t.k);
        EXPECT_EQ(wm::messzeile_h(kd), 16 * t.k);
        // Lines fill the first column from the top, then the next.
        EXPECT_EQ(wm::messzeile_x(kd, t.per_column - 1), 0u);
        EXPECT_EQ(wm::messzeile_x(kd, 24), (t.columns - 1) * t.column);
        EXPECT_EQ(wm::messzeile_y(kd, std::min<u64>(t.per_column, 24)), t.columns > 1 ? t.k : 24 * 16 * t.k + t.k);
    }
}

// At 1920 x 1080 the band covers 1576 x 420: black above a yellow rule in its last two rows, with
// nothing outside touched. At 800 x 600 the 804 rows don't fit, so nothing is drawn.
TEST_F(Band, FrameIsBlackWithAYellowRuleAndSkippedWhenTooTall) {
    bandread::Screen big(kd, 1920, 1080);
    big.px.assign(big.px.size(), 0x123456);
    wm::measure_reason(kd, 25);
    EXPECT_EQ(big.at(0, 0), 0u);
    EXPECT_EQ(big.at(1575, 417), 0u);
    EXPECT_EQ(big.at(0, 418), 0xFFE000u);
    EXPECT_EQ(big.at(1575, 419), 0xFFE000u);
    EXPECT_EQ(big.at(1576, 10), 0x123456u);  // right of the full width
    EXPECT_EQ(big.at(0, 420), 0x123456u);

    bandread::Screen small(kd, 800, 600);
    small.px.assign(small.px.size(), 0x123456);
    wm::measure_reason(kd, 25);
    EXPECT_EQ(small.at(0, 0), 0x123456u);
}

TEST_F(Band, ColoursAreTheTrafficLightSet) {
    bandread::Screen s(kd, 1024, 768);
    EXPECT_EQ(wm::mess_gruen(kd), 0x00FF66u);
    EXPECT_EQ(wm::mess_rot(kd), 0xFF4040u);
    EXPECT_EQ(wm::mess_weiss(kd), 0xFFFFFFu);
    EXPECT_EQ(wm::mess_gelb(kd), 0xFFE000u);
    EXPECT_EQ(wm::mess_ampel(kd, 3), wm::mess_gruen(kd));
    EXPECT_EQ(wm::mess_ampel(kd, 0), wm::mess_rot(kd));
}

TEST_F(Band, LineKeepsFortyNineCharactersAndNeverAPartialOne) {
    bandread::Screen s(kd, 1920, 1080);
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += static_cast<char>('A' + i % 26);
    // Characters are 16 pixels wide from x = 2: 2 + 16 x 49 = 786 fits the 788 column, while a
    // 50th would end at 802.
    line(0, sixty, 0x00FF66);
    EXPECT_EQ(bandread::text(kd, s, 2, 2, 2, 49, 0), sixty.substr(0, 49));
    EXPECT_EQ(bandread::ink(s, 2 + 16 * 49, 2, 788 - (2 + 16 * 49), 32, 0), 0u);  // no part of character 50
    EXPECT_EQ(bandread::ink(s, 2, 2, 16, 32, 0), 0x00FF66u);
    // Line 13 opens the second column.
    line(13, "13 IMAGE", 0xFF4040);
    EXPECT_EQ(bandread::text(kd, s, 788 + 2, 2, 2, 20, 0), "13 IMAGE");

    // A screen narrower than one column keeps the whole characters that fit.
    bandread::Screen narrow(kd, 700, 500);
    line(3, sixty, 0xFFFFFF);
    u64 y = wm::messzeile_y(kd, 3);
    // (700 - 2) / 16 gives 43 whole characters; the last 10 pixels stay bare.
    EXPECT_EQ(bandread::text(kd, narrow, 2, y, 2, 43, 0), sixty.substr(0, 43));
    EXPECT_EQ(bandread::ink(narrow, 2 + 16 * 43, y, 700 - (2 + 16 * 43), 32, 0), 0u);
}

TEST_F(Band, LinesThatWouldEndAtTheBottomAreNotDrawn) {
    bandread::Screen s(kd, 1024, 768);
    line(22, "22 NET", 0xFFFFFF);
    line(23, "23 SAFETY", 0xFFFFFF);
    line(24, "24 FB", 0xFFFFFF);
    line(25, "25 NONE", 0xFFFFFF);
    EXPECT_EQ(bandread::text(kd, s, 2, wm::messzeile_y(kd, 22), 2, 10, 0), "22 NET");
    EXPECT_EQ(wm::messzeile_y(kd, 23) + 32, 770u);
    EXPECT_EQ(bandread::ink(s, 0, wm::messzeile_y(kd, 23), 1024, 768 - wm::messzeile_y(kd, 23), 0), 0u);
    EXPECT_EQ(bandread::ink(s, 0, 0, 1024, wm::messzeile_y(kd, 22), 0), 0u);  // line 25 drew nothing on top

    // With ready at 0, neither a line nor the frame puts ink in the top rows.
    fb::st(kd).ready = 0;
    line(0, "before", 0xFFFFFF);
    wm::measure_reason(kd, 25);
    EXPECT_EQ(bandread::ink(s, 0, 0, 1024, 40, 0), 0u);
}

}  // namespace
