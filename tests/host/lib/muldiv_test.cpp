// The 128-bit product and quotient against the compiler's own 128-bit
// division on a table of edge cases and a sweep of random values.
#include <gtest/gtest.h>

#include <random>

#include "kernel/lib/muldiv.hpp"

namespace {

// Computes a * b / d in unsigned __int128. A zero divisor gives 0, and a quotient needing more
// than 64 bits gives ~0, which is what the table expects from mul_div.
u64 reference(u64 a, u64 b, u64 d) {
    if (d == 0) return 0;
    unsigned __int128 q = static_cast<unsigned __int128>(a) * b / d;
    return q >> 64 != 0 ? ~0ull : static_cast<u64>(q);
}

TEST(MulDiv, EdgeCases) {
    const u64 M = ~0ull;
    struct Case {
        u64 a, b, d, want;
    } cases[] = {
        {0, 0, 1, 0},
        {7, 3, 2, 10},
        {M, 1, 1, M},
        {M, M, M, M},
        {M, 2, 2, M},
        {M, 2, 1, M},                          // saturates
        {1ull << 63, 4, 8, 1ull << 62},
        {1ull << 40, 1000000, 3000000000ull, (1ull << 40) / 3000},
        {123456789012345ull, 1000000, 2900000000ull, 42571306555ull},
        {5, 5, 0, 0},
    };
    // Each case also runs through reference, so the table checks the reference itself.
    for (const Case& c : cases) {
        EXPECT_EQ(mul_div(c.a, c.b, c.d), c.want) << c.a << " " << c.b << " " << c.d;
        EXPECT_EQ(reference(c.a, c.b, c.d), c.want) << c.a << " " << c.b << " " << c.d;
    }
}

TEST(MulDiv, AgreesWithWideDivision) {
    std::mt19937_64 rng(41);
    for (int i = 0; i < 200000; ++i) {
        // Shifting each operand right by a random amount spreads values over all magnitudes. OR 1
        // keeps the divisor nonzero, and the fixed seed repeats any failure.
        u64 a = rng() >> (rng() % 64), b = rng() >> (rng() % 64), d = (rng() >> (rng() % 64)) | 1;
        ASSERT_EQ(mul_div(a, b, d), reference(a, b, d)) << a << " " << b << " " << d;
    }
}

}  // namespace
