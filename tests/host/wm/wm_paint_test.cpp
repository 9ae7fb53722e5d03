// Window painting pieces: the caption hit test and glyph cache, the plain
// close box, glass mixing, the rounded-edge cut, the lock filter and the
// release of a process's windows.
#include <gtest/gtest.h>

#include "kernel/drv/hid/kbd.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

namespace {

// A window whose outer frame is at x 100 with width 300 at UI scale 1.
u64 at100(Bed& b) {
    // At UI scale 1 the frame adds 4 pixels to the client width: 296 + 4 = 300.
    u64 s = b.create(100, 40, 296, 100);
    EXPECT_EQ(wm::outer_w(b.kd(), s), 300u);
    return s;
}

// Address in the kernel data of one field of the screen-lock block.
u64 lockw(Kd kd, u64 field) { return kd + layout::SCREEN_LOCK + field; }

}  // namespace

TEST(WmCaption, HitTestAtItsBoundaries) {
    Bed b(640, 400);
    u64 s = at100(b);
    i64 ty = 40 + 5;
    EXPECT_EQ(wm::cap_at(b.kd(), s, 337, ty), 3u);  // caption buttons off
    wm::set_form(b.kd(), 7, 1);
    // The buttons start 92 pixels left of the outer right edge: 100 + 300 - 92 = 308.
    EXPECT_EQ(wm::cap_x0(b.kd(), s), 308);
    // Three 30-pixel buttons, 0, 1 and 2, span x 308..397 and rows 42..60; 3 means no button, as
    // at x 307 or 398 or on rows 40, 41 and 61.
    struct {
        i64 x, y;
        u64 want;
    } cases[] = {{307, ty, 3}, {308, ty, 0}, {337, ty, 0}, {338, ty, 1}, {367, ty, 1}, {368, ty, 2},
                 {397, ty, 2}, {398, ty, 3}, {340, 40, 3}, {340, 41, 3}, {340, 42, 1}, {340, 60, 1},
                 {340, 61, 3}};
    for (auto& c : cases) EXPECT_EQ(wm::cap_at(b.kd(), s, c.x, c.y), c.want) << c.x << "," << c.y;
    // An undecorated window, and slot 9, which holds no window here, have no buttons.
    wm::set_deco(b.kd(), s, false);
    EXPECT_EQ(wm::cap_at(b.kd(), s, 340, ty), 3u);
    EXPECT_EQ(wm::cap_at(b.kd(), 9, 340, ty), 3u);
}

TEST(WmCaption, HoverTracksAndDamagesTheRow) {
    Bed b(640, 400);
    u64 s = at100(b);
    wm::set_form(b.kd(), 7, 1);
    b.settle();
    wm::cap_track(b.kd(), s, 320, 45);
    // Hover is coded as slot x 4 + button + 1, so x 320 (button 0) gives s x 4 + 1 and 0 means
    // none; the damage is the whole button row, 308..398 by 42..61.
    EXPECT_EQ(wm::cap_hover(b.kd()), s * 4 + 1);
    EXPECT_EQ(wm::dirty_x0(b.kd()), 308u);
    EXPECT_EQ(wm::dirty_x1(b.kd()), 398u);
    EXPECT_EQ(wm::dirty_y0(b.kd()), 42u);
    EXPECT_EQ(wm::dirty_y1(b.kd()), 61u);
    wm::cap_track(b.kd(), s, 345, 45);
    EXPECT_EQ(wm::cap_hover(b.kd()), s * 4 + 2);
    wm::cap_track(b.kd(), wm::NONE, 0, 0);
    EXPECT_EQ(wm::cap_hover(b.kd()), 0u);
}

