// The file-system locks on two host threads acting as two CPUs: the state
// lock nests for its holder, makes another CPU wait (spinning where it
// cannot sleep, without ever giving up with the stuck report) and lets it in
// once given back; readers of the tree lock share it, but a changer waiting
// for them holds new readers back; nothing that cannot sleep takes the tree
// lock at all; a task's end gives back what it held.
#include "kernel/sync/fslock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "kernel/arch/cpu.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/atomic.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/two_cpus.hpp"

namespace {

class FsLock : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        kd_ = std::make_unique<fake::Kdata>();
        kd = kd_->kd();
        atomic::set_off(0);
        for (u64 i = 0; i < atomic::LOCK_COUNT; ++i) atomic::lock_init(i);
        // A calibrated clock that stands still: a waiter spins until it is let
        // in, however long the host keeps this thread off its core, and never
        // reaches the sleep that needs a scheduler the host does not have.
        kstate::set(kd, layout::TSC_KHZ, 1000000);
        fake::m().cycle_step = 0;
    }
    void TearDown() override { atomic::set_spin_limit(atomic::SPIN_LIMIT); }
    // CPU i runs task `slot` with a scheduler (idle task 31) behind it.
    void runs(u64 i, u64 slot) {
        cpu::set(kd, i, cpu::IDLE, 31);
        cpu::set(kd, i, cpu::CURRENT, slot);
        sched::tset(kd, slot, sched::f::kind, sched::KIND_PROCESS);
        sched::tset(kd, 31, sched::f::kind, sched::KIND_IDLE);
    }
    std::unique_ptr<fake::Kdata> kd_;
    Kd kd = 0;
};

TEST_F(FsLock, StateLockNestsAndMakesAnotherCpuWaitWithoutGivingUp) {
    fake::TwoCpus cpus(kd);
    // A waiter spinning far past the numbered locks' stuck limit still waits.
    atomic::set_spin_limit(10);
    u64 outer = fslock::enter(kd);
    u64 inner = fslock::enter(kd);
    EXPECT_TRUE(fslock::mine(kd));
    u64 t = 0;
    bool entered = false;
    EXPECT_TRUE(cpus.waits_on_cpu0([&] {
        EXPECT_FALSE(fslock::mine(kd));
        u64 tk = fslock::enter(kd);
        entered = fslock::mine(kd);
        fslock::leave(kd, tk);
    }));
    fslock::leave(kd, inner);
    EXPECT_TRUE(fslock::mine(kd));  // the inner leave kept it
    fslock::leave(kd, outer);
    cpus.join();
    EXPECT_TRUE(entered);
    EXPECT_FALSE(fslock::taken(kd));
    EXPECT_TRUE(fslock::try_enter(kd, &t));
    fslock::leave(kd, t);
}

TEST_F(FsLock, TasksOnOneCpuAreToldApart) {
    runs(0, 3);
    u64 t = fslock::enter(kd);
    cpu::set(kd, 0, cpu::CURRENT, 4);  // another task on the same CPU
    u64 other = 0;
    EXPECT_FALSE(fslock::mine(kd));
    EXPECT_FALSE(fslock::try_enter(kd, &other));
    cpu::set(kd, 0, cpu::CURRENT, 3);
    fslock::leave(kd, t);
    cpu::set(kd, 0, cpu::CURRENT, 4);
    EXPECT_TRUE(fslock::try_enter(kd, &other));
    fslock::leave(kd, other);
}

TEST_F(FsLock, ReadersShareTheTreeAndHandlersTakeNone) {
    runs(0, 3);
    EXPECT_TRUE(fslock::can_sleep(kd));
    fslock::tree_take(kd, fslock::SHARED);
    EXPECT_EQ(fslock::tree_mode(kd), fslock::SHARED);
    // A second reader on the same CPU gets in beside the first.
    runs(0, 4);
    fslock::tree_take(kd, fslock::SHARED);
    EXPECT_EQ(fslock::tree_mode(kd), fslock::SHARED);
    // A change walks beside them.
    runs(0, 5);
    fslock::tree_take(kd, fslock::UPDATE);
    EXPECT_EQ(fslock::tree_mode(kd), fslock::UPDATE);
    fslock::tree_give(kd);
    for (u64 s : {3u, 4u}) {
        cpu::set(kd, 0, cpu::CURRENT, s);
        fslock::tree_give(kd);
        EXPECT_EQ(fslock::tree_mode(kd), 0u);
    }
    // With the readers gone an update becomes exclusive without a wait.
    runs(0, 5);
    fslock::tree_take(kd, fslock::EXCLUSIVE);
    EXPECT_EQ(fslock::tree_mode(kd), fslock::EXCLUSIVE);
    fslock::tree_update(kd);
    EXPECT_EQ(fslock::tree_mode(kd), fslock::UPDATE);
    fslock::tree_give(kd);
    // Inside a trap handler, or with a spin lock held, nothing may sleep:
    // the tree lock is not taken.
    fslock::trap_in(kd);
    EXPECT_FALSE(fslock::can_sleep(kd));
    fslock::tree_take(kd, fslock::SHARED);
    EXPECT_EQ(fslock::tree_mode(kd), 0u);
    fslock::trap_out(kd);
    EXPECT_TRUE(fslock::can_sleep(kd));
    {
        LockGuard g(atomic::LOCK_SMP_TEST, 0);
        EXPECT_FALSE(fslock::can_sleep(kd));
    }
    EXPECT_TRUE(fslock::can_sleep(kd));
    // Under the state lock no walk may begin either.
    u64 t = fslock::enter(kd);
    fslock::tree_take(kd, fslock::SHARED);
    EXPECT_EQ(fslock::tree_mode(kd), 0u);
    fslock::leave(kd, t);
}

