// The window table: creating and destroying windows, limits, slots, ids,
// titles, focus hand-over and the window report.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

// With a width of 0 `init` returns 0 and leaves the manager not ready, so `create` refuses and
// `wins_say` logs nothing. A later `init` with a real size succeeds: the cursor starts at 320 / 2
// = 160, the whole 320-wide screen is marked dirty, and there is no focus yet.
TEST(WmTable, InitNeedsASize) {
    Bed b(320, 200, false);
    EXPECT_EQ(wm::init(b.kd(), 0, 200, 0, 0), 0u);
    EXPECT_FALSE(wm::ready(b.kd()));
    EXPECT_EQ(b.create(0, 0, 64, 32), wm::NONE);
    wm::wins_say(b.kd());
    EXPECT_EQ(b.log(), "");
    EXPECT_EQ(wm::init(b.kd(), 320, 200, 0, 0), 1u);
    EXPECT_TRUE(wm::ready(b.kd()));
    EXPECT_EQ(b.g().cur_x, 160u);
    EXPECT_EQ(b.g().dirty_on, 1u);
    EXPECT_EQ(wm::dirty_x1(b.kd()), 320u);
    EXPECT_EQ(wm::focus(b.kd()), wm::NONE);
}

// The cases bracket the accepted range of 32 x 16 up to 4096 x 2304, with one pixel less or more
// on either side refused. Each accepted window is destroyed at once, so the table never fills
// between cases.
TEST(WmTable, SizeLimits) {
    Bed b(320, 200);
    struct Case {
        u64 w, h;
        bool ok;
    } cases[] = {{32, 16, true},    {31, 16, false},  {32, 15, false}, {4097, 16, false},
                 {32, 2305, false}, {4096, 16, true}, {32, 2304, true}};
    for (const Case& c : cases) {
        u64 s = b.create(0, 0, c.w, c.h);
        EXPECT_EQ(s != wm::NONE, c.ok) << c.w << "x" << c.h;
        if (s != wm::NONE) wm::destroy(b.kd(), s);
    }
    // A 1920 x 1080 buffer is 2025 frames.
    u64 before = mem::frames_free(b.kd());
    u64 s = b.create(0, 0, 1920, 1080);
    ASSERT_NE(s, wm::NONE);
    // 1920 * 1080 * 4 = 8294400 bytes, which is exactly 2025 * 4096. The buffer takes whole frames
    // with no remainder, and `destroy` returns every one of them.
    EXPECT_EQ(b.win(s).pixel_bytes, 2025u * 4096);
    EXPECT_EQ(before - mem::frames_free(b.kd()), 2025u);
    wm::destroy(b.kd(), s);
    EXPECT_EQ(mem::frames_free(b.kd()), before);
}

// Slots are handed out lowest first, 0 to 15, and the seventeenth `create` fails on a full table.
// A second `destroy` of the same slot returns 0, and the old id no longer resolves.
TEST(WmTable, FullTableAndReuse) {
    Bed b(320, 200);
    for (u64 i = 0; i < 16; ++i) EXPECT_EQ(b.create(0, 0, 32, 16), i);
    EXPECT_EQ(b.create(0, 0, 32, 16), wm::NONE);
    EXPECT_EQ(wm::count(b.kd()), 16u);
    u64 id3 = wm::win_id(b.kd(), 3);
    EXPECT_EQ(wm::destroy(b.kd(), 3), 1u);
    EXPECT_EQ(wm::destroy(b.kd(), 3), 0u);
    EXPECT_EQ(wm::by_id(b.kd(), id3), wm::NONE);
    EXPECT_EQ(b.create(0, 0, 32, 16), 3u);
    // The reused slot 3 gets id 17, the next id after the sixteen already given out. Slot 3's old
    // id is not handed out again.
    EXPECT_EQ(wm::win_id(b.kd(), 3), 17u);
    EXPECT_EQ(wm::by_id(b.kd(), 17), 3u);
}

