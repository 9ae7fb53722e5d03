// The disk-test helpers and the hardware diagnosis: its word, processor
// decoding and firmware signature scan.
#include "kernel/diag/hw.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/diag/hwdiag.hpp"
#include "kernel/lib/kstate.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Passes a C string's address as the u64 that the diagnosis functions take.
u64 line(const char* s) { return reinterpret_cast<u64>(s); }

struct HwDiag : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
    }
};

}  // namespace

TEST_F(HwDiag, WantedByItsWord) {
    // The word is found inside a longer one ("hwdiagstop"), but a shorter prefix ("hwdia") and a
    // zero address give false.
    EXPECT_TRUE(hwdiag::wanted(line("x hwdiagstop")));
    EXPECT_FALSE(hwdiag::wanted(line("hwdia")));
    EXPECT_FALSE(hwdiag::wanted(0));
}

TEST_F(HwDiag, StripeSameAndFill) {
    u8 a[1024], b[1024];
    hw::stripe(reinterpret_cast<u64>(a), 1024);
    // stripe fills each 512-byte block with rising bytes: block 0 starts at 0, so byte 511 holds
    // 511 mod 256 = 255, and block 1 starts at 17.
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[511], 255);
    EXPECT_EQ(a[512], 17);  // every block carries its own pattern
    EXPECT_EQ(a[513], 18);
    hw::fill(reinterpret_cast<u64>(b), 1024, 0x5A);
    // same returns 1 only when the two ranges match, and a zero length compares nothing and gives
    // 1.
    EXPECT_EQ(hw::same(reinterpret_cast<u64>(a), reinterpret_cast<u64>(b), 1024), 0u);
    EXPECT_EQ(hw::same(reinterpret_cast<u64>(a), reinterpret_cast<u64>(b), 0), 1u);
    hw::stripe(reinterpret_cast<u64>(b), 1024);
    EXPECT_EQ(hw::same(reinterpret_cast<u64>(a), reinterpret_cast<u64>(b), 1024), 1u);
    EXPECT_EQ(hw::yes(0x100), 0u);
    EXPECT_EQ(hw::yes(2), 1u);
}

TEST_F(HwDiag, ProcessorDecoding) {
    auto& m = fake::m();
    m.cpuid_pinned_only = true;
    m.cpuid_values[0] = {0xD, 0x68747541, 0x444D4163, 0x69746E65};
    m.cpuid_values[u64{1} << 32] = {0x00A60F12, 0, 0, 0};  // family 15 + 0x0A, model 0x21 + ...
    EXPECT_TRUE(hwdiag::cpu_is_amd());
    EXPECT_FALSE(hwdiag::cpu_is_intel());
    EXPECT_EQ(hwdiag::cpu_family(), 15u + 0x0A);
    // From 0x00A60F12 come stepping 2, base model 1 and base family 0xF; because the base family
    // is 0xF, the extended model 6 adds 6 * 16 to the model and the extended family 0x0A adds to
    // 15.
    EXPECT_EQ(hwdiag::cpu_model(), 1u + 6 * 16);
    EXPECT_EQ(hwdiag::cpu_stepping(), 2u);
    m.cpuid_values[u64{1} << 32] = {0x000506E3, 0, 0, 0};  // family 6 adds the extended model
    EXPECT_EQ(hwdiag::cpu_family(), 6u);
    EXPECT_EQ(hwdiag::cpu_model(), 0x5Eu);
    m.cpuid_values[u64{1} << 32] = {0x00010543, 0, 0, 0};  // family 5 does not
    // 0x00010543 has base family 5 and model 4, and its extended model 1 is left out.
    EXPECT_EQ(hwdiag::cpu_model(), 4u);
}

TEST_F(HwDiag, FirmwareSignatureScan) {
    alignas(16) char area[256] = {};
    std::memcpy(area + 48, "_SM_", 4);
    std::memcpy(area + 96, "_SM3_", 5);
    u64 a = reinterpret_cast<u64>(area);
    // scan16 tries only a, a + 16, a + 32 and so on, and area is aligned to 16, so the signatures
    // at 48 and 96 both lie on tried addresses.
    EXPECT_EQ(hwdiag::scan16(a, a + 256, "_SM3_", 5), a + 96);
    EXPECT_EQ(hwdiag::scan16(a, a + 256, "_SM_", 4), a + 48);
    // The five bytes at 96 would end at 101, past the end at a + 100, so that match is not taken.
    EXPECT_EQ(hwdiag::scan16(a, a + 100, "_SM3_", 5), 0u);  // would run past the end
    std::memcpy(area + 20, "RSD PTR ", 8);                  // not on a 16-byte boundary
    EXPECT_EQ(hwdiag::scan16(a, a + 256, "RSD PTR ", 8), 0u);
}
