// The plug-in registry: registration and its refusals, rings and their
// loss, rights and grants bound to a uid, denials, the sweep, chords under
// the screen lock, bar texts, desks, and the self-test.
#include <gtest/gtest.h>

#include <string>

#include "kernel/desk/session.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/wm/wm_plug.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;
namespace wp = wmplug;

namespace {

struct Name {
    u8 b[16] = {};
    explicit Name(const std::string& s) {
        for (size_t i = 0; i < s.size() && i < 16; ++i) b[i] = static_cast<u8>(s[i]);
    }
    u64 at() const { return reinterpret_cast<u64>(b); }
};

// A live task in slot t with that pid and effective uid.
void task(Kd kd, u64 t, u64 pid, u64 euid) {
    sched::tset(kd, t, sched::f::pid, pid);
    sched::tset(kd, t, sched::f::state, sched::READY);
    sched::tset(kd, t, sched::f::euid, euid);
}

struct Reg : Bed {
    Reg() : Bed(320, 200) { wp::init(kd()); }
};

u64 pop_a(Kd kd, u64 s) {
    u64 rec[2] = {0, 0};
    if (wp::pop(kd, s, reinterpret_cast<u64>(rec)) == 0) return ~u64{0};
    return rec[1] >> 32;
}

}  // namespace

TEST(WmPlug, RegistrationRefusals) {
    Reg r;
    Kd kd = r.kd();
    Name n("panel");
    // Root's tasks: the table itself runs full (one user's share is smaller).
    for (u64 t = 1; t <= 9; ++t) task(kd, t, 100 + t, 0);
    // A second argument of 2 is refused even for a live root task; every registration that
    // succeeds in these tests passes 1.
    EXPECT_EQ(wp::reg(kd, 1, 2, n.at(), 0xFF, 0), wp::NONE);
    u64 a = wp::reg(kd, 1, 1, n.at(), 0xFF, 0);
    ASSERT_EQ(a, 0u);
    EXPECT_EQ(wp::reg(kd, 1, 1, n.at(), 0xFF, 0), wp::NONE) << "twice";
    // Tasks 2 to 8 land in slots 1 to 7 in turn, so eight plug-ins are registered in all before
    // the ninth is refused.
    for (u64 t = 2; t <= 8; ++t) EXPECT_EQ(wp::reg(kd, t, 1, n.at(), 0xFF, 0), t - 1);
    EXPECT_EQ(wp::reg(kd, 9, 1, n.at(), 0xFF, 0), wp::NONE) << "ninth";
    // Removed, the task registers again in another slot; the farewell slot stays.
    wp::unreg(kd, 0, wp::WHY_OWN);
    // Unregistering leaves slot 0 a zombie that holds its farewell, not a free slot, so with slots
    // 1 to 7 still taken task 1 finds nothing.
    EXPECT_EQ(wp::reg(kd, 1, 1, n.at(), 0xFF, 0), wp::NONE) << "farewell slot is not free";
    EXPECT_TRUE(wp::zombie(kd, 0));
    // Once ready is cleared, a slot freed by unregistering slot 3 is still refused, so the refusal
    // comes from the closed registry and not from a full table.
    wp::set_ready(kd, 0);
    wp::unreg(kd, 3, wp::WHY_OWN);
    EXPECT_EQ(wp::reg(kd, 9, 1, n.at(), 0xFF, 0), wp::NONE) << "closed";
    // Slot 8 was never written and still reads state 0.
    EXPECT_EQ(wp::pg(kd, 8, wp::f::state), 0u);
}

