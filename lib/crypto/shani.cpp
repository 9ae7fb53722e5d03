/*
 * Compresses whole 64-byte SHA-256 blocks with the x86 SHA instructions into a sha256_state's
 * chaining values. hash_blocks moves the eight words into the two-register layout through
 * zustand_ein, runs sixteen groups of four rounds per block while four registers roll the message
 * schedule forward, adds the block's starting values back, and writes the words out through
 * zustand_aus. set_cpuid fills the two file-level words that usable reads.
 */
#include "lib/crypto/shani.hpp"

#include <immintrin.h>

#include "kernel/lib/checked.hpp"
#include "lib/crypto/sha256.hpp"
#include "lib/crypto/wipe.hpp"

#define SHANI_FN __attribute__((target("sha,sse4.1")))
#define SHANI_INLINE __attribute__((target("sha,sse4.1"), always_inline)) inline

namespace shani {
namespace {

u32 cpu_max_leaf;
u32 cpu_leaf7_ebx;

// Turns the big-endian message words around within each 32-bit lane.
alignas(16) constexpr u8 BSWAP[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};

SHANI_INLINE __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
SHANI_INLINE void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Four rounds: the low two words of k+w go to the first double round, the
// high two to the second.
SHANI_INLINE void rounds4(__m128i& abef, __m128i& cdgh, __m128i w, u32 g) {
    __m128i kw = _mm_add_epi32(w, load(&sha256::ROUND_K[4 * g]));
    // Each rnds2 returns the new A B E F, and its old A B E F becomes the next C D G H. So the
    // first result goes into cdgh, and the second call runs with the roles exchanged. After both
    // calls each variable again holds what its name says.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(kw, 0x0E));
}

}  // namespace

void set_cpuid(u32 max_leaf, u32 leaf7_ebx) {
    cpu_max_leaf = max_leaf;
    cpu_leaf7_ebx = leaf7_ebx;
}

// This stays false until set_cpuid runs, since both words start at zero; the leaf-7 word counts
// only when the CPU reports leaf 7.
bool usable() { return cpu_max_leaf >= 7 && (cpu_leaf7_ebx >> 29 & 1) != 0; }

void zustand_ein(const sha256_state* st, u8 cdgh[16], u8 abef[16]) {
    u32 c[4] = {narrow<u32>(st->h[7]), narrow<u32>(st->h[6]), narrow<u32>(st->h[3]), narrow<u32>(st->h[2])};
    u32 a[4] = {narrow<u32>(st->h[5]), narrow<u32>(st->h[4]), narrow<u32>(st->h[1]), narrow<u32>(st->h[0])};
    __builtin_memcpy(cdgh, c, 16);
    __builtin_memcpy(abef, a, 16);
}

void zustand_aus(sha256_state* st, const u8 cdgh[16], const u8 abef[16]) {
    u32 c[4], a[4];
    __builtin_memcpy(c, cdgh, 16);
    __builtin_memcpy(a, abef, 16);
    st->h[7] = c[0], st->h[6] = c[1], st->h[3] = c[2], st->h[2] = c[3];
    st->h[5] = a[0], st->h[4] = a[1], st->h[1] = a[2], st->h[0] = a[3];
}

SHANI_FN void hash_blocks(sha256_state* st, const u8* data, u64 count) {
    // An empty run leaves the state untouched and skips the loads and the wipe.
    if (count == 0) return;
    u8 v[2][16];
    zustand_ein(st, v[0], v[1]);
    __m128i cdgh = load(v[0]), abef = load(v[1]);
    const __m128i mask = load(BSWAP);
    for (; count > 0; --count, data += 64) {
        const __m128i abef0 = abef, cdgh0 = cdgh;
        // m[g % 4] holds message words 4g .. 4g+3 of the current group.
        __m128i m[4];
        for (u32 g = 0; g < 4; ++g) {
            m[g] = _mm_shuffle_epi8(load(data + 16 * g), mask);
            rounds4(abef, cdgh, m[g], g);
        }
#pragma clang loop unroll(full)
        for (u32 g = 4; g < 16; ++g) {
            // For t = 4g..4g+3, msg1 gives W[t-16] + σ0(W[t-15]). The alignr adds W[t-7]..W[t-4],
            // taken across the two previous groups, and msg2 adds σ1 of the words two back.
            __m128i w = _mm_sha256msg1_epu32(m[g % 4], m[(g + 1) % 4]);
            w = _mm_add_epi32(w, _mm_alignr_epi8(m[(g + 3) % 4], m[(g + 2) % 4], 4));
            m[g % 4] = _mm_sha256msg2_epu32(w, m[(g + 3) % 4]);
            rounds4(abef, cdgh, m[g % 4], g);
        }
        abef = _mm_add_epi32(abef, abef0);
        cdgh = _mm_add_epi32(cdgh, cdgh0);
    }
    store(v[0], cdgh);
    store(v[1], abef);
    zustand_aus(st, v[0], v[1]);
    crypto::wipe(v, sizeof v);
}

}  // namespace shani
