// Input routing: pointer updates (moves, presses, title drags, edge
// resizes, the close box, the lock filter), key routing (focus, "nofocus",
// the screen lock, plug-in chords), the input poll, and the self-test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/drv/hid/kbd.hpp"
#include "kernel/drv/hid/ps2m.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/wm/wm_plug.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;
using wmtest::drain;
using wmtest::Ev;

namespace {

// The pointer at (x, y) with these buttons, then one update.
void at(Bed& b, i64 x, i64 y, u64 buttons = 0) {
    // All three pointer fields are written before on_mouse, which handles them as one update.
    ps2m::s(b.kd(), ps2m::f::x, static_cast<u64>(x));
    ps2m::s(b.kd(), ps2m::f::y, static_cast<u64>(y));
    ps2m::s(b.kd(), ps2m::f::buttons, buttons);
    wm::on_mouse(b.kd());
}

// A window at (100, 50) with a 200 x 100 client area: at UI scale 1 its
// client area starts at (102, 72), its outer frame is 204 x 124.
struct Desk : Bed {
    u64 w;
    Desk() : Bed(640, 400) {
        w = create(100, 50, 200, 100);
        // drain empties the window's queue of what creation put there, and the log is then
        // cleared, so each test sees only what it causes itself.
        drain(*this, w);
        clear_log();
    }
};

void lock_screen(Kd kd, u64 pid) {
    // A locker_pid of 0 locks the screen with no owner, and then keys reach no window.
    kstate::set(kd + layout::SCREEN_LOCK, kbd::lockf::locked, 1);
    kstate::set(kd + layout::SCREEN_LOCK, kbd::lockf::locker_pid, pid);
}

void live_task(Kd kd, u64 t, u64 pid) {
    // Unlike the plug-in tests' helper, this one sets no euid.
    sched::tset(kd, t, sched::f::pid, pid);
    sched::tset(kd, t, sched::f::state, sched::READY);
}

}  // namespace

TEST(WmPointer, MovesOverTheClientAreaAndTheBackground) {
    Desk d;
    u64 seen = wm::moves_seen(d.kd()), hits = wm::hits_seen(d.kd());
    // Client coordinates are the pointer's minus (102, 72): (112, 92) becomes (10, 20) and (113,
    // 95) becomes (11, 23).
    at(d, 112, 92);
    at(d, 113, 95);
    // Two moves over the client leave a single move event, for the second position.
    EXPECT_EQ(drain(d, d.w), (std::vector<Ev>{{4, 11, 23, 0}}));
    EXPECT_EQ(wm::curx(d.kd()), 113u);
    EXPECT_EQ(wm::cury(d.kd()), 95u);
    at(d, 500, 300);
    // Three pointer updates count as three moves, but only two of them were over a window.
    EXPECT_EQ(wm::moves_seen(d.kd()) - seen, 3u);
    EXPECT_EQ(wm::hits_seen(d.kd()) - hits, 2u);
    EXPECT_TRUE(drain(d, d.w).empty());
    // Over the title bar: no move event (negative client y).
    at(d, 150, 60);
    EXPECT_TRUE(drain(d, d.w).empty());
}

TEST(WmPointer, ButtonCases) {
    struct Step {
        i64 x, y;
        u64 buttons;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Ev> events;
    };
    // In the expected events 2 is a press, 3 a release and 4 a move, and the last field is the
    // buttons; (152, 122) is client (50, 50). A right click in the title bar produces nothing. A
    // left press carried in from the background is delivered as a press when it first reaches the
    // client.
    const std::vector<Case> cases = {
        {"left click in the client", {{152, 122, 1}, {152, 122, 0}}, {{2, 50, 50, 1}, {3, 50, 50, 1}}},
        {"right click in the client", {{152, 122, 2}, {153, 122, 2}, {153, 122, 0}},
         {{2, 50, 50, 2}, {4, 51, 50, 2}, {3, 51, 50, 2}}},
        {"right click in the title bar", {{152, 60, 2}, {152, 60, 0}}, {}},
        {"middle button only moves", {{152, 122, 4}}, {{4, 50, 50, 4}}},
        {"a left press from the background lands as a press", {{400, 300, 1}, {152, 122, 1}}, {{2, 50, 50, 1}}},
    };
    for (const Case& c : cases) {
        Desk d;
        for (const Step& s : c.steps) at(d, s.x, s.y, s.buttons);
        EXPECT_EQ(drain(d, d.w), c.events) << c.name;
    }
}

