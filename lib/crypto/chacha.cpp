#include "lib/crypto/chacha.hpp"

#include <immintrin.h>

#include "kernel/lib/checked.hpp"
#include "lib/crypto/cpufeat.hpp"
#include "lib/crypto/ct.hpp"
#include "lib/crypto/wipe.hpp"

namespace chacha {
namespace {

constexpr u32 SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
using u128 = unsigned __int128;

// Poly1305 in base 2^64: h = h0 + h1 2^64 + h2 2^128, kept below about
// 2^130 + 2^66 between blocks. The products of 64-bit values never exceed
// 128 bits; the wrapping forms only keep overflow checks, which would
// branch on secret values, away.
[[gnu::always_inline]] inline u128 mul(u64 a, u64 b) { return wrap_mul(u128{a}, u128{b}); }
[[gnu::always_inline]] inline u128 add(u128 a, u128 b) { return wrap_add(a, b); }
[[gnu::always_inline]] inline u64 lo(u128 v) { return static_cast<u64>(v); }
[[gnu::always_inline]] inline u64 hi(u128 v) { return static_cast<u64>(v >> 64); }

inline u64 le64(const u8* p) {
    u64 v;
    __builtin_memcpy(&v, p, 8);  // x86-64 is little-endian
    return v;
}

// The accumulator and the key's r while blocks go in: registers, not the
// state, between blocks.
struct poly_regs {
    u64 r0, r1, s1, h0, h1, h2;
};

[[gnu::always_inline]] inline poly_regs poly_load(const poly1305_state* st) {
    return {st->r[0], st->r[1], st->r[2], st->h[0], st->h[1], st->h[2]};
}

[[gnu::always_inline]] inline void poly_store(poly1305_state* st, const poly_regs& q) {
    st->h[0] = q.h0;
    st->h[1] = q.h1;
    st->h[2] = q.h2;
}

// h := (h + m + hibit 2^128) r for one 16-byte block, reduced only as far
// as 2^130 == 5 lets it fold without a branch or a full carry chain.
[[gnu::always_inline]] inline void poly_step(poly_regs& q, const u8* p, u64 hibit) {
    const u64 r0 = q.r0, r1 = q.r1, s1 = q.s1;
    u64 h0 = q.h0, h1 = q.h1, h2 = q.h2;
    u128 t = add(u128{h0}, u128{le64(p)});
    h0 = lo(t);
    t = add(add(u128{h1}, u128{le64(p + 8)}), u128{hi(t)});
    h1 = lo(t);
    h2 = wrap_add(wrap_add(h2, hi(t)), hibit);
    // r1 is a multiple of 4, so h1 r1 2^128 == h1 s1 with s1 = 5 r1 / 4.
    u128 d0 = add(mul(h0, r0), mul(h1, s1));
    u128 d1 = add(add(mul(h0, r1), mul(h1, r0)), u128{wrap_mul(h2, s1)});
    u64 d2 = wrap_mul(h2, r0);
    d1 = add(d1, u128{hi(d0)});
    d2 = wrap_add(d2, hi(d1));
    // Fold the bits from 2^130 up back in, times 5.
    u64 c = wrap_add(d2 >> 2, d2 & ~u64{3});
    t = add(u128{lo(d0)}, u128{c});
    h0 = lo(t);
    t = add(u128{lo(d1)}, u128{hi(t)});
    h1 = lo(t);
    h2 = wrap_add(d2 & 3, hi(t));
    q.h0 = h0;
    q.h1 = h1;
    q.h2 = h2;
}

void poly_blocks(poly1305_state* st, const u8* p, u64 blocks, u64 hibit) {
    poly_regs q = poly_load(st);
    for (; blocks > 0; --blocks, p += 16) poly_step(q, p, hibit);
    poly_store(st, q);
}

[[gnu::always_inline]] inline void qr(u32& a, u32& b, u32& c, u32& d) {
    a = wrap_add(a, b);
    d = __builtin_rotateleft32(d ^ a, 16);
    c = wrap_add(c, d);
    b = __builtin_rotateleft32(b ^ c, 12);
    a = wrap_add(a, b);
    d = __builtin_rotateleft32(d ^ a, 8);
    c = wrap_add(c, d);
    b = __builtin_rotateleft32(b ^ c, 7);
}

void setup(u32 x[16], const u8 key[32], u32 counter, const u8 nonce[12]) {
    for (u32 i = 0; i < 4; ++i) x[i] = SIGMA[i];
    for (u32 i = 0; i < 8; ++i) x[4 + i] = le32(key, 4 * i);
    x[12] = counter;
    for (u32 i = 0; i < 3; ++i) x[13 + i] = le32(nonce, 4 * i);
}

void double_rounds(u32 x[16]) {
    for (u32 i = 0; i < 10; ++i) {
        qr(x[0], x[4], x[8], x[12]);
        qr(x[1], x[5], x[9], x[13]);
        qr(x[2], x[6], x[10], x[14]);
        qr(x[3], x[7], x[11], x[15]);
        qr(x[0], x[5], x[10], x[15]);
        qr(x[1], x[6], x[11], x[12]);
        qr(x[2], x[7], x[8], x[13]);
        qr(x[3], x[4], x[9], x[14]);
    }
}

// Keystream block for a state whose counter word is already set; x is the
// caller's scratch, wiped by the caller once per message rather than per block.
void block_from(const u32 init[16], u32 x[16], u8 out[64]) {
    for (u32 i = 0; i < 16; ++i) x[i] = init[i];
    double_rounds(x);
    for (u32 i = 0; i < 16; ++i) {
        u32 w = wrap_add(x[i], init[i]);
        __builtin_memcpy(out + 4 * i, &w, 4);  // x86-64 is little-endian
    }
}

// Several blocks at once in vector registers, word i of every block in one
// register: SSE2 takes four blocks, AVX2 eight, at cpufeat's vector level.

#define CHACHA_SSE2 __attribute__((target("sse2"), always_inline)) inline
#define CHACHA_AVX2 __attribute__((target("avx2"), always_inline)) inline

struct sse2 {
    using v = __m128i;
    static constexpr u32 BLOCKS = 4;
    static CHACHA_SSE2 v add(v a, v b) { return _mm_add_epi32(a, b); }
    static CHACHA_SSE2 v bxor(v a, v b) { return _mm_xor_si128(a, b); }
    static CHACHA_SSE2 v splat(u32 x) { return _mm_set1_epi32(static_cast<int>(x)); }
    static CHACHA_SSE2 v lanes() { return _mm_set_epi32(3, 2, 1, 0); }
    template <int N> static CHACHA_SSE2 v rotl(v x) {
        if constexpr (N == 16) return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
        return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
    }
    static CHACHA_SSE2 v lo64(v a, v b) { return _mm_unpacklo_epi64(a, b); }
    static CHACHA_SSE2 v hi64(v a, v b) { return _mm_unpackhi_epi64(a, b); }
    static CHACHA_SSE2 v lo32(v a, v b) { return _mm_unpacklo_epi32(a, b); }
    static CHACHA_SSE2 v hi32(v a, v b) { return _mm_unpackhi_epi32(a, b); }
    // Block j's words 4g..4g+3 are in t[j] of group g.
    static CHACHA_SSE2 void put(const u8* in, u8* out, const v t[4][4]) {
        for (u32 j = 0; j < 4; ++j)
            for (u32 g = 0; g < 4; ++g) {
                const u8* src = in + 64 * j + 16 * g;
                u8* dst = out + 64 * j + 16 * g;
                v m = _mm_loadu_si128(reinterpret_cast<const v*>(src));
                _mm_storeu_si128(reinterpret_cast<v*>(dst), _mm_xor_si128(m, t[g][j]));
            }
    }
};

struct avx2 {
    using v = __m256i;
    static constexpr u32 BLOCKS = 8;
    static CHACHA_AVX2 v add(v a, v b) { return _mm256_add_epi32(a, b); }
    static CHACHA_AVX2 v bxor(v a, v b) { return _mm256_xor_si256(a, b); }
    static CHACHA_AVX2 v splat(u32 x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static CHACHA_AVX2 v lanes() { return _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0); }
    // One vpshufb each for the byte-sized rotations, as written: left to
    // itself the compiler splits the 16-bit one into two word shuffles and
    // moves the 8-bit one in front of the XOR, shuffling both operands.
    static CHACHA_AVX2 v shuffle(v x, v pattern) {
        v r;
        asm("vpshufb %2, %1, %0" : "=x"(r) : "x"(x), "x"(pattern));
        return r;
    }
    template <int N> static CHACHA_AVX2 v rotl(v x) {
        if constexpr (N == 16)
            return shuffle(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9,
                                              8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
        if constexpr (N == 8)
            return shuffle(x, _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15, 10,
                                              9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
        return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
    }
    static CHACHA_AVX2 v lo64(v a, v b) { return _mm256_unpacklo_epi64(a, b); }
    static CHACHA_AVX2 v hi64(v a, v b) { return _mm256_unpackhi_epi64(a, b); }
    static CHACHA_AVX2 v lo32(v a, v b) { return _mm256_unpacklo_epi32(a, b); }
    static CHACHA_AVX2 v hi32(v a, v b) { return _mm256_unpackhi_epi32(a, b); }
    // The low 128-bit lane holds blocks 0..3, the high lane blocks 4..7.
    static CHACHA_AVX2 void put(const u8* in, u8* out, const v t[4][4]) {
        for (u32 j = 0; j < 4; ++j)
            for (u32 g = 0; g < 4; g += 2) {
                v lo = _mm256_permute2x128_si256(t[g][j], t[g + 1][j], 0x20);
                v hi = _mm256_permute2x128_si256(t[g][j], t[g + 1][j], 0x31);
                const u8* s0 = in + 64 * j + 16 * g;
                const u8* s1 = s0 + 256;
                _mm256_storeu_si256(reinterpret_cast<v*>(out + 64 * j + 16 * g),
                                    _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const v*>(s0)), lo));
                _mm256_storeu_si256(reinterpret_cast<v*>(out + 64 * j + 16 * g + 256),
                                    _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const v*>(s1)), hi));
            }
    }
};