TEST(WmPlug, SixtyNineNotificationsLeave64AndLoseTheOldest5) {
    Reg r;
    Kd kd = r.kd();
    Name n("p");
    u64 a = wp::reg(kd, 777, 1, n.at(), 0xFF, 0);
    // notify's third argument is i, which pop_a reads back, so the order of the surviving events
    // can be checked.
    for (u64 i = 0; i < 69; ++i) wp::notify(kd, 1, i, 0, 0);
    // 69 - 64 = 5: the ring keeps 64 events and counts the five oldest, i = 0 to 4, as lost.
    EXPECT_EQ(wp::pending(kd, a), 64u);
    EXPECT_EQ(wp::lost_at(kd, a), 5u);
    for (u64 i = 5; i < 69; ++i) ASSERT_EQ(pop_a(kd, a), i);
    EXPECT_EQ(pop_a(kd, a), ~u64{0});
}

TEST(WmPlug, EventsFollowMaskAndRights) {
    Reg r;
    Kd kd = r.kd();
    Name n("p");
    struct Case {
        u64 kind, mask, rights;
        bool arrives;
    };
    // Each arriving row's mask is the bit 1 << kind (0x02 for kind 1, 0x40 for kind 6, 0x200 for
    // kind 9). Kind 1 with 0x04 shows that a wrong bit drops the event. Kind 3 is dropped under
    // rights 0x01, and kind 6 needs rights 0x10, which the default rights lack.
    const Case cases[] = {
        {1, 0x02, wp::DEFAULT_RIGHTS, true},  {1, 0x04, wp::DEFAULT_RIGHTS, false},
        {3, 0x08, wp::DEFAULT_RIGHTS, true},  {3, 0x08, 0x01, false},
        {5, 0x20, wp::DEFAULT_RIGHTS, true},  {6, 0x40, wp::DEFAULT_RIGHTS, false},
        {6, 0x40, 0x10, true},                {9, 0x200, 0, true},
    };
    for (const Case& c : cases) {
        // Reinitialising for each row gives each case an empty registry, and its plug-in gets the
        // same slot.
        wp::init(kd);
        u64 s = wp::reg(kd, 777, 1, n.at(), c.mask, 0);
        wp::set_rights(kd, s, c.rights);
        u64 in = wp::events_in(kd);
        wp::notify(kd, c.kind, 1, 2, 3);
        EXPECT_EQ(wp::pending(kd, s), c.arrives ? 1u : 0u) << c.kind << " " << c.mask;
        // events_in counts only delivered events, so its difference moves with the ring: 1 or 0.
        EXPECT_EQ(wp::events_in(kd) - in, c.arrives ? 1u : 0u);
    }
    // Default rights carry no chord events.
    EXPECT_EQ(wp::DEFAULT_RIGHTS & wp::R_CHORD, 0u);
}

TEST(WmPlug, GrantsBelongToAUid) {
    Reg r;
    Kd kd = r.kd();
    Name n("leiste");
    task(kd, 2, 50, 1000);
    task(kd, 3, 51, 1001);
    // The value carries the rights in its low bits and a deadline from bit 32 up: here rights
    // 0xFFFF, which come back as RIGHTS_MASK, and a deadline of 120.
    ASSERT_EQ(wp::grant(kd, n.at(), 1000, 0xFFFF | u64{120} << 32), 1u);
    // The other uid registers first, which shows that slot order plays no part: the grant is
    // matched by name and uid together.
    u64 other = wp::reg(kd, 3, 1, n.at(), 0xFF, 0);
    u64 mine = wp::reg(kd, 2, 1, n.at(), 0xFF, 0);
    EXPECT_EQ(wp::rights_at(kd, other), wp::DEFAULT_RIGHTS) << "same name, other uid";
    EXPECT_EQ(wp::rights_at(kd, mine), wp::RIGHTS_MASK);
    EXPECT_EQ(wp::frist_at(kd, mine), 120u);
    // Without a grant the deadline is the default 50, the same value the self-test leaves in frist
    // and the registration log prints.
    EXPECT_EQ(wp::frist_at(kd, other), 50u);
    // A grant changed later reaches the live plug-in of that uid only.
    wp::grant(kd, n.at(), 1000, 0x801);
    EXPECT_EQ(wp::rights_at(kd, mine), 0x801u);
    EXPECT_EQ(wp::frist_at(kd, mine), 120u) << "deadline kept";
    EXPECT_EQ(wp::rights_at(kd, other), wp::DEFAULT_RIGHTS);
    // A second grant for the same name and uid updates its entry and adds none.
    EXPECT_EQ(wp::grants(kd), 1u);
    // Distinct uids fill the remaining GRANTS - 1 entries, and one more is refused with 0.
    for (u64 i = 1; i < wp::GRANTS; ++i) EXPECT_EQ(wp::grant(kd, n.at(), 2000 + i, 1), 1u);
    EXPECT_EQ(wp::grant(kd, n.at(), 5000, 1), 0u) << "table full";
}

