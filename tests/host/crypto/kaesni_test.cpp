// The AES-NI switch: its decision table, the self-test counts, and the
// benchmark pieces.
#include "kernel/crypto/kaesni.hpp"
#include "lib/crypto/aesni.hpp"
#include "lib/crypto/xts.hpp"
#include "tests/host/crypto/aes_sha_testkit.hpp"

using namespace testkit;

namespace {

// Tests kaesni's choice of whether to use AES-NI, given the CPUID bits, an FPU flag and a noaesni
// switch, and checks that XTS follows that choice. Before each apply, cpu() feeds aesni a leaf 1
// value with bit 25 set for aes and bit 1 set for pclmul. Other tests check that apply empties the
// XTS key cache, the counts selftest reports, and the benchmark's round counts and its cycle and
// throughput arithmetic. The tests that need real AES-NI skip on CPUs without it.
void cpu(bool aes, bool pclmul) {
    aesni::set_cpuid(1, (aes ? 1u << 25 : 0) | (pclmul ? 1u << 1 : 0));
}

}  // namespace

TEST(Kaesni, DecisionTable) {
    struct row {
        // used is expected true only with aes set, fpu on and noaesni off. The fifth row shows
        // that a missing pclmul does not change it.
        bool aes, pclmul, fpu, noaesni, used;
    } rows[] = {
        {true, true, true, false, true},    {true, true, true, true, false},   {true, true, false, false, false},
        {false, true, true, false, false},  {true, false, true, false, true},  {false, false, false, true, false},
    };
    for (const auto& r : rows) {
        cpu(r.aes, r.pclmul);
        kaesni::flags f = kaesni::apply(r.fpu, r.noaesni);
        EXPECT_EQ(f.have, r.aes);
        EXPECT_EQ(f.pclmul, r.pclmul);
        EXPECT_EQ(f.used, r.used) << r.aes << r.fpu << r.noaesni;
        EXPECT_EQ(xts::aesni_on(), r.used) << "XTS follows the decision";
    }
}

TEST(Kaesni, ApplyWipesTheCache) {
    if (!host_has_aesni()) GTEST_SKIP() << "no AES-NI on this CPU";
    cpu(true, true);
    kaesni::apply(true, false);
    u8 key[64], buf[512] = {};
    for (int i = 0; i < 64; ++i) key[i] = static_cast<u8>(i);
    // A 64-byte XTS key encrypting one 512-byte sector in place puts that key in the cache.
    xts::sector_encrypt(key, 0, buf, buf, 512);
    EXPECT_EQ(xts::cache_hit(key), 1u);
    // A second apply with the same inputs still clears the cache.
    kaesni::apply(true, false);
    EXPECT_EQ(xts::cache_hit(key), 0u);
}

TEST(Kaesni, SelftestCountsAllComparisons) {
    // Starting both counts at 7 shows that selftest sets them rather than adding to them.
    kaesni::counts c{7, 7};
    EXPECT_TRUE(kaesni::selftest(false, &c)) << "nothing to test when AES-NI is not used";
    EXPECT_EQ(c.agreed, 0u);
    EXPECT_EQ(c.differed, 0u);
    if (!host_has_aesni()) GTEST_SKIP() << "no AES-NI on this CPU";
    cpu(true, true);
    kaesni::apply(true, false);
    EXPECT_TRUE(kaesni::selftest(true, &c));
    // All 385 comparisons must agree when AES-NI is in use.
    EXPECT_EQ(c.agreed, 385u);
    EXPECT_EQ(c.differed, 0u);
    EXPECT_TRUE(xts::aesni_on()) << "a passing self-test leaves the switch alone";
}

TEST(Kaesni, BenchmarkFillsTheCacheOnceAndFiguresAreScaled) {
    if (host_has_aesni()) {
        cpu(true, true);
        kaesni::apply(true, false);
        // fuellungen must rise by exactly one across a run of 2000 rounds.
        u64 f = xts::fuellungen();
        kaesni::bench_run(kaesni::bench_rounds(true));
        EXPECT_EQ(xts::fuellungen(), f + 1);
    }
    EXPECT_EQ(kaesni::bench_rounds(true), 2000u);
    EXPECT_EQ(kaesni::bench_rounds(false), 20u);
    // The arithmetic is (700100 - 100) / 2000 = 350 cycles per round.
    EXPECT_EQ(kaesni::bench_cycles(100, 100 + 2000 * 350, 2000), 350u);
    // Going from 2^64 - 100 to 900 wraps, so the unsigned difference is 1000, and 1000 / 1000 = 1.
    EXPECT_EQ(kaesni::bench_cycles(~0ull - 99, 900, 1000), 1u) << "TSC difference wraps";
    // 512 bytes in 512 cycles at 1 GHz: 10^9 bytes/s = 953.67 MiB/s.
    EXPECT_EQ(kaesni::bench_mibs100(512, 1000000), 95367u);
    // A zero count in either argument gives 0.
    EXPECT_EQ(kaesni::bench_mibs100(512, 0), 0u);
    EXPECT_EQ(kaesni::bench_mibs100(0, 1000000), 0u);
}
