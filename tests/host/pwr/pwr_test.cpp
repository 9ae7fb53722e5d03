// Power profiles, throttling, the idle wait and the software brightness on a
// fake processor: MSRs present or faulting, CPUID leaves pinned.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kernel/drv/hid/kbd.hpp"
#include "kernel/gfx/fb.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/pwr/pwr.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/panel.hpp"

namespace {

namespace o = pwr::o;
namespace reg = pwr::reg;

// The processor's MSRs: only those in the map exist; the others fault.
std::map<u32, u64>* cpu_msrs = nullptr;
// Fake MSR read: an address missing from cpu_msrs returns 1 with *out zeroed, standing for a
// fault; a present one returns 0 and its value.
u64 fake_rd(u64 m, u64* out) {
    auto it = cpu_msrs->find(static_cast<u32>(m));
    if (it == cpu_msrs->end()) {
        *out = 0;
        return 1;
    }
    *out = it->second;
    return 0;
}
// Fake MSR write: only existing entries change, and a missing one returns 1 without adding to the
// map, so the kernel cannot create registers.
u64 fake_wr(u64 m, u64 v) {
    auto it = cpu_msrs->find(static_cast<u32>(m));
    if (it == cpu_msrs->end()) return 1;
    it->second = v;
    return 0;
}

class Pwr : public ::testing::Test {
   public:
    // Restricts CPUID to the leaves set through cpuid(), points cpu_msrs at this test's map, and
    // installs fake_rd and fake_wr at entries 71 and 72 of the table whose address goes to
    // layout::VECTORS.
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd();
        fake::m().cpuid_pinned_only = true;
        serial::state_reset();
        cpu_msrs = &msrs;
        vectors[71] = reinterpret_cast<u64>(&fake_rd);
        vectors[72] = reinterpret_cast<u64>(&fake_wr);
        kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
    }
    void TearDown() override { cpu_msrs = nullptr; }
    Kd kd() const { return k.kd(); }
    u64 v(u64 off) { return pwr::value(kd(), off); }
    // Key: leaf in the high 32 bits with subleaf 0; the registers are eax, ebx (always 0), ecx and
    // edx.
    void cpuid(u32 leaf, u32 eax, u32 ecx = 0, u32 edx = 0) {
        fake::m().cpuid_values[static_cast<u64>(leaf) << 32] = {eax, 0, ecx, edx};
    }
    // Sets mode bit n: 8-byte word n/64 of the bitmap, bit n%64.
    void mode(u64 n) {
        u64 w = layout::MODE_BITMAP + (n / 64) * 8;
        kstate::set(kd(), w, kstate::get(kd(), w) | 1ull << (n % 64));
    }
    std::string out() { return fake::m().com1.sent; }
    void ticks(u64 t) { kstate::set(kd(), layout::TICKS, t); }

    fake::Kdata k;
    std::map<u32, u64> msrs;
    u64 vectors[80] = {};
};

TEST_F(Pwr, ProbeWithoutAnyRegisterKeepsTheDefaultsAndCountsTheFaults) {
    pwr::probe(kd());
    EXPECT_TRUE(pwr::ready(kd()));
    // Defaults are packed one byte each, 8, 16 and 24 at bits 0, 8 and 16.
    EXPECT_EQ(v(o::ratios), 8u | 16u << 8 | 24u << 16);
    EXPECT_EQ(v(o::ratiosrc), 0u);
    EXPECT_EQ(v(o::tjmax), 0u);
    EXPECT_EQ(v(o::cstate), 1u);
    EXPECT_EQ(v(o::allowed_max), 2u);
    EXPECT_EQ(v(o::msr_faults), 3u);  // platform info, temperature target, misc enable
    EXPECT_EQ(out(), "pwr: msr-gp=3\n");
}

struct RatioCase {
    const char* what;
    u64 platform, turbo_limit;
    u64 want_ratios, want_src;
    bool platform_bit;
};

