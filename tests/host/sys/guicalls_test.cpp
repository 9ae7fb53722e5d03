// The window and plug-in calls against a running window manager and a task
// with real page tables: the order of checks (handles before rights and
// arguments), stale and forged handles, titles and texts at the edge of
// mapped memory, events that stay in the ring until user memory took them,
// the list right, and grants only from root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/arch/cpu.hpp"
#include "kernel/desk/session.hpp"
#include "kernel/gfx/wig.hpp"
#include "kernel/ipc/cap.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/guicalls.hpp"
#include "kernel/wm/wm_plug.hpp"
#include "tests/host/fake/two_cpus.hpp"
#include "tests/host/fake/user_space.hpp"
#include "tests/host/wm/wm_bed.hpp"

namespace {

namespace f = sched::f;
namespace e = sysgui::e;
constexpr u64 ME = 3, OTHER = 4, VA = 0x40010000, RO = VA + 0x1000, GAP = VA + 0x2000, PAGE = 4096;

struct Gui : wmtest::Bed {
    fake::UserSpace space, space2;
    u64 rw = 0, ro = 0;

    Gui() : Bed(640, 400) {
        wmplug::init(kd());
        person(ME, 30, 0, space.root);
        person(OTHER, 40, 1000, space2.root);
        rw = space.map(VA, true);
        ro = space.map(RO, false);
        space2.map(VA, true);
    }
    void person(u64 t, u64 pid, u64 uid, u64 root) {
        sched::tset(kd(), t, f::kind, sched::KIND_PROCESS);
        sched::tset(kd(), t, f::state, sched::READY);
        sched::tset(kd(), t, f::page_root, root);
        sched::tset(kd(), t, f::pid, pid);
        for (u64 w : {f::uid, f::euid, f::suid}) sched::tset(kd(), t, w, uid);
        cap::clear_task(kd(), t, pid);
    }
    u64 call(u64 nr, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 t = ME) {
        return sysgui::wm_call(kd(), t, nr, a0, a1, a2, a3, a4);
    }
    // User bytes at VA + off (the writable page) or RO + off.
    u64 put(u64 off, const std::string& s) {
        std::memcpy(reinterpret_cast<void*>((off < PAGE ? rw : ro - PAGE) + off), s.data(), s.size());
        return VA + off;
    }
    u64 make(u64 x, u64 y, u64 w, u64 h, u64 title = 0, u64 t = ME) {
        return call(2100, x << 16 | y, w << 16 | h, title, 0, 0, t);
    }
    u64 slot_of(u64 h, u64 t = ME) {
        u64 i = cap::find(kd(), t, h);
        return i == cap::NONE ? wm::NONE : sysgui::win_of(kd(), cap::object_at(kd(), t, i));
    }
};

bool is_error(u64 v) { return v >= e::not_ready; }

TEST(GuiCalls, NumbersAndReadinessComeFirst) {
    Gui g;
    g.g().ready = 0;
    EXPECT_EQ(g.call(2128), e::arg) << "even before the window manager is up";
    EXPECT_EQ(g.call(2199), e::arg);
    EXPECT_EQ(g.make(10, 10, 100, 50), e::not_ready);
    EXPECT_EQ(g.call(2121, 0, 0), e::not_ready) << "the registry's item 0 waits for the window manager too";
    g.g().ready = 1;
    EXPECT_EQ(g.call(2121, 0, 0), 1u);
    wmplug::set_ready(g.kd(), 0);
    EXPECT_EQ(g.call(2121, 0, 0), 1u);
    EXPECT_EQ(g.call(2121, 0, 1), e::not_ready);
}

TEST(GuiCalls, CreateRefusesSizesAndChecksHandlesBeforeRights) {
    Gui g;
    EXPECT_EQ(g.make(0, 0, 31, 16), e::full);
    EXPECT_EQ(g.make(0, 0, 32, 15), e::full);
    EXPECT_EQ(g.make(0, 0, 32, 2305), e::full);
    u64 h = g.make(20, 30, 32, 16);
    ASSERT_FALSE(is_error(h));
    u64 s = g.slot_of(h);
    ASSERT_LT(s, wm::SLOTS);
    EXPECT_EQ(wm::win_owner(g.kd(), s), ME);
    EXPECT_EQ(g.call(2104, h, 0), 32u);
    EXPECT_EQ(g.call(2104, h, 4), wm::win_id(g.kd(), s));
    EXPECT_EQ(g.call(2104, h, 19), e::arg);

    struct Case {
        const char* what;
        u64 handle, nr, a1, t, want;
    } cases[] = {
        {"unknown handle", h ^ (u64{1} << 40), 2101, 0, ME, e::bad},
        {"zero", 0, 2104, 0, ME, e::bad},
        {"another task's handle", h, 2104, 0, OTHER, e::bad},
        {"info needs no right", h, 2104, 1, ME, 16},
        {"item out of range after the handle", h, 2104, 99, ME, e::arg},
        {"a foreign handle before the missing argument", h, 2106, 0, OTHER, e::bad},
    };
    for (const Case& c : cases) EXPECT_EQ(g.call(c.nr, c.handle, c.a1, 0, 0, 0, c.t), c.want) << c.what;
    // A duplicate with the event right only may not draw, move or destroy.
    u64 d = cap::insert(g.kd(), ME, cap::KIND_WINDOW, sysgui::R_EVENTS, cap::object_at(g.kd(), ME, cap::find(g.kd(), ME, h)));
    EXPECT_EQ(g.call(2101, d, 0, 4 << 16 | 4, 0xFF), e::right);
    EXPECT_EQ(g.call(2107, d), e::right);
    wmtest::drain(g, s);
    wm::ev_push(g.kd(), s, wm::EV_KEY, 'k', 0, 0);
    EXPECT_EQ(g.call(2103, d, VA), 1u) << "the event right is enough";
    // A console capability is not a window.
    u64 con = cap::insert(g.kd(), ME, cap::KIND_CONSOLE, 0x3F, 1);
    EXPECT_EQ(g.call(2101, con, 0, 0, 0), e::kind);
    // Destroyed: the presented handle is closed, its duplicate is stale,
    // also once a new window holds the slot.
    EXPECT_EQ(g.call(2107, h), 0u);
    EXPECT_EQ(g.call(2104, h, 0), e::bad);
    EXPECT_EQ(g.call(2104, d, 0), e::stale);
    u64 h2 = g.make(20, 30, 40, 20);
    ASSERT_FALSE(is_error(h2));
    EXPECT_EQ(g.slot_of(h2), s) << "the slot is used again";
    EXPECT_EQ(g.call(2104, d, 0), e::stale);
    EXPECT_EQ(g.call(2101, d, 0, 0, 0), e::stale) << "stale before the missing right";
}

TEST(GuiCalls, TitlesAreReadByteByByteUpToThePageEnd) {
    Gui g;
    // Ends with its zero on the last byte of the page; behind it nothing is mapped.
    g.put(2 * PAGE - 5, std::string("edge\0", 5));
    u64 at = RO + PAGE - 5;
    u64 h = g.make(0, 0, 64, 32, at);
    ASSERT_FALSE(is_error(h));
    EXPECT_STREQ(reinterpret_cast<const char*>(wm::win_title(g.kd(), g.slot_of(h))), "edge");
    // Five bytes and no end before the gap: refused, nothing created.
    g.put(2 * PAGE - 5, "abcde");
    u64 before = wm::count(g.kd());
    EXPECT_EQ(g.make(0, 0, 64, 32, RO + PAGE - 5), e::arg);
    EXPECT_EQ(wm::count(g.kd()), before);
    EXPECT_EQ(g.make(0, 0, 64, 32, GAP), e::arg);
    // 31 bytes without an end right before the gap: taken whole.
    std::string t31(31, 'T');
    g.put(2 * PAGE - 31, t31);
    u64 h31 = g.make(0, 0, 64, 32, RO + PAGE - 31);
    ASSERT_FALSE(is_error(h31));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wm::win_title(g.kd(), g.slot_of(h31)))), t31);
    // A longer one is cut to 31.
    g.put(100, std::string(40, 'L') + '\0');
    u64 hl = g.make(0, 0, 64, 32, VA + 100);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wm::win_title(g.kd(), g.slot_of(hl)))), std::string(31, 'L'));
}

