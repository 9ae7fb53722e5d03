// Clearing secrets: volatile stores, so the compiler cannot drop the clearing
// of a buffer that is never read again.
#pragma once
#include "kernel/lib/types.hpp"

namespace crypto {

// Eight bytes a store where it can: a byte at a time, wiping a vector
// routine's kilobyte of state cost as much as the routine itself.
inline void wipe(void* p, u64 n) {
    using word = u64 __attribute__((may_alias, aligned(1)));
    volatile u8* v = static_cast<volatile u8*>(p);
    u64 i = 0;
    for (; n - i >= 8; i += 8) *reinterpret_cast<volatile word*>(v + i) = 0;
    for (; i < n; ++i) v[i] = 0;
}

// The same for an array of words, a word at a time: byte stores into an
// array of words make the compiler keep the words as bytes even in the
// hot loop before the wipe.
template <typename T, u64 N> inline void wipe_words(T (&a)[N]) {
    volatile T* v = a;
    for (u64 i = 0; i < N; ++i) v[i] = 0;
}

}  // namespace crypto
