#include "lib/crypto/sha256.hpp"

#include <immintrin.h>

#include "kernel/lib/checked.hpp"
#include "lib/crypto/cpufeat.hpp"
#include "lib/crypto/sha2.hpp"
#include "lib/crypto/shani.hpp"
#include "lib/crypto/wipe.hpp"

namespace sha256 {
namespace {


constexpr u32 H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// 0 undecided (behaves as allowed), 1 allowed, 2 forbidden.
u64 shani_choice;

inline u32 ror(u32 x, u32 n) { return __builtin_rotateright32(x, n); }

inline u32 load_be32(const u8* p) {
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void store_be32(u8* p, u32 v) {
    v = __builtin_bswap32(v);
    __builtin_memcpy(p, &v, 4);
}

inline void store_be64(u8* p, u64 v) {
    v = __builtin_bswap64(v);
    __builtin_memcpy(p, &v, 8);
}

[[gnu::always_inline]] inline u32 add(u32 a, u32 b) { return wrap_add(a, b); }

struct Sigmas {
    using Word = u32;
    static constexpr u32 S0[3] = {2, 13, 22}, S1[3] = {6, 11, 25}, s0[3] = {7, 18, 3}, s1[3] = {17, 19, 10};
};

[[gnu::always_inline]] inline void blocks_body(sha256_state* st, const u8* p, u64 blocks) {
    u32 h[8], v[8], w[16];
    for (u32 i = 0; i < 8; ++i) h[i] = narrow<u32>(st->h[i]);
    for (; blocks > 0; --blocks, p += BLOCK) {
        for (u32 i = 0; i < 8; ++i) v[i] = h[i];
        for (u32 i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
        sha2::rounds16<Sigmas, false>(v, w, ROUND_K);
        // Unrolled, so that every round's constant has a fixed address.
#pragma clang loop unroll(full)
        for (u32 t = 16; t < 64; t += 16) sha2::rounds16<Sigmas, true>(v, w, ROUND_K + t);
        for (u32 i = 0; i < 8; ++i) h[i] = add(h[i], v[i]);
    }
    for (u32 i = 0; i < 8; ++i) st->h[i] = h[i];
    crypto::wipe_words(w);
    crypto::wipe_words(v);
    crypto::wipe_words(h);
}

void blocks_plain(sha256_state* st, const u8* p, u64 blocks) { blocks_body(st, p, blocks); }

// The same code where the rotations may be rorx, which leaves its source
// alone and so saves the copies the two-operand rotate needs.
__attribute__((target("bmi2"))) void blocks_bmi2(sha256_state* st, const u8* p, u64 blocks) {
    blocks_body(st, p, blocks);
}

#define SHA256_SSE2 __attribute__((target("sse2"), always_inline)) inline

template <int N> SHA256_SSE2 __m128i ror4(__m128i x) {
    return _mm_or_si128(_mm_srli_epi32(x, N), _mm_slli_epi32(x, 32 - N));
}

template <int A, int B, int S> SHA256_SSE2 __m128i sigma(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(ror4<A>(x), ror4<B>(x)), _mm_srli_epi32(x, S));
}

// Words t..t+3 of the schedule from the window x0..x3 (sixteen words, the
// oldest four in x0), into x0, with K + W for them into kw.
SHA256_SSE2 void sched4(__m128i& x0, __m128i x1, __m128i x2, __m128i x3, u32* kw, u32 t) {
    __m128i w15 = _mm_or_si128(_mm_srli_si128(x0, 4), _mm_slli_si128(x1, 12));
    __m128i w7 = _mm_or_si128(_mm_srli_si128(x2, 4), _mm_slli_si128(x3, 12));
    __m128i sum = _mm_add_epi32(_mm_add_epi32(x0, w7), sigma<7, 18, 3>(w15));
    // Words t - 2 and t - 1 moved to lanes 0 and 1, zeros above (sigma1 of
    // 0 is 0), give t and t + 1; those moved to lanes 2 and 3 give the rest.
    __m128i older = _mm_srli_si128(x3, 8);
    sum = _mm_add_epi32(sum, sigma<17, 19, 10>(older));
    __m128i newer = _mm_slli_si128(sum, 8);
    sum = _mm_add_epi32(sum, sigma<17, 19, 10>(newer));
    x0 = sum;
    _mm_store_si128(reinterpret_cast<__m128i*>(kw + t),
                    _mm_add_epi32(sum, _mm_load_si128(reinterpret_cast<const __m128i*>(ROUND_K + t))));
}

// The schedule in vector registers, four words before every four rounds of
// the group ahead: it runs on the vector units beside the rounds, which
// only add K + W from memory.
SHA256_SSE2 void vector_body(sha256_state* st, const u8* p, u64 blocks) {
    u32 h[8], v[8];
    alignas(16) u32 kw[64];
    alignas(16) u32 w[16];
    for (u32 i = 0; i < 8; ++i) h[i] = narrow<u32>(st->h[i]);
    for (; blocks > 0; --blocks, p += BLOCK) {
        for (u32 i = 0; i < 8; ++i) v[i] = h[i];
        for (u32 i = 0; i < 16; ++i) {
            w[i] = load_be32(p + 4 * i);
            kw[i] = add(w[i], ROUND_K[i]);
        }
        __m128i x[4];
        for (u32 j = 0; j < 4; ++j) x[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(w + 4 * j));
        u32 bc = v[1] ^ v[2];
#pragma clang loop unroll(full)
        for (u32 g = 0; g < 4; ++g) {
#pragma clang loop unroll(full)
            for (u32 q = 0; q < 4; ++q) {
                if (g < 3) sched4(x[q], x[(q + 1) & 3], x[(q + 2) & 3], x[(q + 3) & 3], kw, 16 * (g + 1) + 4 * q);
                sha2::quarter<Sigmas>(v, kw + 16 * g + 4 * q, q, bc);
            }
        }
        for (u32 i = 0; i < 8; ++i) h[i] = add(h[i], v[i]);
    }
    for (u32 i = 0; i < 8; ++i) st->h[i] = h[i];
    crypto::wipe_words(kw);
    crypto::wipe_words(w);
    crypto::wipe_words(v);
    crypto::wipe_words(h);
}

__attribute__((target("sse2"))) void blocks_vector(sha256_state* st, const u8* p, u64 blocks) {
    vector_body(st, p, blocks);
}

__attribute__((target("sse2,bmi2"))) void blocks_vector_bmi2(sha256_state* st, const u8* p, u64 blocks) {
    vector_body(st, p, blocks);
}

#define SHA256_AVX2 __attribute__((target("avx2,bmi2"), always_inline)) inline

template <int N> SHA256_AVX2 __m256i ror8(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}

template <int A, int B, int S> SHA256_AVX2 __m256i sigma8(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(ror8<A>(x), ror8<B>(x)), _mm256_srli_epi32(x, S));
}

// sigma1 of the two words held each twice, as w:w in a 64-bit lane (from
// words t-2, t-1 or t, t+1): a 64-bit shift of w:w is a rotation of w in
// the low half, so the small sigma takes five operations, not nine. The
// results are in words 0 and 2 of each half.
SHA256_AVX2 __m256i sigma1_pairs(__m256i ww) {
    __m256i s = _mm256_xor_si256(_mm256_srli_epi32(ww, 10), _mm256_srli_epi64(ww, 17));
    return _mm256_xor_si256(s, _mm256_srli_epi64(ww, 19));
}

// K[t..t+3] in both halves.
SHA256_AVX2 __m256i k_twice(u32 t) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(ROUND_K + t)));
}