TEST(GuiCalls, TextIsClampedTo256BytesBeforeTheRangeIsChecked) {
    Gui g;
    u64 h = g.make(0, 0, 200, 100);
    g.put(2 * PAGE - 256, std::string(256, 'l'));
    u64 at = RO + PAGE - 256;
    EXPECT_FALSE(is_error(g.call(2102, h, 5 << 16 | 20, at, 1000, 0xFFFFFF))) << "only 256 bytes are read";
    EXPECT_EQ(g.call(2102, h, 5 << 16 | 20, at + 1, 256, 0xFFFFFF), e::arg) << "the 256th byte is unmapped";
    EXPECT_EQ(g.call(2108, h, at, 1000), 0u) << "a plain window takes no terminal bytes";
    EXPECT_EQ(g.call(2108, h, at + 1, 256), e::arg);
}

TEST(GuiCalls, FillLandsInTheWindowBuffer) {
    Gui g;
    u64 h = g.make(10, 10, 100, 50);
    u64 s = g.slot_of(h);
    EXPECT_EQ(g.call(2101, h, 7 << 16 | 5, 20 << 16 | 10, 0x00123456), 0u);
    EXPECT_EQ(wm::wget(g.kd(), s, 7, 5), 0x123456u);
    EXPECT_EQ(wm::wget(g.kd(), s, 26, 14), 0x123456u);
    EXPECT_NE(wm::wget(g.kd(), s, 27, 14), 0x123456u);
    EXPECT_NE(wm::wget(g.kd(), s, 26, 15), 0x123456u);
}

