// The title bar and caption buttons at every UI scale: the sizes, the hit
// test at the edges of the row, the damaged row, where the glyphs land and
// what stays frame colour; the outline helpers against a plain model of
// their pixels with the clip and the screen's top-left edge.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

namespace {

struct Scale {
    u64 s, border, title_h, cap_w, ow;
    i64 bx;      // left edge of the button row
    i64 th;      // height of the title area
    i64 gx, gy;  // glyph box of button 0, relative to the button and the title area
    i64 bar;     // first row of the minimise bar in the glyph box
};

// A window at (100, 40) with a client width of 600.
constexpr Scale SCALES[] = {
    {1, 2, 22, 30, 604, 612, 19, 10, 4, 5},
    {2, 4, 44, 60, 608, 524, 39, 20, 9, 9},
    {3, 6, 66, 90, 612, 436, 59, 30, 14, 14},
    {4, 8, 88, 120, 616, 348, 79, 40, 19, 18},
};
constexpr i64 WX = 100, WY = 40;

}  // namespace

TEST(WmCaption, GeometryAtEveryScale) {
    for (const Scale& c : SCALES) {
        SCOPED_TRACE(c.s);
        Bed b(1024, 768);
        Kd kd = b.kd();
        wm::set_cursor(kd, 0);
        wm::set_uiscale(kd, c.s);
        wm::set_form(kd, 7, 1);
        u64 s = b.create(WX, WY, 600, 200);
        ASSERT_EQ(wm::focus(kd), s);
        EXPECT_EQ(wm::border(kd), c.border);
        EXPECT_EQ(wm::title_h(kd), c.title_h);
        EXPECT_EQ(wm::cap_w(kd), c.cap_w);
        EXPECT_EQ(wm::outer_w(kd, s), c.ow);
        EXPECT_EQ(wm::cap_x0(kd, s), c.bx);

        // The hit test: the row spans three button widths, from the row
        // below the top border down to the row above the separator.
        i64 cw = static_cast<i64>(c.cap_w), top = WY + static_cast<i64>(c.border), mid = top + c.th / 2;
        struct {
            i64 x, y;
            u64 want;
        } hits[] = {{c.bx - 1, mid, 3},       {c.bx, mid, 0},          {c.bx + cw - 1, mid, 0},
                    {c.bx + cw, mid, 1},      {c.bx + 3 * cw - 1, mid, 2}, {c.bx + 3 * cw, mid, 3},
                    {c.bx + cw, top - 1, 3},  {c.bx + cw, top, 1},     {c.bx + cw, top + c.th - 1, 1},
                    {c.bx + cw, top + c.th, 3}};
        for (auto& h : hits) EXPECT_EQ(wm::cap_at(kd, s, h.x, h.y), h.want) << h.x << "," << h.y;

        b.settle();
        wm::damage_caption(kd, s);
        EXPECT_EQ(wm::dirty_x0(kd), static_cast<u64>(c.bx));
        EXPECT_EQ(wm::dirty_x1(kd), static_cast<u64>(c.bx + 3 * cw));
        EXPECT_EQ(wm::dirty_y0(kd), static_cast<u64>(top));
        EXPECT_EQ(wm::dirty_y1(kd), static_cast<u64>(WY + static_cast<i64>(c.title_h) - 1));

        // The minimise bar: 10s long, s rows thick, in the glyph box.
        wm::damage_all(kd);
        wm::compose(kd);
        u64 text = wm::deco(kd, 5), title = wm::deco(kd, 4), frame = wm::deco(kd, 3);
        i64 gx = c.bx + c.gx, gy = top + c.gy + c.bar, len = static_cast<i64>(10 * c.s), t = static_cast<i64>(c.s);
        auto px = [&](i64 x, i64 y) { return b.backpx(static_cast<u64>(x), static_cast<u64>(y)); };
        for (i64 k = 0; k < t; ++k) {
            EXPECT_EQ(px(gx, gy + k), text) << k;
            EXPECT_EQ(px(gx + len - 1, gy + k), text) << k;
        }
        EXPECT_EQ(px(gx - 1, gy), title);
        EXPECT_EQ(px(gx + len, gy), title);
        EXPECT_EQ(px(gx, gy - 1), title);
        EXPECT_EQ(px(gx, gy + t), title);
        // The top border and the separator row keep the frame colour.
        EXPECT_EQ(px(gx, top - 1), frame);
        EXPECT_EQ(px(gx, top + c.th), frame);
        EXPECT_EQ(px(gx, top + c.th - 1), title);

        // Hovered, button 0 gets a face over the whole button in the title
        // colour mixed 12 percent towards the text colour (0x1C4E7E and
        // white); the close button the close face, its cross in the close
        // glyph colour.
        wm::cap_track(kd, s, c.bx + 1, mid);
        ASSERT_EQ(wm::cap_hover(kd), s * 4 + 1);
        wm::compose(kd);
        u64 face0 = wm::rgb24(kd, 0x37638D), face2 = wm::deco(kd, 6);
        EXPECT_EQ(px(c.bx, top), face0);
        EXPECT_EQ(px(c.bx + cw - 1, top + c.th - 1), face0);
        EXPECT_EQ(px(c.bx + cw, top), title);
        wm::cap_track(kd, s, c.bx + 2 * cw, mid);
        ASSERT_EQ(wm::cap_hover(kd), s * 4 + 3);
        wm::compose(kd);
        EXPECT_EQ(px(c.bx, top), title);
        EXPECT_EQ(px(c.bx + 2 * cw, top), face2);
        EXPECT_EQ(px(c.bx + 3 * cw - 1, top + c.th - 1), face2);
        i64 cross_x = c.bx + 2 * cw + c.gx, cross_y = top + c.gy + (t - 1) / 2;
        EXPECT_EQ(px(cross_x, cross_y), wm::deco(kd, 7));
        EXPECT_EQ(px(cross_x + len - 1, cross_y), wm::deco(kd, 7));
        EXPECT_EQ(px(cross_x + len / 2, cross_y), face2);
    }
}