// sched4 for two blocks at once, the first block's words in the low half of
// every register and the second's in the high half (alignr and the
// shuffles work within each half). K + W of words t..t+3 goes to kw + 2t,
// the first block's four before the second's.
SHA256_AVX2 void sched8(__m256i& x0, __m256i x1, __m256i x2, __m256i x3, u32* kw, u32 t) {
    __m256i w15 = _mm256_alignr_epi8(x1, x0, 4);
    __m256i w7 = _mm256_alignr_epi8(x3, x2, 4);
    __m256i sum = _mm256_add_epi32(_mm256_add_epi32(x0, w7), sigma8<7, 18, 3>(w15));
    const __m256i low = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9,
                                         10, 11, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i high = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1,
                                          -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11);
    sum = _mm256_add_epi32(sum, _mm256_shuffle_epi8(sigma1_pairs(_mm256_shuffle_epi32(x3, 0xFA)), low));
    sum = _mm256_add_epi32(sum, _mm256_shuffle_epi8(sigma1_pairs(_mm256_shuffle_epi32(sum, 0x50)), high));
    x0 = sum;
    _mm256_store_si256(reinterpret_cast<__m256i*>(kw + 2 * t), _mm256_add_epi32(sum, k_twice(t)));
}

// Two blocks at a time: the first block's rounds run beside the schedule
// of both, the second's only add the K + W already there, so the vector
// work per block is halved. An odd last block takes the one-block code.
SHA256_AVX2 void pair_body(sha256_state* st, const u8* p, u64 blocks) {
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                                          4, 11, 10, 9, 8, 15, 14, 13, 12);
    u32 h[8], v[8];
    alignas(32) u32 kw[128];
    for (u32 i = 0; i < 8; ++i) h[i] = narrow<u32>(st->h[i]);
    for (; blocks >= 2; blocks -= 2, p += 2 * BLOCK) {
        __m256i x[4];
        for (u32 j = 0; j < 4; ++j) {
            __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
            __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + BLOCK + 16 * j));
            x[j] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), swap);
            _mm256_store_si256(reinterpret_cast<__m256i*>(kw + 8 * j), _mm256_add_epi32(x[j], k_twice(4 * j)));
        }
        for (u32 i = 0; i < 8; ++i) v[i] = h[i];
        u32 bc = v[1] ^ v[2];