TEST(GuiCalls, AnEventLeavesTheRingOnlyOnceUserMemoryHasIt) {
    Gui g;
    u64 h = g.make(10, 10, 100, 50);
    u64 s = g.slot_of(h);
    wmtest::drain(g, s);
    EXPECT_EQ(g.call(2103, h, VA), 0u) << "nothing waits";
    wm::ev_push(g.kd(), s, wm::EV_DOWN, 12, 34, 1);
    EXPECT_EQ(g.call(2103, h, GAP), e::arg);
    EXPECT_EQ(g.call(2103, h, RO), e::arg) << "a page ring 3 cannot write";
    EXPECT_EQ(g.call(2103, h, VA + PAGE - 8), e::arg) << "half of it unwritable";
    EXPECT_EQ(wm::ev_waiting(g.kd(), s), 1u);
    EXPECT_EQ(g.call(2104, h, 5), 1u);
    EXPECT_EQ(g.call(2103, h, VA + 64), 1u);
    const u64* rec = reinterpret_cast<const u64*>(g.rw + 64);
    EXPECT_EQ(rec[0], wm::EV_DOWN);
    EXPECT_EQ(rec[1], u64{12} << 32 | 34 << 16 | 1);
    EXPECT_EQ(wm::ev_waiting(g.kd(), s), 0u);
    EXPECT_EQ(g.call(2103, h, VA + 64), 0u);
}

TEST(GuiCalls, ListingNeedsTheTaskbarOrAGrantedPlugIn) {
    Gui g;
    u64 h = g.make(10, 10, 100, 50, g.put(0, std::string("liste\0", 6)));
    EXPECT_EQ(g.call(2110, 0, VA + 512, 128), e::right) << "before its arguments";
    EXPECT_EQ(g.call(2110, 99, VA + 512, 1), e::right);
    // A plug-in with the default rights watches windows but may not list them.
    g.put(256, std::string("lister\0\0\0\0\0\0\0\0\0", 15));
    u64 ps = g.call(2117, 1, VA + 256, 0, 0);
    ASSERT_EQ(ps, 0u);
    EXPECT_NE(wmplug::rights_at(g.kd(), ps) & wmplug::R_WINDOWS, 0u);
    EXPECT_EQ(g.call(2110, 0, VA + 512, 128), e::right);
    // Root grants the name to uid 0; the plug-in lists from then on.
    EXPECT_EQ(g.call(2126, VA + 256, 0x01, 1000, 0, 0, OTHER), e::right) << "not root";
    EXPECT_EQ(g.call(2126, VA + 256, 0x01, 0), 0u);
    EXPECT_EQ(wmplug::rights_at(g.kd(), ps), 0x01u);
    EXPECT_EQ(g.call(2110, 0, VA + 512, 127), e::arg);
    EXPECT_EQ(g.call(2110, 16, VA + 512, 128), e::arg);
    u64 s = g.slot_of(h);
    EXPECT_EQ(g.call(2110, s, VA + 512, 128), 1u);
    const u8* rec = reinterpret_cast<const u8*>(g.rw + 512);
    EXPECT_EQ(*reinterpret_cast<const u64*>(rec), wm::win_id(g.kd(), s));
    EXPECT_EQ(*reinterpret_cast<const u64*>(rec + 24), 100u);
    EXPECT_EQ(*reinterpret_cast<const u64*>(rec + 32), 50u);
    EXPECT_STREQ(reinterpret_cast<const char*>(rec + 64), "liste");
    std::memset(reinterpret_cast<void*>(g.rw + 512), 0xAA, 128);
    EXPECT_EQ(g.call(2110, 15, VA + 512, 128), 0u);
    for (u64 i = 0; i < 128; ++i) ASSERT_EQ(rec[i], 0) << i;
    EXPECT_EQ(g.call(2110, s, RO, 128), e::arg);
    // Withdrawn: the plug-in goes.
    EXPECT_EQ(g.call(2126, VA + 256, 0, 0), 0u);
    EXPECT_FALSE(wmplug::valid(g.kd(), ps));
    EXPECT_EQ(wmplug::grund_at(g.kd(), ps), wmplug::WHY_WITHDRAWN);
}

