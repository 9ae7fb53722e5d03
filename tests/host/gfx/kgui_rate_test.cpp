// Microseconds from TSC cycles after a long uptime: the product with a
// million passes 2^64, the quotient does not, and no overflow check fires.
#include <gtest/gtest.h>

#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/gfx/kgui.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

TEST(KguiRate, MicrosecondsOfLongIntervals) {
    fake::Kdata k;
    Kd kd = k.kd();
    EXPECT_EQ(kgui::us_of(kd, 123456), 0u);  // no time base
    // The measured rate is the eighth word of the APIC record.
    kstate::set(kd, layout::APIC_STATE + 7 * 8, 2'900'000'000ull);
    ASSERT_EQ(apic::tsc_hz(kd), 2'900'000'000ull);
    EXPECT_EQ(kgui::us_of(kd, 2'900'000'000ull), 1'000'000u);
    EXPECT_EQ(kgui::us_of(kd, 2'899), 0u);
    EXPECT_EQ(kgui::us_of(kd, 2'900), 1u);
    // Ten years of a 2.9 GHz counter: cycles x 10^6 is about 9 x 10^29.
    u64 ten_years = 2'900'000'000ull * 86400 * 3653;
    EXPECT_EQ(kgui::us_of(kd, ten_years), 86400ull * 3653 * 1'000'000);
    EXPECT_EQ(kgui::us_of(kd, ten_years + 2'899), 86400ull * 3653 * 1'000'000);
    EXPECT_EQ(kgui::us_of(kd, ten_years + 2'900), 86400ull * 3653 * 1'000'000 + 1);
}

}  // namespace