// The generic part is a macro because clang lets a target-specific
// intrinsic inline only into a function carrying that target itself.
#define CHACHA_VQR(V, x, a, b, c, d)                 \
    x[a] = V::add(x[a], x[b]);                       \
    x[d] = V::template rotl<16>(V::bxor(x[d], x[a])); \
    x[c] = V::add(x[c], x[d]);                       \
    x[b] = V::template rotl<12>(V::bxor(x[b], x[c])); \
    x[a] = V::add(x[a], x[b]);                       \
    x[d] = V::template rotl<8>(V::bxor(x[d], x[a]));  \
    x[c] = V::add(x[c], x[d]);                       \
    x[b] = V::template rotl<7>(V::bxor(x[b], x[c]))

// Whole groups of V::BLOCKS blocks from counter init[12] on; returns the
// bytes done and leaves init[12] at the next block. With MAC, Poly1305
// (whose buffer is empty) also takes every ciphertext byte written: a
// group's blocks while the next group's rounds run, which keeps the integer
// multipliers busy beside the vector units, and the last group's at the end.
#define CHACHA_VECTOR_STREAM(NAME, V, TARGET, MAC)                                              \
    __attribute__((target(TARGET))) u64 NAME(u32 init[16], const u8* in, u64 len, u8* out,     \
                                             poly1305_state* st) {                              \
        V::v s[16], x[16], t[4][4];                                                             \
        constexpr u64 GROUP = 64 * V::BLOCKS;                                                   \
        constexpr u64 PER_ROUND = GROUP / 16 / 8; /* blocks taken in each of 8 rounds */        \
        poly_regs q = {};                                                                       \
        if (MAC) q = poly_load(st);                                                             \
        const u8* prev = nullptr;                                                               \
        u64 done = 0;                                                                           \
        for (; len - done >= GROUP; done += GROUP) {                                            \
            for (u32 i = 0; i < 16; ++i) s[i] = V::splat(init[i]);                              \
            s[12] = V::add(s[12], V::lanes()); /* wraps at 2^32 like the portable counter */    \
            for (u32 i = 0; i < 16; ++i) x[i] = s[i];                                           \
            for (u32 i = 0; i < 10; ++i) {                                                      \
                CHACHA_VQR(V, x, 0, 4, 8, 12);                                                  \
                CHACHA_VQR(V, x, 1, 5, 9, 13);                                                  \
                CHACHA_VQR(V, x, 2, 6, 10, 14);                                                 \
                CHACHA_VQR(V, x, 3, 7, 11, 15);                                                 \
                CHACHA_VQR(V, x, 0, 5, 10, 15);                                                 \
                CHACHA_VQR(V, x, 1, 6, 11, 12);                                                 \
                CHACHA_VQR(V, x, 2, 7, 8, 13);                                                  \
                CHACHA_VQR(V, x, 3, 4, 9, 14);                                                  \
                if (MAC && prev != nullptr && i < 8)                                            \
                    for (u64 b = 0; b < PER_ROUND; ++b) poly_step(q, prev + 16 * (PER_ROUND * i + b), 1); \
            }                                                                                   \
            /* Transpose each group of four words into the blocks' order. */                    \
            for (u32 g = 0; g < 4; ++g) {                                                       \
                V::v a = V::add(x[4 * g], s[4 * g]), b = V::add(x[4 * g + 1], s[4 * g + 1]);    \
                V::v c = V::add(x[4 * g + 2], s[4 * g + 2]), d = V::add(x[4 * g + 3], s[4 * g + 3]); \
                V::v ab0 = V::lo32(a, b), cd0 = V::lo32(c, d), ab1 = V::hi32(a, b), cd1 = V::hi32(c, d); \
                t[g][0] = V::lo64(ab0, cd0);                                                    \
                t[g][1] = V::hi64(ab0, cd0);                                                    \
                t[g][2] = V::lo64(ab1, cd1);                                                    \
                t[g][3] = V::hi64(ab1, cd1);                                                    \
            }                                                                                   \
            V::put(in + done, out + done, t);                                                   \
            prev = out + done;                                                                  \
            init[12] = wrap_add(init[12], V::BLOCKS);                                           \
        }                                                                                       \
        if (MAC) {                                                                              \
            if (prev != nullptr)                                                                \
                for (u64 b = 0; b < GROUP / 16; ++b) poly_step(q, prev + 16 * b, 1);            \
            poly_store(st, q);                                                                  \
            crypto::wipe(&q, sizeof q);                                                         \
        }                                                                                       \
        crypto::wipe(s, sizeof s);                                                              \
        crypto::wipe(x, sizeof x);                                                              \
        crypto::wipe(t, sizeof t);                                                              \
        return done;                                                                            \
    }

