/*
 * Runs AES with the CPU's AES instructions over the same aes_key_schedule layout that aes.hpp
 * defines. set_cpuid stores CPUID bits that usable and pclmul_usable read. enc_from copies the
 * round keys of an existing schedule. dec_from reorders them into the form the hardware decryption
 * rounds expect, so every decrypting entry point needs a schedule made by dec_from. XTS over whole
 * 16-byte blocks goes through xts_run, which handles eight blocks per batch and then single
 * blocks, stepping the tweak by one doubling per block.
 */
#include "lib/crypto/aesni.hpp"

#include <immintrin.h>

#include "kernel/lib/checked.hpp"
#include "lib/crypto/wipe.hpp"

// The target attribute lets these functions use AES, PCLMUL and SSE4.1 instructions without
// enabling them for the whole file. Forced inlining pulls the helpers into callers that carry the
// same target.
#define AESNI_FN __attribute__((target("aes,pclmul,sse4.1")))
#define AESNI_INLINE __attribute__((target("aes,pclmul,sse4.1"), always_inline)) inline

namespace aesni {
namespace {

// Both values are zero until set_cpuid runs, so usable and pclmul_usable return false before that.
u32 cpu_max_leaf;
u32 cpu_leaf1_ecx;

bool rounds_ok(u64 r) { return r == 10 || r == 12 || r == 14; }

// Unaligned loads and stores, so byte buffers need no 16-byte alignment.
AESNI_INLINE __m128i load(const u8* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
AESNI_INLINE void store(u8* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// T·α: each 64-bit half shifts left; the top bit of the low half enters the
// high half, the top bit of the high half folds back as 0x87.
AESNI_INLINE __m128i mul_alpha(__m128i t) {
    // The arithmetic shift turns each 32-bit lane's top bit into a full mask. The shuffle then
    // moves lane 3's mask to lane 0 and lane 1's mask to lane 2. The AND keeps 0x87 in lane 0 and
    // 1 in lane 2, and lane 2 is bit 64.
    __m128i carry = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x13);
    carry = _mm_and_si128(carry, _mm_set_epi32(0, 1, 0, 0x87));
    return _mm_xor_si128(_mm_slli_epi64(t, 1), carry);
}

// Round key 0 is XORed in, then NR - 1 full rounds run and a final round; rk must hold NR + 1
// keys.
template <u32 NR> AESNI_INLINE __m128i enc1(const u8* rk, __m128i b) {
    b = _mm_xor_si128(b, load(rk));
    for (u32 r = 1; r < NR; ++r) b = _mm_aesenc_si128(b, load(rk + 16 * r));
    return _mm_aesenclast_si128(b, load(rk + 16 * NR));
}

// The middle round keys must already have gone through aesimc, which dec_from does.
template <u32 NR> AESNI_INLINE __m128i dec1(const u8* rk, __m128i b) {
    b = _mm_xor_si128(b, load(rk));
    for (u32 r = 1; r < NR; ++r) b = _mm_aesdec_si128(b, load(rk + 16 * r));
    return _mm_aesdeclast_si128(b, load(rk + 16 * NR));
}

// Eight blocks through all rounds with each round key loaded once; the
// rounds are unrolled per key size so no index arithmetic sits in the loop.
template <u32 NR, bool ENC> AESNI_INLINE void run8(const u8* rk, __m128i b[8]) {
    __m128i k = load(rk);
    for (u32 i = 0; i < 8; ++i) b[i] = _mm_xor_si128(b[i], k);
#pragma clang loop unroll(full)
    for (u32 r = 1; r < NR; ++r) {
        k = load(rk + 16 * r);
        for (u32 i = 0; i < 8; ++i) b[i] = ENC ? _mm_aesenc_si128(b[i], k) : _mm_aesdec_si128(b[i], k);
    }
    k = load(rk + 16 * NR);
    for (u32 i = 0; i < 8; ++i) b[i] = ENC ? _mm_aesenclast_si128(b[i], k) : _mm_aesdeclast_si128(b[i], k);
}

// Each block is XORed with its tweak before and after the cipher. Any nr other than 10 or 12 runs
// 14 rounds, so the callers check rounds_ok first.
template <bool ENC> AESNI_INLINE void xts8(const u8* rk, u64 nr, const u8* in, u8* out, const __m128i t[8]) {
    __m128i b[8];
    for (u32 i = 0; i < 8; ++i) b[i] = _mm_xor_si128(load(in + 16 * i), t[i]);
    if (nr == 10) run8<10, ENC>(rk, b);
    else if (nr == 12) run8<12, ENC>(rk, b);
    else run8<14, ENC>(rk, b);
    for (u32 i = 0; i < 8; ++i) store(out + 16 * i, _mm_xor_si128(b[i], t[i]));
}

template <bool ENC> AESNI_INLINE __m128i one(const u8* rk, u64 nr, __m128i b) {
    if (ENC) return nr == 10 ? enc1<10>(rk, b) : nr == 12 ? enc1<12>(rk, b) : enc1<14>(rk, b);
    return nr == 10 ? dec1<10>(rk, b) : nr == 12 ? dec1<12>(rk, b) : dec1<14>(rk, b);
}

// The batch takes the tweaks t, tα, …, tα^7 and t continues from there, so block k always gets
// tweak·α^k. For example, 10 blocks are done as 8 in a batch and then 2 singly with α^8 and α^9.
template <bool ENC>
AESNI_INLINE void xts_blocks(const u8* rk, u64 nr, __m128i t, const u8* in, u8* out, u64 blocks) {
    __m128i tw[8];
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        for (u32 i = 0; i < 8; ++i) {
            tw[i] = t;
            t = mul_alpha(t);
        }
        xts8<ENC>(rk, nr, in, out, tw);
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        store(out, _mm_xor_si128(one<ENC>(rk, nr, _mm_xor_si128(load(in), t)), t));
        t = mul_alpha(t);
    }
}

}  // namespace

void set_cpuid(u32 max_leaf, u32 leaf1_ecx) {
    cpu_max_leaf = max_leaf;
    cpu_leaf1_ecx = leaf1_ecx;
}

// CPUID leaf 1 ECX bit 25 reports the AES instructions and bit 1 reports PCLMULQDQ. The max_leaf
// check ensures leaf 1 exists.
bool usable() { return cpu_max_leaf >= 1 && (cpu_leaf1_ecx >> 25 & 1) != 0; }
bool pclmul_usable() { return cpu_max_leaf >= 1 && (cpu_leaf1_ecx >> 1 & 1) != 0; }

u8 ld8(u64 base, u64 index) { return *reinterpret_cast<const u8*>(base + index); }
void st8(u64 base, u64 index, u64 value) { *reinterpret_cast<u8*>(base + index) = trunc<u8>(value); }

// dst is zeroed first, so an invalid round count leaves ready at 0. dst and src must be different
// objects.
void enc_from(aes_key_schedule* dst, const aes_key_schedule* src, u64 rounds) {
    aes::key_new(dst);
    if (!rounds_ok(rounds)) return;
    __builtin_memcpy(dst->rk, src->rk, 16 * (rounds + 1));
    dst->nr = rounds;
    dst->ready = 1;
}

// Builds the schedule for the equivalent inverse cipher. For 10 rounds, dst key 0 is src key 10,
// dst keys 1 to 9 are aesimc of src keys 9 down to 1, and dst key 10 is src key 0. Zeroing dst
// first means it must not be src.
AESNI_FN void dec_from(aes_key_schedule* dst, const aes_key_schedule* src, u64 rounds) {
    aes::key_new(dst);
    if (!rounds_ok(rounds)) return;
    __builtin_memcpy(dst->rk, src->rk + 16 * rounds, 16);
    for (u64 i = 1; i < rounds; ++i) store(dst->rk + 16 * i, _mm_aesimc_si128(load(src->rk + 16 * (rounds - i))));
    __builtin_memcpy(dst->rk + 16 * rounds, src->rk, 16);
    dst->nr = rounds;
    dst->ready = 1;
}

// One fixed entry point per round count, each compiled with the AES target.
AESNI_FN void enc1_10(const aes_key_schedule* ks, const u8 in[16], u8 out[16]) { store(out, enc1<10>(ks->rk, load(in))); }
AESNI_FN void enc1_12(const aes_key_schedule* ks, const u8 in[16], u8 out[16]) { store(out, enc1<12>(ks->rk, load(in))); }
AESNI_FN void enc1_14(const aes_key_schedule* ks, const u8 in[16], u8 out[16]) { store(out, enc1<14>(ks->rk, load(in))); }
AESNI_FN void dec1_10(const aes_key_schedule* ks, const u8 in[16], u8 out[16]) { store(out, dec1<10>(ks->rk, load(in))); }
AESNI_FN void dec1_12(const aes_key_schedule* ks, const u8 in[16], u8 out[16]) { store(out, dec1<12>(ks->rk, load(in))); }
AESNI_FN void dec1_14(const aes_key_schedule* ks, const u8 in[16], u8 out[16]) { store(out, dec1<14>(ks->rk, load(in))); }

// Returns 0 unless the schedule is ready and has 10, 12 or 14 rounds.
u64 encrypt_block(const aes_key_schedule* ks, const u8 in[16], u8 out[16]) {
    if (ks->ready != 1 || !rounds_ok(ks->nr)) return 0;
    if (ks->nr == 10) enc1_10(ks, in, out);
    else if (ks->nr == 12) enc1_12(ks, in, out);
    else enc1_14(ks, in, out);
    return 1;
}

// Expects a schedule made by dec_from; the rounds differ from aes::decrypt_block.
u64 decrypt_block(const aes_key_schedule* ks, const u8 in[16], u8 out[16]) {
    if (ks->ready != 1 || !rounds_ok(ks->nr)) return 0;
    if (ks->nr == 10) dec1_10(ks, in, out);
    else if (ks->nr == 12) dec1_12(ks, in, out);
    else dec1_14(ks, in, out);
    return 1;
}

// Scalar form of mul_alpha. The halves are read in host byte order, which is little-endian on x86.
// Example: with only the top bit of byte 15 set, the result has byte 0 = 0x87 and every other byte
// zero.
void tweak_next(u8 tweak[16]) {
    u64 lo, hi;
    __builtin_memcpy(&lo, tweak, 8);
    __builtin_memcpy(&hi, tweak + 8, 8);
    u64 carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (0x87 & wrap_neg(carry));
    __builtin_memcpy(tweak, &lo, 8);
    __builtin_memcpy(tweak + 8, &hi, 8);
}

// Puts the sector number in the first 8 bytes in host byte order and zeros the rest.
void sector_tweak(u64 sector, u8 out[16]) {
    __builtin_memcpy(out, &sector, 8);
    __builtin_memset(out + 8, 0, 8);
}

// tweaks holds eight 16-byte tweaks, and in and out hold 128 bytes each.
AESNI_FN void xts_enc8(const aes_key_schedule* ks, const u8* in, u8* out, const u8* tweaks, u64 rounds) {
    if (!rounds_ok(rounds)) return;
    __m128i t[8];
    for (u32 i = 0; i < 8; ++i) t[i] = load(tweaks + 16 * i);
    xts8<true>(ks->rk, rounds, in, out, t);
}

// dks must come from dec_from.
AESNI_FN void xts_dec8(const aes_key_schedule* dks, const u8* in, u8* out, const u8* tweaks, u64 rounds) {
    if (!rounds_ok(rounds)) return;
    __m128i t[8];
    for (u32 i = 0; i < 8; ++i) t[i] = load(tweaks + 16 * i);
    xts8<false>(dks->rk, rounds, in, out, t);
}

AESNI_FN u64 xts_run(const aes_key_schedule* ks, u64 rounds, const u8 tweak[16], const u8* in, u8* out, u64 len,
                     u64 dir) {
    // The length must be a whole number of blocks and at least one. dir 1 encrypts and any other
    // value decrypts.
    if (len < 16 || len % 16 != 0 || !rounds_ok(rounds)) return 0;
    if (dir == 1) xts_blocks<true>(ks->rk, rounds, load(tweak), in, out, len / 16);
    else xts_blocks<false>(ks->rk, rounds, load(tweak), in, out, len / 16);
    return 1;
}

// The tweak is used as given as the first block's tweak.
u64 xts_sector_encrypt(const aes_key_schedule* ks, const u8 tweak[16], const u8* in, u8* out, u64 len) {
    if (ks->ready != 1) return 0;
    return xts_run(ks, ks->nr, tweak, in, out, len, 1);
}

u64 xts_sector_decrypt(const aes_key_schedule* dks, const u8 tweak[16], const u8* in, u8* out, u64 len) {
    if (dks->ready != 1) return 0;
    return xts_run(dks, dks->nr, tweak, in, out, len, 0);
}

}  // namespace aesni