TEST(WmPointer, PressCarriesModifiers) {
    Desk d;
    kstate::set(d.kd() + layout::KBD_STATE, kbd::f::shift, 1);
    kstate::set(d.kd() + layout::KBD_STATE, kbd::f::ctrl, 1);
    at(d, 152, 122, 1);
    // The press carries button 1 plus the bits 8 and 0x10 while shift and control are both down.
    EXPECT_EQ(drain(d, d.w), (std::vector<Ev>{{2, 50, 50, 1 | 8 | 0x10}}));
    // downs counts the presses delivered.
    EXPECT_EQ(wm::downs(d.kd()), 1u);
}

TEST(WmPointer, TitleDragMovesTheWindowAndSendsNoRelease) {
    Desk d;
    // The newer window takes focus, so the press below has to move focus back to d.w.
    u64 other = d.create(400, 250, 100, 60);
    ASSERT_EQ(wm::focus(d.kd()), other);
    drain(d, d.w);
    // (152, 62) lies 10 pixels above the client's top, on the title bar.
    at(d, 152, 62, 1);
    EXPECT_EQ(wm::focus(d.kd()), d.w);
    // drag_win holds the slot plus one, so 0 means no drag.
    EXPECT_EQ(d.g().drag_win, d.w + 1);
    at(d, 200, 100, 1);
    at(d, 252, 162, 1);
    EXPECT_EQ(wm::win_x(d.kd(), d.w), 200);
    // The window follows the pointer's offset from the press: 100 + (252 - 152) = 200 and 50 +
    // (162 - 62) = 150.
    EXPECT_EQ(wm::win_y(d.kd(), d.w), 150);
    at(d, 252, 162, 0);
    EXPECT_EQ(d.g().drag_win, 0u);
    // The release ends the drag without moving the window.
    EXPECT_EQ(wm::win_x(d.kd(), d.w), 200);
    // Focus gained, and nothing of the drag: no press, no release; the drop
    // asks the owner to redraw at its size.
    EXPECT_EQ(drain(d, d.w), (std::vector<Ev>{{6, 0, 0, 1}, {7, 200, 100, 0}}));
    // The next click is an ordinary one again.
    at(d, 252, 232, 1);
    at(d, 252, 232, 0);
    EXPECT_EQ(drain(d, d.w), (std::vector<Ev>{{2, 50, 60, 1}, {3, 50, 60, 1}}));
}

TEST(WmPointer, EdgeResizeFromTheLeftEdge) {
    Desk d;
    // (107, 122) lies 5 pixels inside the client's left side and still starts a resize; resize_win
    // also holds the slot plus one.
    at(d, 107, 122, 1);
    EXPECT_EQ(d.g().resize_win, d.w + 1);
    at(d, 57, 122, 1);
    // The log records the new geometry beside the geometry from before the drag.
    EXPECT_EQ(d.log(), "wm: zieh k=1 w=245 h=100 x=55 vorw=200 vorh=100 vorx=100 vory=50 rc=1\n");
    EXPECT_EQ(wm::win_w(d.kd(), d.w), 245u);
    EXPECT_EQ(wm::win_x(d.kd(), d.w), 55);
    // Pulled past the screen's left edge: x stays 0, the overshoot comes off.
    at(d, 0, 122, 1);
    EXPECT_EQ(wm::win_x(d.kd(), d.w), 0);
    EXPECT_EQ(wm::win_w(d.kd(), d.w), 300u);
    // Never below the minimum, and a right edge never moves the window.
    at(d, 400, 122, 1);
    EXPECT_EQ(wm::win_w(d.kd(), d.w), 32u);
    EXPECT_EQ(wm::win_x(d.kd(), d.w), 302 - 32 - 2);
    at(d, 400, 122, 0);
    EXPECT_EQ(d.g().resize_win, 0u);
    std::vector<Ev> got = drain(d, d.w);
    // The resize press sent no press event, so no release may follow it.
    for (const Ev& e : got) EXPECT_NE(e.type, 3u) << "a release without a press";
    // The resize ends with a redraw request at the final size of 32 x 100.
    EXPECT_EQ(got.back(), (Ev{7, 32, 100, 0}));
}

