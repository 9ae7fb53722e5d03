// The damage rectangle, the theme tables and metrics, struts and the work
// area, and the geometry operations built on them.
#include <gtest/gtest.h>

#include "kernel/gfx/font.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

namespace {
// Holds the four dirty bounds so one EXPECT_EQ can compare them all through the defaulted ==. The
// right and bottom edges are clipped to the screen size, as the 1920 result below shows.
struct Rect {
    u64 x0, y0, x1, y1;
    bool operator==(const Rect&) const = default;
};
// Reads each bound through its own accessor on the bed's state and builds a Rect from the four
// values.
Rect dirty(Bed& b) {
    return {wm::dirty_x0(b.kd()), wm::dirty_y0(b.kd()), wm::dirty_x1(b.kd()), wm::dirty_y1(b.kd())};
}
}  // namespace

TEST(WmDamage, UnionAndClipping) {
    Bed b(1920, 1080);
    b.settle();
    // Negative corners are clamped to zero, so (-10,-10,5,5) is stored as {0,0,5,5}.
    wm::damage(b.kd(), -10, -10, 5, 5);
    EXPECT_EQ(dirty(b), (Rect{0, 0, 5, 5}));
    b.settle();
    // x0 equals x1 here, so the area is zero-width and marks nothing.
    wm::damage(b.kd(), 100, 100, 100, 200);
    EXPECT_EQ(b.g().dirty_on, 0u);
    // The right edge 1970 is clipped to the screen width 1920.
    wm::damage(b.kd(), 1919, 0, 1970, 1);
    EXPECT_EQ(dirty(b), (Rect{1919, 0, 1920, 1}));
    b.settle();
    wm::damage(b.kd(), 10, 10, 20, 20);
    // A second damage joins the first: min x0 10, min y0 5, max x1 60, max y1 20.
    wm::damage(b.kd(), 50, 5, 60, 15);
    EXPECT_EQ(dirty(b), (Rect{10, 5, 60, 20}));
    u64 gen = wm::glass_gen(b.kd());
    // Each damage_all call adds one to glass_gen, so two calls give gen+2. Each call also covers
    // the whole screen.
    wm::damage_all(b.kd());
    wm::damage_all(b.kd());
    EXPECT_EQ(wm::glass_gen(b.kd()), gen + 2);
    EXPECT_EQ(dirty(b), (Rect{0, 0, 1920, 1080}));
}

TEST(WmDamage, NodirtyDamagesEverything) {
    // The third Bed argument is false, so init runs here with its own flags. With these arguments,
    // a one-pixel damage dirties all of 320x200.
    Bed b(320, 200, false);
    wm::init(b.kd(), 320, 200, 1, 0);
    b.settle();
    wm::damage(b.kd(), 1, 1, 2, 2);
    EXPECT_EQ(dirty(b), (Rect{0, 0, 320, 200}));
}

TEST(WmDamage, TranslucentPanelGrows) {
    Bed b(1920, 1080);
    u64 p = b.create(0, 1040, 1920, 40);
    wm::set_deco(b.kd(), p, false);
    wm::set_layer(b.kd(), p, 2);
    wm::set_strut(b.kd(), p, 0, 40);
    wm::move_win(b.kd(), p, 0, 1040);
    // Opaque and without blur: nothing grows.
    b.settle();
    // At this point the damage overlaps the panel rows from 1040 but keeps its size.
    wm::damage(b.kd(), 0, 1030, 10, 1050);
    EXPECT_EQ(dirty(b), (Rect{0, 1030, 10, 1050}));
    // After form 15 is set to 80, the same damage joins the panel's box {0,1040,1920,1080}. The
    // result is {0,1030,1920,1080}, and the schlieren line is logged.
    wm::set_form(b.kd(), 15, 80);
    b.settle();
    b.clear_log();
    wm::damage(b.kd(), 0, 1030, 10, 1050);
    EXPECT_EQ(dirty(b), (Rect{0, 1030, 1920, 1080}));
    EXPECT_EQ(b.log(), "wm: schlieren grow=1 alpha=80 blur=0 aus=0 unterpx=0\n");
    b.settle();
    // Damage above y 1040 does not touch the panel and keeps its size.
    wm::damage(b.kd(), 0, 0, 10, 10);
    EXPECT_EQ(dirty(b), (Rect{0, 0, 10, 10}));
}