TEST(WmCaption, GlyphCacheBuildsOncePerIconAndSize) {
    Bed b(640, 400);
    u64 s = at100(b);
    wm::set_cursor(b.kd(), 0);
    wm::set_form(b.kd(), 7, 1);
    wm::compose(b.kd());
    // The first compose builds one glyph per button; the second builds none and hits the cache
    // three times.
    EXPECT_EQ(wm::cap_glyph_bauten(b.kd()), 3u);
    u64 hits = wm::cap_glyph_treffer(b.kd());
    wm::damage_all(b.kd());
    wm::compose(b.kd());
    EXPECT_EQ(wm::cap_glyph_bauten(b.kd()), 3u);
    EXPECT_EQ(wm::cap_glyph_treffer(b.kd()), hits + 3);
    // The close cross of thickness 1 in the focused text colour, in the
    // 10 x 10 box at offset 10, 4 of the third button.
    u64 text = wm::deco(b.kd(), 5), title = wm::deco(b.kd(), 4);
    // The third button starts at 308 + 60 and its glyph box sits 10 right and 4 down, at 378,46.
    i64 gx = 308 + 60 + 10, gy = 42 + 4;
    for (i64 i = 0; i < 10; ++i) {
        EXPECT_EQ(b.backpx(static_cast<u64>(gx + i), static_cast<u64>(gy + i)), text) << i;
        EXPECT_EQ(b.backpx(static_cast<u64>(gx + 9 - i), static_cast<u64>(gy + i)), text) << i;
    }
    // The pixel beside the diagonal keeps the title colour because the stroke is one pixel thick.
    EXPECT_EQ(b.backpx(static_cast<u64>(gx + 1), static_cast<u64>(gy)), title);
    // Maximised: the middle button shows the restore icon, built once.
    EXPECT_EQ(wm::cg_slot(b.kd(), 1, s), 1u);
    wm::maximize(b.kd(), s, 1);
    // Maximising moves the middle button to glyph slot 3, which is built once; going back reuses
    // the glyphs already built, so the count stays 4.
    EXPECT_EQ(wm::cg_slot(b.kd(), 1, s), 3u);
    wm::damage_all(b.kd());
    wm::compose(b.kd());
    EXPECT_EQ(wm::cap_glyph_bauten(b.kd()), 4u);
    wm::maximize(b.kd(), s, 0);
    wm::damage_all(b.kd());
    wm::compose(b.kd());
    EXPECT_EQ(wm::cap_glyph_bauten(b.kd()), 4u);
    // A new scale rebuilds at 20 pixels and thickness 2.
    wm::set_uiscale(b.kd(), 2);
    wm::damage_all(b.kd());
    wm::compose(b.kd());
    // Scale 2 builds the three shown glyphs anew: 4 + 3 = 7.
    EXPECT_EQ(wm::cap_glyph_bauten(b.kd()), 7u);
    EXPECT_FALSE(wm::cg_bau(b.kd(), 4, 0, s, 10, 1));
    EXPECT_FALSE(wm::cg_bau(b.kd(), 0, 0, s, 41, 1));
}

TEST(WmCaption, PlainCloseBoxWithoutCaptionButtons) {
    Bed b(640, 400);
    wm::set_cursor(b.kd(), 0);
    at100(b);
    wm::compose(b.kd());
    u64 face = wm::deco(b.kd(), 6), cross = wm::deco(b.kd(), 7);
    // The box is 14 pixels square, 19 left of the outer right edge at x 381 and 4 below the top;
    // its cross runs on both diagonals from 3 to 10.
    u64 bx = 100 + 300 - 19, by = 44;
    EXPECT_EQ(b.backpx(bx, by), face);
    EXPECT_EQ(b.backpx(bx + 13, by + 13), face);
    EXPECT_EQ(b.backpx(bx + 2, by + 2), face);
    for (u64 i = 3; i <= 10; ++i) {
        EXPECT_EQ(b.backpx(bx + i, by + i), cross) << i;
        EXPECT_EQ(b.backpx(bx + i, by + 13 - i), cross) << i;
    }
    EXPECT_EQ(b.backpx(bx + 11, by + 11), face);
    EXPECT_NE(b.backpx(bx + 14, by), face);
}

TEST(WmCaption, TitleGradient) {
    // The room is the step bounded by the lowest channel: green 0x10 leaves 16, and a zero channel
    // leaves none.
    EXPECT_EQ(wm::grad_room(0xFFFFFF, 24), 24u);
    EXPECT_EQ(wm::grad_room(0xFF10FF, 24), 16u);
    EXPECT_EQ(wm::grad_room(0xFF00FF, 24), 0u);
    Bed b(640, 400);
    wm::set_cursor(b.kd(), 0);
    wm::set_deco_colour(b.kd(), 4, 0xFFFFFF);
    wm::set_form(b.kd(), 6, 24);
    at100(b);
    wm::compose(b.kd());
    // Title rows 42..60: 231 at the top rising to 255 at the bottom.
    EXPECT_EQ(b.backpx(200, 42), 0xE7E7E7u);
    EXPECT_EQ(b.backpx(200, 60), 0xFFFFFFu);
    for (u64 y = 42; y < 60; ++y) EXPECT_LE(b.backpx(200, y) & 0xFF, b.backpx(200, y + 1) & 0xFF);
}

