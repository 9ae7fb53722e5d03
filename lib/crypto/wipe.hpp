// Clearing secrets: volatile stores, so the compiler cannot drop the clearing
// of a buffer that is never read again.
#pragma once
#include "kernel/lib/types.hpp"

namespace crypto {

inline void wipe(void* p, u64 n) {
    volatile u8* v = static_cast<volatile u8*>(p);
    for (u64 i = 0; i < n; ++i) v[i] = 0;
}

// The same for an array of words, a word at a time: byte stores into an
// array of words make the compiler keep the words as bytes even in the
// hot loop before the wipe.
template <typename T, u64 N> inline void wipe_words(T (&a)[N]) {
    volatile T* v = a;
    for (u64 i = 0; i < N; ++i) v[i] = 0;
}

}  // namespace crypto
