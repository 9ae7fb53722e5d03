// Clearing secrets: volatile stores, so the compiler cannot drop the clearing
// of a buffer that is never read again.
#pragma once
#include "kernel/lib/types.hpp"

namespace crypto {

inline void wipe(void* p, u64 n) {
    volatile u8* v = static_cast<volatile u8*>(p);
    for (u64 i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace crypto
