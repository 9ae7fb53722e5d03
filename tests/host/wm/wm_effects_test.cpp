// Pointer shapes over grips, and the drag effects: lift, tilt, swing.
#include <gtest/gtest.h>

#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

TEST(WmPointer, GripShapes) {
    Bed b(640, 480);
    Kd kd = b.kd();
    u64 s = b.create(100, 100, 200, 100);
    // The client origin is 2 right and 22 down from the window position.
    i64 cx = 100 + 2, cy = 100 + 22;
    wm::set_shape(kd, 2);
    struct Case {
        i64 rx, ry;
        u64 shape;
    } cases[] = {{196, 50, 3}, {100, 95, 4}, {195, 95, 5}, {200, 100, 5},
                 {201, 50, 2}, {100, -1, 2}, {-1, 95, 2}};
    for (const Case& c : cases) {
        wm::margin_cursor(kd, s, cx + c.rx, cy + c.ry);
        EXPECT_EQ(wm::shape(kd), c.shape) << c.rx << "," << c.ry;
    }
    EXPECT_EQ(b.g().want_shape, 2u);
    // During a drag the shape stays.
    wm::margin_cursor(kd, s, cx + 196, cy + 50);
    b.g().drag_win = s + 1;
    wm::margin_cursor(kd, s, cx + 10, cy + 10);
    // The shape from the grab (3) stays, even though the pointer moved into the client.
    EXPECT_EQ(wm::shape(kd), 3u);
    b.g().drag_win = 0;
    // An undecorated window has no grips.
    wm::set_deco(kd, s, false);
    wm::margin_cursor(kd, s, 100 + 199, 100 + 99);
    EXPECT_EQ(wm::shape(kd), 2u);
}

TEST(WmPointer, ShapeChangesDamageAroundThePointer) {
    Bed b(640, 480);
    Kd kd = b.kd();
    b.g().cur_x = 100, b.g().cur_y = 200;
    b.settle();
    // Shapes 9 and 0 cause no damage.
    wm::set_shape(kd, 9);
    wm::set_shape(kd, 0);
    EXPECT_EQ(b.g().dirty_on, 0u);
    wm::set_shape(kd, 7);
    // Shape 7 damages 24 pixels around the pointer: x from 100-24 = 76 and y up to 200+24 = 224.
    EXPECT_EQ(wm::dirty_x0(kd), 76u);
    EXPECT_EQ(wm::dirty_y1(kd), 224u);
    EXPECT_EQ(wm::cur_w(kd), 24u);
    EXPECT_EQ(wm::cursor_row_of(1, 0, 0), 0x03FCu);
    EXPECT_EQ(wm::cursor_row_of(0, 9, 1), 0x07F8u);
    EXPECT_EQ(wm::cursor_row(18, 0), 0u);
}

TEST(WmDrag, Decay) {
    struct Case {
        i64 v, want;
    } cases[] = {{0, 0}, {1, 0}, {-1, 0}, {3, 2}, {100, 75}, {-100, -75}};
    // The cases match three quarters truncated toward zero: 3 gives 2, and ±1 gives 0.
    for (const Case& c : cases) EXPECT_EQ(wm::abklingen(c.v), c.want) << c.v;
}

TEST(WmDrag, SwingTrailsAndSettles) {
    Bed b(640, 480);
    Kd kd = b.kd();
    // Form 11 at 100 turns swing on; it is reset to 0 below.
    wm::set_form(kd, 11, 100);
    u64 s = b.create(100, 100, 100, 50);
    wm::drag_begin_pub(kd, s, 30, 10);
    EXPECT_TRUE(wm::is_dragged(kd, s));
    EXPECT_TRUE(wm::drag_paint_on(kd, s));
    wm::move_win(kd, s, 140, 100);
    EXPECT_EQ(wm::swing_tick(kd), 1u);
    // A 40-pixel move to the right leaves the drawing trailing 30 pixels behind.
    EXPECT_EQ(wm::swing_dx(kd, s), -30);
    wm::move_win(kd, s, 340, 100);
    wm::swing_tick(kd);
    // After a further 200-pixel jump the trail grows to -48.
    EXPECT_EQ(wm::swing_dx(kd, s), -48);
    wm::drag_end_pub(kd, s);
    EXPECT_FALSE(wm::is_dragged(kd, s));
    // Releasing the window starts the settling phase.
    EXPECT_NE(b.win(s).swing_phase, 0u);
    u64 steps = 0;
    while (wm::swing_dx(kd, s) != 0 && steps < 100) wm::swing_tick(kd), ++steps;
    // The offset returns to 0 in under 20 ticks; an idle tick then reports 0.
    EXPECT_LT(steps, 20u);
    EXPECT_EQ(b.win(s).swing_phase, 0u);
    EXPECT_EQ(wm::swing_tick(kd), 0u);
    EXPECT_FALSE(wm::drag_paint_on(kd, s));
    // Swing turned off clears a remaining offset at the next step.
    b.win(s).swing_x = 7;
    wm::set_form(kd, 11, 0);
    EXPECT_EQ(wm::swing_tick(kd), 1u);
    EXPECT_EQ(wm::swing_dx(kd, s), 0);
    // A drag on slot 9, which was never created here, does not start.
    wm::drag_begin_pub(kd, 9, 0, 0);
    EXPECT_EQ(b.g().drag_win, 0u);
}

TEST(WmDrag, LiftMarginAndPainter) {
    Bed b(640, 480);
    Kd kd = b.kd();
    wm::set_cursor(kd, 0);
    u64 s = b.create(100, 100, 396, 276);  // outer frame 400 x 300
    wm::set_form(kd, 9, 120);
    wm::drag_begin_pub(kd, s, 2, 22);
    // With form 9 at 120, the frame of 400 x 300 gives a lift of 49.
    EXPECT_EQ(wm::lift_px(kd, s), 49u);
    b.settle();
    wm::damage_win_lift(kd, s);
    // The damage reaches 97 pixels beyond both frame edges at 100 and 500.
    EXPECT_EQ(wm::dirty_x0(kd), 3u);
    EXPECT_EQ(wm::dirty_x1(kd), 597u);
    // Lifted 12 %, anchored at the grab point with full tilt: the client's
    // top-left pixel stays where it was.
    wm::set_form(kd, 10, 100);
    wm::fill(kd, s, 0, 0, 396, 276, 0x00AA00);
    wm::wpixel(kd, s, 0, 0, 0xAA0000);
    wm::damage_all(kd);
    wm::compose(kd);
    EXPECT_EQ(b.backpx(102, 122), 0xAA0000u);
    // At 112 % the client is 443 pixels wide: x 544 is client and x 546 is desktop.
    EXPECT_EQ(b.backpx(102 + 396 * 112 / 100 - 1, 122 + 10), 0x00AA00u);
    EXPECT_EQ(b.backpx(102 + 396 * 112 / 100 + 1, 122 + 10), b.g().desktop);
    // 443 * 309 = 136887 pixels drawn.
    EXPECT_EQ(wm::drag_px(kd), (396u * 112 / 100) * (276u * 112 / 100));
    // With animations off the effects are off too.
    wm::set_noanim(kd, 1);
    EXPECT_FALSE(wm::drag_paint_on(kd, s));
    // With animations off, drag_scale reports 1000 and no effect painter is used.
    EXPECT_EQ(wm::drag_scale(kd, s), 1000u);
}
