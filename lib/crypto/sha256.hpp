// SHA-256 (FIPS 180-4) streaming over a state in caller memory, a one-shot
// hash, and HMAC-SHA256 (RFC 2104). The compression runs on SHA-NI when the
// library-wide choice allows it and the CPU has it, else in portable code;
// both give the same digests.
#pragma once
#include "kernel/lib/types.hpp"

struct sha256_state {
    u64 h[8];       // chaining values H0..H7, one 32-bit word per slot
    u8 buf[64];     // block buffer
    u64 count;      // bytes in the buffer, 0..63 between calls
    u64 total;      // bytes fed since begin, modulo 2^64
    u64 wraps;      // times total wrapped past 2^64
};
static_assert(sizeof(sha256_state) == 152);
static_assert(__builtin_offsetof(sha256_state, count) == 0x80);

namespace sha256 {

constexpr u64 DIGEST = 32;
constexpr u64 BLOCK = 64;

// The 64 round constants, shared by the portable and the SHA-NI rounds.
alignas(16) inline constexpr u32 ROUND_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

sha256_state* sha256_new(sha256_state* st);
void begin(sha256_state* st);
void update(sha256_state* st, const u8* data, u64 len);
// Writes 32 bytes; the state is wiped and needs begin before reuse.
void finish(sha256_state* st, u8 out[32]);
void hash(const u8* data, u64 len, u8 out[32]);
void hmac(const u8* key, u64 key_len, const u8* data, u64 len, u8 out[32]);

void compress(sha256_state* st, const u8 block[64]);
// true: SHA-NI allowed where the CPU has it; false: portable code only.
void use_shani(bool flag);
bool shani_on();
u32 kconst(u64 i);
u32 rotr(u32 x, u64 n);

u8 ld8(u64 base, u64 index);
void st8(u64 base, u64 index, u64 value);

}  // namespace sha256