TEST(WmPointer, EdgeResizeAtTheBottomRightCorner) {
    Desk d;
    at(d, 300, 170, 1);  // client (198, 98)
    EXPECT_EQ(d.g().resize_win, d.w + 1);
    // Moving 30 right and 30 down adds 30 to both width and height; a corner resize leaves x and y
    // alone.
    at(d, 330, 200, 1);
    EXPECT_EQ(wm::win_w(d.kd(), d.w), 228u);
    EXPECT_EQ(wm::win_h(d.kd(), d.w), 128u);
    EXPECT_EQ(wm::win_x(d.kd(), d.w), 100);
    EXPECT_EQ(wm::win_y(d.kd(), d.w), 50);
    EXPECT_NE(d.log().find("wm: zieh k=10 w=228 h=128 x=100 vorw=200 vorh=100 vorx=100 vory=50 rc=1\n"),
              std::string::npos)
        << d.log();
}

TEST(WmPointer, CloseBoxDestroysTheWindow) {
    Desk d;
    at(d, 284, 58, 1);  // just left of the box: a title drag
    EXPECT_EQ(d.g().drag_win, d.w + 1);
    // The release ends the drag, so the next press starts fresh.
    at(d, 284, 58, 0);
    // 290 lies 6 pixels right of 284, on the close box, and the press alone destroys the window
    // with no release needed.
    at(d, 290, 58, 1);
    EXPECT_FALSE(wm::valid(d.kd(), d.w));
    EXPECT_EQ(wm::count(d.kd()), 0u);
}

TEST(WmPointer, LockedScreenFiltersOtherOwners) {
    Desk d;
    lock_screen(d.kd(), 77);
    i64 x = wm::win_x(d.kd(), d.w);
    // While pid 77 holds the lock, this press and drag neither start a drag nor reach the window.
    at(d, 152, 62, 1);
    at(d, 252, 162, 1);
    EXPECT_EQ(d.g().drag_win, 0u);
    EXPECT_EQ(wm::win_x(d.kd(), d.w), x);
    EXPECT_TRUE(drain(d, d.w).empty());
}

TEST(WmKeys, FocusNofocusAndTheLock) {
    {
        Desk d;
        u64 o = d.create(400, 250, 100, 60);
        drain(d, o), drain(d, d.w);
        // The key goes only to the focused window, the newer one, and d.w gets nothing.
        wm::on_key(d.kd(), 0x41);
        EXPECT_EQ(drain(d, o), (std::vector<Ev>{{1, 0x41, 0, 0}}));
        EXPECT_TRUE(drain(d, d.w).empty());
        EXPECT_EQ(wm::keyin(d.kd()), 1u);
    }
    {
        Bed b(640, 400);
        // Reinitialising with a last argument of 1 turns on nofocus, and the key then goes to
        // every window, the hidden one included.
        wm::init(b.kd(), 640, 400, 0, 1);
        u64 a = b.create(0, 30, 50, 50), c = b.create(100, 30, 50, 50);
        wm::set_hidden(b.kd(), a, true);
        drain(b, a), drain(b, c);
        wm::on_key(b.kd(), 0x42);
        EXPECT_EQ(drain(b, a), (std::vector<Ev>{{1, 0x42, 0, 0}}));
        EXPECT_EQ(drain(b, c), (std::vector<Ev>{{1, 0x42, 0, 0}}));
    }
    {
        Bed b(640, 400);
        live_task(b.kd(), 3, 77);
        live_task(b.kd(), 4, 78);
        std::vector<u64> s;
        // The windows are owned by task slots 4, 4, 4, 3, 4, 3, that is, by pids 78 and 77.
        for (u64 owner : {4, 4, 4, 3, 4, 3})
            s.push_back(wm::create(b.kd(), owner, 10, 30, 40, 20, 0, reinterpret_cast<u64>("w")));
        for (u64 w : s) drain(b, w);
        lock_screen(b.kd(), 77);
        wm::on_key(b.kd(), 0x43);
        // Under a lock held by pid 77, exactly one window, index 3, gets the key.
        for (u64 i = 0; i < s.size(); ++i)
            EXPECT_EQ(drain(b, s[i]).size(), i == 3 ? 1u : 0u) << i;
        // No lock owner: nobody.
        lock_screen(b.kd(), 0);
        wm::on_key(b.kd(), 0x44);
        for (u64 i = 0; i < s.size(); ++i) EXPECT_TRUE(drain(b, s[i]).empty());
    }
}

