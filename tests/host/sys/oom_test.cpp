// The out-of-memory victim: who is eligible, who wins, when the handler acts
// at all, and the line it prints.
#include <gtest/gtest.h>

#include <string>

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

constexpr u64 A = 4, B = 5, RESERVE = 64;

class Oom : public World {
   public:
    void SetUp() override {
        World::SetUp();
        process(A, 20, sched::READY);
        process(B, 21, sched::SLEEPING);
        kstate::set(kd(), layout::SCHED_WORDS, 6);
        pages(ME, 10);
        pages(OTHER, 10);
        kstate::set(kd(), layout::MEM_USER_RESERVE, RESERVE);
        kstate::set(kd(), layout::MEM_FREE, RESERVE);
        fake::m().com1.sent.clear();
    }
    void pages(u64 slot, u64 n) { sched::tset(kd(), slot, f::pages_mapped, n); }
    bool killed(u64 slot) { return (signal_::pending(kd(), slot) & signal_::bit(9)) != 0; }
    std::string log() { return fake::m().com1.sent; }
};

TEST_F(Oom, TheLargestOrdinaryProcessIsPicked) {
    pages(A, 300);
    pages(B, 500);
    EXPECT_EQ(sys::oom_pick(kd()), B);
    pages(A, 500);
    EXPECT_EQ(sys::oom_pick(kd()), A) << "a tie goes to the lower slot";
}

TEST_F(Oom, TheFirstProcessDesktopProgramsZombiesAndKernelTasksAreSpared) {
    pages(A, 900);
    pages(B, 800);
    sched::tset(kd(), A, f::pid, 1);
    EXPECT_EQ(sys::oom_pick(kd()), B);
    sched::tset(kd(), B, f::oom_exempt, 1);
    EXPECT_EQ(sys::oom_pick(kd()), ME);
    pages(KTASK, 5000);
    sched::tset(kd(), ME, f::state, sched::ZOMBIE);
    EXPECT_EQ(sys::oom_pick(kd()), OTHER) << "a kernel task is never chosen";
    for (u64 s : {ME, OTHER}) sched::tset(kd(), s, f::state, sched::FREE);
    EXPECT_EQ(sys::oom_pick(kd()), sys::NO_VICTIM);
    EXPECT_EQ(sys::oom_handle(kd()), 0u);
    EXPECT_EQ(sys::oom_kills(kd()), 0u);
    EXPECT_FALSE(killed(A) || killed(B) || killed(KTASK));
}

TEST_F(Oom, TheHandlerKillsOnlyAtTheReserveAndLogsTheVictim) {
    sched::tset(kd(), B, f::pid, 7);
    pages(B, 500);
    kstate::set(kd(), layout::MEM_FREE, RESERVE + 1);
    EXPECT_EQ(sys::oom_handle(kd()), 0u) << "one frame above the reserve";
    EXPECT_FALSE(killed(B));
    kstate::set(kd(), layout::MEM_FREE, RESERVE);
    fake::m().com1.sent.clear();
    EXPECT_EQ(sys::oom_handle(kd()), 1u);
    EXPECT_TRUE(killed(B));
    EXPECT_EQ(log(), "oom: kill pid=7  pages=500  frei=64\n");
    EXPECT_EQ(sys::oom_kills(kd()), 1u);
    EXPECT_EQ(sys::oom_syncs(kd()), 1u);
    EXPECT_EQ(sys::oom_last_pid(kd()), 7u);
    // Still pending SIGKILL, still the largest: chosen again.
    EXPECT_EQ(sys::oom_handle(kd()), 1u);
    EXPECT_EQ(sys::oom_kills(kd()), 2u);
}

TEST_F(Oom, NooomNeverKills) {
    pages(A, 500);
    kstate::set(kd(), layout::MEM_FREE, 0);
    kstate::mode_add(kd(), mode::nooom);
    EXPECT_EQ(sys::oom_handle(kd()), 0u);
    EXPECT_FALSE(killed(A));
    EXPECT_EQ(sys::oom_kills(kd()), 0u);
    EXPECT_EQ(sys::oom_syncs(kd()), 0u);
}

}  // namespace