CHACHA_VECTOR_STREAM(stream_sse2, sse2, "sse2", false)
CHACHA_VECTOR_STREAM(stream_avx2, avx2, "avx2", false)
CHACHA_VECTOR_STREAM(seal_sse2, sse2, "sse2", true)
CHACHA_VECTOR_STREAM(seal_avx2, avx2, "avx2", true)

// The caller has checked that the blocks fit the 32-bit counter. With a
// MAC state (its buffer empty), whole vector groups of ciphertext may be
// absorbed on the way: returns how many bytes of out it took.
u64 stream(const u8 key[32], const u8 nonce[12], u32 counter, const u8* in, u64 len, u8* out,
           poly1305_state* mac = nullptr) {
    u32 init[16];
    u32 x[16];
    u8 ks[64];
    u64 absorbed = 0;
    setup(init, key, counter, nonce);
    if (simd_now()) {
        u64 done;
        if (cpufeat::vectors() == 2 && mac != nullptr) absorbed = done = seal_avx2(init, in, len, out, mac);
        else if (cpufeat::vectors() == 2) done = stream_avx2(init, in, len, out, nullptr);
        else if (mac != nullptr) absorbed = done = seal_sse2(init, in, len, out, mac);
        else done = stream_sse2(init, in, len, out, nullptr);
        in += done;
        out += done;
        len -= done;
        // Two or more blocks left: one more group through a buffer, of
        // eight blocks with AVX2 when more than four are left (it takes no
        // longer than four with SSE2), else of four; the keystream of the
        // lanes past the end is never used.
        if (len > 64) {
            u8 tail[512] = {};
            u64 group = cpufeat::vectors() == 2 && len > 256 ? 512 : 256;
            __builtin_memcpy(tail, in, len);
            if (group == 512) stream_avx2(init, tail, 512, tail, nullptr);
            else stream_sse2(init, tail, 256, tail, nullptr);
            __builtin_memcpy(out, tail, len);
            crypto::wipe(tail, group);
            len = 0;
        }
    }
    while (len >= 64) {
        block_from(init, x, ks);
        for (u32 i = 0; i < 64; i += 8) {
            u64 a, k;
            __builtin_memcpy(&a, in + i, 8);
            __builtin_memcpy(&k, ks + i, 8);
            a ^= k;
            __builtin_memcpy(out + i, &a, 8);
        }
        in += 64;
        out += 64;
        len -= 64;
        init[12] = wrap_add<u32>(init[12], 1);
    }
    if (len > 0) {
        block_from(init, x, ks);
        for (u64 i = 0; i < len; ++i) out[i] = static_cast<u8>(in[i] ^ ks[i]);
    }
    crypto::wipe(init, sizeof init);
    crypto::wipe(x, sizeof x);
    crypto::wipe(ks, sizeof ks);
    return absorbed;
}