TEST_F(FsLock, AWaitingChangerHoldsNewReadersBack) {
    fake::TwoCpus cpus(kd);
    runs(1, 3);
    fslock::tree_take(kd, fslock::SHARED);
    // Task 5 on CPU 0 waits for reader 3 to leave before its act.
    runs(0, 5);
    std::atomic<bool> alone{false};
    EXPECT_TRUE(cpus.waits_on_cpu0([&] {
        fslock::tree_take(kd, fslock::EXCLUSIVE);
        alone = fslock::tree_mode(kd) == fslock::EXCLUSIVE;
        fslock::tree_give(kd);
    }));
    // Meanwhile a new reader queues behind it; another changer too.
    runs(1, 4);
    EXPECT_FALSE(fslock::tree_try_take(kd, fslock::SHARED));
    EXPECT_FALSE(fslock::tree_try_take(kd, fslock::UPDATE));
    EXPECT_EQ(fslock::tree_mode(kd), 0u);
    // The reader inside finishes; the changer acts and lets the next in.
    cpu::set(kd, 1, cpu::CURRENT, 3);
    fslock::tree_give(kd);
    cpus.join();
    EXPECT_TRUE(alone);
    cpu::set(kd, 1, cpu::CURRENT, 4);
    EXPECT_TRUE(fslock::tree_try_take(kd, fslock::SHARED));
    fslock::tree_give(kd);
}

TEST_F(FsLock, AChangerGoesAloneAtOnceOnlyWithNoReaderInside) {
    runs(0, 3);
    fslock::tree_take(kd, fslock::SHARED);
    runs(0, 5);
    fslock::tree_take(kd, fslock::UPDATE);
    // Under the state lock no wait may begin: with a reader inside the act
    // must let the state lock go first.
    u64 t = fslock::enter(kd);
    EXPECT_FALSE(fslock::tree_exclusive_now(kd));
    EXPECT_EQ(fslock::tree_mode(kd), fslock::UPDATE);
    fslock::leave(kd, t);
    cpu::set(kd, 0, cpu::CURRENT, 3);
    fslock::tree_give(kd);
    cpu::set(kd, 0, cpu::CURRENT, 5);
    t = fslock::enter(kd);
    EXPECT_TRUE(fslock::tree_exclusive_now(kd));
    EXPECT_EQ(fslock::tree_mode(kd), fslock::EXCLUSIVE);
    fslock::leave(kd, t);
    fslock::tree_give(kd);
}

TEST_F(FsLock, AnEndedTaskGivesItsHoldBack) {
    // Task 3 ends as a reader, task 5 as the changer alone in the tree.
    runs(0, 3);
    fslock::tree_take(kd, fslock::SHARED);
    runs(0, 4);
    fslock::tree_take(kd, fslock::UPDATE);
    fslock::tree_release(kd, 3);
    EXPECT_TRUE(fslock::tree_exclusive_now(kd));  // no reader left inside
    fslock::tree_release(kd, 4);
    EXPECT_EQ(fslock::tree_mode(kd), 0u);
    // Both marks are gone: a reader and a changer get in without a wait,
    // and task 3's slot starts with nothing held.
    runs(0, 6);
    EXPECT_TRUE(fslock::tree_try_take(kd, fslock::UPDATE));
    fslock::tree_give(kd);
    runs(0, 3);
    EXPECT_EQ(fslock::tree_mode(kd), 0u);
    EXPECT_TRUE(fslock::tree_try_take(kd, fslock::SHARED));
    fslock::tree_give(kd);
}

}  // namespace
