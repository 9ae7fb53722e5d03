// Blanking zeroes the drawing buffer; the windows keep their pixels, so the
// first composition after the screen comes back shows them as before.
#include <gtest/gtest.h>

#include "kernel/pwr/pwr.hpp"
#include "tests/host/fake/two_cpus.hpp"
#include "tests/host/wm/wm_bed.hpp"

namespace {

TEST(WmBlank, TheFirstCompositionAfterUnblankingShowsTheDesktopAsBefore) {
    wmtest::Bed b;
    u64 s = b.create(20, 30, 120, 80, "hell");
    ASSERT_LT(s, wm::SLOTS);
    wm::fill(b.kd(), s, 0, 0, 120, 80, 0x00C08040);
    wm::damage_all(b.kd());
    wm::compose(b.kd());
    std::vector<u32> before = b.back;
    ASSERT_NE(b.backpx(60, 70), 0u);

    pwr::blank(b.kd());
    for (u32 p : b.back) ASSERT_EQ(p, 0u);
    // Nothing moved while the screen was dark: the compositor has no damage
    // of its own, only what the unblanking asks for.
    b.settle();
    pwr::unblank(b.kd());
    wm::compose(b.kd());
    u64 differ = 0;
    for (u64 i = 0; i < before.size(); ++i) differ += b.back[i] != before[i] ? 1 : 0;
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(b.shown(60, 70), before[70 * b.w + 60]);
}

TEST(WmBlank, AWindowDrawnWhileBlankedStaysDarkUntilTheKey) {
    wmtest::Bed b;
    u64 s = b.create(20, 30, 120, 80, "hell");
    ASSERT_LT(s, wm::SLOTS);
    wm::damage_all(b.kd());
    wm::compose(b.kd());
    pwr::blank(b.kd());
    wm::fill(b.kd(), s, 0, 0, 120, 80, 0x0040C080);
    wm::damage_all(b.kd());
    wm::compose(b.kd());
    for (u32 p : b.back) ASSERT_EQ(p, 0u);
    EXPECT_EQ(b.shown(60, 70), 0u);
    pwr::unblank(b.kd());
    wm::compose(b.kd());
    EXPECT_EQ(b.backpx(60, 70), 0x0040C080u);
    EXPECT_EQ(b.shown(60, 70), 0x0040C080u);
}

// The blanking runs in an idle task, on any CPU: here it lands after a
// composition on the other CPU has seen the screen lit and before that
// composition paints (it waits for the input lock in between).
TEST(WmBlank, ABlankingInTheMiddleOfACompositionLeavesTheScreenDark) {
    wmtest::Bed b;
    fake::TwoCpus two(b.kd());
    u64 s = b.create(20, 30, 120, 80, "hell");
    ASSERT_LT(s, wm::SLOTS);
    wm::fill(b.kd(), s, 0, 0, 120, 80, 0x00C08040);
    wm::damage_all(b.kd());
    {
        wm::InputLock lock(b.kd());
        ASSERT_TRUE(two.waits_on_cpu0([&] { wm::compose(b.kd()); }));
        pwr::blank(b.kd());
    }
    two.join();
    for (u32 p : b.back) ASSERT_EQ(p, 0u);
    EXPECT_EQ(b.shown(60, 70), 0u);
    pwr::unblank(b.kd());
    wm::compose(b.kd());
    EXPECT_EQ(b.shown(60, 70), 0x00C08040u);
}

}  // namespace