#pragma clang loop unroll(full)
        for (u32 g = 0; g < 4; ++g) {
#pragma clang loop unroll(full)
            for (u32 q = 0; q < 4; ++q) {
                if (g < 3) sched8(x[q], x[(q + 1) & 3], x[(q + 2) & 3], x[(q + 3) & 3], kw, 16 * (g + 1) + 4 * q);
                sha2::quarter<Sigmas>(v, kw + 2 * (16 * g + 4 * q), q, bc);
            }
        }
        for (u32 i = 0; i < 8; ++i) h[i] = add(h[i], v[i]), v[i] = h[i];
        bc = v[1] ^ v[2];
#pragma clang loop unroll(full)
        for (u32 r = 0; r < 64; r += 4) sha2::quarter<Sigmas>(v, kw + 2 * r + 4, r / 4 % 4, bc);
        for (u32 i = 0; i < 8; ++i) h[i] = add(h[i], v[i]);
    }
    for (u32 i = 0; i < 8; ++i) st->h[i] = h[i];
    crypto::wipe_words(kw);
    crypto::wipe_words(v);
    crypto::wipe_words(h);
    if (blocks > 0) vector_body(st, p, blocks);
}

// With AVX2 two blocks share the vector schedule; the one-block code takes
// AVX's three-operand forms, which spare the copies the shifts of the
// rotations need otherwise.
__attribute__((target("avx2,bmi2"))) void blocks_avx2_bmi2(sha256_state* st, const u8* p, u64 blocks) {
    pair_body(st, p, blocks);
}

// The vector schedule only where the vector state may be used now (in a
// kernel: inside its FPU section); every path gives the same words.
void portable_blocks(sha256_state* st, const u8* p, u64 blocks) {
    bool vec = cpufeat::vectors_now();
    if (vec && cpufeat::vectors() == 2 && cpufeat::bmi2()) blocks_avx2_bmi2(st, p, blocks);
    else if (vec && cpufeat::bmi2()) blocks_vector_bmi2(st, p, blocks);
    else if (vec) blocks_vector(st, p, blocks);
    else if (cpufeat::bmi2()) blocks_bmi2(st, p, blocks);
    else blocks_plain(st, p, blocks);
}

