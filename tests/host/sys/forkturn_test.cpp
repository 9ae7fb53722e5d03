// A fork of a big space: the copy runs with interrupts on and lets a ready
// task run between its pages, the child stays unrunnable until the copy is
// complete, a kill of the parent meanwhile leaves nothing taken, and the
// space's map lock is the fork's for the whole copy.
#include <gtest/gtest.h>

#include "kernel/sched/signal.hpp"
#include "kernel/sync/fslock.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;

constexpr u64 RIVAL = 5, IDLE = 31;
constexpr u64 PAGES = 32;
constexpr u64 RW = 3, PRIVATE_ANON = 0x22;

class ForkTurn : public OfsWorld {
   protected:
    void SetUp() override {
        OfsWorld::SetUp();
        fslock::init(kd());
        sleepers(IDLE, 1);
        at = sys::do_map(kd(), ME, 0, PAGES * 4096, RW, PRIVATE_ANON, ~0ull, 0);
        ASSERT_LT(at, err(4095));
        for (u64 p = 0; p < PAGES; ++p) put_at(ME, at + p * 4096, 0x4000 + p);
        rival(RIVAL, sched::READY);
        fake::m().irq = true;
        fake::m().off_words = fake::m().off_words_max = 0;
    }
    void TearDown() override {
        sws.hook = nullptr;
        tset(kd(), RIVAL, f::state, sched::FREE);
        OfsWorld::TearDown();
    }
    // The task ME is making, NONE before it has one.
    u64 making() {
        for (u64 s = 0; s < sched::SLOTS; ++s)
            if (s != ME && s != RIVAL && tget(kd(), s, f::state) != sched::FREE &&
                tget(kd(), s, f::parent_slot) == ME)
                return s;
        return sched::NONE;
    }
    u64 at = 0;
};

// The copy keeps no interrupts off for longer than a page's work, a ready
// task runs between the pages, and no CPU could run the child meanwhile; a
// signal that ends nothing (SIGCHLD) is no reason to give the copy up.
TEST_F(ForkTurn, ABigSpaceIsCopiedWithInterruptsOnAndTheChildStartsOnlyWhenComplete) {
    u64 ran = 0, runnable = 0, holder_wrong = 0;
    sws.hook = [&](u64 n) {
        ++ran;
        if (n == 2) signal_::send_task(kd(), ME, 17);
        u64 c = making();
        if (c != sched::NONE && tget(kd(), c, f::state) != sched::CREATED) ++runnable;
        if (proc::map_holder(kd(), ME) != ME) ++holder_wrong;
        tset(kd(), RIVAL, f::state, sched::READY);
    };
    u64 pid = fork();
    sws.hook = nullptr;
    u64 s = slot_of(pid);
    ASSERT_LT(s, sched::SLOTS) << pid;
    EXPECT_TRUE(fake::m().irq);
    EXPECT_LE(fake::m().off_words_max, 2 * 512u) << "words written in one stretch with interrupts off";
    EXPECT_GE(ran, PAGES - 1) << "the ready task ran between the pages";
    EXPECT_EQ(runnable, 0u) << "the child was runnable before its copy was complete";
    EXPECT_EQ(holder_wrong, 0u) << "the map lock was not the fork's during the copy";
    EXPECT_EQ(proc::map_holder(kd(), ME), sched::NONE) << "given back";
    EXPECT_EQ(tget(kd(), s, f::state), sched::READY);
    for (u64 p = 0; p < PAGES; ++p) EXPECT_EQ(word_at(s, at + p * 4096), 0x4000 + p) << p;
    end(s);
}

// A kill of the parent in the middle of the copy: the call ends, and the
// child's slot, frames and tables go back.
TEST_F(ForkTurn, AKillDuringTheCopyLeavesNothingTaken) {
    u64 before = mem::frames_free(kd()), alive = sched::alive_count(kd());
    u64 half = 0;
    sws.hook = [&](u64 n) {
        if (n == PAGES / 2) {
            half = making();
            signal_::send_task(kd(), ME, signal_::sigkill);
        }
        tset(kd(), RIVAL, f::state, sched::READY);
    };
    u64 r = fork();
    sws.hook = nullptr;
    EXPECT_EQ(r, err(errno_::eintr));
    EXPECT_NE(half, sched::NONE) << "no child was being made at the kill";
    if (half != sched::NONE) EXPECT_EQ(tget(kd(), half, f::state), sched::FREE);
    EXPECT_EQ(making(), sched::NONE);
    EXPECT_EQ(sched::alive_count(kd()), alive);
    EXPECT_EQ(mem::frames_free(kd()), before);
    EXPECT_EQ(proc::map_holder(kd(), ME), sched::NONE);
}

// The map lock of a holder that has ended no longer counts: the next task
// takes it at once.
TEST_F(ForkTurn, TheMapLockOfAnEndedHolderIsFree) {
    u64 t = slot_of(clone(0x100 | 0x10000, DATA + 0x800));
    ASSERT_LT(t, sched::SLOTS);
    {
        proc::MapHold h(kd(), t);
        EXPECT_EQ(proc::map_holder(kd(), ME), t) << "one lock for the space its threads share";
        tset(kd(), t, f::state, sched::ZOMBIE);
        EXPECT_EQ(proc::map_holder(kd(), ME), sched::NONE);
        u64 switches = sws.count;
        proc::MapHold mine(kd(), ME);
        EXPECT_EQ(sws.count, switches) << "waited for an ended holder";
        EXPECT_EQ(proc::map_holder(kd(), ME), ME);
    }
    EXPECT_EQ(proc::map_holder(kd(), ME), sched::NONE);
}

}  // namespace
