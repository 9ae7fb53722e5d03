// The checked-arithmetic failure texts, produced by the same handlers the
// kernel links. Each case runs in a child process, as a panic halts.
#include <gtest/gtest.h>

#include "kernel/lib/checked.hpp"

namespace {

// Kept out of line so the compiler's checks, not constant folding, decide.
[[gnu::noinline]] u64 add_u64(u64 a, u64 b) { return a + b; }
[[gnu::noinline]] u32 sub_u32(u32 a, u32 b) { return a - b; }
[[gnu::noinline]] u64 mul_u64(u64 a, u64 b) { return a * b; }
[[gnu::noinline]] i64 add_i64(i64 a, i64 b) { return a + b; }
[[gnu::noinline]] u64 div_u64(u64 a, u64 b) { return a / b; }
[[gnu::noinline]] i64 div_i64(i64 a, i64 b) { return a / b; }
[[gnu::noinline]] u8 to_u8(u32 v) { return v; }
// Taking the array by reference keeps its bound of 4, so pick(table, 4) reaches the index check.
[[gnu::noinline]] u64 pick(u64 (&table)[4], u64 i) { return table[i]; }

}  // namespace

// Only the first pattern is anchored at both ends, pinning the whole message down to file, line,
// column and newline. The others match just the start.
TEST(CheckedDeath, UnsignedOverflowNamesTypesOperatorAndPlace) {
    EXPECT_DEATH(add_u64(~0ull, 1), "^panic: integer overflow in 'u64 \\+ u64' at tests/host/lib/checked_test.cpp:[0-9]+:[0-9]+\n$");
    EXPECT_DEATH(sub_u32(1, 2), "^panic: integer overflow in 'u32 - u32' at tests/host/lib/checked_test.cpp:");
    EXPECT_DEATH(mul_u64(1ull << 40, 1ull << 40), "^panic: integer overflow in 'u64 \\* u64' at ");
}

TEST(CheckedDeath, SignedOverflowAndDivision) {
    EXPECT_DEATH(add_i64(limits<i64>::max, 1), "^panic: integer overflow in 'i64 \\+ i64' at ");
    EXPECT_DEATH(div_u64(7, 0), "^panic: division by zero in 'u64 / u64' at ");
    // The minimum i64 divided by -1 would give 2^63, which does not fit, so it is reported as
    // overflow and not as division by zero.
    EXPECT_DEATH(div_i64(limits<i64>::min, -1), "^panic: integer overflow in 'i64 / i64' at ");
}

TEST(CheckedDeath, NarrowingAndIndex) {
    EXPECT_DEATH(to_u8(256), "^panic: integer overflow casting 'u32' to 'u8' at ");
    EXPECT_DEATH(narrow<u16>(70000ull), "^panic: integer overflow casting 'u64' to 'u16' at tests/host/lib/checked_test.cpp:");
    // The value -1 is an i32 here, and any negative value fails a cast to u32.
    EXPECT_DEATH(narrow<u32>(-1), "^panic: integer overflow casting 'i32' to 'u32' at ");
    u64 table[4] = {1, 2, 3, 4};
    EXPECT_DEATH(pick(table, 4), "^panic: index out of bounds in ");
    EXPECT_DEATH(index_in(9, 9), "^panic: index out of bounds in ");
}

// The wrap_ helpers reduce modulo 2^N: 0xFFFFFFFF + 2 gives 1, and 0x10000 * 0x10000 = 2^32 gives
// 0. trunc keeps the low byte 0x34, and add_ok reports overflow as false.
TEST(Checked, InRangeValuesPass) {
    EXPECT_EQ(add_u64(~0ull - 1, 1), ~0ull);
    EXPECT_EQ(to_u8(255), 255);
    EXPECT_EQ(narrow<u8>(200u), 200);
    EXPECT_EQ(narrow<i8>(-128), -128);
    EXPECT_EQ(wrap_add<u32>(0xFFFFFFFFu, 2), 1u);
    EXPECT_EQ(wrap_sub<u64>(0, 1), ~0ull);
    EXPECT_EQ(wrap_mul<u32>(0x10000u, 0x10000u), 0u);
    EXPECT_EQ(trunc<u8>(0x1234u), 0x34);
    u64 out = 0;
    EXPECT_FALSE(add_ok<u64>(~0ull, 1, &out));
    EXPECT_TRUE(add_ok<u64>(1, 2, &out));
    EXPECT_EQ(out, 3u);
}