TEST(WmKeys, PluginChordTakesTheKeyAndLogsNoKeyCode) {
    Desk d;
    Kd kd = d.kd();
    live_task(kd, 3, 77);
    // Registration needs ready set; a closed registry refuses it.
    wmplug::set_ready(kd, 1);
    u8 name[16] = {'c', 'h', 'o', 'r', 'd'};
    // Mask 1 << 6 admits kind 6, the kind of the chord record popped below.
    u64 p = wmplug::reg(kd, 3, 1, reinterpret_cast<u64>(name), 1 << 6, 0);
    ASSERT_LT(p, wmplug::SLOTS);
    // R_OWN_CHORD lets the plug-in claim the chord, and R_CHORD lets the chord event reach it.
    wmplug::set_rights(kd, p, wmplug::R_OWN_CHORD | wmplug::R_CHORD);
    // The plug-in claims key 0x6B with modifiers 4, which control alone matches below.
    ASSERT_EQ(wmplug::set_key(kd, p, 0x6B, 4), 1u);
    u64 t = wm::create(kd, 1, 10, 200, 200, 100, 1, reinterpret_cast<u64>("term"));
    ASSERT_LT(t, wm::SLOTS);
    wm::bind_tty(kd, t, 2);
    ASSERT_EQ(wm::focus(kd), t);
    kstate::set(kd + layout::KBD_STATE, kbd::f::ctrl, 1);
    d.clear_log();
    // The chord is taken before focus routing: the log names only the slot, and the terminal's key
    // count stays 0.
    wm::on_key(kd, 0x6B);
    EXPECT_EQ(d.log(), "wm: plugkey platz=0\n");
    EXPECT_EQ(wm::plugkeys(kd), 1u);
    EXPECT_EQ(wm::win_keys(kd, t), 0u);
    u64 rec[2];
    ASSERT_EQ(wmplug::pop(kd, p, reinterpret_cast<u64>(rec)), 1u);
    EXPECT_EQ(rec[0], 6u);
    // The record's second word holds the key from bit 32 up and the modifiers from bit 16: 0x6B
    // and 4.
    EXPECT_EQ(rec[1], u64{0x6B} << 32 | u64{4} << 16);
    // The key reaches no tty, once; then the terminal's tty again.
    EXPECT_EQ(wm::key_tty(kd), wm::NO_TTY);
    EXPECT_EQ(wm::key_tty(kd), 2u);
    // With shift and control it is another chord: the window gets it.
    kstate::set(kd + layout::KBD_STATE, kbd::f::shift, 1);
    // Shift with control does not match modifiers 4, so no plug-in owns this chord and the
    // terminal counts the key.
    wm::on_key(kd, 0x6B);
    EXPECT_EQ(wm::win_keys(kd, t), 1u);
    EXPECT_EQ(wm::key_tty(kd), 2u);
    // Locked by another process: the chord is not the plug-in's to take.
    kstate::set(kd + layout::KBD_STATE, kbd::f::shift, 0);
    lock_screen(kd, 99);
    // The lock is held by pid 99, not by the chord's owner, pid 77, so the key is not taken.
    wm::on_key(kd, 0x6B);
    EXPECT_EQ(wm::plugkeys(kd), 1u);
    lock_screen(kd, 77);
    wm::on_key(kd, 0x6B);
    EXPECT_EQ(wm::plugkeys(kd), 2u);
}

TEST(WmPoll, SweepsOncePerTickAndHandsOnPointerChanges) {
    Desk d;
    Kd kd = d.kd();
    wmplug::set_ready(kd, 1);
    u8 name[16] = {'x'};
    // Clock tick 10.
    kstate::set(kd, 0, 10);
    u64 p = wmplug::reg(kd, 900, 1, reinterpret_cast<u64>(name), 0, 0);
    // The first poll in a tick sweeps, which removes p, whose owner 900 has no task. With no
    // pointer change the poll returns 0.
    EXPECT_EQ(wm::poll(kd), 0u);
    EXPECT_FALSE(wmplug::valid(kd, p));
    u64 q = wmplug::reg(kd, 901, 1, reinterpret_cast<u64>(name), 0, 0);
    // A second poll in tick 10 does not sweep, so q survives it.
    wm::poll(kd);
    EXPECT_TRUE(wmplug::valid(kd, q)) << "second poll in the same tick";
    kstate::set(kd, 0, 11);
    // Tick 11 allows another sweep, which removes q.
    wm::poll(kd);
    EXPECT_FALSE(wmplug::valid(kd, q));
    ps2m::s(kd, ps2m::f::x, 112);
    ps2m::s(kd, ps2m::f::y, 92);
    // Poll hands the pointer to the window manager only while changed is set, returns 1 then and
    // clears the flag.
    ps2m::s(kd, ps2m::f::changed, 1);
    EXPECT_EQ(wm::poll(kd), 1u);
    EXPECT_EQ(ps2m::changed(kd), 0u);
    // (112, 92) lands in the client at (10, 20) with no buttons.
    EXPECT_EQ(drain(d, d.w), (std::vector<Ev>{{4, 10, 20, 0}}));
}