TEST(GuiCalls, PlugInEventsStayUntilUserMemoryTookThem) {
    Gui g;
    g.put(0, std::string("horch\0\0\0\0\0\0\0\0\0\0", 15));
    ASSERT_EQ(g.call(2117, 1, VA, 0x2, 0), 0u);
    EXPECT_EQ(g.call(2117, 1, VA, 0x2, 0), e::full) << "a second plug-in";
    EXPECT_EQ(g.call(2117, 2, VA, 0x2, 0, 0, OTHER), e::not_ready) << "abi 2";
    EXPECT_EQ(g.call(2117, 1, VA + PAGE - 14, 0x2, 0, 0, OTHER), e::arg) << "14 readable name bytes";
    EXPECT_EQ(g.call(2119, VA + 64), 0u);
    u64 h = g.make(10, 10, 100, 50);
    (void)h;
    EXPECT_EQ(g.call(2121, 0, 7), 1u);
    EXPECT_EQ(g.call(2119, RO), e::arg);
    EXPECT_EQ(g.call(2121, 0, 7), 1u) << "still pending";
    EXPECT_EQ(g.call(2119, VA + 64), 1u);
    const u64* rec = reinterpret_cast<const u64*>(g.rw + 64);
    EXPECT_EQ(rec[0], 1u) << "window created";
    EXPECT_EQ(g.call(2119, VA + 64), 0u);
    EXPECT_EQ(g.call(2122, 9, 12345, 0), e::right) << "no action right: denied";
    EXPECT_EQ(g.call(2121, 0, 21), 1u);
    EXPECT_EQ(g.call(2123, 30, 0), e::right);
    EXPECT_EQ(g.call(2124, VA, 3), e::right);
    EXPECT_EQ(g.call(2125, 0, VA, 10), e::right) << "only the taskbar reads bar texts";
    EXPECT_EQ(g.call(2121, 8, 5), e::arg);
    EXPECT_EQ(g.call(2121, 3, 5), e::none);
    EXPECT_EQ(g.call(2121, 3, 4), 0u);
    EXPECT_EQ(g.call(2118), 0u);
    EXPECT_EQ(g.call(2120, 0xFF), e::none);
    EXPECT_EQ(g.call(2119, VA + 64), 1u) << "the farewell event";
    EXPECT_EQ(rec[0], wmplug::EV_FAREWELL);
    EXPECT_EQ(g.call(2119, VA + 64), 0u);
}

TEST(GuiCalls, NamesCompareUpToTheirEnd) {
    u8 a[16] = "abc", b[16] = "abc";
    b[5] = 'x';
    EXPECT_TRUE(sysgui::namen_gleich(reinterpret_cast<u64>(a), reinterpret_cast<u64>(b)));
    b[2] = 'd';
    EXPECT_FALSE(sysgui::namen_gleich(reinterpret_cast<u64>(a), reinterpret_cast<u64>(b)));
    u8 c[16], d[16];
    std::memset(c, 'q', 16);
    std::memset(d, 'q', 16);
    d[15] = 'r';
    EXPECT_TRUE(sysgui::namen_gleich(reinterpret_cast<u64>(c), reinterpret_cast<u64>(d))) << "15 bytes count";
}

}  // namespace

