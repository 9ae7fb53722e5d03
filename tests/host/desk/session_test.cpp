// The session call (1870) on a hand-filled task table: who may lock,
// unlock, take the lock-screen role, set the session user and ask for a
// logout, and what each operation leaves in the record.
#include <gtest/gtest.h>

#include "kernel/desk/desk.hpp"
#include "kernel/desk/session.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

constexpr u64 DENIED = ~0ull;

class Session : public io_world::World {
   public:
    u64 op(u64 task, u64 o, u64 v = 0) { return sys::do_sperre(kd(), task, o, v); }
    u64 rec(u64 field) { return session::get(kd(), field); }
    void user(u64 task, u64 uid) {
        sched::tset(kd(), task, f::uid, uid);
        sched::tset(kd(), task, f::euid, uid);
    }
};

TEST_F(Session, LockUnlockAndTheLocker) {
    EXPECT_EQ(op(ME, 0), 0u);
    EXPECT_EQ(op(ME, 1), 0u);
    EXPECT_EQ(op(OTHER, 1), 0u);
    EXPECT_EQ(rec(session::f::locks), 1u);  // a second lock counts nothing
    EXPECT_EQ(op(ME, 0), 1u);
    // No locker yet: nobody unlocks.
    EXPECT_EQ(op(ME, 2), DENIED);
    EXPECT_EQ(op(ME, 0), 1u);
    // Root claims the role; another live program is refused it then.
    EXPECT_EQ(op(ME, 4), 0u);
    EXPECT_EQ(op(ME, 6, 9), PID);
    EXPECT_EQ(rec(session::f::locker_slot), ME);
    EXPECT_EQ(op(OTHER, 4), DENIED);
    EXPECT_EQ(op(OTHER, 2), DENIED);
    EXPECT_EQ(op(ME, 2), 0u);
    EXPECT_EQ(op(ME, 0), 0u);
    EXPECT_EQ(rec(session::f::locker_pid), 0u);
    EXPECT_EQ(rec(session::f::locker_slot), 0u);
    EXPECT_EQ(op(ME, 6, 1), 1u);
    EXPECT_EQ(op(ME, 3), 0u);  // idle right after the unlock
    EXPECT_EQ(op(ME, 11), errno_::neg(errno_::einval));
}

TEST_F(Session, TheRoleIsOnlyForTheWatchersProgramOrRoot) {
    user(OTHER, 1000);
    EXPECT_EQ(op(OTHER, 4), DENIED);
    EXPECT_EQ(rec(session::f::locker_pid), 0u);
    session::set_started_locker(kd(), OTHER_PID);
    EXPECT_EQ(op(OTHER, 4), 0u);
    EXPECT_EQ(op(OTHER, 6, 9), OTHER_PID);
    // Root is refused while that locker lives, and takes over once it ended.
    EXPECT_EQ(op(ME, 4), DENIED);
    sched::tset(kd(), OTHER, f::state, sched::ZOMBIE);
    EXPECT_EQ(op(ME, 4), 0u);
    EXPECT_EQ(op(ME, 6, 9), PID);
    // A container's root is no root of the host.
    session::set_started_locker(kd(), 0);
    sched::tset(kd(), OTHER, f::state, sched::READY);
    user(OTHER, 0);
    ctr::set_ctr(kd(), OTHER, 1);
    sched::tset(kd(), ME, f::state, sched::ZOMBIE);
    EXPECT_EQ(op(OTHER, 4), DENIED);
}

