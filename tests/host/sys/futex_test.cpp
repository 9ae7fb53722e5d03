// futex: the value check before a wait, wakes that take a waiter's key and
// count at most n, and the child-tid word cleared at thread exit with one
// waiter woken.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

constexpr u64 W = USER + 0x400;  // the futex word
const u64 AGAIN = err(errno_::eagain), FAULT = err(errno_::efault), INVAL = err(errno_::einval);

class Futex : public World {
   public:
    void SetUp() override {
        World::SetUp();
        for (u64 s : {OTHER, KTASK}) sched::tset(kd(), s, f::page_root, space.root);  // one shared space
        u32 v = 5;
        std::memcpy(at(W), &v, 4);
    }
    u64 key() { return proc::translate(kd(), ME, W); }
    u64& waiting(u64 slot) { return *reinterpret_cast<u64*>(kd() + layout::FUTEX_KEYS + 8 * slot); }
};

TEST_F(Futex, WaitChecksTheValueAndTheAddress) {
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 0, 6, 0), AGAIN);
    EXPECT_EQ(waiting(ME), 0u) << "no key left behind";
    EXPECT_EQ(sys::do_futex(kd(), ME, W + 2, 0, 5, 0), FAULT) << "unaligned";
    EXPECT_EQ(sys::do_futex(kd(), ME, UNMAPPED, 0, 5, 0), FAULT);
    EXPECT_EQ(sys::do_futex(kd(), ME, 0x1000, 1, 1, 0), FAULT) << "outside the user window";
    u64 ts[2] = {0, 1000000000};
    std::memcpy(at(USER + 0x500), ts, sizeof ts);
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 0, 5, USER + 0x500), INVAL) << "nanoseconds out of range";
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 9, 5, 0), err(errno_::enosys));
}

TEST_F(Futex, WakeTakesKeysAndCountsAtMostN) {
    waiting(OTHER) = key();
    waiting(KTASK) = key();
    sched::tset(kd(), OTHER, f::state, sched::POLLING);
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 1 | 128, 1, 0), 1u);
    EXPECT_EQ(waiting(OTHER), 0u);
    EXPECT_EQ(waiting(KTASK), key()) << "only one was asked for";
    EXPECT_EQ(sched::tget(kd(), OTHER, f::state), u64(sched::READY));
    EXPECT_EQ(sys::do_futex(kd(), ME, W + 4, 1, 10, 0), 0u) << "another word wakes nobody";
    EXPECT_EQ(sys::do_futex(kd(), ME, W, 1, 10, 0), 1u);
    EXPECT_EQ(waiting(KTASK), 0u);
}

TEST_F(Futex, ThreadExitClearsTheTidWordAndWakesOneJoiner) {
    u32 tid = 77;
    std::memcpy(at(W), &tid, 4);
    sched::tset(kd(), ME, f::clear_tid, W);
    waiting(OTHER) = key();
    waiting(KTASK) = key();
    sys::clear_child_tid(kd(), ME);
    u32 v = 1;
    std::memcpy(&v, at(W), 4);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(waiting(OTHER), 0u);
    EXPECT_EQ(waiting(KTASK), key());
    EXPECT_EQ(sched::tget(kd(), ME, f::clear_tid), 0u);
    // A read-only word is left alone and nobody is woken.
    sched::tset(kd(), ME, f::clear_tid, RO_PAGE);
    waiting(OTHER) = proc::translate(kd(), ME, RO_PAGE);
    sys::clear_child_tid(kd(), ME);
    EXPECT_NE(waiting(OTHER), 0u);
}

}  // namespace

namespace {

using namespace io_world;

class Small : public World {};

TEST_F(Small, PrctlArchPrctlGetrandom) {
    EXPECT_EQ(sys::do_prctl(kd(), ME, 15, USER), 0u);
    EXPECT_EQ(sys::do_prctl(kd(), ME, 16, USER), err(errno_::einval));
    EXPECT_EQ(sys::do_arch_prctl(kd(), ME, 0x1002, 1ull << 47), err(errno_::einval));
    EXPECT_EQ(sys::do_arch_prctl(kd(), ME, 0x1002, USER + 0x40), 0u);
    EXPECT_EQ(sched::tget(kd(), ME, f::fs_base), USER + 0x40);
    EXPECT_EQ(sys::do_arch_prctl(kd(), ME, 0x1003, USER + 0x600), 0u);
    u64 v = 0;
    std::memcpy(&v, at(USER + 0x600), 8);
    EXPECT_EQ(v, USER + 0x40);
    EXPECT_EQ(sys::do_arch_prctl(kd(), ME, 0x1003, RO_PAGE), err(errno_::efault));
    EXPECT_EQ(sys::do_arch_prctl(kd(), ME, 0x1004, USER), err(errno_::einval)) << "GS is not offered";
    EXPECT_EQ(sys::do_getrandom(kd(), ME, USER, 0), 0u);
    EXPECT_EQ(sys::do_getrandom(kd(), ME, USER, 10000), 4096u);
    EXPECT_EQ(sys::do_getrandom(kd(), ME, RO_PAGE - 8, 16), err(errno_::efault));
}

}  // namespace