namespace {

TEST(GuiCalls, OneProcessHoldsAtMostHalfTheWindowTable) {
    Gui g;
    for (u64 i = 0; i < 8; ++i) ASSERT_FALSE(is_error(g.make(i * 10, 0, 32, 16))) << i;
    EXPECT_EQ(g.make(0, 0, 32, 16), e::full);
    EXPECT_FALSE(is_error(g.make(0, 0, 32, 16, 0, OTHER))) << "another process still gets one";
    EXPECT_EQ(wm::drop_owner(g.kd(), ME), 8u) << "its ending takes them all";
    EXPECT_FALSE(is_error(g.make(0, 0, 32, 16)));
}

}  // namespace

namespace {

TEST(GuiCalls, TwoCpusNeitherShareStagingNorRunCallsTogether) {
    Gui g;
    fake::TwoCpus two(g.kd());
    u64 here = sysgui::stage(g.kd()), there = 0, made = 0;
    {
        wm::InputLock lock(g.kd());
        EXPECT_TRUE(two.waits_on_cpu0([&] {
            there = sysgui::stage(g.kd());
            made = g.make(0, 0, 64, 32);
        })) << "a call on the other CPU waits while the window manager is busy here";
    }
    two.join();
    EXPECT_NE(here, there);
    EXPECT_FALSE(is_error(made));
}

}  // namespace

namespace {

// The taskbar is a process, not a task slot: the same rule decides the
// window calls only the taskbar may make and who may arm a screenshot.
TEST(GuiCalls, TheTaskbarIsTheProcessThatMadeItsStrut) {
    Gui g;
    u64 bar = g.make(0, 300, 200, 24);
    u64 other = g.make(10, 10, 100, 50, 0, OTHER);
    u64 other_id = wm::win_id(g.kd(), g.slot_of(other, OTHER));
    EXPECT_EQ(g.call(2114, 8, 0x102030), e::right) << "no strut yet";
    EXPECT_FALSE(sysgui::shot_may_arm(g.kd(), OTHER)) << "a user without a strut";
    ASSERT_EQ(g.call(2112, bar, 3, 24), 0u);
    EXPECT_TRUE(sysgui::taskbar_owner(g.kd(), ME));
    EXPECT_FALSE(sysgui::taskbar_owner(g.kd(), OTHER));
    EXPECT_EQ(g.call(2114, 8, 0x102030), 0u);
    EXPECT_EQ(g.call(2110, g.slot_of(other, OTHER), VA + 512, 128), 1u);
    EXPECT_EQ(g.call(2111, other_id, 1), 0u) << "minimise another's window";
    // A later process in the same task slot inherits none of it.
    sched::tset(g.kd(), ME, f::pid, 31);
    EXPECT_FALSE(sysgui::taskbar_owner(g.kd(), ME));
    const struct {
        u64 nr, a0, a1, a2;
    } calls[] = {{2114, 8, 0x102030, 0}, {2115, 18, 1, 0}, {2111, other_id, 0, 0}, {2127, other_id, 0, 0},
                 {2110, 0, VA + 512, 128}, {2125, 0, VA, 10}};
    for (const auto& c : calls) EXPECT_EQ(g.call(c.nr, c.a0, c.a1, c.a2), e::right) << c.nr;
    sched::tset(g.kd(), ME, f::pid, 30);
    EXPECT_TRUE(sysgui::taskbar_owner(g.kd(), ME));
    g.g().ready = 0;
    EXPECT_FALSE(sysgui::taskbar_owner(g.kd(), ME)) << "no window manager, no taskbar";
}

}  // namespace