TEST(WmGlass, MixRule) {
    // Alpha 100 gives the pixel and 0 the background; a pixel far from the glass colour turns
    // opaque; at 20 percent white over black gives 51 (0x33), and 0xD8 when the last argument is
    // 40; a top byte of 1 passes the pixel as opaque.
    EXPECT_EQ(wm::glass_mix(0, 0x204060, 0x204060, 100, 0), 0x204060u);
    EXPECT_EQ(wm::glass_mix(0x112233, 0x204060, 0x204060, 0, 0), 0x112233u);
    EXPECT_EQ(wm::glass_mix(0x707070, 0x808080, 0x808080, 50, 0), 0x787878u);
    EXPECT_EQ(wm::glass_mix(0, 0xFFFFFF, 0x202020, 20, 0), 0xFFFFFFu);
    EXPECT_EQ(wm::glass_mix(0, 0xFFFFFF, 0xFFFFFF, 20, 40), 0xD8D8D8u);
    EXPECT_EQ(wm::glass_mix(0, 0xFFFFFF, 0xFFFFFF, 20, 0), 0x333333u);
    EXPECT_EQ(wm::glass_mix(0, 0x1FFFFFF, 0xFFFFFF, 20, 0), 0xFFFFFFu);
    EXPECT_EQ(wm::hell_von(0xFFFFFF), 255u);
}

TEST(WmPaint, RoundedCutAndRadius) {
    // The indent on row y of a radius-r corner is r - isqrt(r*r - (r - y)^2): row 1 of 6 gives 6 -
    // isqrt(11) = 3.
    EXPECT_EQ(wm::rund_einzug(0, 0), 0u);
    EXPECT_EQ(wm::rund_einzug(5, 5), 0u);
    EXPECT_EQ(wm::rund_einzug(0, 6), 6u - wm::isqrt(36 - 36));
    EXPECT_EQ(wm::rund_einzug(1, 6), 6u - wm::isqrt(36 - 25));
    EXPECT_EQ(wm::rund_einzug(5, 6), 6u - wm::isqrt(36 - 1));
    Bed b(320, 200);
    u64 s = b.create(10, 30, 40, 20);
    ASSERT_LT(s, wm::SLOTS);
    wm::set_deco(b.kd(), s, false);
    wm::set_form(b.kd(), 0, 24);
    EXPECT_EQ(wm::nodeco_radius(b.kd(), s), 10u);  // halved width 20, then halved height 10
    wm::set_form(b.kd(), 0, 0);
    EXPECT_EQ(wm::nodeco_radius(b.kd(), s), 0u);
    wm::set_form(b.kd(), 0, 24);
    // A window with a strut gets no rounding.
    wm::set_strut(b.kd(), s, 0, 10);
    EXPECT_EQ(wm::nodeco_radius(b.kd(), s), 0u);
}

