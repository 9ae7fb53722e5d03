// A thread group ends as one: exit_group and a fatal signal in any of its
// tasks end all of them, while exit ends only the caller. The parent hears
// of the process once (SIGCHLD, wait4), when its last task has ended, with
// the status the group's end decided.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/sched/signal.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;

constexpr u64 THREAD = 0x100 | 0x10000;  // CLONE_VM | CLONE_THREAD
constexpr u64 NOHANG = 1;
constexpr u64 ANY = ~0ull;
constexpr u64 EXIT = 60, EXIT_GROUP = 231;
const u64 CHLD = signal_::bit(signal_::sigchld), KILL = signal_::bit(signal_::sigkill);

class Group : public World {
   protected:
    void SetUp() override {
        World::SetUp();
        // Blocked, SIGCHLD stays pending where a handler would take it.
        tset(kd(), ME, f::sig_blocked, CHLD);
    }
    // A child process of ME and two threads of it: {leader, thread, thread}.
    std::vector<u64> process_of_three() {
        u64 pid = spawn(1, 0);
        u64 p = slot_of(pid);
        EXPECT_LT(p, sched::SLOTS);
        std::vector<u64> g{p};
        for (int i = 0; i < 2; ++i) {
            u64 t = slot_of(sys::do_clone(kd(), p, frame(), THREAD, DATA + 0x2000 + 0x400 * i, 0, 0, 0));
            EXPECT_LT(t, sched::SLOTS);
            g.push_back(t);
        }
        return g;
    }
    // The task takes what is pending on its way back to ring 3.
    bool takes_pending(u64 s) {
        return ends(s, [&] { signal_::check_sys(kd(), s, frame()); });
    }
    // The call as the number table routes it, made by task s.
    void call(u64 s, u64 nr, u64 a0) {
        kstate::set(frame(), sys::slot::rdi, a0);
        sys::invoke(kd(), s, sys::route(nr, frame()));
    }
    bool chld_pending() { return (signal_::pending(kd(), ME) & CHLD) != 0; }
    u64 wait_status(u64* status) {
        // The last switch may have left the fake CPU in ME's space, where host
        // code cannot reach user addresses directly.
        fake::m().cr3 = 0;
        u64 r = sys::do_wait4(kd(), ME, ANY, DATA + 0x300, NOHANG);
        *status = word_at(ME, DATA + 0x300) & 0xFFFFFFFF;
        return r;
    }
};

struct Way {
    const char* what;
    u64 by;                                 // index of the task whose act ends the group
    std::function<void(Kd, u64, u64)> act;  // (kd, slot, frame) as that task
    std::vector<u64> rest;                  // the others, in the order they get to end
    u64 status;                             // what wait4 stores
};