namespace {

// Root owns the seat while nobody is logged in. Another user's new window
// takes the focus only from that creator's own window; the seat owner's
// always takes it, and so does a logged-in user's once the session is theirs.
TEST(GuiCalls, ANewWindowTakesTheFocusOnlyFromItsCreatorOrForTheSeatOwner) {
    Gui g;
    auto focused = [&](u64 h, u64 t) { return wm::focus(g.kd()) == g.slot_of(h, t); };
    u64 root = g.make(10, 10, 100, 50);
    ASSERT_TRUE(focused(root, ME));
    u64 user = g.make(200, 10, 100, 50, 0, OTHER);
    EXPECT_TRUE(focused(root, ME)) << "a user's window waits to be clicked";
    wm::set_focus(g.kd(), g.slot_of(user, OTHER));
    u64 second = g.make(200, 100, 100, 50, 0, OTHER);
    EXPECT_TRUE(focused(second, OTHER)) << "from the creator's own window";
    u64 again = g.make(10, 100, 100, 50);
    EXPECT_TRUE(focused(again, ME)) << "the seat owner takes it from anyone";
    session::set(g.kd(), session::f::session_uid, 1000);
    u64 logged_in = g.make(10, 200, 100, 50, 0, OTHER);
    EXPECT_TRUE(focused(logged_in, OTHER)) << "the session's user owns the seat";
}

// Keys go to the focused window: the one a user made behind root's back gets none.
TEST(GuiCalls, KeysStayWithTheSeatOwnersWindow) {
    Gui g;
    u64 root = g.make(10, 10, 100, 50);
    u64 user = g.make(200, 10, 100, 50, 0, OTHER);
    wm::on_key(g.kd(), 'h');
    EXPECT_EQ(wmtest::drain(g, g.slot_of(user, OTHER)).size(), 0u);
    auto got = wmtest::drain(g, g.slot_of(root, ME));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().type, 1u);
}

// One user holds at most six windows, whichever of its processes made
// them, and all other users together leave four slots to the seat owner.
TEST(GuiCalls, AUserHoldsOnlyItsShareOfTheWindowTable) {
    Gui g;
    constexpr u64 THIRD = 5, FOURTH = 6, FIFTH = 7;
    g.person(THIRD, 50, 1000, g.space2.root);
    g.person(FOURTH, 60, 1001, g.space2.root);
    g.person(FIFTH, 70, 1002, g.space2.root);
    const struct {
        u64 task, want;
    } rounds[] = {{OTHER, 6}, {THIRD, 0}, {FOURTH, 6}, {FIFTH, 0}, {ME, 4}};
    for (const auto& r : rounds) {
        u64 n = 0;
        while (n < 8 && !is_error(g.make(10, 10, 64, 32, 0, r.task))) ++n;
        EXPECT_EQ(n, r.want) << "task " << r.task;
    }
}

// The buffers of one user's windows come to at most 64 MiB, however they
// got there: a resize that would pass that is refused and leaves the window.
TEST(GuiCalls, AUsersWindowBuffersHaveALimitThatResizesKeepToo) {
    Gui g;
    u64 a = g.make(10, 10, 64, 32, 0, OTHER), b = g.make(10, 60, 64, 32, 0, OTHER);
    const u64 big = 4096 << 16 | 2304;  // 9216 frames
    EXPECT_EQ(g.call(2113, a, big, 0, 0, 0, OTHER), 0u);
    EXPECT_EQ(g.call(2113, b, big, 0, 0, 0, OTHER), e::full);
    EXPECT_EQ(wm::win_w(g.kd(), g.slot_of(b, OTHER)), 64u);
    EXPECT_EQ(g.make(10, 10, 4096, 2304, 0, OTHER), e::full) << "nor a new window";
    EXPECT_EQ(g.call(2113, a, 64 << 16 | 32, 0, 0, 0, OTHER), 0u);
    EXPECT_EQ(g.call(2113, b, 2048 << 16 | 2048, 0, 0, 0, OTHER), 0u) << "within the limit again";
}

// A process's windows go on its ending path under the window manager's
// lock, and a pixel upload writes under it too: a create, destroy, resize
// or tile change on another CPU never meets a half-wiped slot or a freed
// buffer.
TEST(GuiCalls, EndingAndUploadsWaitForTheWindowManager) {
    Gui g;
    ASSERT_EQ(wig::init(g.kd()), 1u);
    u64 free_before = mem::frames_free(g.kd());
    u64 h = g.make(0, 0, 64, 32, 0, OTHER);
    u64 slot = g.slot_of(h, OTHER);
    fake::TwoCpus two(g.kd());
    u64 px = 0;
    {
        wm::InputLock lock(g.kd());
        EXPECT_TRUE(two.waits_on_cpu0([&] { px = wig::blit(g.kd(), OTHER, slot, 0, 0, 4, 4, VA, 4); }))
            << "an upload";
    }
    two.join();
    EXPECT_EQ(px, 16u);
    g.settle();
    {
        wm::InputLock lock(g.kd());
        EXPECT_TRUE(two.waits_on_cpu0([&] { release::run(g.kd(), OTHER, release::END); })) << "an ending";
        EXPECT_TRUE(wm::valid(g.kd(), slot));
        EXPECT_EQ(g.g().dirty_on, 0u) << "nothing of the destroy ran before the lock";
    }
    two.join();
    EXPECT_FALSE(wm::valid(g.kd(), slot));
    EXPECT_EQ(mem::frames_free(g.kd()), free_before) << "the buffer's frames are back";
}

}  // namespace

