// The window manager's tiling glue on a memory screen: a window tiled into
// the work area, floated back to its saved place, and a destroyed window's
// desk entry freed; drag to tile and tile borders through the pointer
// routing; the hot-key pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/drv/hid/kbd.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/tile/tile.hpp"
#include "kernel/wm/wm_plug.hpp"
#include "kernel/wm/wm_tile.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

TEST(WmTile, TakeApplyFloatAndDesk) {
    Bed b(320, 200);
    Kd kd = b.kd();
    u64 s = b.create(-5, 40, 100, 60);
    ASSERT_NE(s, wm::NONE);
    wm::move_win(kd, s, -5, 40);
    EXPECT_EQ(wm::tile_float(kd, s), 1u);  // tiled, geometry saved
    EXPECT_EQ(wm::tiled(kd, s), 1u);
    EXPECT_EQ(wm::win_x(kd, s), 0);
    EXPECT_EQ(wm::win_w(kd, s), 320u - 4);
    EXPECT_EQ(wm::win_h(kd, s), 200u - 22 - 2);
    EXPECT_EQ(wm::tile_float(kd, s), 1u);  // floated back
    EXPECT_EQ(wm::tiled(kd, s), 0u);
    EXPECT_EQ(wm::win_x(kd, s), -5);
    EXPECT_EQ(wm::win_y(kd, s), 40);
    EXPECT_EQ(wm::win_w(kd, s), 100u);
    EXPECT_EQ(tile::root(kd), tile::NONE);
    u64 id = wm::win_id(kd, s);
    ASSERT_EQ(wmplug::desk_set(kd, id, 3), 1u);
    EXPECT_EQ(wmplug::desk_of(kd, id), 3u);
    wm::destroy(kd, s);
    EXPECT_EQ(wmplug::desk_of(kd, id), 0u);
}