bool fits_counter(u64 counter, u64 len) {
    u64 blocks = len / 64 + (len % 64 != 0 ? 1 : 0);
    return (counter & 0xFFFFFFFFull) + blocks <= (1ull << 32);
}

void poly_lengths(poly1305_state* st, u64 adlen, u64 len) {
    u8 lens[16];
    put_le64(lens, 0, adlen);
    put_le64(lens, 8, len);
    poly_update(st, lens, 16);
}

// Tag over ad and ciphertext with the one-time key of (key, nonce).
void tag_of(const u8 key[32], const u8 nonce[12], const u8* ad, u64 adlen, const u8* ct, u64 len, u8 tag[16]) {
    u8 otk[64];
    chacha20_block(key, nonce, 0, otk);
    mac_it(otk, ad, adlen, ct, len, tag);
    crypto::wipe(otk, sizeof otk);
}

}  // namespace

void use_simd(u64 level) { cpufeat::use_vectors(level); }
u64 simd() { return cpufeat::vectors(); }
bool simd_now() { return cpufeat::vectors_now(); }
void simd_gate(bool (*open)(u64 ctx), u64 ctx) { cpufeat::vector_gate(open, ctx); }

u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }
u32 rotl32(u32 x, u64 n) { return __builtin_rotateleft32(x, static_cast<u32>(n & 31)); }