namespace {

// One user registers at most two plug-ins and leaves the last two slots to
// the seat owner; a plug-in of such a user hears only of its own user's
// windows.
TEST(GuiCalls, AUsersPlugInsHaveTheirShareAndHearOfTheirOwnWindows) {
    Gui g;
    const u64 users[] = {OTHER, 5, 6, 7, 8, 9, 10, 11};
    const u64 uids[] = {1000, 1000, 1000, 1001, 1001, 1002, 1003, 1004};
    for (u64 i = 1; i < 8; ++i) g.person(users[i], 50 + i, uids[i], g.space2.root);
    g.put(256, "plug");
    for (u64 i = 0; i < 8; ++i) {
        u64 r = g.call(2117, 1, VA + 256, 0x0E, 0, 0, users[i]);
        const bool want = i != 2 && i != 7;  // uid 1000's third; then only two slots are left
        EXPECT_EQ(!is_error(r), want) << "task " << users[i];
    }
    EXPECT_FALSE(is_error(g.call(2117, 1, VA + 256, 0x0E, 0))) << "the seat owner";
    u64 s = wmplug::slot_of(g.kd(), OTHER);
    u64 before = wmplug::pending(g.kd(), s);
    g.make(10, 10, 64, 32);
    EXPECT_EQ(wmplug::pending(g.kd(), s), before) << "root's window is none of its business";
    g.make(10, 10, 64, 32, 0, 5);
    EXPECT_EQ(wmplug::pending(g.kd(), s), before + 1) << "a window of its own user";
}

}  // namespace

namespace {

// A plug-in's resize of another's window to a larger size (2122, action 2):
// the larger buffer is got and painted with the lock let go, so the pixels
// written under it are a small part of the window, and the window ends at
// the new size in its colour; a size its buffer holds is made in place.
// Without the action right, or for a window that is not there, nothing
// changes.
TEST(GuiCalls, APlugInsResizePaintsTheLargerBufferOutsideTheLock) {
    Gui g;
    Kd kd = g.kd();
    g.put(256, std::string("mover\0\0\0\0\0\0\0\0\0\0", 15));
    ASSERT_EQ(g.call(2117, 1, VA + 256, 0, 0), 0u);
    u64 s = g.slot_of(g.make(10, 10, 64, 32, 0, OTHER), OTHER);
    ASSERT_LT(s, wm::SLOTS);
    const u64 id = wm::win_id(kd, s), W = 2048, H = 1152;
    EXPECT_EQ(g.call(2122, 2, id, W << 16 | H), e::right) << "no action right yet";
    EXPECT_EQ(wm::win_w(kd, s), 64u);
    ASSERT_EQ(g.call(2126, VA + 256, wmplug::R_ACT, 0), 0u);
    EXPECT_EQ(g.call(2122, 2, id + 100, W << 16 | H), e::none);
    EXPECT_EQ(g.call(2122, 2, id, W << 16 | H, 0, 0, OTHER), e::none) << "not a plug-in";

    fake::m().irq = true;
    fake::m().off_words = fake::m().off_words_max = 0;
    EXPECT_EQ(g.call(2122, 2, id, W << 16 | H), 0u);
    EXPECT_TRUE(fake::m().irq);
    EXPECT_LE(fake::m().off_words_max * 2, W * H / 16) << "pixels written under the lock";
    ASSERT_EQ(wm::win_w(kd, s), W);
    ASSERT_EQ(wm::win_h(kd, s), H);
    const u32 colour = static_cast<u32>(g.win(s).back_colour);
    u64 other = 0;
    for (u64 i = 0; i < W * H; i += 97) other += *reinterpret_cast<const u32*>(g.win(s).pixels + 4 * i) != colour;
    EXPECT_EQ(other, 0u) << "pixels not in the window's colour";
    EXPECT_EQ(g.call(2122, 2, id, 100 << 16 | 50), 0u);
    EXPECT_EQ(wm::win_w(kd, s), 100u);
    EXPECT_EQ(g.win(s).pixel_bytes, (W * H * 4 + 4095) / 4096 * 4096) << "made in place";
}

// The window goes while the buffer is painted: the call finds it gone and
// the new buffer's frames come back; so does a plug-in that went meanwhile.
TEST(GuiCalls, APlugInsResizeChecksAgainAfterPainting) {
    struct Case {
        const char* what;
        bool drop_window;
    } const cases[] = {{"the window goes", true}, {"the plug-in goes", false}};
    for (const Case& c : cases) {
        Gui g;
        Kd kd = g.kd();
        g.put(256, std::string("mover\0\0\0\0\0\0\0\0\0\0", 15));
        ASSERT_EQ(g.call(2117, 1, VA + 256, 0, 0), 0u);
        ASSERT_EQ(g.call(2126, VA + 256, wmplug::R_ACT, 0), 0u);
        u64 s = g.slot_of(g.make(10, 10, 64, 32, 0, OTHER), OTHER);
        ASSERT_LT(s, wm::SLOTS);
        const u64 id = wm::win_id(kd, s);
        u64 frames = 0;
        bool went = false;
        fake::m().irq = true;
        fake::m().on_irq_restore = [&] {
            if (c.drop_window)
                wm::destroy(kd, s);
            else
                wmplug::unreg(kd, wmplug::slot_of(kd, ME), wmplug::WHY_OWN);
            went = true;
            frames = mem::frames_free(kd);
        };
        EXPECT_EQ(g.call(2122, 2, id, 1024 << 16 | 512), e::none) << c.what;
        fake::m().on_irq_restore = nullptr;
        EXPECT_TRUE(went) << c.what << ": the lock was never let go";
        EXPECT_EQ(mem::frames_free(kd), frames) << c.what << ": the painted buffer's frames";
        if (!c.drop_window) EXPECT_EQ(wm::win_w(kd, s), 64u) << c.what;
    }
}

}  // namespace

