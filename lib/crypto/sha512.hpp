// SHA-512 (FIPS 180-4): streaming over a state in caller memory, and a
// one-shot hash. Portable code only; Ed25519 is its user.
#pragma once
#include "kernel/lib/types.hpp"

struct sha512_state {
    u64 h[8];          // chaining values H0..H7
    u8 buf[128];       // block buffer
    u64 count;         // bytes in the buffer, 0..127 between calls
    u64 total_lo;      // bytes fed since begin, low word
    u64 total_hi;      // ... high word
};
static_assert(sizeof(sha512_state) == 216);

namespace sha512 {

constexpr u64 DIGEST = 64;
constexpr u64 BLOCK = 128;

sha512_state* sha512_new(sha512_state* st);
void begin(sha512_state* st);
void update(sha512_state* st, const u8* data, u64 len);
// Writes 64 bytes; the state is wiped and needs begin before reuse.
void finish(sha512_state* st, u8 out[64]);
void hash(const u8* data, u64 len, u8 out[64]);

void compress(sha512_state* st, const u8 block[128]);
u64 kconst(u64 i);
u64 rotr(u64 x, u64 n);

u8 ld8(u64 base, u64 index);
void st8(u64 base, u64 index, u64 value);

}  // namespace sha512
