// The bookkeeping the threads of one space share is serialised by the space
// lock when ring-3 tasks run on every CPU: a thread leaving the space waits
// while another CPU counts one in, and a stack page two threads fault on at
// once is grown once, the second fault simply running again. Two host
// threads act as two CPUs.
#include <gtest/gtest.h>

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/two_cpus.hpp"

namespace {

namespace f = sched::f;
using sched::tget;
using sched::tset;

constexpr u64 MiB = 1024 * 1024;
constexpr u64 OWNER = 1, THREAD = 2, JOINER = 3;
constexpr u64 TOP = 0x40080000, FAULT = 0x40070000;
constexpr u64 NOT_PRESENT_USER_WRITE = 0x6;

class SpaceLock : public ::testing::Test {
   protected:
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        fake::m().kdata = kd();
        ASSERT_NE(arena.base(), 0u) << "no low host address range for the fake physical arena";
        fake::boot_memory(arena, kd());
        for (u64 s : {OWNER, THREAD, JOINER}) {
            tset(kd(), s, f::kind, sched::KIND_PROCESS);
            tset(kd(), s, f::state, sched::RUNNING);
            tset(kd(), s, f::user_sp, TOP);
        }
        u64 root = proc::space_build(kd(), OWNER);
        ASSERT_NE(root, 0u);
        tset(kd(), OWNER, f::page_root, root);
        ASSERT_EQ(proc::share_space(kd(), OWNER, THREAD), 1u);
    }
    Kd kd() const { return k.kd(); }
    u64 lock_word() const { return kd() + layout::SPACE_LOCK; }

    fake::Arena arena{16 * MiB};
    fake::Kdata k;
};

TEST_F(SpaceLock, AThreadLeavingWaitsWhileAnotherIsCountedIn) {
    fake::TwoCpus cpus(kd());
    {
        WordGuard held(lock_word(), 1);
        EXPECT_TRUE(cpus.waits_on_cpu0([&] { proc::free_space(kd(), THREAD); }))
            << "the count changed under the lock's holder";
        EXPECT_EQ(proc::share_space(kd(), OWNER, JOINER), 1u);
    }
    cpus.join();
    EXPECT_EQ(proc::space_users(kd(), OWNER), 2u);
    EXPECT_EQ(tget(kd(), THREAD, f::page_root), 0u) << "the leaving thread is detached";
}

TEST_F(SpaceLock, AStackPageTwoThreadsFaultOnIsGrownOnce) {
    fake::TwoCpus cpus(kd());
    u64 frames = mem::frames_free(kd());
    bool second = false;
    {
        WordGuard held(lock_word(), 1);
        EXPECT_TRUE(cpus.waits_on_cpu0(
            [&] { second = proc::stack_fault(kd(), THREAD, FAULT, FAULT, NOT_PRESENT_USER_WRITE); }));
        EXPECT_TRUE(proc::stack_fault(kd(), OWNER, FAULT, FAULT, NOT_PRESENT_USER_WRITE));
    }
    cpus.join();
    EXPECT_TRUE(second) << "the thread that lost the race runs its access again";
    EXPECT_EQ(frames - mem::frames_free(kd()), 1u) << "one page, no second table or frame";
    EXPECT_EQ(proc::stack_grow_count(kd()), 1u);
    // A fault on a page that is present is no growth, whoever mapped it.
    EXPECT_FALSE(proc::stack_fault(kd(), THREAD, FAULT, FAULT, NOT_PRESENT_USER_WRITE | proc::PF_PRESENT));
}

}  // namespace