namespace {

// As a system call makes them, with interrupts off at its start: a new
// window, a window's own resize and a plug-in's resize of it paint the
// largest buffer in stretches with interrupts on between them, so no
// stretch writes more than a small part of the window (the compose of the
// 640 x 400 screen is less).
TEST(GuiCalls, LargeBuffersArePaintedWithInterruptsOnBetweenStretches) {
    constexpr u64 W = 4096, H = 2304, IDLE = 31;
    const u64 calls[] = {2100, 2113, 2122};
    for (u64 nr : calls) {
        Gui g;
        Kd kd = g.kd();
        // The caller may sleep, as a process in a system call does; no
        // other task is ready.
        sched::tset(kd, IDLE, f::kind, sched::KIND_IDLE);
        cpu::set(kd, 0, cpu::IDLE, IDLE);
        cpu::set(kd, 0, cpu::CURRENT, ME);
        sched::tset(kd, ME, f::state, sched::RUNNING);
        sched::tset(kd, OTHER, f::state, sched::SLEEPING);
        g.put(256, std::string("mover\0\0\0\0\0\0\0\0\0\0", 15));
        ASSERT_EQ(g.call(2117, 1, VA + 256, 0, 0), 0u);
        ASSERT_EQ(g.call(2126, VA + 256, wmplug::R_ACT, 0), 0u);
        u64 h = g.make(10, 10, 64, 32), s = g.slot_of(h);
        ASSERT_LT(s, wm::SLOTS);
        fake::m().irq = false;
        fake::m().off_words = fake::m().off_words_max = 0;
        switch (nr) {
            case 2100: s = g.slot_of(g.make(0, 0, W, H)); break;
            case 2113: EXPECT_EQ(g.call(2113, h, W << 16 | H), 0u); break;
            default: EXPECT_EQ(g.call(2122, 2, wm::win_id(kd, s), W << 16 | H), 0u); break;
        }
        fake::m().irq = true;
        ASSERT_LT(s, wm::SLOTS) << nr;
        EXPECT_EQ(wm::win_w(kd, s), W) << nr;
        EXPECT_LE(fake::m().off_words_max * 2, W * H / 16) << nr << ": pixels written in one stretch";
    }
}

}  // namespace