// `frame_run` is called in runs of 64 until it returns 0, leaving too few free frames for the
// largest window. The second `create` checks that the first refusal left nothing behind, and the
// unchanged `next_id` shows a refused window uses up no id.
TEST(WmTable, NoFramesRefusesAndChangesNothing) {
    Bed b(320, 200);
    u64 before = wm::count(b.kd()), next = b.g().next_id;
    while (mem::frame_run(b.kd(), 64) != 0) {
    }
    EXPECT_EQ(b.create(0, 0, 4096, 2304), wm::NONE);
    EXPECT_EQ(b.create(0, 0, 4096, 2304), wm::NONE);
    EXPECT_EQ(wm::count(b.kd()), before);
    EXPECT_EQ(b.g().next_id, next);
    EXPECT_FALSE(wm::valid(b.kd(), 0));
}

// With `work_y` at 24, the requested y of 3 ends up at 24, while x = -40 is kept as given. The
// 40-character title keeps 31 characters and the 26-character app name keeps 23. Slot 9 is empty
// and slot 16 is past the table, so `set_app` returns 0 there and `win_title` gives 0.
TEST(WmTable, PlacementTitleAndBuffer) {
    Bed b(320, 200);
    b.g().work_y = 24;
    u64 s = b.create(-40, 3, 40, 20, "0123456789012345678901234567890123456789");
    ASSERT_EQ(s, 0u);
    EXPECT_EQ(wm::win_x(b.kd(), s), -40);
    EXPECT_EQ(wm::win_y(b.kd(), s), 24);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(wm::win_title(b.kd(), s))), 31u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(wm::win_title(b.kd(), s)),
                          "0123456789012345678901234567890", 31),
              0);
    wm::set_title(b.kd(), s, 0);
    EXPECT_EQ(b.win(s).title[0], 0);
    EXPECT_EQ(wm::set_app(b.kd(), s, reinterpret_cast<u64>("an application name longer")), 1u);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(wm::win_app(b.kd(), s))), 23u);
    EXPECT_EQ(wm::set_app(b.kd(), 9, 0), 0u);
    EXPECT_EQ(wm::win_title(b.kd(), 16), 0u);
    // The buffer is cleared to the background colour.
    EXPECT_EQ(wm::wget(b.kd(), s, 39, 19), wm::deco(b.kd(), 10));
    // The outer size adds 4 to the width and 22 + 2 to the height of the 40 x 20 client area.
    EXPECT_EQ(wm::outer_w(b.kd(), s), 44u);
    EXPECT_EQ(wm::outer_h(b.kd(), s), 20u + 22 + 2);
}

// A window made in two steps: the buffers are painted before the window is
// in the table, a refused publish leaves them to the caller, and a colour
// change in between is painted over. Odd pixel counts reach the last pixel.
TEST(WmTable, PreparedBuffersArePaintedBeforeTheyArePublished) {
    Bed b(320, 200);
    // `deco` returns a u64, but pixels are u32, so only the low 32 bits are compared.
    u64 back = wm::deco(b.kd(), 10) & 0xFFFFFFFF, before = mem::frames_free(b.kd());
    struct Case {
        u64 w, h, kind;
    } cases[] = {{33, 17, 0}, {40, 20, 1}, {4096, 2304, 1}};
    for (const Case& c : cases) {
        wm::Fresh f{};
        ASSERT_EQ(wm::prepare(b.kd(), 0, c.w, c.h, c.kind, f), 1u) << c.w;
        EXPECT_EQ(wm::count(b.kd()), 0u);
        EXPECT_FALSE(wm::valid(b.kd(), 0));
        const u32* px = reinterpret_cast<const u32*>(f.pixels);
        u64 off = 0;
        for (u64 i = 0; i < c.w * c.h; ++i) off += px[i] != back ? 1 : 0;
        EXPECT_EQ(off, 0u) << c.w;
        // Publishing takes over the buffer: `f.pixels` is cleared, so the caller must not free it.
        u64 s = wm::create_from(b.kd(), 0, 0, 30, c.kind, reinterpret_cast<u64>("p"), f);
        ASSERT_NE(s, wm::NONE);
        EXPECT_EQ(f.pixels, 0u);
        EXPECT_EQ(wm::wget(b.kd(), s, c.w - 1, c.h - 1), back);
        if (c.kind == 1) EXPECT_EQ(wm::cell_get(b.kd(), s, 0, 0), 0x20u);
        wm::destroy(b.kd(), s);
    }
    EXPECT_EQ(mem::frames_free(b.kd()), before);
    wm::Fresh f{};
    ASSERT_EQ(wm::prepare(b.kd(), 0, 40, 20, 1, f), 1u);
    // As if the theme changed after the paint: the buffer holds the old colour.
    f.colour = back ^ 0xFF;
    reinterpret_cast<u32*>(f.pixels)[40 * 20 - 1] = static_cast<u32>(f.colour);
    u64 s = wm::create_from(b.kd(), 0, 0, 30, 1, 0, f);
    ASSERT_NE(s, wm::NONE);
    EXPECT_EQ(wm::wget(b.kd(), s, 39, 19), back);
    wm::destroy(b.kd(), s);
    // Filling all 16 slots makes `create_from` refuse. The prepared buffer stays with the caller
    // until `unprepare` frees it and zeroes the pointer, and afterwards the free frame count
    // matches the start.
    for (u64 i = 0; i < 16; ++i) b.create(0, 0, 32, 16);
    ASSERT_EQ(wm::prepare(b.kd(), 0, 40, 20, 0, f), 1u);
    EXPECT_EQ(wm::create_from(b.kd(), 0, 0, 30, 0, 0, f), wm::NONE);
    EXPECT_NE(f.pixels, 0u);
    wm::unprepare(b.kd(), f);
    EXPECT_EQ(f.pixels, 0u);
    for (u64 i = 0; i < 16; ++i) wm::destroy(b.kd(), i);
    EXPECT_EQ(mem::frames_free(b.kd()), before);
}