// A grant is made for the host's uid: the same uid in a container is
// another owner and registers with the default rights.
TEST(WmPlug, AGrantIsNotAContainersToUse) {
    Reg r;
    Kd kd = r.kd();
    Name n("leiste");
    task(kd, 2, 50, 1000);
    task(kd, 3, 51, 1000);
    // Task 3 is put in container 3, so its uid 1000 does not match the host grant.
    ctr::set_ctr(kd, 3, 3);
    ASSERT_EQ(wp::grant(kd, n.at(), 1000, 0xFFFF), 1u);
    // The boxed task registers first, which shows that the container decides and the order does
    // not.
    u64 boxed = wp::reg(kd, 3, 1, n.at(), 0xFF, 0);
    u64 host = wp::reg(kd, 2, 1, n.at(), 0xFF, 0);
    EXPECT_EQ(wp::rights_at(kd, boxed), wp::DEFAULT_RIGHTS);
    EXPECT_EQ(wp::rights_at(kd, host), wp::RIGHTS_MASK);
    wp::grant(kd, n.at(), 1000, 0x801);
    EXPECT_EQ(wp::rights_at(kd, boxed), wp::DEFAULT_RIGHTS) << "a changed grant passes it by too";
}

// A plug-in of a user who is not the seat's owner hears of the windows of
// its own uid in its own container only.
TEST(WmPlug, AUsersPluginHearsOfItsOwnersWindowsOnly) {
    struct Case {
        const char* creator;
        u64 euid, ctr;
        bool hears;
    };
    const Case cases[] = {
        {"the same uid", 1000, 0, true},
        {"the same uid in a container", 1000, 3, false},
        {"a container's root", 0, 3, false},
        {"another uid", 1001, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.creator);
        Reg r;
        Kd kd = r.kd();
        Name n("p");
        task(kd, 2, 50, 1000);
        // The window's creator changes with each row, while the plug-in always belongs to task 2
        // with euid 1000 on the host.
        task(kd, 3, 51, c.euid);
        ctr::set_ctr(kd, 3, c.ctr);
        // Mask 0x02 admits kind 1, which is how the new window's news arrives, so hears is exactly
        // whether one event is pending.
        u64 s = wp::reg(kd, 2, 1, n.at(), 0x02, 0);
        ASSERT_LT(s, wp::SLOTS);
        // The creator's task slot is 3, and the last argument is the address of the title text.
        u64 w = wm::create(kd, 3, 10, 10, 40, 30, 0, reinterpret_cast<u64>("t"));
        ASSERT_NE(w, wm::NONE) << "the new window's news";
        EXPECT_EQ(wp::pending(kd, s), c.hears ? 1u : 0u);
    }
}

