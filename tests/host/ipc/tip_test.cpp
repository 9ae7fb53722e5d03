// The input-injection permit: holder by pid, expiry at its boundary, the
// event limit, drops that keep the totals, and the drop when the holder ends.
#include "kernel/ipc/tip.hpp"

#include <gtest/gtest.h>

#include "kernel/gfx/kgui.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "kernel/time/time.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// SetUp starts the clock at tick 100, so a permit armed there is still in force at tick 100 +
// 12000, as the expiry test checks.
constexpr u64 TICKS_PER_PERMIT = 12000;  // 120 s of 10 ms ticks

class Tip : public ::testing::Test {
   protected:
    // Resets the fake machine and the serial state, points the fake at this fixture's kernel data
    // and sets the tick count to 100 before tip::init, so init runs against a clock already past
    // zero.
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        fake::m().kdata = k.kd();
        ticks(100);
        tip::init(kd());
    }
    fake::Kdata k;
    Kd kd() const { return k.kd(); }
    // Writes the tick count straight into kernel state; the tests move the clock only through
    // this.
    void ticks(u64 n) { kstate::set(kd(), layout::TICKS, n); }
};

TEST_F(Tip, OnlyTheHolderMayInject) {
    EXPECT_EQ(tip::armed(kd()), 0u);
    tip::arm(kd(), 5);
    EXPECT_EQ(tip::may_inject(kd(), 5), 1u);
    EXPECT_EQ(tip::may_inject(kd(), 6), 0u);
    EXPECT_EQ(tip::arm_pid(kd()), 5u);
    tip::arm(kd(), 6);
    EXPECT_EQ(tip::may_inject(kd(), 5), 0u) << "a second arm moves the permit";
    EXPECT_EQ(tip::may_inject(kd(), 6), 1u);
    // arms counts every arm call, including the one that moved the permit.
    EXPECT_EQ(tip::arms(kd()), 2u);
}

// A graphics session starts with no permit and no totals of an earlier one.
TEST_F(Tip, TheGraphicsStageClearsThePermit) {
    tip::arm(kd(), 5);
    tip::note(kd());
    kgui::graphics(kd(), 0);
    EXPECT_EQ(tip::armed(kd()), 0u);
    EXPECT_EQ(tip::may_inject(kd(), 5), 0u);
    EXPECT_EQ(tip::arms(kd()), 0u);
}

TEST_F(Tip, ExpiryHoldsAtItsInstantAndNotANanosecondLater) {
    tip::arm(kd(), 5);
    ticks(100 + TICKS_PER_PERMIT);
    EXPECT_EQ(tip::aktiv(kd()), 1u) << "equal still counts";
    tip::ss(kd(), tip::w::expiry, time_::mono_ns(kd()) - 1);
    EXPECT_EQ(tip::aktiv(kd()), 0u);
    EXPECT_EQ(tip::may_inject(kd(), 5), 0u);
    EXPECT_EQ(tip::gs(kd(), tip::w::armed), 1u) << "a lapsed permit is not cleared by time";
}

TEST_F(Tip, TwoHundredEventsUseItUp) {
    tip::arm(kd(), 5);
    // tip::EVENTS is 200, as the total checked below shows: after 199 notes the holder may still
    // inject, and the 200th note uses the permit up.
    for (u64 i = 0; i < tip::EVENTS - 1; ++i) tip::note(kd());
    EXPECT_EQ(tip::may_inject(kd(), 5), 1u);
    tip::note(kd());
    EXPECT_EQ(tip::may_inject(kd(), 5), 0u);
    EXPECT_EQ(tip::eingespeist(kd()), 200u);
    // Arming again restores the event allowance for the same pid.
    tip::arm(kd(), 5);
    EXPECT_EQ(tip::may_inject(kd(), 5), 1u) << "a new permit brings 200 fresh events";
}

TEST_F(Tip, DropKeepsTheTotals) {
    tip::arm(kd(), 5);
    tip::note(kd());
    tip::deny(kd());
    tip::drop(kd());
    EXPECT_EQ(tip::armed(kd()), 0u);
    EXPECT_EQ(tip::arm_pid(kd()), 0u);
    EXPECT_EQ(tip::last_pid(kd()), 5u);
    EXPECT_EQ(tip::arms(kd()), 1u);
    EXPECT_EQ(tip::eingespeist(kd()), 1u);
    EXPECT_EQ(tip::denied(kd()), 1u);
}

TEST_F(Tip, TheHoldersEndDropsItAndNoOtherEndDoes) {
    tip::arm(kd(), 5);
    tip::exited(kd(), 6);
    EXPECT_EQ(tip::may_inject(kd(), 5), 1u);
    // Neither the exit of another pid nor one of pid 0 touches the permit.
    tip::exited(kd(), 0);
    EXPECT_EQ(tip::may_inject(kd(), 5), 1u);
    tip::exited(kd(), 5);
    EXPECT_EQ(tip::armed(kd()), 0u);
    EXPECT_EQ(tip::may_inject(kd(), 5), 0u) << "a later task with the same pid would find nothing";
    // arm_pid reads 0 after a drop, yet pid 0 still gets no permit.
    EXPECT_EQ(tip::may_inject(kd(), 0), 0u);
}

}  // namespace
