#include "lib/crypto/sha512.hpp"

#include <immintrin.h>

#include "kernel/lib/checked.hpp"
#include "lib/crypto/cpufeat.hpp"
#include "lib/crypto/sha2.hpp"
#include "lib/crypto/wipe.hpp"

namespace sha512 {
namespace {

alignas(16) constexpr u64 K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr u64 H0[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

inline u64 ror(u64 x, u32 n) { return __builtin_rotateright64(x, n); }

inline u64 load_be64(const u8* p) {
    u64 v;
    __builtin_memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void store_be64(u8* p, u64 v) {
    v = __builtin_bswap64(v);
    __builtin_memcpy(p, &v, 8);
}

[[gnu::always_inline]] inline u64 add(u64 a, u64 b) { return wrap_add(a, b); }

struct Sigmas {
    using Word = u64;
    static constexpr u32 S0[3] = {28, 34, 39}, S1[3] = {14, 18, 41}, s0[3] = {1, 8, 7}, s1[3] = {19, 61, 6};
};

// The schedule is kept as a rolling window of 16 words, so one block needs
// 128 bytes of stack instead of 640.
[[gnu::always_inline]] inline void blocks_body(u64 h[8], const u8* p, u64 blocks) {
    u64 w[16];
    u64 v[8];
    for (; blocks > 0; --blocks, p += BLOCK) {
        for (u32 i = 0; i < 8; ++i) v[i] = h[i];
        for (u32 i = 0; i < 16; ++i) w[i] = load_be64(p + 8 * i);
        sha2::rounds16<Sigmas, false>(v, w, K);
        for (u32 t = 16; t < 80; t += 16) sha2::rounds16<Sigmas, true>(v, w, K + t);
        for (u32 i = 0; i < 8; ++i) h[i] = add(h[i], v[i]);
    }
    crypto::wipe_words(w);
    crypto::wipe_words(v);
}

void blocks_portable(u64 h[8], const u8* p, u64 blocks) { blocks_body(h, p, blocks); }

// The same code where the rotations may be rorx, which leaves its source
// alone and so saves the copies the two-operand rotate needs.
__attribute__((target("bmi2"))) void blocks_bmi2(u64 h[8], const u8* p, u64 blocks) { blocks_body(h, p, blocks); }

#define SHA512_SSE2 __attribute__((target("sse2"), always_inline)) inline

template <int N> SHA512_SSE2 __m128i ror2(__m128i x) {
    return _mm_or_si128(_mm_srli_epi64(x, N), _mm_slli_epi64(x, 64 - N));
}

// The high word of a and the low word of b.
SHA512_SSE2 __m128i mid(__m128i a, __m128i b) {
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 1));
}

// Words t and t + 1 of the schedule into x[s] from the window of sixteen
// words in x (word pairs, the oldest in x[s]), K + W for them into kw. A
// pair that straddles two registers is put together by one shuffle.
SHA512_SSE2 void sched2(__m128i x[8], u32 s, u64* kw, u32 t) {
    __m128i w15 = mid(x[s], x[(s + 1) & 7]);
    __m128i w7 = mid(x[(s + 4) & 7], x[(s + 5) & 7]);
    __m128i w2 = x[(s + 7) & 7];
    __m128i s0 = _mm_xor_si128(_mm_xor_si128(ror2<1>(w15), ror2<8>(w15)), _mm_srli_epi64(w15, 7));
    __m128i s1 = _mm_xor_si128(_mm_xor_si128(ror2<19>(w2), ror2<61>(w2)), _mm_srli_epi64(w2, 6));
    x[s] = _mm_add_epi64(_mm_add_epi64(x[s], s0), _mm_add_epi64(w7, s1));
    _mm_store_si128(reinterpret_cast<__m128i*>(kw + t),
                    _mm_add_epi64(x[s], _mm_load_si128(reinterpret_cast<const __m128i*>(K + t))));
}

// The schedule in vector registers, two words before every two rounds of
// the group ahead: it runs on the vector units beside the rounds, which
// only add K + W from memory.
SHA512_SSE2 void vector_body(u64 h[8], const u8* p, u64 blocks) {
    alignas(16) u64 kw[80];
    alignas(16) u64 w[16];
    u64 v[8];
    for (; blocks > 0; --blocks, p += BLOCK) {
        for (u32 i = 0; i < 8; ++i) v[i] = h[i];
        for (u32 i = 0; i < 16; ++i) {
            w[i] = load_be64(p + 8 * i);
            kw[i] = add(w[i], K[i]);
        }
        __m128i x[8];
        for (u32 j = 0; j < 8; ++j) x[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(w + 2 * j));
        u64 bc = v[1] ^ v[2];
#pragma clang loop unroll(full)
        for (u32 g = 0; g < 5; ++g) {
#pragma clang loop unroll(full)
            for (u32 q = 0; q < 4; ++q) {
                if (g < 4) {
                    sched2(x, 2 * q, kw, 16 * (g + 1) + 4 * q);
                    sched2(x, 2 * q + 1, kw, 16 * (g + 1) + 4 * q + 2);
                }
                sha2::quarter<Sigmas>(v, kw + 16 * g + 4 * q, q, bc);
            }
        }
        for (u32 i = 0; i < 8; ++i) h[i] = add(h[i], v[i]);
    }
    crypto::wipe_words(w);
    crypto::wipe_words(kw);
    crypto::wipe_words(v);
}

__attribute__((target("sse2"))) void blocks_vector(u64 h[8], const u8* p, u64 blocks) { vector_body(h, p, blocks); }

__attribute__((target("sse2,bmi2"))) void blocks_vector_bmi2(u64 h[8], const u8* p, u64 blocks) {
    vector_body(h, p, blocks);
}

// With AVX the same vector code takes the three-operand forms, which spare
// the copies the shifts of the rotations need otherwise.
__attribute__((target("avx,bmi2"))) void blocks_avx_bmi2(u64 h[8], const u8* p, u64 blocks) {
    vector_body(h, p, blocks);
}

// The vector schedule only where the vector state may be used now (in a
// kernel: inside its FPU section); every path gives the same words.
void compress_blocks(u64 h[8], const u8* p, u64 blocks) {
    bool vec = cpufeat::vectors_now();
    if (vec && cpufeat::vectors() == 2 && cpufeat::bmi2()) blocks_avx_bmi2(h, p, blocks);
    else if (vec && cpufeat::bmi2()) blocks_vector_bmi2(h, p, blocks);
    else if (vec) blocks_vector(h, p, blocks);
    else if (cpufeat::bmi2()) blocks_bmi2(h, p, blocks);
    else blocks_portable(h, p, blocks);
}

}  // namespace

u64 kconst(u64 i) { return K[i]; }

u64 rotr(u64 x, u64 n) {
    index_in(n, 65);
    return n == 64 ? x : ror(x, static_cast<u32>(n));
}

u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }

sha512_state* sha512_new(sha512_state* st) {
    __builtin_memset(st, 0, sizeof *st);
    return st;
}

void begin(sha512_state* st) {
    for (u32 i = 0; i < 8; ++i) st->h[i] = H0[i];
    st->count = 0;
    st->total_lo = 0;
    st->total_hi = 0;
}

void compress(sha512_state* st, const u8 block[128]) { compress_blocks(st->h, block, 1); }

// Whole blocks go straight from the caller's buffer when nothing is
// buffered; the digest is the same as feeding byte by byte.
void update(sha512_state* st, const u8* data, u64 len) {
    u64 count = index_in(st->count, BLOCK);
    u64 left = len;
    if (count > 0) {
        u64 take = left < BLOCK - count ? left : BLOCK - count;
        __builtin_memcpy(st->buf + count, data, take);
        count += take;
        data += take;
        left -= take;
        if (count == BLOCK) {
            compress_blocks(st->h, st->buf, 1);
            count = 0;
        }
    }
    if (left >= BLOCK) {
        compress_blocks(st->h, data, left / BLOCK);
        data += left - left % BLOCK;
        left %= BLOCK;
    }
    if (left > 0) {
        __builtin_memcpy(st->buf, data, left);
        count = left;
    }
    st->count = count;
    u64 lo = wrap_add(st->total_lo, len);
    if (lo < st->total_lo) st->total_hi = wrap_add<u64>(st->total_hi, 1);
    st->total_lo = lo;
}

void finish(sha512_state* st, u8 out[64]) {
    u64 bits_hi = (st->total_hi << 3) | (st->total_lo >> 61);
    u64 bits_lo = st->total_lo << 3;
    u64 count = index_in(st->count, BLOCK);
    st->buf[count++] = 0x80;
    if (count > 112) {
        __builtin_memset(st->buf + count, 0, BLOCK - count);
        compress_blocks(st->h, st->buf, 1);
        count = 0;
    }
    __builtin_memset(st->buf + count, 0, 112 - count);
    store_be64(st->buf + 112, bits_hi);
    store_be64(st->buf + 120, bits_lo);
    compress_blocks(st->h, st->buf, 1);
    for (u32 i = 0; i < 8; ++i) store_be64(out + 8 * i, st->h[i]);
    crypto::wipe(st, sizeof *st);
}

void hash(const u8* data, u64 len, u8 out[64]) {
    sha512_state st;
    sha512_new(&st);
    begin(&st);
    update(&st, data, len);
    finish(&st, out);
}

}  // namespace sha512
