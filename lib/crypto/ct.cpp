#include "lib/crypto/ct.hpp"

namespace ct {

u64 equal(const u8* a, const u8* b, u64 n) {
    u32 acc = 0;
    for (u64 i = 0; i < n; ++i) acc |= static_cast<u32>(a[i] ^ b[i]);
    // acc is at most 0xFF, so acc + 0xFF reaches bit 8 exactly when acc is not 0.
    return ((wrap_add(acc, 0xFFu) >> 8) ^ 1u) & 1u;
}

}  // namespace ct
