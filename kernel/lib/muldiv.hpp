// a * b / c with a 128-bit product, for rates and time conversions whose
// product outgrows 64 bits after long uptimes. The kernel has no 128-bit
// division routine, so the quotient is formed a bit at a time.
#pragma once
#include "kernel/lib/checked.hpp"
#include "kernel/lib/types.hpp"

// floor(a * b / c); the largest u64 when the quotient does not fit, 0 when c is 0.
constexpr u64 mul_div(u64 a, u64 b, u64 c) {
    if (c == 0) return 0;
    using u128 = unsigned __int128;
    u128 p = static_cast<u128>(a) * b;
    u64 hi = static_cast<u64>(p >> 64), lo = static_cast<u64>(p);
    if (hi == 0) return lo / c;
    if (hi >= c) return ~0ull;
    // Long division of hi:lo by c; the remainder stays below c throughout.
    u64 q = 0, r = hi;
    for (int i = 63; i >= 0; --i) {
        bool carry = (r >> 63) != 0;
        r = ((r & ~(1ull << 63)) << 1) | ((lo >> i) & 1);
        q <<= 1;
        if (carry || r >= c) {
            r = wrap_sub(r, c);  // with the carry, the true value is r + 2^64
            q |= 1;
        }
    }
    return q;
}