TEST(WmLock, FilterNamesTheLockOwnersLiveProcess) {
    Bed b(320, 200);
    Kd kd = b.kd();
    sched::tset(kd, 3, sched::f::pid, 77);
    sched::tset(kd, 3, sched::f::state, sched::READY);
    sched::tset(kd, 4, sched::f::pid, 78);
    sched::tset(kd, 4, sched::f::state, sched::READY);
    u64 mine = wm::create(kd, 3, 10, 30, 40, 20, 0, 0), other = wm::create(kd, 4, 60, 30, 40, 20, 0, 0);
    EXPECT_EQ(wm::win_owner_pid(kd, mine), 77u);
    EXPECT_TRUE(wm::darf(kd, mine));
    EXPECT_TRUE(wm::darf(kd, other));
    kstate::set(lockw(kd, kbd::lockf::locked), 0, 1);
    EXPECT_FALSE(wm::darf(kd, mine));  // locked, nobody claimed the lock screen
    kstate::set(lockw(kd, kbd::lockf::locker_pid), 0, 77);
    // With locker pid 77 only windows of task slot 3 pass, and only while that slot holds pid 77
    // and is not a zombie.
    EXPECT_TRUE(wm::darf(kd, mine));
    EXPECT_FALSE(wm::darf(kd, other));
    // The lock owner gone and its slot taken by another pid: nothing passes.
    sched::tset(kd, 3, sched::f::pid, 90);
    EXPECT_FALSE(wm::darf(kd, mine));
    sched::tset(kd, 3, sched::f::pid, 77);
    sched::tset(kd, 3, sched::f::state, sched::ZOMBIE);
    EXPECT_FALSE(wm::darf(kd, mine));
    // The compositor paints no refused window.
    sched::tset(kd, 3, sched::f::state, sched::READY);
    wm::set_cursor(kd, 0);
    wm::damage_all(kd);
    wm::compose(kd);
    // mine covers 30,40 and other covers 70,40; a refused window leaves the desktop colour
    // showing.
    EXPECT_NE(b.backpx(30, 40), wm::glob(kd).desktop);
    EXPECT_EQ(b.backpx(70, 40), wm::glob(kd).desktop);
    kstate::set(lockw(kd, kbd::lockf::locker_pid), 0, 78);
    wm::damage_all(kd);
    wm::compose(kd);
    EXPECT_EQ(b.backpx(30, 40), wm::glob(kd).desktop);
    EXPECT_NE(b.backpx(70, 40), wm::glob(kd).desktop);
}

TEST(WmRelease, WindowsGoWithTheirProcess) {
    Bed b(320, 200);
    Kd kd = b.kd();
    sched::tset(kd, 5, sched::f::pid, 40);
    u64 a = wm::create(kd, 5, 10, 30, 40, 20, 0, 0), c = wm::create(kd, 5, 60, 30, 40, 20, 1, 0);
    u64 keep = wm::create(kd, 6, 110, 30, 40, 20, 0, 0);
    // Ending task 5 destroys both windows it made and keeps task 6's window.
    release::run(kd, 5, release::END);
    EXPECT_FALSE(wm::valid(kd, a));
    EXPECT_FALSE(wm::valid(kd, c));
    EXPECT_TRUE(wm::valid(kd, keep));
    EXPECT_EQ(wm::count(kd), 1u);
    // A new window in a freed slot starts with nothing of the old one.
    u64 again = wm::create(kd, 7, 10, 30, 40, 20, 0, 0);
    EXPECT_EQ(again, a);
    EXPECT_EQ(b.win(again).opacity, 0u);
    EXPECT_EQ(b.win(again).tty, 0u);
    EXPECT_EQ(b.win(again).paints, 0u);
}

TEST(WmGlass, LineBlurAndSelfTest) {
    // Edge pixels repeat: a lone 255 in the middle of five with r = 1.
    std::vector<u32> src = {0, 0, 255, 0, 0}, dst(5, 7);
    // With r = 1 each output is a third of three inputs: 255 / 3 = 85 on the peak and on both
    // neighbours.
    wm::blur_line(reinterpret_cast<u64>(src.data()), reinterpret_cast<u64>(dst.data()), 4, 5, 1);
    EXPECT_EQ(dst, (std::vector<u32>{0, 85, 85, 85, 0}));
    std::vector<u32> edge = {90, 0, 0}, out(3);
    // With r = 2 the left edge value repeats twice, so out[0] sums 90 three times, while out[2]
    // sees it once: 90 / 5 = 18.
    wm::blur_line(reinterpret_cast<u64>(edge.data()), reinterpret_cast<u64>(out.data()), 4, 3, 2);
    EXPECT_EQ(out[0], 54u);  // 90 x 3 / 5
    EXPECT_EQ(out[2], 18u);
    // A length of 0 writes nothing, so out[2] keeps 18.
    wm::blur_line(reinterpret_cast<u64>(edge.data()), reinterpret_cast<u64>(out.data()), 4, 0, 2);
    EXPECT_EQ(out[2], 18u);
    Bed b(320, 200);
    // The self-test returns 9 and gives back every frame it takes.
    EXPECT_EQ(wm::selftest_glas(b.kd()), 9u);
    u64 before = mem::frames_free(b.kd());
    wm::selftest_glas(b.kd());
    EXPECT_EQ(mem::frames_free(b.kd()), before);
}