TEST_F(Pwr, RatiosFromThePlatformRegisters) {
    // platform_info holds the base 0x1C in bits 15:8 and the efficiency ratio 8 in bits 47:40, and
    // turbo_limit's low byte is the one-core turbo. A turbo below base is raised to base; an
    // efficiency above base or a zero base rejects the reading, which keeps the defaults with
    // source 0 and the platform cap clear.
    const RatioCase cases[] = {
        {"base 0x1C, efficiency 8, one-core turbo 0x24", 0x0000'0800'0000'1C00ull, 0x24, 8 | 0x1C << 8 | 0x24 << 16,
         1, true},
        {"turbo below base becomes base", 0x0000'0800'0000'1C00ull, 0x10, 8 | 0x1C << 8 | 0x1C << 16, 1, true},
        {"efficiency above base is ignored", 0x0000'2000'0000'1C00ull, 0x24, 8 | 16 << 8 | 24 << 16, 0, false},
        {"no base ratio", 0x0000'0800'0000'0000ull, 0x24, 8 | 16 << 8 | 24 << 16, 0, false},
    };
    for (const RatioCase& c : cases) {
        msrs = {{reg::platform_info, c.platform}, {reg::turbo_limit, c.turbo_limit}};
        // caps is cleared between cases so that the platform bit reflects only this probe.
        kstate::set(kd() + layout::POWER_RECORD, o::caps, 0);
        pwr::probe(kd());
        EXPECT_EQ(v(o::ratios), c.want_ratios) << c.what;
        EXPECT_EQ(v(o::ratiosrc), c.want_src) << c.what;
        EXPECT_EQ((v(o::caps) & pwr::cap::platform) != 0, c.platform_bit) << c.what;
    }
}

TEST_F(Pwr, HwpCapabilitiesReplaceTheRatiosAndProfilesWriteHwpRequests) {
    // Leaf 0 reports leaves up to 6, and leaf 6 eax bit 7 announces HWP.
    cpuid(0, 6);
    cpuid(6, 1u << 7);
    msrs = {{reg::hwp_caps, 0x08'00'20'30ull}, {reg::pm_enable, 0}, {reg::hwp_request, 0}, {reg::misc_enable, 0},
            {reg::perf_bias, 0}};
    pwr::probe(kd());
    EXPECT_EQ(v(o::ratiosrc), 2u);
    EXPECT_EQ(v(o::ratios), 0x08u | 0x20u << 8 | 0x30u << 16);
    // Requests pack the minimum in bits 7:0, the maximum in 15:8 and the energy preference in
    // 31:24, taken from the ratios 8, 0x20 and 0x30: profile 0 runs 8 to 0x20 at 0xFF, profile 1
    // runs 8 to 0x30 at 0x80, profile 2 runs 0x20 to 0x30 at 0.
    const u64 want[3] = {0x08 | 0x20 << 8 | 0xFFull << 24, 0x08 | 0x30 << 8 | 0x80ull << 24, 0x20 | 0x30 << 8};
    const u64 bias[3] = {15, 8, 0};
    for (u64 p = 0; p < 3; ++p) {
        ASSERT_TRUE(pwr::set_profile(kd(), p));
        // Each profile change leaves pm_enable at 1.
        EXPECT_EQ(msrs[reg::pm_enable], 1u);
        EXPECT_EQ(msrs[reg::hwp_request], want[p]) << p;
        EXPECT_EQ(v(o::hwpback), want[p]) << p;
        EXPECT_EQ(msrs[reg::perf_bias], bias[p]) << p;
    }
    EXPECT_EQ(v(o::perfctl), 0u);  // PERF_CTL is not used with HWP
}

TEST_F(Pwr, ProfilesWithoutHwpWritePerfCtlMiscEnableAndTheBlankTimeout) {
    u64 orig = 0x0000'0040'0001'0089ull;  // turbo-off and SpeedStep set, other bits kept
    msrs = {{reg::platform_info, 0x0000'0800'0000'1C00ull}, {reg::turbo_limit, 0x24}, {reg::misc_enable, orig},
            {reg::perf_ctl, 0}, {reg::perf_bias, 0}};
    pwr::probe(kd());
    // kept is orig with bits 16 and 38 cleared; each profile then sets these bits as it needs.
    u64 kept = orig & 0xFFFFFFBFFFFEFFFFull;
    struct {
        u64 perf, misc, timeout;
    } want[3] = {{8 << 8 | 1ull << 32, kept | 1 << 16 | 1ull << 38, 500},
                 {0x1C << 8, kept | 1 << 16, 3000},
                 {0x24 << 8, kept, 0}};
    // Profile 0 asks for ratio 8 with PERF_CTL bit 32, sets both misc bits and blanks after 500
    // ticks; profile 1 asks for base 0x1C with bit 16 only and 3000 ticks; profile 2 asks for
    // turbo 0x24 with neither bit and no blanking.
    for (u64 p = 0; p < 3; ++p) {
        pwr::set_profile(kd(), p);
        EXPECT_EQ(msrs[reg::perf_ctl], want[p].perf) << p;
        EXPECT_EQ(v(o::perfback), want[p].perf) << p;
        EXPECT_EQ(msrs[reg::misc_enable], want[p].misc) << p;
        EXPECT_EQ(v(o::blank_timeout), want[p].timeout) << p;
    }
    EXPECT_EQ(v(o::applies), 3u);
    EXPECT_EQ(v(o::profile_changes), 2u);  // 0 to 0 is no change
    // Profile 3 does not exist: it is refused and the profile stays 2.
    EXPECT_FALSE(pwr::set_profile(kd(), 3));
    EXPECT_EQ(pwr::cur_profile(kd()), 2u);
    // The noblank mode bit overrides profile 0's 500 with 0.
    mode(mode::noblank);
    pwr::set_profile(kd(), 0);
    EXPECT_EQ(v(o::blank_timeout), 0u);
}

TEST_F(Pwr, ThrottlingHasItsHysteresis) {
    pwr::probe(kd());
    pwr::set_profile(kd(), 1);
    fake::m().com1.sent.clear();
    // tzraw is in tenths of a kelvin, 2732 plus 10 per degree, so 80 degrees is 3532.
    auto at = [&](u64 celsius) {
        pwr::set_value(kd(), o::tzraw, 2732 + celsius * 10);
        pwr::throttle_check(kd());
    };
    at(79);
    EXPECT_EQ(v(o::throttled), 0u);
    // At 80 degrees the profile drops to 0 and allowed_max to 0; later set_profile calls still
    // return true but are capped.
    at(80);
    EXPECT_EQ(v(o::throttled), 1u);
    EXPECT_EQ(pwr::cur_profile(kd()), 0u);
    EXPECT_EQ(v(o::allowed_max), 0u);
    EXPECT_EQ(v(o::profile_changes), 1u);  // the throttle's own change is not counted
    // Still throttled at 95, so throttles stays 1.
    at(95);
    EXPECT_EQ(v(o::throttles), 1u);
    EXPECT_TRUE(pwr::set_profile(kd(), 2));
    EXPECT_EQ(pwr::cur_profile(kd()), 0u);
    // Throttling releases only at 70, not at 75; after release the profile stays 0 and allowed_max
    // returns to 2.
    at(75);
    EXPECT_EQ(v(o::throttled), 1u);
    at(70);
    EXPECT_EQ(v(o::throttled), 0u);
    EXPECT_EQ(v(o::allowed_max), 2u);
    EXPECT_EQ(pwr::cur_profile(kd()), 0u);
    EXPECT_EQ(out(), "pwr: throttle at 80\npwr: throttle off 70\n");
    // Outside 0 .. 226.8 degrees the zone is no reading.
    for (u64 raw : {2731ull, 5000ull}) {
        pwr::set_value(kd(), o::tzraw, raw);
        pwr::read_temp(kd());
        EXPECT_FALSE(pwr::temp_ok(kd())) << raw;
    }
}

TEST_F(Pwr, TheDigitalSensorCountsOnlyWhenValidAndBelowTjMax) {
    cpuid(0, 6);
    // Leaf 6 eax bit 0 announces the digital sensor.
    cpuid(6, 1);
    // TjMax 100 sits in temp_target bits 23:16; therm_status bit 31 marks the reading valid, and
    // bits 22:16 give degrees below TjMax, so 100 - 20 = 80.
    msrs = {{reg::temp_target, 100ull << 16}, {reg::therm_status, 1ull << 31 | 20ull << 16}};
    pwr::probe(kd());
    pwr::read_temp(kd());
    EXPECT_TRUE(pwr::temp_ok(kd()));
    EXPECT_EQ(pwr::temp_c(kd()), 80u);
    msrs[reg::therm_status] = 20ull << 16;  // not valid: the zone is tried
    // The zone gives (3632 - 2732) / 10 = 90.
    pwr::set_value(kd(), o::tzraw, 3632);
    pwr::read_temp(kd());
    EXPECT_EQ(pwr::temp_c(kd()), 90u);
    msrs[reg::therm_status] = 1ull << 31 | 120ull << 16;  // readout beyond TjMax
    // tzraw 0 is also out of range, so both sources fail.
    pwr::set_value(kd(), o::tzraw, 0);
    pwr::read_temp(kd());
    EXPECT_FALSE(pwr::temp_ok(kd()));
    EXPECT_EQ(pwr::temp_c(kd()), 90u);  // the old value stays
}

TEST_F(Pwr, IdleWaitHintsFollowTheProfileAndNocstatesHalts) {
    // Leaf 1 ecx bit 3 announces MONITOR/MWAIT; with this leaf 5 edx value, probe picks cstate 2.
    cpuid(1, 0, 1u << 3);
    cpuid(5, 0, 0, 0x20);
    pwr::probe(kd());
    EXPECT_EQ(v(o::cstate), 2u);
    // The MWAIT hint is 0x10 for profiles 0 and 1 and 0 for profile 2; the monitored address is
    // monitor_lines in the power record.
    const u32 want[3] = {0x10, 0x10, 0};
    for (u64 p = 0; p < 3; ++p) {
        pwr::set_profile(kd(), p);
        pwr::idle_wait(kd(), true);
        EXPECT_EQ(fake::m().mwaits.back(), want[p]) << p;
    }
    EXPECT_EQ(fake::m().monitored, kd() + layout::POWER_RECORD + o::monitor_lines);
    EXPECT_EQ(v(o::mwaits), 3u);
    // With false the core halts: hlts counts it, mwaits does not, and idleruns counts both kinds.
    pwr::idle_wait(kd(), false);
    EXPECT_EQ(v(o::mwaits), 3u);
    EXPECT_EQ(v(o::hlts), 1u);
    EXPECT_EQ(v(o::idleruns), 4u);
}

// An 8x4 panel with pitch 8, every pixel 0xFFFFFFFF, drawn directly at screen.
class PwrScreen : public Pwr {
   public:
    void SetUp() override {
        Pwr::SetUp();
        fake::panel(fb::st(kd()), W, H, W, reinterpret_cast<u64>(screen.data()));
        fb::st(kd()).draw_at = reinterpret_cast<u64>(screen.data());
    }
    static constexpr u64 W = 8, H = 4;
    std::vector<u32> screen = std::vector<u32>(W * H, 0xFFFFFFFF);
};

TEST_F(PwrScreen, ScalingLosesOddBitsAndNeverScalesBackFromZero) {
    // Each channel is multiplied by to and divided by from with truncation, and the top byte is
    // dropped: 0xFF * 50 / 100 = 0x7F and 0x01 becomes 0; going back, 0x7F * 100 / 50 = 0xFE, so
    // the lost bit stays lost.
    struct {
        u32 pixel;
        u64 from, to;
        u32 want;
    } cases[] = {
        {0x00FF8001, 100, 50, 0x007F4000}, {0x007F4000, 50, 100, 0x00FE8000}, {0xAB102030, 100, 100, 0x00102030},
        {0x00FFFFFF, 50, 100, 0x00FFFFFF},  // capped at 255
        {0x00123456, 0, 100, 0},
    };
    for (auto& c : cases) EXPECT_EQ(pwr::scale_rgb(c.pixel, c.from, c.to), c.want) << std::hex << c.pixel;
    EXPECT_EQ(pwr::bright(kd()), 100u);
    pwr::set_bright(kd(), 50);
    // White at 50 gives 0x7F per channel, and returning to 100 gives only 0xFE.
    EXPECT_EQ(screen[5], 0x007F7F7Fu);
    pwr::set_bright(kd(), 100);
    EXPECT_EQ(screen[5], 0x00FEFEFEu);
    // 101 is out of range and ignored.
    pwr::set_bright(kd(), 101);
    EXPECT_EQ(pwr::bright(kd()), 100u);
    pwr::set_bright(kd(), 0);
    EXPECT_EQ(pwr::bright(kd()), 0u);
    // From level 0 the black pixels cannot be scaled back.
    pwr::set_bright(kd(), 80);
    EXPECT_EQ(screen[5], 0u);
}

TEST_F(PwrScreen, BlankingCountsOnceAndReturnsToTheSavedLevel) {
    pwr::blank(kd());
    // A second blank changes nothing, so blank_count stays 1.
    pwr::blank(kd());
    EXPECT_EQ(v(o::blank_count), 1u);
    EXPECT_EQ(screen[0], 0u);
    EXPECT_EQ(pwr::bright(kd()), 0u);
    pwr::unblank(kd());
    EXPECT_EQ(pwr::bright(kd()), 100u);
    EXPECT_EQ(v(o::blanked), 0u);
    // Unblank while not blanked leaves the state as it is.
    pwr::unblank(kd());
    EXPECT_EQ(v(o::blanked), 0u);
    pwr::set_bright(kd(), 40);
    pwr::blank(kd());
    pwr::unblank(kd());
    EXPECT_EQ(pwr::bright(kd()), 40u);
    pwr::set_bright(kd(), 0);
    pwr::blank(kd());
    pwr::unblank(kd());
    EXPECT_EQ(pwr::bright(kd()), 100u);  // a saved 0 means full
}

TEST_F(PwrScreen, TheIdleTickBlanksAfterTheTimeoutAndAKeyUnblanks) {
    pwr::probe(kd());
    pwr::set_profile(kd(), 0);  // 500 ticks
    ticks(499);
    pwr::tick(kd());
    EXPECT_EQ(v(o::blanked), 0u);
    // The screen blanks once ticks minus last activity reach 500.
    ticks(500);
    pwr::tick(kd());
    EXPECT_EQ(v(o::blanked), 1u);
    EXPECT_EQ(screen[3], 0u);
    ticks(600);
    // The key at 600 is taken on the next tick, which unblanks and sets last_activity to 600, so
    // the next blank is due at 1100.
    kbd::deliver(kd(), 'a');
    pwr::tick(kd());
    EXPECT_EQ(v(o::blanked), 0u);
    EXPECT_EQ(v(o::last_activity), 600u);
    ticks(1099);
    pwr::tick(kd());
    EXPECT_EQ(v(o::blanked), 0u);
    // Activity noted elsewhere unblanks at the next screen work.
    ticks(1100);
    pwr::tick(kd());
    EXPECT_EQ(v(o::blanked), 1u);
    pwr::note_activity(kd());
    pwr::screen_work(kd());
    EXPECT_EQ(v(o::blanked), 0u);
}

TEST_F(Pwr, TheIdleTickChecksTheTemperatureEverySixtyFourTicksAndNotOnAKey) {
    pwr::probe(kd());
    pwr::set_profile(kd(), 2);  // never blanks
    // 3632 is 90 degrees, above the 80-degree threshold.
    pwr::set_value(kd(), o::tzraw, 3632);
    ticks(63);
    pwr::tick(kd());
    EXPECT_EQ(v(o::throttled), 0u);
    ticks(64);
    // At tick 64 the pending key takes this tick, and the temperature is not checked.
    kbd::deliver(kd(), 'x');
    pwr::tick(kd());
    EXPECT_EQ(v(o::throttled), 0u);
    // The next tick, still at count 64, checks the temperature and throttles.
    pwr::tick(kd());
    EXPECT_EQ(v(o::throttled), 1u);
    EXPECT_EQ(v(o::last_throttle_check), 64u);
}

}  // namespace
