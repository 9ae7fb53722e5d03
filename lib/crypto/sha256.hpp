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