u32 le32(const u8* buf, u64 off) {
    return u32{buf[off]} | u32{buf[off + 1]} << 8 | u32{buf[off + 2]} << 16 | u32{buf[off + 3]} << 24;
}

void put_le32(u8* buf, u64 off, u64 value) {
    for (u32 i = 0; i < 4; ++i) buf[off + i] = trunc<u8>(value >> (8 * i));
}

void put_le64(u8* buf, u64 off, u64 value) {
    for (u32 i = 0; i < 8; ++i) buf[off + i] = trunc<u8>(value >> (8 * i));
}

void quarter(u32 x[16], u64 a, u64 b, u64 c, u64 d) {
    qr(x[index_in(a, 16)], x[index_in(b, 16)], x[index_in(c, 16)], x[index_in(d, 16)]);
}

void chacha20_block(const u8 key[32], const u8 nonce[12], u64 counter, u8 out[64]) {
    u32 init[16];
    u32 x[16];
    setup(init, key, static_cast<u32>(counter), nonce);
    block_from(init, x, out);
    crypto::wipe(init, sizeof init);
    crypto::wipe(x, sizeof x);
}

u64 chacha20(const u8 key[32], const u8 nonce[12], u64 counter, const u8* in, u64 len, u8* out) {
    if (!fits_counter(counter, len)) return 0;
    stream(key, nonce, static_cast<u32>(counter), in, len, out);
    return 1;
}