namespace {

using wmtest::drain;
using wmtest::Ev;

// The pointer at (x, y) with these buttons, then one update.
void at(Bed& b, i64 x, i64 y, u64 buttons = 0) {
    ps2m::s(b.kd(), ps2m::f::x, static_cast<u64>(x));
    ps2m::s(b.kd(), ps2m::f::y, static_cast<u64>(y));
    ps2m::s(b.kd(), ps2m::f::buttons, buttons);
    wm::on_mouse(b.kd());
}

// Two tiled windows side by side on 1024 x 768: "a" left, "b" right.
struct Two : Bed {
    u64 a, b;
    Two() : Bed(1024, 768) {
        wm::set_tile_on(kd(), 1);
        a = create(50, 50, 200, 100, "a");
        b = create(80, 80, 200, 100, "b");
        drain(*this, a);
        drain(*this, b);
        clear_log();
    }
};

struct Rect {
    i64 x, y;
    u64 w, h;
    bool operator==(const Rect&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rect& r) {
    return o << r.x << "," << r.y << " " << r.w << "x" << r.h;
}

Rect preview(Bed& b) { return {b.g().preview_x, b.g().preview_y, b.g().preview_w, b.g().preview_h}; }
Rect frame(Bed& b, u64 s) { return {wm::win_x(b.kd(), s), wm::win_y(b.kd(), s), wm::outer_w(b.kd(), s),
                                    wm::outer_h(b.kd(), s)}; }

}  // namespace

TEST(WmDragTile, EdgeBandsAndSidesOfALeaf) {
    Bed b(1024, 744);
    Kd kd = b.kd();
    // A 24-pixel bar at the top leaves the work area (0, 24, 1024, 720).
    u64 bar = b.create(0, 0, 1024, 24, "bar");
    wm::set_deco(kd, bar, false);
    ASSERT_EQ(wm::set_strut(kd, bar, 1, 24), 1u);
    wm::set_tile_on(kd, 1);
    u64 left = b.create(0, 100, 200, 100, "l");
    u64 right = b.create(0, 100, 200, 100, "r");
    ASSERT_EQ(frame(b, left), (Rect{0, 24, 512, 720}));
    ASSERT_EQ(frame(b, right), (Rect{512, 24, 512, 720}));
    u64 leaf = wm::tile_node(kd, left);
    struct Case {
        i64 x, y;
        u64 zone, side;  // side 9: no leaf target
        Rect pv;
    };
    const Case cases[] = {
        {10, 300, 1, 9, {0, 24, 512, 720}},       {1010, 300, 2, 9, {512, 24, 512, 720}},
        {500, 30, 3, 9, {0, 24, 1024, 360}},      {8, 30, 1, 9, {0, 24, 512, 720}},
        {500, 760, 4, 9, {0, 384, 1024, 360}},    {127, 300, 0, 0, {0, 24, 256, 720}},
        {128, 200, 0, 2, {0, 24, 512, 360}},      {384, 300, 0, 1, {256, 24, 256, 720}},
        {256, 400, 0, 4, {0, 24, 512, 720}},      {256, 600, 0, 3, {0, 384, 512, 360}},
    };
    for (const Case& c : cases) {
        wm::drag_hover(kd, right, c.x, c.y);
        const u64* dt = b.g().drag_tile;
        EXPECT_EQ(dt[2], c.zone) << c.x << "," << c.y;
        EXPECT_EQ(dt[0], c.side == 9 ? 0 : leaf + 1) << c.x << "," << c.y;
        if (c.side != 9) EXPECT_EQ(dt[1], c.side) << c.x << "," << c.y;
        EXPECT_EQ(b.g().preview_on, 1u);
        EXPECT_EQ(preview(b), c.pv) << c.x << "," << c.y;
    }
    // (500, 20) lies above the work area, over the bar: still the top band.
    wm::drag_hover(kd, right, 500, 20);
    EXPECT_EQ(b.g().drag_tile[2], 3u);
    // With tiling off a hover does nothing at all.
    wm::set_tile_on(kd, 0);
    b.g().preview_on = 0;
    wm::drag_hover(kd, right, 10, 300);
    EXPECT_EQ(b.g().preview_on, 0u);
}

// The pointer path of the boot test, on the host: drag "b" by its title
// bar onto the left screen edge, then pull its right edge 100 pixels.
TEST(WmDragTile, DropOnTheLeftEdgeThenMoveTheBorder) {
    Two t;
    Kd kd = t.kd();
    ASSERT_EQ(frame(t, t.a), (Rect{0, 0, 512, 768}));
    ASSERT_EQ(frame(t, t.b), (Rect{512, 0, 512, 768}));
    at(t, 768, 12);
    at(t, 768, 12, 1);
    EXPECT_EQ(wm::tiled(kd, t.b), 0u) << "taken out for the drag";
    EXPECT_EQ(frame(t, t.a), (Rect{0, 0, 1024, 768}));
    at(t, 8, 112, 1);
    EXPECT_EQ(frame(t, t.b), (Rect{8 - 256, 100, 512, 768}));
    at(t, 8, 112, 0);
    std::string clamp = "wm: geklemmt id=" + std::to_string(wm::win_id(kd, t.b)) +
                        " x=0 y=0 vorx=18446744073709551368 vory=100 w=512 h=768\n";
    EXPECT_EQ(t.log(), clamp);
    EXPECT_EQ(wm::tiled(kd, t.b), 1u);
    EXPECT_EQ(frame(t, t.b), (Rect{0, 0, 512, 768}));
    EXPECT_EQ(frame(t, t.a), (Rect{512, 0, 512, 768}));
    EXPECT_EQ(t.g().preview_on, 0u);
    // No press was delivered, so no release either; the drop asks for a redraw.
    std::vector<Ev> got = drain(t, t.b);
    for (const Ev& e : got) EXPECT_TRUE(e.type != 2 && e.type != 3) << e.type;
    EXPECT_NE(std::find(got.begin(), got.end(), Ev{7, 508, 744, 0}), got.end());

    // The border between them: press on b's right grip at x = 511, pull 100.
    t.clear_log();
    at(t, 511, 300);
    drain(t, t.b);
    at(t, 511, 300, 1);
    at(t, 612, 300, 1);
    at(t, 612, 300, 0);
    EXPECT_EQ(t.log(), "") << "a tiled edge moves the border, it is no resize";
    u64 lb = wm::tile_node(kd, t.b), la = wm::tile_node(kd, t.a);
    EXPECT_EQ(tile::n_frac(kd, lb), 430742u);
    EXPECT_EQ(tile::n_frac(kd, la), 289978u);
    EXPECT_EQ(frame(t, t.b), (Rect{0, 0, 611, 768}));  // 1024 * 430742 / 720720, truncated
    EXPECT_EQ(frame(t, t.a), (Rect{611, 0, 413, 768}));
    got = drain(t, t.b);
    for (const Ev& e : got) EXPECT_TRUE(e.type != 2 && e.type != 3) << e.type;
    EXPECT_EQ(tile::check(kd), 0u);
}

// Dropping on the centre of a leaf joins the two as tabs; with tiling off a
// drop only clamps.
TEST(WmDragTile, CentreDropMakesTabsAndTilingOffOnlyClamps) {
    Two t;
    Kd kd = t.kd();
    at(t, 768, 12);
    at(t, 768, 12, 1);
    at(t, 500, 300, 1);  // over the middle of a's leaf ...
    EXPECT_EQ(t.g().drag_tile[0], wm::tile_node(kd, t.a) + 1);
    at(t, 500, 300, 0);  // ... its centre: a tab group of the two
    EXPECT_EQ(wm::tiled(kd, t.b), 1u);
    EXPECT_EQ(tile::n_layout(kd, tile::root(kd)), 1u);
    EXPECT_EQ(wm::win_tabbed(kd, t.a), 1u);
    EXPECT_EQ(wm::win_tabbed(kd, t.b), 0u);
    // The next window is the tab behind: switching to it shows it.
    EXPECT_EQ(wm::next_window(kd, t.b), 1u);
    EXPECT_EQ(wm::focus(kd), t.a);
    EXPECT_EQ(wm::win_tabbed(kd, t.a), 0u);
    EXPECT_EQ(wm::win_tabbed(kd, t.b), 1u);
    EXPECT_EQ(wm::hit(kd, 500, 300), t.a);

    Bed f(640, 400);
    u64 s = f.create(500, 300, 200, 100);
    f.clear_log();
    wm::drag_begin(f.kd(), s);
    wm::drag_end(f.kd(), s, 0, 0);
    EXPECT_EQ(f.log(), "wm: geklemmt id=" + std::to_string(wm::win_id(f.kd(), s)) +
                           " x=436 y=276 vorx=500 vory=300 w=204 h=124\n");
    EXPECT_EQ(wm::tiled(f.kd(), s), 0u);
    f.clear_log();
    wm::drag_begin(f.kd(), s);
    wm::drag_end(f.kd(), s, 0, 0);
    EXPECT_EQ(f.log(), "") << "inside the work area: neither moved nor logged";
}

namespace {

void hot(Bed& b, u64 code, u64 mods) {
    kbd::push_hot(b.kd(), code, mods);
    b.clear_log();
    wm::hotkeys(b.kd());
}

bool starts(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool ends(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

}  // namespace

TEST(WmHotKeys, BoundChordsPluginChordsAndTheLock) {
    Two t;
    Kd kd = t.kd();
    ASSERT_EQ(wm::focus(kd), t.b);
    // F12 is bound to the window report by default.
    hot(t, 0x8C, 0);
    std::string l = t.log();
    EXPECT_TRUE(starts(l, "wm: hot c=140 mod=0 act=33\nwm: work x=0 y=0 w=1024 h=768")) << l;
    EXPECT_NE(l.find("wm: fen i=" + std::to_string(t.a) + " "), std::string::npos) << l;
    EXPECT_TRUE(ends(l, "wm: hot getan=1\n")) << l;
    // Not bound: logged, nothing done.
    hot(t, 0x74, 1);
    EXPECT_EQ(t.log(), "wm: hot c=116 mod=1 act=0\nwm: hot getan=0\n");
    // mod+tab, the next window: the focus moves to "a".
    hot(t, 0x09, 1);
    EXPECT_EQ(t.log(), "wm: hot c=9 mod=1 act=30\nwm: fokus id=" + std::to_string(wm::win_id(kd, t.a)) +
                           " vor=" + std::to_string(wm::win_id(kd, t.b)) + "\nwm: hot getan=1\n");
    EXPECT_EQ(wm::focus(kd), t.a);
    // F11: full screen takes "a" out of the tree, "b" gets the whole area;
    // again, and "a" is tiled once more.
    hot(t, 0x8B, 0);
    EXPECT_EQ(wm::tiled(kd, t.a), 0u);
    EXPECT_EQ(frame(t, t.b), (Rect{0, 0, 1024, 768}));
    EXPECT_TRUE(ends(t.log(), "wm: hot getan=1\n")) << t.log();
    hot(t, 0x8B, 0);
    EXPECT_EQ(wm::tiled(kd, t.a), 1u);
    EXPECT_EQ(tile::leaves(kd), 2u);

    // A plug-in that owns a chord gets it, with its code in the line, and
    // no action runs even where the table binds the chord.
    sched::tset(kd, 3, sched::f::pid, 77);
    sched::tset(kd, 3, sched::f::state, sched::READY);
    wmplug::set_ready(kd, 1);
    u8 name[16] = {'h', 'o', 't'};
    u64 p = wmplug::reg(kd, 3, 1, reinterpret_cast<u64>(name), 1 << 6, 0);
    ASSERT_LT(p, wmplug::SLOTS);
    wmplug::set_rights(kd, p, wmplug::R_OWN_CHORD | wmplug::R_CHORD);
    ASSERT_EQ(wmplug::set_key(kd, p, 0x8C, 0), 1u);
    u64 keys = wm::plugkeys(kd);
    hot(t, 0x8C, 0);
    EXPECT_EQ(t.log(), "wm: plughot c=140 mod=0\n");
    EXPECT_EQ(wm::plugkeys(kd), keys + 1);
    u64 rec[2];
    ASSERT_EQ(wmplug::pop(kd, p, reinterpret_cast<u64>(rec)), 1u);
    EXPECT_EQ(rec[0], 6u);
    EXPECT_EQ(rec[1], u64{0x8C} << 32);

    // Locked by another process: the plug-in's chord is not its own to take
    // and the bound action does not run for the focused window.
    kstate::set(kd + layout::SCREEN_LOCK, kbd::lockf::locked, 1);
    kstate::set(kd + layout::SCREEN_LOCK, kbd::lockf::locker_pid, 99);
    hot(t, 0x8C, 0);
    EXPECT_EQ(t.log(), "wm: hot c=140 mod=0 act=33\nwm: hot getan=0\n");
    EXPECT_EQ(wm::plugkeys(kd), keys + 1);
    kstate::set(kd + layout::SCREEN_LOCK, kbd::lockf::locked, 0);
}