TEST(WmSelfTest, CompletePassCountsTheHitTestAtEinsPlace) {
    Bed b(1024, 768);
    b.create(500, 500, 100, 60);
    u64 n = wm::count(b.kd());
    b.clear_log();
    // In a full run 31 claims pass, which is also selftest_max.
    EXPECT_EQ(wm::selftest(b.kd()), 31u);
    EXPECT_EQ(wm::selftest_max(), 31u);
    EXPECT_EQ(wm::failbits(b.kd()), 0u);
    // The run removes the windows it made and logs no focus line.
    EXPECT_EQ(wm::count(b.kd()), n);
    EXPECT_EQ(b.log().find("wm: fokus"), std::string::npos) << b.log();
    EXPECT_LT(wm::diag1(b.kd()), wm::SLOTS);
    EXPECT_EQ(wm::diag2(b.kd()), 1u);
}

TEST(WmSelfTest, SwitchesPickTheOtherClaimOfAPair) {
    struct Case {
        u64 nodirty, nofocus;
        bool nomin;
    };
    const Case cases[] = {{0, 1, false}, {1, 0, false}, {0, 0, true}, {1, 1, true}};
    for (const Case& c : cases) {
        // A third Bed argument of false leaves the window manager uninitialised until this init,
        // which takes nodirty and nofocus from the row.
        Bed b(800, 600, false);
        wm::init(b.kd(), 800, 600, c.nodirty, c.nofocus);
        wm::set_nomin(b.kd(), c.nomin);
        // Each combination of switches still passes all 31 claims.
        EXPECT_EQ(wm::selftest(b.kd()), 31u) << c.nodirty << c.nofocus << c.nomin;
        EXPECT_EQ(wm::failbits(b.kd()), 0u) << c.nodirty << c.nofocus << c.nomin;
    }
}

// Claims that cannot hold leave exactly their bits, and the count and the
// bits always add up to the maximum.
TEST(WmSelfTest, FailBitsNameTheClaimsThatFailed) {
    // Builds a mask with bit k set for each k given.
    auto bits = [](std::initializer_list<u64> ks) {
        u64 v = 0;
        for (u64 k : ks) v |= u64{1} << k;
        return v;
    };
    struct Case {
        u64 before;  // windows that exist before the run
        u64 held, left;
    };
    const Case cases[] = {
        {13, 31, 0},
        // "term" finds no slot (15, 16, 19), nor does "max" (27, 28, 30, 31, 34).
        {14, 23, bits({15, 16, 19, 27, 28, 30, 31, 34})},
        // Only "eins": "zwei" and everything that needs a second window fails.
        {15, 9, bits({2, 3, 7, 8, 10, 15, 16, 17, 19, 20, 21, 22, 24, 26, 27, 28, 29, 30, 31, 32, 33, 34})},
    };
    for (const Case& c : cases) {
        Bed b(1024, 768);
        // Windows made beforehand at (900, 700) use up slots, so the self-test's own windows may
        // find none free.
        for (u64 i = 0; i < c.before; ++i) b.create(900, 700, 40, 20);
        u64 held = wm::selftest(b.kd());
        EXPECT_EQ(held, c.held) << c.before;
        EXPECT_EQ(wm::failbits(b.kd()), c.left) << c.before << std::hex << " 0x" << wm::failbits(b.kd());
        // Claims held plus failed bits always equal selftest_max: 31 + 0, 23 + 8 and 9 + 22.
        EXPECT_EQ(held + static_cast<u64>(__builtin_popcountll(wm::failbits(b.kd()))), wm::selftest_max());
        // The windows made beforehand are still there, and nothing from the run is left behind.
        EXPECT_EQ(wm::count(b.kd()), c.before);
    }
}

TEST(WmSelfTest, NotReadyLeavesTheFailBits) {
    Bed b(320, 200, false);
    b.g().failbits = 0x1234;
    // Without init, selftest returns 0 and leaves the failbits as they were set.
    EXPECT_EQ(wm::selftest(b.kd()), 0u);
    EXPECT_EQ(wm::failbits(b.kd()), 0x1234u);
}