void hchacha20(const u8 key[32], const u8 nonce[16], u8 out[32]) {
    u32 x[16];
    for (u32 i = 0; i < 4; ++i) x[i] = SIGMA[i];
    for (u32 i = 0; i < 8; ++i) x[4 + i] = le32(key, 4 * i);
    for (u32 i = 0; i < 4; ++i) x[12 + i] = le32(nonce, 4 * i);
    double_rounds(x);
    for (u32 i = 0; i < 4; ++i) {
        put_le32(out, 4 * i, x[i]);
        put_le32(out, 16 + 4 * i, x[12 + i]);
    }
    crypto::wipe(x, sizeof x);
}

void xnonce(const u8 nonce[24], u8 out[12]) {
    for (u32 i = 0; i < 4; ++i) out[i] = 0;
    for (u32 i = 0; i < 8; ++i) out[4 + i] = nonce[16 + i];
}

void poly_init(poly1305_state* st, const u8 key[32]) {
    // r clamped (RFC 8439 section 2.5.1).
    st->r[0] = le64(key) & 0x0FFFFFFC0FFFFFFF;
    st->r[1] = le64(key + 8) & 0x0FFFFFFC0FFFFFFC;
    st->r[2] = wrap_add(st->r[1], st->r[1] >> 2);
    st->r[3] = 0;
    st->r[4] = 0;
    for (u32 i = 0; i < 5; ++i) st->h[i] = 0;
    st->s[0] = le64(key + 16);
    st->s[1] = le64(key + 24);
    st->s[2] = 0;
    st->s[3] = 0;
    st->count = 0;
}

void poly_block(poly1305_state* st, const u8 block[16], u64 hibit) { poly_blocks(st, block, 1, hibit); }

void poly_update(poly1305_state* st, const u8* data, u64 len) {
    u64 count = index_in(st->count, 16);
    if (count > 0) {
        u64 take = len < 16 - count ? len : 16 - count;
        __builtin_memcpy(st->buf + count, data, take);
        count += take;
        data += take;
        len -= take;
        if (count < 16) {
            st->count = count;
            return;
        }
        poly_blocks(st, st->buf, 1, 1);
    }
    poly_blocks(st, data, len / 16, 1);
    data += len - len % 16;
    len %= 16;
    __builtin_memcpy(st->buf, data, len);
    st->count = len;
}