// The path is chosen once per call; both give the same chaining values.
void blocks(sha256_state* st, const u8* p, u64 n) {
    if (shani_on()) shani::hash_blocks(st, p, n);
    else portable_blocks(st, p, n);
}

}  // namespace

u32 kconst(u64 i) { return ROUND_K[i]; }

u32 rotr(u32 x, u64 n) {
    index_in(n, 33);
    return n == 32 ? x : ror(x, static_cast<u32>(n));
}

u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }

void use_shani(bool flag) { shani_choice = flag ? 1 : 2; }
bool shani_on() { return shani_choice != 2 && shani::usable(); }

sha256_state* sha256_new(sha256_state* st) {
    __builtin_memset(st, 0, sizeof *st);
    return st;
}

void begin(sha256_state* st) {
    for (u32 i = 0; i < 8; ++i) st->h[i] = H0[i];
    st->count = 0;
    st->total = 0;
    st->wraps = 0;
}

void compress(sha256_state* st, const u8 block[64]) { blocks(st, block, 1); }

// Whole blocks go straight from the caller's buffer when nothing is
// buffered; the digest is the same as feeding byte by byte.
void update(sha256_state* st, const u8* data, u64 len) {
    u64 count = index_in(st->count, BLOCK);
    u64 left = len;
    if (count > 0) {
        u64 take = left < BLOCK - count ? left : BLOCK - count;
        __builtin_memcpy(st->buf + count, data, take);
        count += take;
        data += take;
        left -= take;
        if (count == BLOCK) {
            blocks(st, st->buf, 1);
            count = 0;
        }
    }
    if (left >= BLOCK) {
        blocks(st, data, left / BLOCK);
        data += left - left % BLOCK;
        left %= BLOCK;
    }
    if (left > 0) {
        __builtin_memcpy(st->buf, data, left);
        count = left;
    }
    st->count = count;
    u64 total = wrap_add(st->total, len);
    if (total < st->total) st->wraps = wrap_add<u64>(st->wraps, 1);
    st->total = total;
}

void finish(sha256_state* st, u8 out[32]) {
    u64 bits = st->total << 3;
    u64 count = index_in(st->count, BLOCK);
    st->buf[count++] = 0x80;
    if (count > 56) {
        __builtin_memset(st->buf + count, 0, BLOCK - count);
        blocks(st, st->buf, 1);
        count = 0;
    }
    __builtin_memset(st->buf + count, 0, 56 - count);
    store_be64(st->buf + 56, bits);
    blocks(st, st->buf, 1);
    for (u32 i = 0; i < 8; ++i) store_be32(out + 4 * i, narrow<u32>(st->h[i]));
    crypto::wipe(st, sizeof *st);
}

void hash(const u8* data, u64 len, u8 out[32]) {
    sha256_state st;
    sha256_new(&st);
    begin(&st);
    update(&st, data, len);
    finish(&st, out);
}

void hmac(const u8* key, u64 key_len, const u8* data, u64 len, u8 out[32]) {
    u8 kb[BLOCK] = {}, pad[BLOCK], inner[DIGEST];
    if (key_len > BLOCK) hash(key, key_len, kb);
    else __builtin_memcpy(kb, key, key_len);
    sha256_state st;
    sha256_new(&st);
    for (u32 i = 0; i < BLOCK; ++i) pad[i] = kb[i] ^ 0x36;
    begin(&st);
    update(&st, pad, BLOCK);
    update(&st, data, len);
    finish(&st, inner);
    for (u32 i = 0; i < BLOCK; ++i) pad[i] = kb[i] ^ 0x5C;
    begin(&st);
    update(&st, pad, BLOCK);
    update(&st, inner, DIGEST);
    finish(&st, out);
    crypto::wipe(kb, sizeof kb);
    crypto::wipe(pad, sizeof pad);
    crypto::wipe(inner, sizeof inner);
}

}  // namespace sha256