TEST(WmTable, DestroyClosesTheGapAndHandsFocusOn) {
    Bed b(320, 200);
    // The five windows stack at z 0 to 4, and the newest, slot 4, has the focus.
    for (int i = 0; i < 5; ++i) b.create(10 * i, 30, 40, 20);
    EXPECT_EQ(wm::focus(b.kd()), 4u);
    // Slot 2 sits at position 2.
    wm::destroy(b.kd(), 2);
    EXPECT_EQ(wm::count(b.kd()), 4u);
    // Removing position 2 moves every window above it down one place; slot 0 below it keeps z 0.
    EXPECT_EQ(wm::win_z(b.kd(), 3), 2u);
    EXPECT_EQ(wm::win_z(b.kd(), 4), 3u);
    EXPECT_EQ(wm::win_z(b.kd(), 0), 0u);
    // Destroying the focused window passes the focus to the next one down, slot 3, and logs it.
    // Once every window is gone the focus is `NONE`, and the stored focus field reads 0.
    wm::destroy(b.kd(), 4);
    EXPECT_EQ(wm::focus(b.kd()), 3u);
    EXPECT_NE(b.log().find("wm: fokus id=4 vor=0\n"), std::string::npos) << b.log();
    for (u64 s : {0, 1, 3}) wm::destroy(b.kd(), s);
    EXPECT_EQ(wm::focus(b.kd()), wm::NONE);
    EXPECT_EQ(b.g().focus, 0u);
}

TEST(WmTable, EventsOfFocusCloseAndResize) {
    Bed b(320, 200);
    // Creating c takes the focus from a, so a's queue holds a gain (value 1) and then a loss
    // (value 0), after which it is empty.
    u64 a = b.create(0, 30, 40, 20), c = b.create(50, 30, 40, 20);
    u64 ev[2];
    // a: gained, then lost focus.
    ASSERT_EQ(wm::ev_pop(b.kd(), a, reinterpret_cast<u64>(ev)), 1u);
    EXPECT_EQ(ev[0], wm::EV_FOCUS);
    EXPECT_EQ(ev[1], 1u);
    ASSERT_EQ(wm::ev_pop(b.kd(), a, reinterpret_cast<u64>(ev)), 1u);
    EXPECT_EQ(ev[1], 0u);
    EXPECT_EQ(wm::ev_pop(b.kd(), a, reinterpret_cast<u64>(ev)), 0u);
    EXPECT_EQ(wm::resize_win(b.kd(), c, 60, 30), 1u);
    // c's first event, its focus gain, is popped and thrown away. The resize event then packs the
    // width at bit 32 and the height at bit 16.
    wm::ev_pop(b.kd(), c, reinterpret_cast<u64>(ev));
    ASSERT_EQ(wm::ev_pop(b.kd(), c, reinterpret_cast<u64>(ev)), 1u);
    EXPECT_EQ(ev[0], wm::EV_RESIZE);
    EXPECT_EQ(ev[1], u64{60} << 32 | u64{30} << 16);
    // A full ring of 32 without moves drops its oldest events.
    for (int i = 0; i < 40; ++i) wm::ev_push(b.kd(), a, wm::EV_KEY, 0, 0, 0);
    EXPECT_EQ(wm::evdrops(b.kd()), 8u);
    EXPECT_EQ(wm::ev_waiting(b.kd(), a), 32u);
}