TEST(WmPlug, EighthDenialKicks) {
    Reg r;
    Kd kd = r.kd();
    Name n("p");
    // Owner 777 with mask 0 gets the default rights and no events, so later its ring holds nothing
    // but the farewell.
    u64 s = wp::reg(kd, 777, 1, n.at(), 0, 0);
    u8 text[4] = {'a', 'b', 'c', 'd'};
    // Without R_BAR each bar_set is refused with 0 and counted as a denial; after seven the
    // plug-in is still registered.
    for (u64 i = 0; i < 7; ++i) EXPECT_EQ(wp::bar_set(kd, s, reinterpret_cast<u64>(text), 4), 0u);
    EXPECT_TRUE(wp::valid(kd, s));
    EXPECT_EQ(wp::kicks(kd), 0u);
    // A chord claim without R_OWN_CHORD is the eighth denial, and it removes the plug-in at once.
    EXPECT_EQ(wp::set_key(kd, s, 0x41, 4), 0u);
    EXPECT_FALSE(wp::valid(kd, s));
    EXPECT_TRUE(wp::zombie(kd, s));
    EXPECT_EQ(wp::grund_at(kd, s), wp::WHY_DENIED);
    EXPECT_EQ(wp::kicks(kd), 1u);
    EXPECT_EQ(wp::denials(kd), 8u);
    u64 rec[2];
    // The farewell is the only record: its first word is EV_FAREWELL and the reason sits in the
    // upper half of the second.
    ASSERT_EQ(wp::pop(kd, s, reinterpret_cast<u64>(rec)), 1u);
    EXPECT_EQ(rec[0], wp::EV_FAREWELL);
    EXPECT_EQ(rec[1] >> 32, wp::WHY_DENIED);
}

TEST(WmPlug, SweepRemovesDeadAndDeafPlugins) {
    Reg r;
    Kd kd = r.kd();
    Name n("p");
    // Tasks 4 and 5 are live root tasks with pids 60 and 61; owner 900 has no task set up.
    task(kd, 4, 60, 0);
    task(kd, 5, 61, 0);
    // Both plug-ins take every event, so the notify below puts one event in each ring. The deaf
    // one is then not idle.
    u64 dead = wp::reg(kd, 4, 1, n.at(), 0xFF, 0), deaf = wp::reg(kd, 5, 1, n.at(), 0xFF, 0);
    u64 quiet = wp::reg(kd, 900, 1, n.at(), 0, 0);
    // The registry took pid 60 at registration; with the slot's pid now 99 the owner counts as
    // gone, and the log names pid=60.
    sched::tset(kd, 4, sched::f::pid, 99);  // the slot now holds another process
    wp::notify(kd, 1, 1, 0, 0);
    r.clear_log();
    // kstate word 0 is set to 1000, and last_touch is set to 0 below, which puts the deaf plug-in
    // past its deadline.
    kstate::set(kd, 0, 1000);
    wp::ps(kd, quiet, wp::f::last_touch, 0);
    wp::ps(kd, deaf, wp::f::last_touch, 0);
    EXPECT_EQ(wp::sweep(kd), 3u) << "dead owner, deaf plug-in, and the kernel's own owner number";
    // The dead owner's slot goes straight to FREE, while the deaf plug-in stays a zombie holding
    // its farewell.
    EXPECT_EQ(wp::pg(kd, dead, wp::f::state), wp::FREE);
    EXPECT_TRUE(wp::zombie(kd, deaf));
    EXPECT_EQ(wp::grund_at(kd, deaf), wp::WHY_DEADLINE);
    std::string log = r.log();
    size_t tot = log.find("wmplug: tot platz=0 pid=60\n"), un = log.find("wmplug: unreg p grund=1");
    EXPECT_NE(tot, std::string::npos) << log;
    // The dead-owner line must come before the deaf plug-in's unreg line in the log.
    EXPECT_LT(tot, un);
    // A plug-in with an empty ring is never removed for its deadline.
    wp::init(kd);
    u64 idle = wp::reg(kd, 5, 1, n.at(), 0xFF, 0);
    wp::ps(kd, idle, wp::f::last_touch, 0);
    // sweep_at takes the time as an argument; even at 100000 a plug-in with nothing pending is
    // kept.
    EXPECT_EQ(wp::sweep_at(kd, 100000), 0u);
    EXPECT_TRUE(wp::valid(kd, idle));
}