TEST_F(Session, SessionUserAndLogout) {
    struct Case {
        const char* what;
        u64 uid;  // the caller's
        u64 session;
        u64 o, v;
        u64 want, session_after, request_after;
    } cases[] = {
        {"user sets the session", 1000, 0, 7, 1000, DENIED, 0, 0},
        {"root sets the session", 0, 0, 7, 1000, 0, 1000, 0},
        {"reads the session", 1000, 1000, 8, 0, 1000, 1000, 0},
        {"stranger logs out", 1001, 1000, 9, 0, DENIED, 1000, 0},
        {"nobody logged in", 1000, 0, 9, 0, DENIED, 0, 0},
        {"session user logs out", 1000, 1000, 9, 0, 0, 1000, 1},
        {"root logs out", 0, 1000, 9, 0, 0, 1000, 1},
        {"nobody logged in, root logs out", 0, 0, 9, 0, 0, 0, 1},
        {"logouts", 1001, 0, 10, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        session::set(kd(), session::f::session_uid, c.session);
        session::set(kd(), session::f::logout_request, 0);
        user(ME, c.uid);
        EXPECT_EQ(op(ME, c.o, c.v), c.want) << c.what;
        EXPECT_EQ(rec(session::f::session_uid), c.session_after) << c.what;
        EXPECT_EQ(rec(session::f::logout_request), c.request_after) << c.what;
    }
}

// The seat owner (the session's user, else the host's root) and the host's
// root lock and log out; other users and every container member, whatever
// its uid, are refused and change nothing.
TEST_F(Session, LockAndLogoutFollowTheSeatOwner) {
    struct Case {
        const char* what;
        u64 uid, ctr, session, o;
        u64 want;
    } cases[] = {
        {"root locks", 0, 0, 0, 1, 0},
        {"a user locks the host's seat", 1000, 0, 0, 1, DENIED},
        {"the session's user locks", 1000, 0, 1000, 1, 0},
        {"another user locks the session", 1001, 0, 1000, 1, DENIED},
        {"root locks the session", 0, 0, 1000, 1, 0},
        {"a container's root locks", 0, 1, 0, 1, DENIED},
        {"the session's uid in a container locks", 1000, 1, 1000, 1, DENIED},
        {"the session's uid in a container logs out", 1000, 1, 1000, 9, DENIED},
        {"a container's root logs out", 0, 1, 1000, 9, DENIED},
    };
    for (const Case& c : cases) {
        session::set(kd(), session::f::session_uid, c.session);
        session::set(kd(), session::f::locked, 0);
        session::set(kd(), session::f::logout_request, 0);
        user(OTHER, c.uid);
        ctr::set_ctr(kd(), OTHER, c.ctr);
        EXPECT_EQ(op(OTHER, c.o), c.want) << c.what;
        u64 changed = rec(c.o == 1 ? session::f::locked : session::f::logout_request);
        EXPECT_EQ(changed, c.want == 0 ? 1u : 0u) << c.what;
    }
}

// The logout watcher ends the session user's tasks of the host and no
// other owner's: the same uid inside a container is another user.
TEST_F(Session, LogoutEndsOnlyTheSessionOwnersTasks) {
    struct Task {
        const char* what;
        u64 slot, uid, ctr;
        bool ended;
    } tasks[] = {
        {"the session's user", ME, 1000, 0, true},
        {"the session's uid in a container", OTHER, 1000, 1, false},
        {"another user of the host", 4, 1001, 0, false},
        {"the session's uid in another container", 5, 1000, 2, false},
        {"a second task of the session's user", 6, 1000, 0, true},
    };
    for (const Task& t : tasks) {
        if (t.slot > OTHER) process(t.slot, 20 + t.slot, sched::READY);
        user(t.slot, t.uid);
        ctr::set_ctr(kd(), t.slot, t.ctr);
    }
    kstate::set(kd(), layout::SCHED_WORDS, 7);
    session::set(kd(), session::f::session_uid, 1000);
    session::set(kd(), session::f::logout_request, 1);
    kgui::abmelde_wache(kd());
    for (const Task& t : tasks)
        EXPECT_EQ((signal_::pending(kd(), t.slot) & signal_::bit(9)) != 0, t.ended) << t.what;
    EXPECT_NE(out().find("abmelden: beendet n=2"), std::string::npos) << out();
    EXPECT_EQ(rec(session::f::session_uid), 0u);
    EXPECT_EQ(rec(session::f::logouts), 1u);
}

TEST_F(Session, EventsAndCounters) {
    EXPECT_EQ(op(ME, 5), 1u);
    EXPECT_EQ(op(ME, 5), 2u);
    EXPECT_EQ(op(ME, 6, 2), 2u);
    session::set(kd(), session::f::locker_starts, 4);
    EXPECT_EQ(op(ME, 6, 3), 4u);
    EXPECT_EQ(op(ME, 6, 0), 0u);
}

}  // namespace
