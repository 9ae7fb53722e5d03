// a x b / d with the product held in 128 bits, for figures whose product of
// a count and a scale may pass 2^64 (cycles x 1000, bytes x 1000000). The
// quotient saturates at the largest u64; d of 0 gives 0.
#pragma once
#include "kernel/lib/checked.hpp"
#include "kernel/lib/types.hpp"

namespace muldiv {

inline u64 mul_div(u64 a, u64 b, u64 d) {
    if (d == 0) return 0;
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    u64 hi = static_cast<u64>(p >> 64), lo = static_cast<u64>(p);
    if (hi == 0) return lo / d;
    if (hi >= d) return ~0ull;
    // Long division of hi:lo by d, one bit at a time; hi < d keeps the
    // quotient within 64 bits and the remainder below d.
    u64 q = 0, r = hi;
    for (int i = 63; i >= 0; --i) {
        bool top = (r >> 63) != 0;
        r = r << 1 | (lo >> i & 1);
        q <<= 1;
        if (top || r >= d) {
            r = wrap_sub(r, d);  // with the top bit the true value passed 2^64
            q |= 1;
        }
    }
    return q;
}

}  // namespace muldiv