TEST(WmPlug, ChordsUniqueAndOnlyTheLockOwnersWhileLocked) {
    Reg r;
    Kd kd = r.kd();
    Name n("p");
    task(kd, 2, 70, 0);
    task(kd, 3, 71, 0);
    // Tasks 2 and 3 give a and b the pids 70 and 71, which the lock checks below compare with
    // locker_pid.
    u64 a = wp::reg(kd, 2, 1, n.at(), 0, 0), b = wp::reg(kd, 3, 1, n.at(), 0, 0);
    wp::set_rights(kd, a, wp::R_OWN_CHORD);
    wp::set_rights(kd, b, wp::R_OWN_CHORD);
    EXPECT_EQ(wp::set_key(kd, a, 0x8C, 4), 1u);
    u64 d = wp::denials(kd);
    // The same key and modifiers already belong to a, so b gets 0, and this refusal is not counted
    // as a denial.
    EXPECT_EQ(wp::set_key(kd, b, 0x8C, 4), 0u);
    EXPECT_EQ(wp::denials(kd), d) << "a taken chord is no denial";
    EXPECT_EQ(wp::key_owner(kd, 0x8C, 4), a);
    // Chords are owned per key and modifier pair, so 0x8C with 6 belongs to no one.
    EXPECT_EQ(wp::key_owner(kd, 0x8C, 6), wp::NONE);
    // The same key with modifiers 2 is a separate chord and free for b.
    EXPECT_EQ(wp::set_key(kd, b, 0x8C, 2), 1u);
    u64 lock = kd + layout::SCREEN_LOCK;
    kstate::set(lock, kbd::lockf::locked, 1);
    kstate::set(lock, kbd::lockf::locker_pid, 71);
    // While pid 71 holds the lock, only b's chords count; a's chord yields NONE though a still
    // holds it.
    EXPECT_EQ(wp::key_owner_now(kd, 0x8C, 4), wp::NONE) << "not the lock owner's";
    EXPECT_EQ(wp::key_owner_now(kd, 0x8C, 2), b);
    kstate::set(lock, kbd::lockf::locker_pid, 0);
    // With locker_pid 0, no plug-in's chord counts.
    EXPECT_EQ(wp::key_owner_now(kd, 0x8C, 2), wp::NONE);
    kstate::set(lock, kbd::lockf::locked, 0);
    EXPECT_EQ(wp::key_owner_now(kd, 0x8C, 4), a);
}

TEST(WmPlug, BarTextAndNamesInTheLog) {
    Reg r;
    Kd kd = r.kd();
    // The explicit length of 8 keeps every byte of the string, the last being 0xFF.
    Name n(std::string("a\x1b[2Jb\x07\xff", 8));
    r.clear_log();
    u64 s = wp::reg(kd, 777, 1, n.at(), 0, 0);
    // Non-printing and high bytes appear in the log as \x escapes, and printable ones pass through
    // unchanged.
    EXPECT_EQ(r.log(), "wmplug: reg a\\x1b[2Jb\\x07\\xff platz=0 rechte=0xf frist=50\n");
    wp::set_rights(kd, s, wp::R_BAR);
    std::string forty(40, 'x');
    forty[30] = 'y';
    // 40 bytes are offered and 31 are stored: index 30, the 'y', is the last byte kept.
    EXPECT_EQ(wp::bar_set(kd, s, reinterpret_cast<u64>(forty.data()), 40), 1u);
    EXPECT_EQ(wp::bar_len(kd, s), 31u);
    EXPECT_TRUE(wp::bar_same(kd, s, reinterpret_cast<u64>(forty.data()), 40));
    forty[30] = 'x';
    // bar_same compares the stored 31 bytes with the same cut of its input, so changing index 30
    // makes them differ.
    EXPECT_FALSE(wp::bar_same(kd, s, reinterpret_cast<u64>(forty.data()), 40));
}

