// Fixed-width integer names used throughout the kernel. Built from the
// compiler's own macros so the kernel needs no C library header.
#pragma once

using u8 = __UINT8_TYPE__;
using u16 = __UINT16_TYPE__;
using u32 = __UINT32_TYPE__;
using u64 = __UINT64_TYPE__;
using i8 = __INT8_TYPE__;
using i16 = __INT16_TYPE__;
using i32 = __INT32_TYPE__;
using i64 = __INT64_TYPE__;
using usize = __SIZE_TYPE__;
using uptr = __UINTPTR_TYPE__;

// kdata base address, handed to nearly every kernel function.
using Kd = u64;

template <typename T> struct limits;
#define VESK_LIMITS(T, LO, HI)                                                 \
    template <> struct limits<T> {                                             \
        static constexpr T min = LO;                                           \
        static constexpr T max = HI;                                           \
        static constexpr bool is_signed = (T)(-1) < (T)0;                      \
    };
VESK_LIMITS(u8, 0, 0xFF)
VESK_LIMITS(u16, 0, 0xFFFF)
VESK_LIMITS(u32, 0, 0xFFFFFFFFu)
VESK_LIMITS(unsigned long, 0, 0xFFFFFFFFFFFFFFFFul)
VESK_LIMITS(unsigned long long, 0, 0xFFFFFFFFFFFFFFFFull)
VESK_LIMITS(i8, -128, 127)
VESK_LIMITS(i16, -32768, 32767)
VESK_LIMITS(i32, -2147483647 - 1, 2147483647)
VESK_LIMITS(long, -9223372036854775807l - 1, 9223372036854775807l)
VESK_LIMITS(long long, -9223372036854775807ll - 1, 9223372036854775807ll)
VESK_LIMITS(char, (char)-128, (char)127)
#undef VESK_LIMITS
