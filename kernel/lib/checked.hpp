// Checked-by-default arithmetic. The compiler's integer checks catch plain
// operators; the helpers here are for the two explicit cases: arithmetic that
// is meant to wrap (hashes, ciphers, CRCs, sequence numbers, TSC deltas) and
// explicit narrowing, which must still refuse to lose bits.
#pragma once
#include "kernel/lib/types.hpp"

extern "C" [[noreturn]] void vesk_panic(const char* text, u32 len);

namespace checked {

struct Where {
    const char* file;
    u32 line;
    u32 column;
};

constexpr Where here(const char* file = __builtin_FILE(), u32 line = __builtin_LINE(),
                     u32 column = __builtin_COLUMN()) {
    return Where{file, line, column};
}

// Short spelling of an integer type for panic texts ("u64", "i32" ...).
template <typename T> constexpr const char* type_name() {
    constexpr bool s = limits<T>::is_signed;
    if constexpr (sizeof(T) == 1) return s ? "i8" : "u8";
    else if constexpr (sizeof(T) == 2) return s ? "i16" : "u16";
    else if constexpr (sizeof(T) == 4) return s ? "i32" : "u32";
    else return s ? "i64" : "u64";
}

[[noreturn]] void overflow(const char* type, const char* op, Where w);
[[noreturn]] void cast_failed(const char* from, const char* to, Where w);
[[noreturn]] void index_failed(u64 index, u64 size, Where w);
[[noreturn]] void div_zero(const char* type, const char* op, Where w);

template <typename To, typename From> constexpr bool fits(From v) {
    if constexpr (limits<From>::is_signed && !limits<To>::is_signed) {
        if (v < 0) return false;
        return static_cast<unsigned long long>(v) <= static_cast<unsigned long long>(limits<To>::max);
    } else if constexpr (!limits<From>::is_signed && limits<To>::is_signed) {
        return static_cast<unsigned long long>(v) <= static_cast<unsigned long long>(limits<To>::max);
    } else {
        return v >= limits<To>::min && v <= limits<To>::max;
    }
}

}  // namespace checked

// Explicit narrowing that refuses to lose bits.
template <typename To, typename From>
constexpr To narrow(From v, checked::Where w = checked::here()) {
    if (!checked::fits<To>(v))
        checked::cast_failed(checked::type_name<From>(), checked::type_name<To>(), w);
    return static_cast<To>(v);
}

// Explicit truncation: keeps the low bits on purpose (byte extraction, wire formats).
template <typename To, typename From> constexpr To trunc(From v) {
    return static_cast<To>(v);
}

// Arithmetic meant to wrap modulo 2^N.
template <typename T> constexpr T wrap_add(T a, T b) {
    T r;
    __builtin_add_overflow(a, b, &r);
    return r;
}
template <typename T> constexpr T wrap_sub(T a, T b) {
    T r;
    __builtin_sub_overflow(a, b, &r);
    return r;
}
template <typename T> constexpr T wrap_mul(T a, T b) {
    T r;
    __builtin_mul_overflow(a, b, &r);
    return r;
}
template <typename T> constexpr T wrap_neg(T a) { return wrap_sub<T>(T(0), a); }

// Checked operations with an explicit result: false instead of a panic, for
// sums that come from outside (ring 3, disk, network) and must be refused.
template <typename T> constexpr bool add_ok(T a, T b, T* out) { return !__builtin_add_overflow(a, b, out); }
template <typename T> constexpr bool sub_ok(T a, T b, T* out) { return !__builtin_sub_overflow(a, b, out); }
template <typename T> constexpr bool mul_ok(T a, T b, T* out) { return !__builtin_mul_overflow(a, b, out); }

// Bounds-checked index for pointer-based tables the compiler cannot see.
inline u64 index_in(u64 i, u64 size, checked::Where w = checked::here()) {
    if (i >= size) checked::index_failed(i, size, w);
    return i;
}
