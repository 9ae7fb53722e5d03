/*
 * Exercises the kstate accessors on a fake kernel-data block and on plain host memory. It covers
 * full-width add, get and set at offsets, zero-extending narrow reads and writes, the panic when
 * base plus offset passes the top of u64, and the mode bit set. The errno_ helpers for negated
 * codes and error detection are checked as well.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "tests/host/fake/kdata.hpp"

TEST(Kstate, AddReturnsTheNewValue) {
    fake::Kdata k;
    // add returns the value after the addition, so adding 0 reads the current value back.
    EXPECT_EQ(kstate::add(k.kd(), 0x40, 1), 1u);
    EXPECT_EQ(kstate::add(k.kd(), 0x40, 0), 1u);
    EXPECT_EQ(kstate::get(k.kd(), 0x40), 1u);
    kstate::set(k.kd(), 0x48, 0x1122334455667788ull);
    EXPECT_EQ(kstate::get(k.kd(), 0x48), 0x1122334455667788ull);
}

TEST(Kstate, NarrowReadsZeroExtend) {
    u8 bytes[8] = {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
    u64 base = reinterpret_cast<u64>(bytes);
    // The byte 0x80 reads as 128 and four 0xFF bytes as 4294967295, so narrow reads are not
    // sign-extended. get16 takes the bytes in little-endian order, giving 0xFF80.
    EXPECT_EQ(kstate::get8(base), 128u);
    EXPECT_EQ(kstate::get32(base + 1), 4294967295u);
    EXPECT_EQ(kstate::get16(base), 0xFF80u);
    // Only the low byte of 0x1AB is written.
    kstate::set8(base + 5, 0x1AB);
    EXPECT_EQ(bytes[5], 0xAB);
}

TEST(KstateDeath, AddressOverflowStopsInsteadOfWrapping) {
    // ~0 - 3 plus the offset 8 passes the top of the u64 range. The address sum must panic with
    // its source location instead of reading from a wrapped address.
    EXPECT_DEATH(kstate::get(~0ull - 3, 8), "^panic: integer overflow in 'u64 \\+ u64' at kernel/lib/kstate.hpp:[0-9]+:[0-9]+\n$");
    EXPECT_DEATH(kstate::set(~0ull, 1, 0), "^panic: integer overflow in 'u64 \\+ u64' at kernel/lib/kstate.hpp:");
}

TEST(KstateDeath, AddOnlyCountsUpAndStoresBeforeStopping) {
    // Shared with the child, so the parent sees what the child stored before it stopped.
    auto* word = static_cast<u64*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(word, MAP_FAILED);
    *word = 5;
    EXPECT_DEATH(kstate::add(reinterpret_cast<u64>(word), 0, ~0ull),
                 "^panic: integer overflow in 'u64 \\+ u64' at kernel/lib/kstate.cpp:");
    // The child stored 5 + ~0, which wraps to 4, before the panic. add therefore writes its result
    // before it stops.
    EXPECT_EQ(*word, 4u);
    munmap(word, 4096);
}

TEST(Kstate, ModeBits) {
    fake::Kdata k;
    EXPECT_FALSE(kstate::mode_on(k.kd(), 64));
    kstate::mode_add(k.kd(), 64);
    kstate::mode_add(k.kd(), 1080);
    EXPECT_TRUE(kstate::mode_on(k.kd(), 64));
    EXPECT_TRUE(kstate::mode_on(k.kd(), 1080));
    // Bit 64 lands in word 1 as its bit 0. Bit 1080 lands in word 16 (1080 / 64) as bit 56 (1080 %
    // 64).
    EXPECT_EQ(kstate::mode_word(k.kd(), 1), 1u);
    EXPECT_EQ(kstate::mode_word(k.kd(), 16), 1ull << (1080 % 64));
}

TEST(Errno, NegAndIsError) {
    EXPECT_EQ(errno_::neg(5), static_cast<u64>(-5));
    EXPECT_EQ(errno_::neg(0), 0u);
    // is_error accepts the values -1 down to -4095 read as u64. -4096, 0 and ordinary positive
    // values are not errors.
    EXPECT_TRUE(errno_::is_error(static_cast<u64>(-1)));
    EXPECT_TRUE(errno_::is_error(static_cast<u64>(-4095)));
    EXPECT_FALSE(errno_::is_error(static_cast<u64>(-4096)));
    EXPECT_FALSE(errno_::is_error(0));
    EXPECT_FALSE(errno_::is_error(12345));
}