// Whichever task ends the group, and whichever of the others ends last, the
// leader is reported once, after the last, with the group's status.
TEST_F(Group, ExitGroupAndFatalSignalsEndEveryTaskAndTheParentHearsOnceAtTheLast) {
    auto exit_group = [this](u64 code) {
        return [this, code](Kd, u64 s, u64) { call(s, EXIT_GROUP, code); };
    };
    auto signal = [](u64 sig) {
        return [sig](Kd kd, u64 s, u64 fr) {
            signal_::send_task(kd, s, sig);
            signal_::check_sys(kd, s, fr);
        };
    };
    const std::vector<Way> ways = {
        {"a thread's exit_group", 1, exit_group(3), {0, 2}, 3 << 8},
        {"the leader's exit_group, a thread last", 0, exit_group(5), {1, 2}, 5 << 8},
        {"a thread's exit_group, the leader last", 2, exit_group(6), {1, 0}, 6 << 8},
        {"a fault in a thread",
         2,
         [](Kd kd, u64 s, u64 fr) {
             signal_::note_fault(kd, s, 14, 6, 0);
             signal_::fault(kd, s, 14);
             signal_::check_sys(kd, s, fr);
         },
         {0, 1},
         signal_::sigsegv},
        {"SIGKILL to the leader", 0, signal(signal_::sigkill), {2, 1}, signal_::sigkill},
        {"SIGTERM to a thread", 1, signal(signal_::sigterm), {2, 0}, signal_::sigterm},
    };
    for (const Way& w : ways) {
        std::vector<u64> g = process_of_three();
        u64 pid = sched::pid_of(kd(), g[0]);
        ASSERT_TRUE(ends(g[w.by], [&] { w.act(kd(), g[w.by], frame()); })) << w.what;
        for (u64 i : w.rest)
            EXPECT_NE(signal_::pending(kd(), g[i]) & KILL, 0u) << w.what << ": task " << i << " told to end";
        u64 status = 0;
        for (u64 i : w.rest) {
            EXPECT_EQ(wait_status(&status), 0u) << w.what << ": nothing to report before task " << i;
            EXPECT_FALSE(chld_pending()) << w.what << ": no SIGCHLD before task " << i;
            if (tget(kd(), g[0], f::state) == sched::ZOMBIE)
                EXPECT_EQ(proc::reap(kd(), g[0]), 0u) << w.what << ": a leader waits for its group";
            EXPECT_TRUE(takes_pending(g[i])) << w.what << ": task " << i;
        }
        EXPECT_TRUE(chld_pending()) << w.what;
        EXPECT_EQ(wait_status(&status), pid) << w.what;
        EXPECT_EQ(status, w.status) << w.what;
        EXPECT_EQ(sys::do_wait4(kd(), ME, ANY, 0, NOHANG), err(errno_::echild))
            << w.what << ": reported once";
        proc::reap_orphans(kd());
        for (u64 s : g) EXPECT_EQ(tget(kd(), s, f::state), sched::FREE) << w.what;
        tset(kd(), ME, f::sig_pending, 0);
    }
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// exit ends its own task only, the leader's too: the others go on, and the
// process is reported with the leader's own code once they have ended.
TEST_F(Group, ExitEndsOnlyTheCallerAndTheLeaderWaitsForTheRest) {
    std::vector<u64> g = process_of_three();
    u64 pid = sched::pid_of(kd(), g[0]);
    auto exit = [&](u64 s, u64 code) { return ends(s, [&] { call(s, EXIT, code); }); };
    ASSERT_TRUE(exit(g[1], 7));
    ASSERT_TRUE(exit(g[0], 4));
    u64 status = 0;
    EXPECT_EQ(signal_::pending(kd(), g[2]), 0u) << "the last thread goes on";
    EXPECT_NE(tget(kd(), g[2], f::state), sched::ZOMBIE);
    EXPECT_EQ(wait_status(&status), 0u);
    EXPECT_FALSE(chld_pending());
    ASSERT_TRUE(exit(g[2], 9));
    EXPECT_TRUE(chld_pending());
    EXPECT_EQ(wait_status(&status), pid);
    EXPECT_EQ(status, 4u << 8) << "the leader's own code";
    proc::reap_orphans(kd());
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

// A thread made while its group is ending ends with it, even when the
// creator has not yet taken its own end.
TEST_F(Group, AThreadMadeWhileItsGroupEndsEndsToo) {
    std::vector<u64> g = process_of_three();
    ASSERT_TRUE(ends(g[1], [&] { call(g[1], EXIT_GROUP, 2); }));
    u64 late = slot_of(sys::do_clone(kd(), g[0], frame(), THREAD, DATA + 0x2800, 0, 0, 0));
    ASSERT_LT(late, sched::SLOTS);
    EXPECT_NE(signal_::pending(kd(), late) & KILL, 0u);
    for (u64 s : {g[0], g[2], late}) EXPECT_TRUE(takes_pending(s));
    u64 status = 0;
    EXPECT_EQ(wait_status(&status), sched::pid_of(kd(), g[0]));
    EXPECT_EQ(status, 2u << 8);
    proc::reap_orphans(kd());
    EXPECT_EQ(mem::frames_free(kd()), baseline);
}

}  // namespace