void poly_final(poly1305_state* st, u8 tag[16]) {
    u64 count = index_in(st->count, 16);
    if (count > 0) {
        u8 last[16] = {};
        __builtin_memcpy(last, st->buf, count);
        last[count] = 1;
        poly_blocks(st, last, 1, 0);
        crypto::wipe(last, sizeof last);
    }
    u64 h0 = st->h[0], h1 = st->h[1], h2 = st->h[2];
    // g = h + 5 - 2^130; h is below 2p, so one subtraction of p is enough:
    // keep g when it did not borrow (h >= p), by mask.
    u128 t = add(u128{h0}, u128{5});
    u64 g0 = lo(t);
    t = add(u128{h1}, u128{hi(t)});
    u64 g1 = lo(t);
    u64 g2 = wrap_add(h2, hi(t));
    u64 keep = ct::mask64(g2 >> 2);
    h0 = (h0 & ~keep) | (g0 & keep);
    h1 = (h1 & ~keep) | (g1 & keep);
    // (h + s) mod 2^128.
    t = add(u128{h0}, u128{st->s[0]});
    u64 f0 = lo(t);
    u64 f1 = wrap_add(wrap_add(h1, st->s[1]), hi(t));
    __builtin_memcpy(tag, &f0, 8);
    __builtin_memcpy(tag + 8, &f1, 8);
    crypto::wipe(st, sizeof *st);
}

void poly1305(const u8 key[32], const u8* data, u64 len, u8 tag[16]) {
    poly1305_state st = {};
    poly_init(&st, key);
    poly_update(&st, data, len);
    poly_final(&st, tag);
}

void pad16(poly1305_state* st, u64 len) {
    static constexpr u8 zeros[16] = {};
    if (len % 16 != 0) poly_update(st, zeros, 16 - len % 16);
}

void mac_it(const u8 otk[64], const u8* ad, u64 adlen, const u8* ct, u64 len, u8 tag[16]) {
    poly1305_state st = {};
    poly_init(&st, otk);
    if (adlen > 0) poly_update(&st, ad, adlen);
    pad16(&st, adlen);
    poly_update(&st, ct, len);
    pad16(&st, len);
    poly_lengths(&st, adlen, len);
    poly_final(&st, tag);
}

u64 tag_equal(const u8* a, const u8* b, u64 n) { return ct::equal(a, b, n); }

u64 aead_seal(const u8 key[32], const u8 nonce[12], const u8* ad, u64 adlen, const u8* in, u64 len, u8* out) {
    if (len > MAX_MESSAGE) return 0;
    u8 otk[64];
    chacha20_block(key, nonce, 0, otk);
    poly1305_state st = {};
    poly_init(&st, otk);
    if (adlen > 0) poly_update(&st, ad, adlen);
    pad16(&st, adlen);
    u64 absorbed = stream(key, nonce, 1, in, len, out, &st);
    poly_update(&st, out + absorbed, len - absorbed);
    pad16(&st, len);
    poly_lengths(&st, adlen, len);
    poly_final(&st, out + len);
    crypto::wipe(otk, sizeof otk);
    return 1;
}

u64 aead_open(const u8 key[32], const u8 nonce[12], const u8* ad, u64 adlen, const u8* in, u64 inlen, u8* out) {
    if (inlen < TAG || inlen - TAG > MAX_MESSAGE) return 0;
    u64 len = inlen - TAG;
    u8 tag[16];
    tag_of(key, nonce, ad, adlen, in, len, tag);
    u64 ok = tag_equal(tag, in + len, TAG);
    crypto::wipe(tag, sizeof tag);
    if (!ok) return 0;
    stream(key, nonce, 1, in, len, out);
    return 1;
}

u64 xaead_seal(const u8 key[32], const u8 nonce[24], const u8* ad, u64 adlen, const u8* in, u64 len, u8* out) {
    u8 sub[32];
    u8 n12[12];
    hchacha20(key, nonce, sub);
    xnonce(nonce, n12);
    u64 ok = aead_seal(sub, n12, ad, adlen, in, len, out);
    crypto::wipe(sub, sizeof sub);
    return ok;
}

u64 xaead_open(const u8 key[32], const u8 nonce[24], const u8* ad, u64 adlen, const u8* in, u64 inlen, u8* out) {
    u8 sub[32];
    u8 n12[12];
    hchacha20(key, nonce, sub);
    xnonce(nonce, n12);
    u64 ok = aead_open(sub, n12, ad, adlen, in, inlen, out);
    crypto::wipe(sub, sizeof sub);
    return ok;
}

}  // namespace chacha