TEST(WmTable, CloseAnimWithoutAnimationsDestroysAtOnce) {
    Bed b(320, 200);
    // With animations off, `close_anim` and `minimize_anim` return 0 and act at once. The close
    // pushes exactly one event.
    wm::set_noanim(b.kd(), 1);
    u64 s = b.create(0, 30, 40, 20);
    u64 pushes = wm::evpush(b.kd());
    EXPECT_EQ(wm::close_anim(b.kd(), s), 0u);
    EXPECT_FALSE(wm::valid(b.kd(), s));
    EXPECT_EQ(wm::evpush(b.kd()), pushes + 1);
    s = b.create(0, 30, 40, 20);
    EXPECT_EQ(wm::minimize_anim(b.kd(), s), 0u);
    EXPECT_TRUE(wm::win_hidden(b.kd(), s));
}

TEST(WmTable, AnimationsRunOnTheTickCount) {
    Bed b(320, 200);
    u64 s = b.create(0, 30, 40, 20);
    // The close starts at tick 100 with a mix of 1000. By tick 106 progress is 500, so the
    // animation lasts 12 ticks, and the mix is 1000 - `ease_out(500)` = 1000 - 750 = 250. At tick
    // 112 the animation ends, `anim_tick` returns 0 and the window is gone.
    kstate::set(b.kd(), 0, 100);
    EXPECT_EQ(wm::close_anim(b.kd(), s), 1u);
    EXPECT_EQ(wm::anim_mix(b.kd(), s), 1000u);
    kstate::set(b.kd(), 0, 106);
    EXPECT_EQ(wm::anim_p(b.kd(), s), 500u);
    EXPECT_EQ(wm::anim_mix(b.kd(), s), 250u);
    EXPECT_EQ(wm::anim_tick(b.kd()), 1u);
    kstate::set(b.kd(), 0, 112);
    EXPECT_EQ(wm::anim_tick(b.kd()), 0u);
    EXPECT_FALSE(wm::valid(b.kd(), s));
    // These values fit 1000 minus 1000 * (1 - p)^2 with p in thousandths, clamped to 1000: 500
    // gives 750 and 900 gives 990.
    EXPECT_EQ(wm::ease_out(500), 750u);
    EXPECT_EQ(wm::ease_out(900), 990u);
    EXPECT_EQ(wm::ease_out(5000), 1000u);
}

TEST(WmTable, Report) {
    Bed b(320, 200);
    u64 s = b.create(-5, 30, 40, 20);
    // The second window has decoration turned off, so its report line stops after `px` and has no
    // title fields.
    wm::set_deco(b.kd(), b.create(100, 40, 32, 16), false);
    b.clear_log();
    wm::wins_say(b.kd());
    (void)s;
    EXPECT_EQ(b.log(),
              "wm: fen i=0 id=1 x=-5 y=30 w=40 h=20 lay=1 fl=0 z=0 malen=0 px=0 tx=7 tb=32 tp=0 tf=0x909ca8 "
              "tg=0x2c3848 tka=0\n"
              "wm: fen i=1 id=2 x=100 y=40 w=32 h=16 lay=1 fl=2 z=1 malen=0 px=0\n");
    // The point is packed as x in the high 32 bits and y in the low bits. x = -5 + 44 - 2 - 90 +
    // 75 = 22 and y = 30 + 2 + 9 = 41. An empty slot gives 0.
    EXPECT_EQ(wm::cross_point(b.kd(), 0), (static_cast<u64>(-5 + 44 - 2 - 90 + 75) << 32) | (30 + 2 + 9));
    EXPECT_EQ(wm::cross_point(b.kd(), 9), 0u);
}