// With a corner radius of 12 the hovered close face keeps only its top-right
// corner round, with the title area's radius of 10.
TEST(WmCaption, HoveredCloseFaceRoundsOneCorner) {
    Bed b(640, 400);
    Kd kd = b.kd();
    wm::set_cursor(kd, 0);
    wm::set_form(kd, 7, 1);
    wm::set_form(kd, 0, 12);
    u64 s = b.create(100, 40, 296, 100);
    i64 bx = wm::cap_x0(kd, s), right = bx + 90 - 1, top = 42, bottom = 60;
    wm::cap_track(kd, s, right, 50);
    ASSERT_EQ(wm::cap_hover(kd), s * 4 + 3);
    wm::damage_all(kd);
    wm::compose(kd);
    u64 face = wm::deco(kd, 6);
    auto px = [&](i64 x, i64 y) { return b.backpx(static_cast<u64>(x), static_cast<u64>(y)); };
    EXPECT_NE(px(right, top), face);
    EXPECT_NE(px(right - 2, top), face);
    EXPECT_EQ(px(right - 10, top), face);
    EXPECT_EQ(px(right, top + 10), face);
    EXPECT_EQ(px(bx + 60, top), face);
    EXPECT_EQ(px(right, bottom), face);
    EXPECT_EQ(px(bx + 60, bottom), face);
}

