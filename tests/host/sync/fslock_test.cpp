// The file-system locks on two host threads acting as two CPUs: the state
// lock nests for its holder, makes another CPU wait (spinning where it
// cannot sleep, without ever giving up with the stuck report) and lets it in
// once given back; readers of the tree lock share it, but a changer waiting
// for them holds new readers back; tasks waiting for the tree lock go in by
// their turns whatever their modes, and one that gave it back comes behind
// them; nothing that cannot sleep takes the tree lock at all; a task's end
// gives back what it held.
#include "kernel/sync/fslock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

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

// Two tasks wait for the tree lock one after the other (the first on CPU 0,
// the second on CPU 2) while task 3 on CPU 1 holds it; task 3 then steps
// down from EXCLUSIVE to UPDATE (when it holds EXCLUSIVE) and gives it back.
struct Turns {
    u64 holds, first, second;
    // Who is in after the step down (none when there is none) and after the
    // give: bit 0 the first waiter, bit 1 the second.
    u64 in_after_step, in_after_give;
};

class FsLockTurns : public FsLock, public ::testing::WithParamInterface<Turns> {
protected:
    // A task waiting for the tree lock spins on its CPU: the CPU's count of
    // spin rounds moves on.
    bool spins(u64 c, u64 since) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (rounds[c].load() < since + 2)
            if (std::chrono::steady_clock::now() > end) return false;
        return true;
    }
    // Waiter i still waits: it spun twice more since now and is not in.
    bool waits(u64 i) { return spins(cpu_of[i], rounds[cpu_of[i]].load()) && !in[i].load(); }
    bool gets_in(u64 i) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!in[i].load())
            if (std::chrono::steady_clock::now() > end) return false;
        return true;
    }
    std::atomic<u64> rounds[3] = {};
    std::atomic<bool> in[2] = {}, go[2] = {};
    const u64 cpu_of[2] = {0, 2}, slot_of[2] = {5, 6};
};

TEST_P(FsLockTurns, WaitersGoInByTheirTurnsAndAGiverComesBackBehindThem) {
    const Turns& c = GetParam();
    fake::TwoCpus cpus(kd);
    cpu::set(kd, 2, cpu::APIC_ID, 2);  // a third CPU
    kstate::set(kd, layout::CPU_COUNT, 3);
    fake::m().on_pause = [this] { rounds[fake::apic_id_here].fetch_add(1); };
    runs(1, 3);
    fslock::tree_take(kd, c.holds);
    ASSERT_EQ(fslock::tree_mode(kd), c.holds);
    runs(0, slot_of[0]);
    runs(2, slot_of[1]);
    std::thread waiter[2];
    // However the test ends: what the CPU 1 tasks hold goes back and the
    // waiters finish.
    struct End {
        std::function<void()> f;
        ~End() { f(); }
    } end{[&] {
        for (u64 s : {3u, 4u}) {
            cpu::set(kd, 1, cpu::CURRENT, s);
            fslock::tree_give(kd);
        }
        go[0] = go[1] = true;
        for (auto& t : waiter)
            if (t.joinable()) t.join();
        fake::m().on_pause = nullptr;
    }};
    const u64 modes[2] = {c.first, c.second};
    for (u64 i = 0; i < 2; ++i) {
        u64 since = rounds[cpu_of[i]].load();
        waiter[i] = std::thread([this, i, mode = modes[i]] {
            fake::apic_id_here = static_cast<u32>(cpu_of[i]);
            fslock::tree_take(kd, mode);
            in[i] = fslock::tree_mode(kd) == mode;
            while (!go[i].load()) std::this_thread::yield();
            fslock::tree_give(kd);
        });
        // The first waits before the second comes; both wait.
        ASSERT_TRUE(spins(cpu_of[i], since)) << "waiter " << i << " went in beside the holder";
        ASSERT_FALSE(in[i].load());
    }
    // Behind the waiters no other task goes in, not even a reader.
    runs(1, 4);
    EXPECT_FALSE(fslock::tree_try_take(kd, fslock::SHARED));
    EXPECT_FALSE(fslock::tree_try_take(kd, fslock::UPDATE));
    auto check = [&](u64 want) {
        for (u64 i = 0; i < 2; ++i) {
            if (want & (1u << i))
                EXPECT_TRUE(gets_in(i)) << "waiter " << i;
            else
                EXPECT_TRUE(waits(i)) << "waiter " << i;
        }
    };
    cpu::set(kd, 1, cpu::CURRENT, 3);
    if (c.holds == fslock::EXCLUSIVE) {
        fslock::tree_update(kd);
        check(c.in_after_step);
    }
    fslock::tree_give(kd);
    // The task that gave it back comes again at once: it waits its turn.
    EXPECT_FALSE(fslock::tree_try_take(kd, fslock::UPDATE));
    if (c.in_after_give != 3) EXPECT_FALSE(fslock::tree_try_take(kd, fslock::SHARED));
    check(c.in_after_give);
    // The first gives back: the second goes in.
    go[0] = true;
    EXPECT_TRUE(gets_in(1));
    go[1] = true;
    for (auto& t : waiter) t.join();
    // Nobody holds or waits any longer.
    EXPECT_TRUE(fslock::tree_try_take(kd, fslock::UPDATE));
    fslock::tree_give(kd);
    EXPECT_TRUE(fslock::tree_try_take(kd, fslock::SHARED));
    fslock::tree_give(kd);
}

constexpr u64 S = fslock::SHARED, U = fslock::UPDATE, X = fslock::EXCLUSIVE;
INSTANTIATE_TEST_SUITE_P(Modes, FsLockTurns,
                         ::testing::Values(
                             // A reader behind a waiting maker waits too; both go in together.
                             Turns{U, U, S, 0, 3},
                             // Makers one at a time, in their order.
                             Turns{U, U, U, 0, 1},
                             // Readers go in once the holder is no longer alone; the maker
                             // behind them once it is gone.
                             Turns{X, S, U, 1, 3},
                             // A reader behind a maker still waiting waits with it.
                             Turns{X, U, S, 0, 3}));

}  // namespace