TEST(WmDamage, WindowMargins) {
    Bed b(320, 200);
    u64 u = b.create(0, 0, 100, 50);
    wm::set_deco(b.kd(), u, false);
    b.settle();
    // An undecorated 100x50 window at the origin dirties one extra column and row, giving 101x51.
    wm::damage_win(b.kd(), u);
    EXPECT_EQ(dirty(b), (Rect{0, 0, 101, 51}));
    wm::set_form(b.kd(), 1, 40);
    wm::set_form(b.kd(), 2, 8);
    wm::set_form(b.kd(), 5, 4);
    u64 d = b.create(100, 100, 40, 20);
    b.settle();
    wm::damage_win(b.kd(), d);
    // The expected box starts eight pixels before the origin (92) and ends at 153 on both axes,
    // written out as 100+44+9.
    EXPECT_EQ(dirty(b), (Rect{92, 92, 100 + 44 + 9, 100 + 44 + 9}));
    // An undecorated window has no shadow margin even with shadows on.
    b.settle();
    wm::damage_win(b.kd(), u);
    EXPECT_EQ(dirty(b), (Rect{0, 0, 101, 51}));
}

TEST(WmTheme, ColoursAndForms) {
    Bed b;
    Kd kd = b.kd();
    // Index 11 is outside the colour table: deco_rgb returns 0 for it, set_deco_colour refuses it,
    // and only deco_fallback gives white.
    EXPECT_EQ(wm::deco_rgb(kd, 7), 0xFFFFFFu);
    EXPECT_EQ(wm::deco_rgb(kd, 11), 0u);
    EXPECT_EQ(wm::deco_fallback(11), 0xFFFFFFu);
    EXPECT_EQ(wm::set_deco_colour(kd, 11, 1), 0u);
    // The top byte is dropped when the colour is stored, so 0x12345678 reads back as 0x345678.
    wm::set_deco_colour(kd, 5, 0x12345678);
    EXPECT_EQ(wm::deco_rgb(kd, 5), 0x345678u);
    // Writing 0 to slot 0 stores 1 in the raw table, yet deco_rgb still reads 0.
    wm::set_deco_colour(kd, 0, 0);
    EXPECT_EQ(b.g().deco_colours[0], 1u);
    EXPECT_EQ(wm::deco_rgb(kd, 0), 0u);
    // A write to slot 8 is also copied into the global desktop colour.
    wm::set_deco_colour(kd, 8, 0x102030);
    EXPECT_EQ(b.g().desktop, 0x102030u);
    // Three writes were accepted (slots 5, 0 and 8), which matches the count; the refused slot 11
    // adds nothing.
    EXPECT_EQ(wm::deco_writes(kd), 3u);
    // Each case lists an index, the value written and the value read back. set_form returns 1 even
    // when it clamps or masks the value: 250 at 16 reads 100, 900 at 8 reads 500, 17 at 12 reads
    // 16, and 0x1000001 at 17 reads 1.
    struct Case {
        u64 i, v, stored;
    } cases[] = {{15, 5, 20},   {16, 250, 100}, {0, 99, 24},  {7, 3, 1},         {3, 0x1ABCDEF0, 0xBCDEF0},
                 {8, 900, 500}, {9, 121, 120},  {12, 17, 16}, {17, 0x1000001, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(wm::set_form(kd, c.i, c.v), 1u);
        EXPECT_EQ(wm::form(kd, c.i), c.stored) << c.i;
    }
    // Index 18 is refused, so the valid indices end at 17.
    EXPECT_EQ(wm::set_form(kd, 18, 1), 0u);
    EXPECT_EQ(wm::form(kd, 6), 0u);
    // form_or returns its fallback both for a slot holding 0 and for an index out of range.
    EXPECT_EQ(wm::form_or(kd, 6, 7), 7u);
    EXPECT_EQ(wm::form_or(kd, 40, 7), 7u);
    wm::set_form(kd, 16, 50);
    // 127 equals 50*255/100 rounded down, where 100 is the cap that index 16 showed above.
    EXPECT_EQ(wm::deco_alpha(kd), 127u);
    wm::set_uiscale(kd, 0);
    // After 0 and then 5, the scale is still 1.
    wm::set_uiscale(kd, 5);
    EXPECT_EQ(wm::uisc(kd), 1u);
    wm::set_uiscale(kd, 2);
    EXPECT_EQ(wm::title_h(kd), 44u);
    EXPECT_EQ(wm::cap_w(kd), 60u);
    EXPECT_EQ(wm::border(kd), 4u);
    EXPECT_EQ(wm::grip_oben(kd), 8u);
}

TEST(WmTheme, MaxSizeBeforeInit) {
    Bed b(320, 200, false);
    // Before init, the size limits read 4096 by 2304.
    EXPECT_EQ(wm::max_w(b.kd()), 4096u);
    EXPECT_EQ(wm::max_h(b.kd()), 2304u);
}

TEST(WmTheme, TerminalBackgroundRepaints) {
    Bed b;
    u64 t = wm::create(b.kd(), 1, 0, 30, 64, 32, 1, 0);
    u64 p = b.create(0, 30, 64, 32);
    wm::set_deco_colour(b.kd(), 10, 0x445566);
    // Colour 10 fills the terminal's client area. The plain window p keeps the rgb24 form of
    // 0x10141A.
    EXPECT_EQ(wm::wget(b.kd(), t, 63, 31), 0x445566u);
    EXPECT_EQ(wm::wget(b.kd(), p, 63, 31), wm::rgb24(b.kd(), 0x10141A));
    // A 64x32 client holds 8 columns and 2 rows of cells.
    EXPECT_EQ(wm::term_cols(b.kd(), t), 8u);
    EXPECT_EQ(wm::term_rows(b.kd(), t), 2u);
    // A new background refills the client and redraws the cells; without a
    // TrueType font a cell holding H stays background.
    wm::cell_set(b.kd(), t, 1, 1, 'H');
    wm::set_deco_colour(b.kd(), 9, 0xFFFFFF);
    wm::set_deco_colour(b.kd(), 10, 0x000000);
    for (u64 y = 0; y < 32; ++y)
        for (u64 x = 0; x < 64; ++x) EXPECT_EQ(wm::wget(b.kd(), t, x, y), 0u) << x << "," << y;
    EXPECT_EQ(wm::cell_get(b.kd(), t, 1, 1), static_cast<u64>('H'));
    // The terminal's text colour follows the new colour 9.
    EXPECT_EQ(b.win(t).text_colour, 0xFFFFFFu);
    EXPECT_EQ(wm::wget(b.kd(), t, 0, 0), 0u);
}

namespace {
struct Area {
    u64 x, y, w, h;
    bool operator==(const Area&) const = default;
};
Area work(Bed& b) { return {wm::work_x(b.kd()), wm::work_y(b.kd()), wm::work_w(b.kd()), wm::work_h(b.kd())}; }
}  // namespace

TEST(WmWork, StrutsAndBand) {
    Bed b(1280, 800, false);
    // The band is set on the framebuffer state before init, so the work area starts at y 24 with
    // height 800-24 = 776.
    fb::st(b.kd()).band = 24;
    wm::init(b.kd(), 1280, 800, 0, 0);
    EXPECT_EQ(work(b), (Area{0, 24, 1280, 776}));
    u64 p = b.create(0, 700, 100, 30), q = b.create(0, 700, 100, 30);
    // A strut of 40 on edge 0 takes height off the bottom: 800-24-40 = 736.
    EXPECT_EQ(wm::set_strut(b.kd(), p, 0, 40), 1u);
    EXPECT_EQ(work(b), (Area{0, 24, 1280, 736}));
    // Only the largest strut on an edge counts. q's 30 is below p's 40, so nothing changes; its 60
    // then gives 716.
    wm::set_strut(b.kd(), q, 0, 30);
    EXPECT_EQ(work(b), (Area{0, 24, 1280, 736}));
    wm::set_strut(b.kd(), q, 0, 60);
    EXPECT_EQ(work(b), (Area{0, 24, 1280, 716}));
    // On edge 1, 20 is below the band of 24, so only the band applies there. The bottom edge falls
    // back to p's 40.
    wm::set_strut(b.kd(), q, 1, 20);
    EXPECT_EQ(work(b), (Area{0, 24, 1280, 736}));
    // A top strut of 30 is larger than the band of 24: y becomes 30 and h becomes 800-30-40 = 730.
    wm::set_strut(b.kd(), q, 1, 30);
    EXPECT_EQ(work(b), (Area{0, 30, 1280, 730}));
    // A strut of 1250 on edge 2 makes the work area fall back to the whole screen, band included.
    wm::set_strut(b.kd(), q, 2, 1250);
    EXPECT_EQ(work(b), (Area{0, 0, 1280, 800}));
    wm::set_strut(b.kd(), q, 3, 1280);
    EXPECT_EQ(work(b), (Area{0, 24, 1280, 736}));
    u64 n = wm::struts(b.kd());
    EXPECT_EQ(wm::set_strut(b.kd(), q, 4, 10), 0u);
    // Edge 4 and a size of 1<<24 are both refused, while size 0 is accepted. Across the three
    // calls the struts counter rises by one, and q's size reads back 0.
    EXPECT_EQ(wm::set_strut(b.kd(), q, 0, 1u << 24), 0u);
    EXPECT_EQ(wm::set_strut(b.kd(), q, 0, 0), 1u);
    EXPECT_EQ(wm::struts(b.kd()), n + 1);
    EXPECT_EQ(wm::win_strut_size(b.kd(), q), 0u);
    // A hidden window's strut stops counting, and counts again once the window is shown.
    wm::set_hidden(b.kd(), p, true);
    EXPECT_EQ(work(b), (Area{0, 24, 1280, 776}));
    wm::set_hidden(b.kd(), p, false);
    EXPECT_EQ(work(b), (Area{0, 24, 1280, 736}));
    EXPECT_EQ(wm::win_strut_edge(b.kd(), p), 0u);
    EXPECT_EQ(wm::win_strut_size(b.kd(), p), 40u);
    // nostrut ignores the struts and the band alike.
    wm::set_nostrut(b.kd(), true);
    EXPECT_EQ(work(b), (Area{0, 0, 1280, 800}));
    wm::set_nostrut(b.kd(), false);
    wm::destroy(b.kd(), p);
    EXPECT_EQ(work(b), (Area{0, 24, 1280, 776}));
    b.clear_log();
    wm::work_say(b.kd());
    EXPECT_EQ(b.log(), "wm: work x=0 y=24 w=1280 h=776  schirm=1280x800 struts=" +
                           std::to_string(wm::struts(b.kd())) + "\n");
}

TEST(WmGeom, MaximiseFollowsTheWorkArea) {
    Bed b(640, 480);
    u64 s = b.create(-100, 50, 100, 60);
    EXPECT_EQ(wm::maximize(b.kd(), s, 1), 1u);
    EXPECT_TRUE(wm::is_max(b.kd(), s));
    // The maximised window is 640-4 wide and as tall as the work area below y 24.
    EXPECT_EQ(wm::win_w(b.kd(), s), 636u);
    EXPECT_EQ(wm::win_h(b.kd(), s), 480u - 24);
    u64 p = b.create(0, 440, 100, 20);
    wm::set_strut(b.kd(), p, 0, 40);
    // A new strut refits a window that is already maximised.
    EXPECT_EQ(wm::win_h(b.kd(), s), 440u - 24);
    EXPECT_EQ(wm::maximize(b.kd(), s, 1), 1u);
    // Restoring brings back the saved geometry, including the negative x.
    EXPECT_EQ(wm::maximize(b.kd(), s, 0), 1u);
    EXPECT_EQ(wm::win_x(b.kd(), s), -100);
    EXPECT_EQ(wm::win_y(b.kd(), s), 50);
    EXPECT_EQ(wm::win_w(b.kd(), s), 100u);
    // A position past the 16-bit field comes back elsewhere.
    wm::move_win(b.kd(), s, 70000, 50);
    wm::maximize(b.kd(), s, 1);
    wm::maximize(b.kd(), s, 0);
    EXPECT_NE(wm::win_x(b.kd(), s), 70000);
    // Fitting fails when the work area is not wider than two borders.
    b.g().work_w = 4;
    EXPECT_EQ(wm::maximize(b.kd(), s, 1), 0u);
    EXPECT_FALSE(wm::is_max(b.kd(), s));
}

TEST(WmGeom, ResizeBuffers) {
    Bed b(640, 480);
    u64 s = b.create(0, 30, 100, 60);
    // A width of 31 and a width of 4097 are both refused while the window is decorated.
    EXPECT_EQ(wm::resize_win(b.kd(), s, 31, 100), 0u);
    EXPECT_EQ(wm::resize_win(b.kd(), s, 4097, 100), 0u);
    u64 buf = wm::win_buf(b.kd(), s), bytes = b.win(s).pixel_bytes;
    wm::wpixel(b.kd(), s, 0, 0, 0x123456);
    EXPECT_EQ(wm::resize_win(b.kd(), s, 50, 20), 1u);
    // Shrinking keeps the same buffer and refills it with colour 10, so the pixel written at 0,0
    // is gone.
    EXPECT_EQ(wm::win_buf(b.kd(), s), buf);
    EXPECT_EQ(wm::wget(b.kd(), s, 0, 0), wm::deco(b.kd(), 10));
    u64 free_before = mem::frames_free(b.kd());
    EXPECT_EQ(wm::resize_win(b.kd(), s, 300, 200), 1u);
    EXPECT_NE(wm::win_buf(b.kd(), s), buf);
    // Growing returns the old buffer's frames and takes 59 frames for the new one.
    EXPECT_EQ(free_before + bytes / 4096 - 59, mem::frames_free(b.kd()));
    EXPECT_EQ(wm::wget(b.kd(), s, 299, 199), wm::deco(b.kd(), 10));
    wm::set_deco(b.kd(), s, false);
    // Without decoration, a 1x1 size is accepted.
    EXPECT_EQ(wm::resize_win(b.kd(), s, 1, 1), 1u);
}

TEST(WmGeom, FullscreenAndBack) {
    Bed b(640, 480);
    u64 s = b.create(10, 40, 100, 60);
    wm::set_deco(b.kd(), s, false);
    EXPECT_EQ(wm::fullscreen(b.kd(), s, 1), 1u);
    EXPECT_TRUE(wm::is_full(b.kd(), s));
    // Fullscreen moves the window to layer 3 and fills the 640-wide screen.
    EXPECT_EQ(wm::win_layer(b.kd(), s), 3u);
    EXPECT_EQ(wm::win_w(b.kd(), s), 640u);
    b.clear_log();
    wm::full_say(b.kd(), s);
    EXPECT_EQ(b.log(), "wm: voll id=1 an=1 x=0 y=0 w=640 h=480 fl=34 lay=3\n");
    EXPECT_EQ(wm::fullscreen(b.kd(), s, 0), 1u);
    // Leaving fullscreen turns decoration back on, though it was off before, and restores layer 1
    // and the old position and size.
    EXPECT_TRUE(wm::win_deco(b.kd(), s));
    EXPECT_EQ(wm::win_layer(b.kd(), s), 1u);
    EXPECT_EQ(wm::win_x(b.kd(), s), 10);
    EXPECT_EQ(wm::win_w(b.kd(), s), 100u);
    EXPECT_FALSE(wm::is_full(b.kd(), 16));
    // A screen larger than any window leaves the window as it was.
    b.g().screen_w = 5000;
    // The request is refused, and the flags stay 0.
    EXPECT_EQ(wm::fullscreen(b.kd(), s, 1), 0u);
    EXPECT_EQ(wm::win_flags(b.kd(), s), 0u);
}

TEST(WmGeom, FocusAndPanelOverlap) {
    Bed b(640, 480);
    u64 a = b.create(0, 30, 100, 60), c = b.create(0, 30, 100, 60);
    u64 pushes = wm::evpush(b.kd());
    wm::set_focus(b.kd(), c);
    // set_focus alone pushes no event.
    EXPECT_EQ(wm::evpush(b.kd()), pushes);
    wm::set_keys(b.kd(), a, 1);
    EXPECT_EQ(wm::focus(b.kd()), a);
    // The previous focus is stored one above the window id.
    EXPECT_EQ(b.g().prev_focus, c + 1);
    wm::set_keys(b.kd(), a, 0);
    EXPECT_EQ(wm::focus(b.kd()), a);
    u64 p = b.create(0, 440, 600, 16);
    wm::set_deco(b.kd(), p, false);
    wm::set_layer(b.kd(), p, 2);
    wm::set_strut(b.kd(), p, 0, 40);
    wm::move_win(b.kd(), p, 0, 440);
    b.clear_log();
    wm::move_win(b.kd(), a, 0, 400);
    // Moving a onto the panel gives 104 by 16 = 1664, which the log also reports as unterpx.
    EXPECT_EQ(wm::unter_leiste_px(b.kd()), 104u * 16);
    EXPECT_NE(b.log().find("unterpx=1664\n"), std::string::npos) << b.log();
}