namespace {

using Inside = std::function<bool(i64, i64)>;

// Draws with `draw` on a marked back buffer and returns the pixels that
// differ from what `inside` and the clip say.
u64 wrong_pixels(Bed& b, const std::function<void(u64)>& draw, const Inside& inside, i64 cx0, i64 cy0, i64 cx1,
                 i64 cy1) {
    const u32 mark = 0x123456, ink = 0xABCDEF;
    for (u32& p : b.back) p = mark;
    draw(ink);
    u64 bad = 0;
    for (i64 y = 0; y < static_cast<i64>(b.h); ++y)
        for (i64 x = 0; x < static_cast<i64>(b.w); ++x) {
            bool on = inside(x, y) && x >= cx0 && x < cx1 && y >= cy0 && y < cy1;
            bad += b.backpx(static_cast<u64>(x), static_cast<u64>(y)) != (on ? ink : mark);
        }
    return bad;
}

}  // namespace

TEST(WmCaption, OutlinesAgainstTheirPixels) {
    Bed b(64, 48);
    Kd kd = b.kd();
    struct {
        i64 x, y;
        u64 w, h, t;
        i64 cx0, cy0, cx1, cy1;
    } cases[] = {
        {5, 6, 20, 10, 1, 0, 0, 64, 48},    {5, 6, 20, 10, 3, 0, 0, 64, 48},  {5, 6, 1, 1, 1, 0, 0, 64, 48},
        {10, 10, 2, 7, 1, 0, 0, 64, 48},    {5, 6, 20, 10, 2, 9, 8, 18, 14},  {-3, -2, 12, 9, 2, -10, -10, 64, 48},
        {50, 40, 30, 20, 4, 0, 0, 100, 100}, {5, 6, 20, 10, 1, 30, 30, 40, 40}, {5, 6, 0, 10, 1, 0, 0, 64, 48},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h << " t=" << c.t);
        i64 w = static_cast<i64>(c.w), h = static_cast<i64>(c.h), t = static_cast<i64>(c.t);
        auto in_box = [&](i64 x, i64 y) { return x >= c.x && x < c.x + w && y >= c.y && y < c.y + h; };
        // Within t of an edge of the box (t is at most half the box here).
        auto ring = [&](i64 d) {
            return [&, d](i64 x, i64 y) {
                return in_box(x, y) && (x - c.x < d || c.x + w - 1 - x < d || y - c.y < d || c.y + h - 1 - y < d);
            };
        };
        EXPECT_EQ(wrong_pixels(
                      b, [&](u64 ink) { wm::cap_h(kd, c.x, c.y, c.w, ink, c.cx0, c.cy0, c.cx1, c.cy1); },
                      [&](i64 x, i64 y) { return y == c.y && x >= c.x && x < c.x + w; }, c.cx0, c.cy0, c.cx1, c.cy1),
                  0u)
            << "line";
        EXPECT_EQ(wrong_pixels(
                      b, [&](u64 ink) { wm::cap_box(kd, c.x, c.y, c.w, c.h, ink, c.cx0, c.cy0, c.cx1, c.cy1); },
                      ring(1), c.cx0, c.cy0, c.cx1, c.cy1),
                  0u)
            << "box";
        EXPECT_EQ(wrong_pixels(
                      b,
                      [&](u64 ink) {
                          wm::cap_box_thick(kd, c.x, c.y, c.w, c.h, c.t, ink, c.cx0, c.cy0, c.cx1, c.cy1);
                      },
                      ring(t), c.cx0, c.cy0, c.cx1, c.cy1),
                  0u)
            << "thick";
    }
}

// Pixels above the status band are the band's, whatever the clip says.
TEST(WmCaption, OutlinesLeaveTheBand) {
    Bed b(64, 48);
    Kd kd = b.kd();
    fb::st(kd).band = 10;
    for (u32& p : b.back) p = 0x123456;
    wm::cap_box_thick(kd, 2, 4, 30, 20, 2, 0xABCDEF, 0, 0, 64, 48);
    for (u64 y = 0; y < 10; ++y)
        for (u64 x = 0; x < 64; ++x) ASSERT_EQ(b.backpx(x, y), 0x123456u) << x << "," << y;
    EXPECT_EQ(b.backpx(2, 10), 0xABCDEFu);
    EXPECT_EQ(b.backpx(31, 23), 0xABCDEFu);
}