TEST(WmPlug, DesksFillUpAndSwitch) {
    Reg r;
    Kd kd = r.kd();
    Name n("p");
    // Mask 0x10 admits kind 4 (bit 1 << kind), which is how the desk switch popped at the end
    // arrives.
    u64 s = wp::reg(kd, 777, 1, n.at(), 0x10, 0);
    // 32 distinct ids fit, and id 33 is refused with 0.
    for (u64 id = 1; id <= 32; ++id) EXPECT_EQ(wp::desk_set(kd, id, id % 3), 1u);
    EXPECT_EQ(wp::desk_set(kd, 33, 1), 0u);
    // Resetting an id that is already in the full table succeeds, because it reuses that id's
    // entry.
    EXPECT_EQ(wp::desk_set(kd, 5, 7), 1u);
    EXPECT_EQ(wp::desk_of(kd, 5), 7u);
    // An id that was never set reads as desk 0.
    EXPECT_EQ(wp::desk_of(kd, 40), 0u);
    wp::desk_clear(kd);
    // Going to desk 0 right after clearing returns 0 and marks nothing dirty.
    EXPECT_EQ(wp::desk_go(kd, 0), 0u);
    EXPECT_FALSE(wp::desk_dirty(kd));
    EXPECT_EQ(wp::desk_go(kd, 2), 1u);
    EXPECT_TRUE(wp::desk_dirty(kd));
    // The event's upper half carries the desk number 2.
    EXPECT_EQ(pop_a(kd, s), 2u);
}

TEST(WmPlug, SelfTestPassesAndLeavesAClearedRegistry) {
    Reg r;
    Kd kd = r.kd();
    // 15 is the number of claims that passed, and the log line and empty failbits confirm that
    // none failed.
    EXPECT_EQ(wp::selftest(kd), 15u);
    EXPECT_EQ(wp::failbits(kd), 0u);
    EXPECT_NE(r.log().find("wmplug: selftest 15 / 15  failed=0x0\n"), std::string::npos) << r.log();
    // The self-test leaves a fresh registry: no plug-ins, ready set, the default deadline of 50
    // and every slot FREE.
    EXPECT_EQ(wp::plugs(kd), 0u);
    EXPECT_TRUE(wp::ready(kd));
    EXPECT_EQ(wp::frist(kd), 50u);
    for (u64 s = 0; s < wp::SLOTS; ++s) EXPECT_EQ(wp::pg(kd, s, wp::f::state), wp::FREE);
}

// Desk and tile news describe the seat's screen: a plug-in of a user who
// is not the seat's owner hears none of them, the seat owner's and the
// kernel's own do.
TEST(WmPlug, DeskAndTileNewsReachOnlyTheSeat) {
    Reg r;
    Kd kd = r.kd();
    Name n("p");
    struct Case {
        const char* who;
        u64 euid, session_uid;
        bool hears;
    };
    const Case cases[] = {
        {"another user", 1000, 0, false},
        {"another user beside a session", 1000, 1001, false},
        {"the session's user", 1000, 1000, true},
        {"host root", 0, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        wp::init(kd);
        // In the first two rows task 2's euid 1000 differs from the session uid (0, then 1001), so
        // it is not the session's user.
        session::set(kd, session::f::session_uid, c.session_uid);
        task(kd, 2, 50, c.euid);
        // Mask 0x30 admits kinds 4 and 5, the two notified below.
        u64 user = wp::reg(kd, 2, 1, n.at(), 0x30, 0);
        u64 kernel = wp::reg(kd, 777, 1, n.at(), 0x30, 0);
        ASSERT_LT(user, wp::SLOTS);
        wp::notify(kd, 4, 2, 0, 0);
        wp::notify(kd, 5, 7, 4, 0);
        EXPECT_EQ(wp::pending(kd, user), c.hears ? 2u : 0u);
        // The plug-in of owner 777 hears both kinds whatever the session is.
        EXPECT_EQ(wp::pending(kd, kernel), 2u);
    }
}
