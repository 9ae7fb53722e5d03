// kill as the dispatcher runs it (the permission test, then the signal code)
// from root and from uid 1000: to itself, a child, a root process, its own
// group, every process and another group.
#include <gtest/gtest.h>

#include <set>

#include "kernel/ipc/perm.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

constexpr u64 KID = 4, KID_PID = 20, USR1 = 10;
const u64 PERM = err(errno_::eperm), SRCH = err(errno_::esrch);

class Kill : public World {
   public:
    void SetUp() override {
        World::SetUp();
        process(KID, KID_PID, sched::READY);
        sched::tset(kd(), KID, f::parent_slot, ME);
        sched::tset(kd(), KID, f::pgid, PID);
        kstate::set(kd(), layout::SCHED_WORDS, 5);
        owner(OTHER, 0);
        owner(KID, 1000);
    }
    void owner(u64 slot, u64 uid) {
        sched::tset(kd(), slot, f::uid, uid);
        sched::tset(kd(), slot, f::euid, uid);
    }
    // The dispatcher's two steps for kill (62).
    u64 kill(u64 pid, u64 sig) {
        if (!sys::kill_allowed(kd(), ME, pid)) return PERM;
        return signal_::do_kill(kd(), ME, pid, sig);
    }
    std::set<u64> reached() {
        std::set<u64> r;
        for (u64 s : {ME, OTHER, KID})
            if (signal_::pending(kd(), s) & signal_::bit(USR1)) r.insert(s);
        return r;
    }
};

struct KillCase {
    const char* what;
    u64 caller_uid;
    i64 pid;
    u64 result;
    std::set<u64> reached;
};

TEST_F(Kill, RootAndUserTable) {
    const KillCase cases[] = {
        {"root: self", 0, i64(PID), 0, {ME}},
        {"root: child", 0, i64(KID_PID), 0, {KID}},
        {"root: a root process", 0, i64(OTHER_PID), 0, {OTHER}},
        {"root: own group", 0, 0, 0, {ME, KID}},
        {"root: everyone", 0, -1, 0, {OTHER, KID}},
        {"root: other group", 0, -i64(OTHER_PID), 0, {OTHER}},
        {"root: nobody", 0, 99, SRCH, {}},
        {"user: self", 1000, i64(PID), 0, {ME}},
        {"user: child", 1000, i64(KID_PID), 0, {KID}},
        {"user: a root process", 1000, i64(OTHER_PID), PERM, {}},
        {"user: own group", 1000, 0, 0, {ME, KID}},
        {"user: own group by number", 1000, -i64(PID), 0, {ME, KID}},
        {"user: everyone", 1000, -1, 0, {KID}},
        {"user: root's group", 1000, -i64(OTHER_PID), PERM, {}},
        {"user: nobody", 1000, 99, SRCH, {}},
        {"user: empty group", 1000, -99, SRCH, {}},
    };
    for (const KillCase& c : cases) {
        for (u64 s : {ME, OTHER, KID}) sched::tset(kd(), s, f::sig_pending, 0);
        owner(ME, c.caller_uid);
        EXPECT_EQ(kill(static_cast<u64>(c.pid), USR1), c.result) << c.what;
        EXPECT_EQ(reached(), c.reached) << c.what;
    }
}

// A group kill reaches only the members the caller may signal.
TEST_F(Kill, MixedGroupReachesOnlyPermittedMembers) {
    owner(ME, 1000);
    sched::tset(kd(), OTHER, f::pgid, PID);
    EXPECT_EQ(kill(0, USR1), 0u);
    EXPECT_EQ(reached(), (std::set<u64>{ME, KID}));
    // Probing with signal 0 follows the same rule.
    owner(KID, 2000);
    sched::tset(kd(), ME, f::pgid, 50);
    EXPECT_EQ(kill(0, 0), 0u) << "the caller itself is in its group";
    EXPECT_EQ(kill(static_cast<u64>(-i64(PID)), 0), PERM);
    EXPECT_EQ(kill(KID_PID, 0), PERM);
    EXPECT_GE(perm::denied(kd()), 3u);
}

// A task whose effective uid was raised by a set-uid program stays
// signallable by the user who started it, and the audit-only mode lets
// every refusal through.
TEST_F(Kill, RealUidMatchAndAuditMode) {
    owner(ME, 1000);
    sched::tset(kd(), OTHER, f::uid, 1000);
    EXPECT_EQ(kill(OTHER_PID, USR1), 0u);
    sched::tset(kd(), OTHER, f::uid, 0);
    kstate::mode_add(kd(), mode::noperm);
    EXPECT_EQ(kill(OTHER_PID, USR1), 0u);
    EXPECT_EQ(reached(), (std::set<u64>{OTHER}));
}

}  // namespace
